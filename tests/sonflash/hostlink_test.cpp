// The host link: exact bytes of commands and message blocks, in process and
// against the real Sonflash binary.
#include "flashingcontroller.h"
#include "hostlink_peer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <iostream>
#include <list>
#include <sstream>
#include <memory>

using namespace hostlink;

namespace {

// Checks the host link byte by byte, first with a controller in the test process and then against
// the real Sonflash binary. The fixture brings up only the command connection; a test opens the
// message connection itself, so it can also look at the time before. While such a controller
// lives, what the process writes to std::cout and std::cerr is captured and comes back as
// messages, so tests make lines by writing to those streams. A new message connection gets one
// block unasked, which is why tests wait for a block before they clear `peer.raw` or count
// further.
DeviceDescription hostDevice()
{
    DeviceDescription d;
    d.devicePath = L"\\\\?\\hid#vid_4d3f&pid_1234#1";
    d.vendorId = 0x4d3f;
    d.productId = 0x1234;
    d.flashVendorId = 0x170D;
    d.flashProductId = 0x0100;
    d.kind = HostDevice;
    return d;
}

// Needs no TearDown(): members are destroyed in reverse order, so the controller goes before the
// peer it is connected to.
class HostLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        controller = std::make_unique<FlashingController>(nullptr, 0x4d3f, std::list<DeviceDescription>{hostDevice()},
                                                          dir.filePath("missing.zip"), peer.obelName, peer.updName,
                                                          true);
        ASSERT_TRUE(peer.waitForCommandConnection());
    }

    // Sends the request and waits for its block.
    QList<QByteArray> request()
    {
        // Taken before the request is sent, so that this index names the block the request brings.
        // The same bytes also land in `peer.raw` for tests that compare them exactly.
        const int before = peer.decoder.blocks.size();
        peer.command("pendingMessagesRequest");
        EXPECT_TRUE(peer.waitForBlocks(before + 1));
        return peer.decoder.blocks.value(before);
    }

    QTemporaryDir dir;
    ObelPeer peer;
    std::unique_ptr<FlashingController> controller;
};

} // namespace

TEST_F(HostLink, ConnectingGetsTheQueueAndRequestsGetExactBlocks)
{
    ASSERT_TRUE(peer.connectLink());
    ASSERT_TRUE(peer.waitForBlocks(1));
    EXPECT_EQ(peer.raw, endMarker()) << "an empty queue still sends the end marker";

    std::cout << "Progress: " << 4660 << " " << 3 << std::endl;
    std::cerr << "x" << std::endl;
    // The two lines are still queued in the controller at this point, so clearing here drops only
    // the first end marker.
    peer.raw.clear();
    request();
    // Each message is a 32-bit length and its bytes: "Progress: 4660 3" has 16 and "stderr: x" has
    // 8 + 1 = 9. The end marker is framed the same way, with length 2.
    EXPECT_EQ(peer.raw, bigEndian32(16) + "Progress: 4660 3" + bigEndian32(9) + "stderr: x" + endMarker());

    peer.raw.clear();
    EXPECT_TRUE(request().isEmpty());
    EXPECT_EQ(peer.raw, endMarker());
}

// What each kind of captured line becomes in the block: a line ends at its
// first zero byte, an empty line is an empty message (not a null array), Qt
// warnings come through the error stream and debug lines are not queued.
TEST_F(HostLink, MessageFormsInTheBlock)
{
    ASSERT_TRUE(peer.connectLink());
    ASSERT_TRUE(peer.waitForBlocks(1));
    peer.raw.clear();
    // write() with an explicit length gets the zero byte into the stream; inserting the literal
    // with << would stop in front of it.
    std::cout.write("a\0b\n", 4);
    std::cout << std::endl;
    std::cerr << "\n";
    qWarning("w");
    qDebug("not for Obel");
    request();
    // Four messages for five writes: "a" cut at its zero byte, the empty line with length 0, the
    // bare prefix with 8 bytes, and the warning with 8 + 9 + 1 = 18. The debug line leaves
    // nothing.
    EXPECT_EQ(peer.raw, bigEndian32(1) + "a" + bigEndian32(0) + bigEndian32(8) + "stderr: " + bigEndian32(18)
                            + "stderr: Warning: w" + endMarker());
}

// The near misses differ in case, a leading blank or a trailing zero byte. Comparing as C strings
// would accept the "close" with the zero byte.
TEST_F(HostLink, CommandsAreMatchedExactly)
{
    ASSERT_TRUE(peer.connectLink());
    ASSERT_TRUE(peer.waitForBlocks(1));
    QSignalSpy finished(controller.get(), &FlashingController::finished);

    // None of these is a command; the request after them proves they were read.
    for (const QByteArray& ignored : {QByteArray("Close"), QByteArray("close\0", 6), QByteArray(" close"),
                                      QByteArray("stop"), QByteArray(), QByteArray("pendingmessagesrequest")})
        peer.command(ignored);
    // No body follows this length. A reader that waited for that many bytes would not get to the
    // request behind it.
    peer.send(bigEndian32(0xFFFFFFFF));  // a null byte array as a data stream writes it
    request();
    // One block from connecting and one from the request, so nothing sent in between was answered.
    EXPECT_EQ(peer.decoder.blocks.size(), 2);
    EXPECT_EQ(finished.count(), 0);

    peer.command("close");
    ASSERT_TRUE(spinUntil([&] { return finished.count() == 1; }));
    // The signal's first argument is the exit code: 0 for "close".
    EXPECT_EQ(finished.at(0).at(0).toInt(), 0);
}

TEST_F(HostLink, AbortEndsWithMinusTwoAndLaterCommandsAreNotObeyed)
{
    ASSERT_TRUE(peer.connectLink());
    ASSERT_TRUE(peer.waitForBlocks(1));
    QSignalSpy finished(controller.get(), &FlashingController::finished);
    // All three go out in one write, so the later two may already be waiting in the reader when
    // "abort" is handled.
    peer.send(encodeCommand("abort") + encodeCommand("pendingMessagesRequest") + encodeCommand("close"));
    ASSERT_TRUE(spinUntil([&] { return finished.count() == 1; }));
    // Gives a second finished signal or a late block time to show up before the counts are
    // checked.
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(finished.count(), 1);
    EXPECT_EQ(finished.at(0).at(0).toInt(), -2);
    EXPECT_EQ(peer.decoder.blocks.size(), 1);
}

TEST_F(HostLink, JoinedAndSplitCommands)
{
    ASSERT_TRUE(peer.connectLink());
    ASSERT_TRUE(peer.waitForBlocks(1));

    // Three commands in one write: all are obeyed without further data.
    const QByteArray request = encodeCommand("pendingMessagesRequest");
    peer.send(request + request + request);
    // One block from connecting plus three answers.
    ASSERT_TRUE(peer.waitForBlocks(4));

    // One command a byte at a time, and one whose length and body come apart:
    // each is obeyed once, when its last byte has arrived.
    for (int i = 0; i < request.size(); ++i) {
        // Checked before each byte is sent, the last one included, so a command obeyed too early
        // is caught at the exact byte.
        EXPECT_EQ(peer.decoder.blocks.size(), 4) << "obeyed before byte " << i;
        peer.send(request.mid(i, 1));
        spinUntil([] { return false; }, 5);
    }
    ASSERT_TRUE(peer.waitForBlocks(5));
    peer.send(request.left(4));
    spinUntil([] { return false; }, 50);
    EXPECT_EQ(peer.decoder.blocks.size(), 5);
    // Completes one request and already carries half of the next one's length. Those two bytes
    // have to be kept until the rest arrives.
    peer.send(request.mid(4) + request.left(2));
    ASSERT_TRUE(peer.waitForBlocks(6));
    peer.send(request.mid(2));
    ASSERT_TRUE(peer.waitForBlocks(7));
    spinUntil([] { return false; }, 50);
    EXPECT_EQ(peer.decoder.blocks.size(), 7);
}

TEST_F(HostLink, AbsurdLengthDropsTheCommandConnection)
{
    ASSERT_TRUE(peer.connectLink());
    ASSERT_TRUE(peer.waitForBlocks(1));
    QSignalSpy finished(controller.get(), &FlashingController::finished);
    // A request first, in the same write: what came before the bad length counts.
    peer.send(encodeCommand("pendingMessagesRequest") + bigEndian32(0x7FFFFFF0) + "close");
    ASSERT_TRUE(spinUntil([&] { return peer.commands->state() == QLocalSocket::UnconnectedState; }));
    EXPECT_TRUE(peer.waitForBlocks(2));
    // The "close" behind the bad length must not be taken for a command.
    EXPECT_EQ(finished.count(), 0);
}

TEST_F(HostLink, LongestAcceptedLengthIsStillACommand)
{
    ASSERT_TRUE(peer.connectLink());
    ASSERT_TRUE(peer.waitForBlocks(1));
    // 4096 bytes is the longest body accepted. It matches no command and is ignored, and the
    // answer to the request behind it shows that the reader is still in step.
    peer.command(QByteArray(4096, 'a'));
    peer.command("pendingMessagesRequest");
    ASSERT_TRUE(peer.waitForBlocks(2));
    EXPECT_EQ(peer.commands->state(), QLocalSocket::ConnectedState);
    peer.command(QByteArray(4097, 'a'));
    EXPECT_TRUE(spinUntil([&] { return peer.commands->state() == QLocalSocket::UnconnectedState; }));
}

TEST_F(HostLink, NewestConnectionGetsTheBlocks)
{
    ASSERT_TRUE(peer.connectLink());
    ASSERT_TRUE(peer.waitForBlocks(1));
    // Moved out so that the old socket stays connected; connectLink() would otherwise destroy it
    // when it replaces `link`.
    std::unique_ptr<QLocalSocket> first = std::move(peer.link);
    QByteArray firstRaw;
    QObject::connect(first.get(), &QLocalSocket::readyRead, [&] { firstRaw += first->readAll(); });
    // Without an empty decoder the wait below would be met by the old connection's block.
    peer.decoder = BlockDecoder();
    ASSERT_TRUE(peer.connectLink());
    ASSERT_TRUE(peer.waitForBlocks(1));

    std::cout << "one" << std::endl;
    EXPECT_EQ(request(), QList<QByteArray>{"one"});
    // Closing the older connection must not take the newer one with it, which the second line
    // checks.
    first->disconnectFromServer();
    ASSERT_TRUE(spinUntil([&] { return first->state() == QLocalSocket::UnconnectedState; }));
    spinUntil([] { return false; }, 50);
    std::cout << "two" << std::endl;
    EXPECT_EQ(request(), QList<QByteArray>{"two"});
    EXPECT_TRUE(firstRaw.isEmpty());
}

TEST_F(HostLink, LinesWaitWhileNoConnectionCanTakeThem)
{
    std::cout << "early" << std::endl;
    peer.command("pendingMessagesRequest");  // no connection yet: nothing is lost
    spinUntil([] { return false; }, 50);
    ASSERT_TRUE(peer.connectLink());
    ASSERT_TRUE(peer.waitForBlocks(1));
    // The line comes in the block sent on connecting, so the request made without a connection did
    // not use it up.
    EXPECT_EQ(peer.decoder.blocks.at(0), QList<QByteArray>{"early"});

    // The connection goes away: lines wait for the next one.
    peer.link->disconnectFromServer();
    peer.link.reset();
    // Lets the controller notice the disconnect before the next line is written and requested.
    spinUntil([] { return false; }, 100);
    std::cout << "late" << std::endl;
    peer.command("pendingMessagesRequest");
    spinUntil([] { return false; }, 50);
    peer.decoder = BlockDecoder();
    ASSERT_TRUE(peer.connectLink());
    ASSERT_TRUE(peer.waitForBlocks(1));
    EXPECT_EQ(peer.decoder.blocks.at(0), QList<QByteArray>{"late"});
}

TEST_F(HostLink, FailedLoadSendsItsLineAtOnce)
{
    ASSERT_TRUE(peer.connectLink());
    ASSERT_TRUE(peer.waitForBlocks(1));
    peer.raw.clear();
    peer.command("start");
    // No request was sent: the second block comes from the failed "start" alone.
    ASSERT_TRUE(peer.waitForBlocks(2));
    EXPECT_EQ(peer.raw, bigEndian32(18) + "Finished: Error: 2" + endMarker());
}

TEST(HostLinkNoObel, WithoutObelServerNameNothingIsCaptured)
{
    std::ostringstream console;
    // Puts a string buffer under std::cout before the controller exists. Without a server name the
    // controller has to leave that buffer in place, so the line ends up in `console`.
    std::streambuf* original = std::cout.rdbuf(console.rdbuf());
    {
        FlashingController controller(nullptr, 0x4d3f, {hostDevice()}, "missing.zip", QString(), QString(), true);
        std::cout << "FlashingError: 4660 3" << std::endl;
    }
    // Has to happen before `console` is destroyed, as std::cout outlives it.
    std::cout.rdbuf(original);
    EXPECT_EQ(console.str(), "FlashingError: 4660 3\n");
}

// --- Across the process boundary, against the real binary -----------------

TEST(HostLinkProcess, RealBinarySpeaksTheSameBytes)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString firmware = dir.filePath("broken.zip");
    {
        QFile f(firmware);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("bad: not a zip archive");
    }
    // Pairs of the closing command and the value that the program's main should return for it.
    for (const auto& ending : {std::make_pair(QByteArray("close"), 0), std::make_pair(QByteArray("abort"), -2)}) {
        SCOPED_TRACE(ending.first.constData());
        ObelPeer peer;
        QProcess sonflash;
        // Ends the process if a failed assertion leaves the loop body early. It is declared after
        // `sonflash`, so it runs while the QProcess still exists.
        struct Reaper {
            QProcess& p;
            ~Reaper()
            {
                p.kill();
                p.waitForFinished(5000);
            }
        } reaper{sonflash};
        sonflash.start(besideTest(SONFLASH_BINARY), {"-host-path", "\\\\?\\hid#vid_4d3f&pid_1234#1", "-host-vid", "4d3f",
                                         "-host-pid", "1234", "-firmware", firmware, "-chipManufacturer", "avnera",
                                         "-obelserver-id", peer.obelName, "-updserver-id", peer.updName});
        ASSERT_TRUE(sonflash.waitForStarted(10000));
        ASSERT_TRUE(peer.waitForCommandConnection());
        ASSERT_TRUE(peer.connectLink());
        ASSERT_TRUE(peer.waitForBlocks(1));
        EXPECT_EQ(peer.raw, endMarker());
        peer.raw.clear();

        // Split across writes and joined in one: the reader must not care.
        const QByteArray start = encodeCommand("start");
        // Three bytes cut the command inside its 4-byte length.
        peer.send(start.left(3));
        spinUntil([] { return false; }, 30);
        peer.send(start.mid(3) + encodeCommand("pendingMessagesRequest"));
        // The block from connecting, the one for the failed start and the one for the request.
        ASSERT_TRUE(peer.waitForBlocks(3));
        // The first end marker closes the block with the error line; the second is the whole
        // answer to the request, as the queue is empty by then.
        EXPECT_EQ(peer.raw, bigEndian32(18) + "Finished: Error: 2" + endMarker() + endMarker());

        peer.command(ending.first);
        ASSERT_TRUE(spinUntil([&] { return sonflash.state() == QProcess::NotRunning; }));
        EXPECT_EQ(sonflash.exitStatus(), QProcess::NormalExit);
        // For "abort" the expected code is -2 on Windows and 254 on POSIX, where only the low byte
        // is kept.
        EXPECT_EQ(sonflash.exitCode(), reportedExitCode(ending.second));
        EXPECT_EQ(sonflash.readAllStandardOutput(), QByteArray()) << "captured lines never reach the console";
    }
}

// The application object has to exist before the tests run: sockets and processes need its event
// loop, and besideTest() asks it for the program's folder.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

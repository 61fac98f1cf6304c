// Sonflash's command line, run as processes for their exit codes.
#include "hostlink_peer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using namespace hostlink;

namespace {

// The initial 1000 remains when the process cannot be started or has to be killed, and -1000 marks
// a crash. Neither can pass for a normal exit with 0 or 1.
struct Outcome {
    int exitCode = 1000;
    bool connected = false;  // the controller came up and connected to Obel
    QByteArray out, err;
};

// Runs Sonflash with `args`; when it comes up it is ended with "close".
Outcome runSonflash(QStringList args, bool withServers = true)
{
    // Each run has its own peer, so a connection seen here belongs to this process and not to an
    // earlier case.
    ObelPeer peer;
    // Put first, so that a case can end with an option that lacks its value.
    if (withServers)
        args = QStringList{"-obelserver-id", peer.obelName, "-updserver-id", peer.updName} + args;
    QProcess sonflash;
    sonflash.start(besideTest(SONFLASH_BINARY), args);
    Outcome outcome;
    if (!sonflash.waitForStarted(10000))
        return outcome;
    // Ends on whichever comes first: the process exits, as after bad arguments, or it connects.
    // The result is not needed because both conditions are looked at again below.
    spinUntil([&] { return sonflash.state() == QProcess::NotRunning || peer.server.hasPendingConnections(); });
    if (peer.server.hasPendingConnections() && peer.waitForCommandConnection()) {
        outcome.connected = true;
        peer.command("close");
    }
    // Covers a process that ignores "close" as well as one that neither connects nor exits. It is
    // killed so that it does not outlive the case, and the exit code stays at 1000.
    if (!spinUntil([&] { return sonflash.state() == QProcess::NotRunning; })) {
        sonflash.kill();
        sonflash.waitForFinished(5000);
        return outcome;
    }
    outcome.exitCode = sonflash.exitStatus() == QProcess::NormalExit ? sonflash.exitCode() : -1000;
    outcome.out = sonflash.readAllStandardOutput();
    outcome.err = sonflash.readAllStandardError();
    return outcome;
}

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failing ASSERT in SetUp also keeps the test body from running, so no case starts
        // without its firmware file. The file is closed when f goes out of scope, before any
        // process looks at it.
        ASSERT_TRUE(dir.isValid());
        firmware = dir.filePath("fw.zip");
        QFile f(firmware);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("any content: not looked at on start-up");
    }
    QTemporaryDir dir;
    QString firmware;
};

} // namespace

TEST_F(CommandLine, ExitCodes)
{
    // The host ids are written as plain hexadecimal digits and the client vid with a prefix and
    // capitals, so the accepted cases cover both spellings.
    const QStringList host{"-host-path", "\\\\?\\hid#vid_4d3f&pid_1234#1", "-host-vid", "4d3f", "-host-pid", "1234"};
    const QStringList client{"--client-path", "\\\\?\\hid#vid_4d3f&pid_5678#2", "--client-vid", "0x4D3F",
                             "--client-pid", "5678"};
    const QStringList fw{"-firmware", firmware};
    // Takes the list by value, so the shared base list stays unchanged. The value stands right
    // behind its option and is replaced there; an option not in the list is appended with its
    // value.
    auto with = [](QStringList list, const QString& option, const QString& value) {
        const int at = list.indexOf(option);
        if (at >= 0)
            list[at + 1] = value;
        else
            list << option << value;
        return list;
    };
    // Removes the option together with its value, two entries. Taking "-host-pid" out of the six
    // host entries leaves four.
    auto without = [](QStringList list, const QString& option) {
        const int at = list.indexOf(option);
        if (at >= 0)
            list.erase(list.begin() + at, list.begin() + at + 2);
        return list;
    };

    struct Case {
        const char* name;
        QStringList args;
        int exitCode;  // as main returns it
    };
    // In these cases -1 stands for a failed check of the values and 1 for a command line the
    // parser rejects. The oversized ids are chosen so that cutting them to 16 bits would give a
    // valid one: 0x11234 would become 0x1234, and 0x14d3f would become 0x4d3f.
    const Case cases[] = {
        {"host, single dashes", host + fw, 0},
        {"client, double dashes", client + QStringList{"--firmware", firmware}, 0},
        {"host and client", host + client + fw, 0},
        {"host without pid, no client", without(host, "-host-pid") + fw, -1},
        {"no device at all", fw, -1},
        {"incomplete host is ignored beside a complete client", without(host, "-host-vid") + client + fw, 0},
        {"host vid 0", with(host, "-host-vid", "0") + fw, -1},
        {"host vid not hexadecimal", with(host, "-host-vid", "xyz") + fw, -1},
        {"host pid negative", with(host, "-host-pid", "-5") + fw, -1},
        {"host pid above 0xFFFF is refused, not cut", with(host, "-host-pid", "11234") + fw, -1},
        {"client vid above 0xFFFF", with(client, "--client-vid", "0x14d3f") + fw, -1},
        {"host pid with spaces and prefix", with(host, "-host-pid", " 0x1234 ") + fw, 0},
        {"empty host path", with(host, "-host-path", "") + fw, -1},
        {"maker vendor id 0", host + fw + QStringList{"-ulvenorVendorId", "0"}, -1},
        {"maker vendor id unreadable", host + fw + QStringList{"-ulvenorVendorId", "q"}, -1},
        {"maker vendor id above 0xFFFF", host + fw + QStringList{"-ulvenorVendorId", "0x10000"}, -1},
        {"maker vendor id given", host + fw + QStringList{"-ulvenorVendorId", "0x4d3f"}, 0},
        {"chip manufacturer in capitals", host + fw + QStringList{"-chipManufacturer", "AVNERA"}, 0},
        {"chip manufacturer conexant", host + fw + QStringList{"-chipManufacturer", "conexant"}, 0},
        {"no firmware", host, -1},
        {"firmware is a directory", host + QStringList{"-firmware", dir.path()}, -1},
        {"firmware does not exist", host + QStringList{"-firmware", dir.filePath("none.zip")}, -1},
        {"firmware empty", host + QStringList{"-firmware", ""}, -1},
        {"unknown option", host + fw + QStringList{"-bogus", "1"}, 1},
        {"option without its value", host + QStringList{"-firmware"}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = runSonflash(c.args);
        // The table holds what main returns, which need not be what the parent process sees: where
        // only the low eight bits are kept, -1 arrives as 255.
        EXPECT_EQ(outcome.exitCode, reportedExitCode(c.exitCode));
        // A run that succeeds must have connected and been ended by "close", and a refused one
        // must exit without ever connecting. An exit code of 0 alone would not show this.
        EXPECT_EQ(outcome.connected, c.exitCode == 0);
        if (c.exitCode == -1) {
            EXPECT_EQ(outcome.out, QByteArray());
            EXPECT_EQ(outcome.err, QByteArray()) << "a failed check prints nothing";
        }
        if (c.exitCode == 1) {
            EXPECT_FALSE(outcome.err.isEmpty()) << "the parser says what is wrong";
        }
    }
}

TEST_F(CommandLine, HelpListsTheOptionsInOrder)
{
    // Run without the server options, so the help must work with no other argument present.
    const Outcome outcome = runSonflash({"--help"}, false);
    EXPECT_EQ(outcome.exitCode, 0);
    const QByteArray help = outcome.out;
    const char* expected[] = {
        "-h, --help",
        "--host-path <device_path>", "Host device path",
        "--host-vid <host_vendor_id>", "Host device vid",
        "--host-pid <host_product_id>", "Host device pid",
        "--client-path <device_path>", "Client device path",
        "--client-vid <client_vendor_id>", "Client device vid",
        "--client-pid <client_product_id>", "Client device pid",
        "--firmware <filepath>", "Firmware file path (*.zip)",
        "--ulvenorVendorId <ulvenor_vendor_id>", "Device vendor id",
        "--chipManufacturer <[chipManufacturer]>", "Device chip manufacturer",
        "--obelserver-id <obelserver-id>", "Name of OBEL server",
        "--updserver-id <updserver-id>", "Name of sonflash server",
    };
    // Each search starts at the previous hit, which is what checks the order. A text that is not
    // found leaves the position alone, so the remaining ones are still checked and reported.
    int from = 0;
    for (const char* text : expected) {
        const int at = help.indexOf(text, from);
        EXPECT_GE(at, 0) << text << " missing or out of order in:\n" << help.constData();
        if (at >= 0)
            from = at;
    }
    EXPECT_EQ(help.indexOf("--version"), -1);
}

int main(int argc, char** argv)
{
    // The application object must exist before the tests run, since they use QProcess and the
    // peer's connections; this is why the file has its own main.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

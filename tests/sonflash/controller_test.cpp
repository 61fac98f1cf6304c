// The flashing controller in process, driven like Obel drives it, with
// scripted updaters in place of the chip-family ones.
#include "controller_package.h"
#include "firmwareupdater.h"
#include "flashingcontroller.h"
#include "hostlink_peer.h"
#include "updaterfactory.h"

#include <objbase.h>

#include <sim/audio.h>
#include <sim/kernel_bridge.h>
#include <sim/machine.h>
#include <sim/services.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <thread>
#include <vector>

using namespace hostlink;

namespace {

// Drives the flashing controller in the test process over a real local-socket link, with updaters
// that replay scripted signals. The fixture writes a package with a host and a client image and
// installs a factory that builds a ScriptedUpdater from the script stored under the device's
// product id. A test fills `scripts`, calls startController(), sends "start" and checks the lines
// that linesUntilFinished() collects. Scripts have to be in place before "start", since the
// factory copies them when it makes an updater. Timers and sockets need the event loop, so the
// tests wait with spinUntil() instead of sleeping. The two audio tests install factories of their
// own and check against a simulated machine.
constexpr quint16 kVendor = 0x4d3f;
// The product id is both the key into `scripts` and the number in the expected lines, where it is
// printed in decimal.
constexpr quint16 kHostPid = 0x1234;    // 4660
constexpr quint16 kClientPid = 0x5678;  // 22136

// One scripted signal. `a` and `b` are minimum and maximum for Range; Value and Error use only
// `a`, for the value or the code; Finished and Started use neither.
struct Step {
    enum Kind { Range, Value, Error, Finished, Started } kind;
    int a = 0;
    int b = 0;
    bool inside = false;  // emitted inside flashDevice(), else later from the event loop
};

// Shorthands that let a script read as a sequence of signals. Without the last argument a step is
// emitted after flashDevice() has returned.
Step range(int min, int max, bool inside = false) { return {Step::Range, min, max, inside}; }
Step value(int v, bool inside = false) { return {Step::Value, v, 0, inside}; }
Step error(int code, bool inside = false) { return {Step::Error, code, 0, inside}; }
Step finished(bool inside = false) { return {Step::Finished, 0, 0, inside}; }

// An updater that plays a script of signals.
class ScriptedUpdater : public FirmwareUpdater {
public:
    // The script is the updater's own copy, so a test may replace the entry in `scripts` for a
    // later run without disturbing an updater that is still playing.
    ScriptedUpdater(QObject* parent, std::vector<Step> script)
        : FirmwareUpdater(parent)
        , script(std::move(script))
    {
    }

    // Plays the leading `inside` steps before it returns and leaves the rest to timers. With
    // {range inside, error inside, value}, the controller gets two signals during this call and
    // the third from the event loop.
    void flashDevice() override
    {
        ++flashCalls;
        // Stops at the first step that is not `inside`; an `inside` step behind it would be played
        // by the timer like its neighbours. `next` is already advanced when play() runs, so a slot
        // that calls back in finds the step taken.
        while (next < script.size() && script[next].inside)
            play(script[next++]);
        scheduleRest();
    }

    // Public so that a test can also emit a signal by hand, as StartDuringARunIsIgnored does. It
    // leaves `next` alone, so the script goes on from where it was.
    void play(const Step& step)
    {
        switch (step.kind) {
        case Step::Range: emit progressRangeChanged(step.a, step.b); break;
        case Step::Value: emit progressValueChanged(step.a); break;
        case Step::Error: emit flashingError(step.a); break;
        case Step::Finished: emit flashingFinished(); break;
        case Step::Started: emit flashingStarted(); break;
        }
    }

    int flashCalls = 0;

private:
    // Plays one step per timer shot and then arms the next, so the event loop can handle commands
    // between two signals. An empty or used-up script arms nothing, and the updater stays silent.
    void scheduleRest()
    {
        if (next >= script.size())
            return;
        // With `this` as the context object, a pending shot is cancelled when the updater is
        // destroyed, so the lambda cannot run on a dead object.
        QTimer::singleShot(1, this, [this] {
            play(script[next++]);
            scheduleRest();
        });
    }

    std::vector<Step> script;
    // Index of the first step not yet played, shared by flashDevice() and the timer chain.
    size_t next = 0;
};

// What the factory was given for one updater; the entries in `made` stand in the order in which
// the updaters were created.
struct Made {
    // Does not own the updater. The pointer turns null when the updater is destroyed, which lets a
    // test ask whether it still exists.
    QPointer<ScriptedUpdater> updater;
    DeviceDescription description;
    QByteArray image;
    bool isAvnera;
};

// Describes a device whose flash ids differ from its normal ids. A controller that reported the
// wrong pair would print 256 (0x0100) for the host where the tests expect 4660.
DeviceDescription device(DeviceKind kind)
{
    DeviceDescription d;
    d.kind = kind;
    d.vendorId = kVendor;
    d.productId = kind == HostDevice ? kHostPid : kClientPid;
    d.devicePath = kind == HostDevice ? L"\\\\?\\hid#vid_4d3f&pid_1234#host" : L"\\\\?\\hid#vid_4d3f&pid_5678#client";
    d.flashVendorId = 0x170D;
    d.flashProductId = kind == HostDevice ? 0x0100 : 0x0101;
    return d;
}

// `controller` is the last member and so the first to be destroyed, before the peer, the scripts
// and the records it reaches through the factory.
class Controller : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // The images differ in kind word and product id, so handing an updater the other kind's
        // image shows up when the bytes are compared.
        hostImage = package::avneraImage("host", kVendor, 0x0A31);
        clientImage = package::avneraImage("client", kVendor, 0x0A32);
        packagePath = dir.filePath("package.zip");
        // The package holds the images as text, one hex byte to a line, while `hostImage` and
        // `clientImage` keep the plain bytes. Comparing an updater's image with them therefore
        // also covers the conversion back from text.
        ASSERT_TRUE(package::writeZip(packagePath, {{"a_host_256B.ef", package::imageText(hostImage)},
                                                    {"b_client_256B.ef", package::imageText(clientImage)}}));
        // The factory is set globally and this lambda captures the fixture, which is why
        // TearDown() has to take it out again.
        setFirmwareUpdaterFactory([this](QObject* parent, const DeviceDescription& d, bool isAvnera,
                                         QByteArray&& image, const QString&) -> FirmwareUpdater* {
            // A product id without an entry gets an empty script here, and with it an updater that
            // emits nothing.
            auto* updater = new ScriptedUpdater(parent, scripts[d.productId]);
            made.push_back({updater, d, image, isAvnera});
            return updater;
        });
    }

    // The controller goes first, while everything it may still use exists; only then is the
    // factory that points into this fixture removed.
    void TearDown() override
    {
        controller.reset();
        setFirmwareUpdaterFactory(nullptr);
    }

    // Creates the controller and sets up both directions: it connects to the peer's server for
    // commands, then the peer connects to its server for messages. A new message connection gets a
    // block at once, even with an empty queue. Waiting for it here means that later blocks can be
    // counted from a known state.
    void startController(const std::list<DeviceDescription>& devices, const QString& firmware)
    {
        controller = std::make_unique<FlashingController>(nullptr, kVendor, devices, firmware, peer.obelName,
                                                          peer.updName, true);
        ASSERT_TRUE(peer.waitForCommandConnection());
        ASSERT_TRUE(peer.connectLink());
        ASSERT_TRUE(peer.waitForBlocks(1));
    }

    // Asks for the queued lines until a "Finished: " line arrives; gives all
    // lines since the last call.
    QList<QByteArray> linesUntilFinished()
    {
        QList<QByteArray> lines;
        const bool done = spinUntil([&] {
            // Counted before the request goes out, so index `before` is the first block to arrive
            // after it.
            const int before = peer.decoder.blocks.size();
            peer.command("pendingMessagesRequest");
            // This wait spins the event loop inside the outer spin. Both have the same time limit,
            // so a dead link also ends the outer wait instead of being polled again and again.
            if (!peer.waitForBlocks(before + 1))
                return false;
            lines += peer.decoder.blocks.value(before);
            // Checks only the last line collected so far: if something followed "Finished: " in
            // the same block, polling would go on and the wait would fail.
            return !lines.isEmpty() && lines.last().startsWith("Finished: ");
        });
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot
        // stand in a function that returns the lines.
        EXPECT_TRUE(done) << "no Finished: line";
        return lines;
    }

    // Lines that arrive within a short while (for "nothing more happens").
    QList<QByteArray> linesAfterAWhile()
    {
        // A condition that stays false turns spinUntil() into a plain wait that keeps the event
        // loop running, here for 50 ms, so timers that are still due can fire.
        spinUntil([] { return false; }, 50);
        const int before = peer.decoder.blocks.size();
        peer.command("pendingMessagesRequest");
        EXPECT_TRUE(peer.waitForBlocks(before + 1));
        return peer.decoder.blocks.value(before);
    }

    // Counts by prefix. The colon and blank in the prefix matter: "Progress: " does not match
    // "ProgressRange: 4660 0 2".
    static int count(const QList<QByteArray>& lines, const QByteArray& prefix)
    {
        int n = 0;
        for (const QByteArray& line : lines)
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }

    QTemporaryDir dir;
    QString packagePath;
    QByteArray hostImage, clientImage;
    ObelPeer peer;
    // Read each time the default factory makes an updater, so a change between two runs takes
    // effect with the next "start".
    std::map<quint16, std::vector<Step>> scripts;
    std::vector<Made> made;
    std::unique_ptr<FlashingController> controller;
};

} // namespace

// Both updaters play from timers, so their lines may interleave in any order. The checks therefore
// look for single lines and counts, and fix only the position of the last line.
TEST_F(Controller, TwoDevicesBothSucceed)
{
    scripts[kHostPid] = {range(0, 2), value(1), value(2), finished()};
    scripts[kClientPid] = {range(0, 3), value(1), value(2), value(3), finished()};
    startController({device(HostDevice), device(ClientDevice)}, packagePath);
    peer.command("start");
    const QList<QByteArray> lines = linesUntilFinished();

    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0].description.kind, HostDevice) << "host first";
    EXPECT_EQ(made[1].description.kind, ClientDevice);
    EXPECT_EQ(made[0].image, hostImage) << "each updater gets its kind's image";
    EXPECT_EQ(made[1].image, clientImage);
    EXPECT_TRUE(made[0].isAvnera);
    EXPECT_EQ(made[0].updater->flashCalls, 1);
    EXPECT_EQ(made[1].updater->flashCalls, 1);

    EXPECT_TRUE(lines.contains("ProgressRange: 4660 0 2"));
    EXPECT_TRUE(lines.contains("ProgressRange: 22136 0 3"));
    EXPECT_TRUE(lines.contains("Progress: 4660 2"));
    EXPECT_TRUE(lines.contains("Progress: 22136 3"));
    // Two values from the host script and three from the client's.
    EXPECT_EQ(count(lines, "Progress: "), 5);
    EXPECT_EQ(count(lines, "Finished: "), 1);
    EXPECT_EQ(lines.last(), "Finished: success");
    EXPECT_TRUE(linesAfterAWhile().isEmpty());
}

// The host's error arrives while its flashDevice() is still on the stack. A controller that ended
// the run as soon as no started updater was left could finish here, before the client has had its
// turn.
TEST_F(Controller, ErrorInsideFlashDeviceDoesNotEndTheRunEarly)
{
    scripts[kHostPid] = {error(401, true)};
    scripts[kClientPid] = {range(0, 1), value(1), finished()};
    startController({device(HostDevice), device(ClientDevice)}, packagePath);
    peer.command("start");
    const QList<QByteArray> lines = linesUntilFinished();
    // Fatal, because first() and last() below need a list that is not empty.
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.first(), "FlashingError: 4660 401");
    EXPECT_TRUE(lines.contains("Progress: 22136 1"));
    EXPECT_EQ(count(lines, "Finished: "), 1);
    EXPECT_EQ(lines.last(), "Finished: were some errors");
}

TEST_F(Controller, SignalsAfterTheEndAreIgnored)
{
    // As the Conexant updater does: an error followed by flashingFinished,
    // all inside flashDevice; then stray signals later.
    scripts[kHostPid] = {range(0, 100, true), error(3, true), finished(true), value(50), error(406), finished(),
                         {Step::Started}};
    startController({device(HostDevice)}, packagePath);
    peer.command("start");
    const QList<QByteArray> lines = linesUntilFinished();
    // Compares the whole list: the finished signal after the error must add no second end line,
    // and the run still counts as failed.
    EXPECT_EQ(lines, (QList<QByteArray>{"ProgressRange: 4660 0 100", "FlashingError: 4660 3",
                                        "Finished: were some errors"}));
    // The four late steps come one timer shot apart, so this leaves them ample time to play before
    // the queue is read once more.
    spinUntil([] { return false; }, 50);
    EXPECT_TRUE(linesAfterAWhile().isEmpty());
}

// The only updater ends inside flashDevice() without a range or a value, and the run must still be
// reported as one that succeeded.
TEST_F(Controller, FinishedWithoutProgressIsARun)
{
    scripts[kClientPid] = {finished(true)};
    startController({device(ClientDevice)}, packagePath);
    peer.command("start");
    EXPECT_EQ(linesUntilFinished(), QList<QByteArray>{"Finished: success"});
}

TEST_F(Controller, SecondRunStartsCleanAndMakesNewUpdaters)
{
    scripts[kHostPid] = {error(404)};
    startController({device(HostDevice)}, packagePath);
    peer.command("start");
    EXPECT_EQ(linesUntilFinished().last(), "Finished: were some errors");

    // Replaces the script for the second run; the first updater keeps its copy.
    scripts[kHostPid] = {range(0, 1), value(1), finished()};
    peer.command("start");
    const QList<QByteArray> lines = linesUntilFinished();
    EXPECT_EQ(lines.last(), "Finished: success") << "the error flag of the first run does not carry over";
    ASSERT_EQ(made.size(), 2u);
    // If the first updater had been destroyed, its pointer would be null and this check would pass
    // by itself; the next one rules that out.
    EXPECT_NE(made[0].updater.data(), made[1].updater.data());
    EXPECT_FALSE(made[0].updater.isNull()) << "updaters of earlier runs stay children of the controller";
}

TEST_F(Controller, StartDuringARunIsIgnored)
{
    scripts[kHostPid] = {range(0, 1, true)};  // never ends by itself
    startController({device(HostDevice)}, packagePath);
    peer.command("start");
    // Waits until the first "start" has been acted on, so that the next two really arrive during a
    // run.
    ASSERT_TRUE(spinUntil([&] { return made.size() == 1; }));
    peer.command("start");
    peer.command("start");
    spinUntil([] { return false; }, 100);
    EXPECT_EQ(made.size(), 1u);

    // The script holds no end, so the test emits it by hand. The exact list that follows also
    // shows that the ignored commands left no lines.
    made[0].updater->play(finished());
    EXPECT_EQ(linesUntilFinished(), (QList<QByteArray>{"ProgressRange: 4660 0 1", "Finished: success"}));

    // Once the run is over, "start" works again.
    scripts[kHostPid] = {finished()};
    peer.command("start");
    EXPECT_EQ(linesUntilFinished(), QList<QByteArray>{"Finished: success"});
    EXPECT_EQ(made.size(), 2u);
}

TEST_F(Controller, RunsThatCannotStart)
{
    struct Case {
        const char* name;
        std::vector<std::pair<QString, QByteArray>> entries;  // empty: a file that is not a zip
        std::list<DeviceDescription> devices;
    };
    // In the last case the host image is there and only the client's is missing. That no updater
    // is made even then shows that all images are looked up before the first updater is created.
    const Case cases[] = {
        {"not a package", {}, {device(HostDevice)}},
        {"no host image", {{"b_client_256B.ef", package::imageText(clientImage)}}, {device(HostDevice)}},
        {"no client image, host fine",
         {{"a_host_256B.ef", package::imageText(hostImage)}},
         {device(HostDevice), device(ClientDevice)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // `c` refers to an element of the array, so the pointer difference is its index, giving
        // case-0.zip, case-1.zip and case-2.zip.
        const QString path = dir.filePath(QString("case-%1.zip").arg(&c - cases));
        if (c.entries.empty()) {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("bad: this is no zip archive");
        } else {
            ASSERT_TRUE(package::writeZip(path, c.entries));
        }
        // Each turn reuses the peer. With old blocks left in the decoder, startController() would
        // take one of them for the first block of the new connection.
        peer.decoder = BlockDecoder();
        // The old controller has to go before the next is created, since both use the same two
        // server names.
        controller.reset();
        peer.commands = nullptr;
        startController(c.devices, path);
        const int before = peer.decoder.blocks.size();
        peer.command("start");
        // Sent at once, without a request.
        ASSERT_TRUE(peer.waitForBlocks(before + 1));
        EXPECT_EQ(peer.decoder.blocks.value(before), QList<QByteArray>{"Finished: Error: 2"});
        EXPECT_TRUE(made.empty()) << "no updater for a run that cannot start";
    }
}

// Lines written by many threads while the main thread sends blocks: each
// arrives once, whole, and in its thread's order.
TEST_F(Controller, ThreadedCaptureWhileSending)
{
    startController({device(HostDevice)}, packagePath);
    constexpr int kThreads = 6;
    constexpr int kLines = 500;
    std::atomic<int> done{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        // Each line is built from several insertions, so a capture that mixed the pieces of
        // different threads would produce lines the parser below rejects.
        writers.emplace_back([t, &done] {
            for (int i = 0; i < kLines; ++i) {
                // Odd numbers go to std::cout and even ones to std::cerr, so every thread uses
                // both streams in turn.
                if (i % 2)
                    std::cout << "t" << t << " " << i << std::endl;
                else
                    std::cerr << "t" << t << " " << i << "\n";
            }
            ++done;
        });
    }
    QList<QByteArray> lines;
    const bool all = spinUntil([&] {
        const int before = peer.decoder.blocks.size();
        peer.command("pendingMessagesRequest");
        if (!peer.waitForBlocks(before + 1))
            return false;
        lines += peer.decoder.blocks.value(before);
        // `done` alone is not enough, as lines may still be queued when the last writer ends. With
        // "at least" 3000 lines a duplicate also ends the wait and then fails the exact count
        // below.
        return done == kThreads && lines.size() >= kThreads * kLines;
    });
    // Joined before the fatal check: leaving the test with a joinable std::thread would end the
    // whole program.
    for (std::thread& w : writers)
        w.join();
    ASSERT_TRUE(all);
    EXPECT_EQ(lines.size(), kThreads * kLines);
    std::map<int, int> next;
    for (QByteArray line : lines) {
        const bool fromErr = line.startsWith("stderr: ");
        if (fromErr)
            line = line.mid(8);
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.constData(), "t%d %d", &t, &i), 2) << line.constData();
        // The map starts each thread at 0, so its lines have to come as 0, 1, 2 and so on; a lost,
        // doubled or swapped line breaks the sequence.
        EXPECT_EQ(i, next[t]++);
        // Even numbers were written to std::cerr: 4 from thread 2 arrives as "stderr: t2 4", while
        // 5 arrives as "t2 5".
        EXPECT_EQ(fromErr, i % 2 == 0);
    }
}

// The whole run against the simulated machine: the default endpoints are
// recorded, the audio service is stopped while the updaters start and runs
// again afterwards, and the recorded defaults come back when the snapshot goes.
TEST_F(Controller, WholeRunAroundTheAudioServiceAndEndpoints)
{
    sim::machine().reset();
    sim::machine().setClockScale(50);
    sim::services().clear();
    sim::ServiceConfig audio;
    audio.name = L"audiosrv";
    // Service states are the Windows values: 4 is running and 1, expected below while the updaters
    // start, is stopped.
    audio.state = 4;
    audio.stop.durationMs = 300;
    audio.stop.waitHintMs = 100;
    audio.start.durationMs = 2000;  // long enough for the second run to catch it pending
    audio.start.waitHintMs = 3000;
    sim::services().add(audio);
    auto& endpoints = sim::audioEndpoints();
    endpoints.clear();
    endpoints.add({L"{0.0.0.00000000}.{headset}", 0, std::wstring(L"2- Gaming Headset"), 1});
    endpoints.add({L"{0.0.0.00000000}.{speakers}", 0, std::wstring(L"Speakers"), 1});
    // Windows keeps a default playback device for each of three roles: console, multimedia and
    // communications.
    for (int role = 0; role < 3; ++role)
        endpoints.setDefault(0, role, L"{0.0.0.00000000}.{headset}");

    std::vector<uint32_t> stateWhileFlashing;
    setFirmwareUpdaterFactory([&](QObject* parent, const DeviceDescription&, bool, QByteArray&&,
                                  const QString&) -> FirmwareUpdater* {
        auto* updater = new ScriptedUpdater(parent, {range(0, 1, true), value(1), finished()});
        // The range step is marked `inside`, so this slot runs during flashDevice() and samples
        // the service state exactly when an updater starts, once per run.
        QObject::connect(updater, &FirmwareUpdater::progressRangeChanged, [&] {
            stateWhileFlashing.push_back(sim::services().status(L"audiosrv").currentState);
            // The device leaves during the update: Windows picks another default.
            for (int role = 0; role < 3; ++role)
                sim::audioEndpoints().setDefault(0, role, L"{0.0.0.00000000}.{speakers}");
        });
        return updater;
    });

    startController({device(HostDevice)}, packagePath);
    peer.command("start");
    EXPECT_EQ(linesUntilFinished().last(), "Finished: success");
    // A second run right away: its stop must come after the first run's restart.
    peer.command("start");
    EXPECT_EQ(linesUntilFinished().last(), "Finished: success");
    EXPECT_TRUE(spinUntil([] { return sim::services().status(L"audiosrv").currentState == 4; }))
        << "the audio service runs again after the run";

    EXPECT_EQ(stateWhileFlashing, (std::vector<uint32_t>{1, 1})) << "stopped while the updaters start";
    std::vector<std::string> order;
    std::vector<unsigned long long> times;
    for (const std::string& line : sim::services().log()) {
        const bool stop = line.find(" stop audiosrv") != std::string::npos;
        const bool start = line.find(" start audiosrv") != std::string::npos;
        if (stop || start) {
            order.push_back(stop ? "stop" : "start");
            // std::stoull reads the number at the start of the log line, the simulated time in
            // milliseconds, and stops at the text behind it.
            times.push_back(std::stoull(line));
        }
    }
    // Fatal, because the check below indexes into `times`, which has one entry for each entry
    // here.
    ASSERT_EQ(order, (std::vector<std::string>{"stop", "start", "stop", "start"}));
    // 2000 is the configured duration of a service start. If the first restart began at 1000, the
    // second stop may come at 3000 at the earliest.
    EXPECT_GE(times[2], times[1] + 2000) << "the second stop waited until the first restart had completed";

    // Both runs moved the defaults to the speakers. Finding the headset again also shows that the
    // second run did not record the speakers left behind by the first.
    controller.reset();  // restores the defaults the last run recorded
    for (int role = 0; role < 3; ++role)
        EXPECT_EQ(sim::audioEndpoints().defaultId(0, role), L"{0.0.0.00000000}.{headset}") << role;
    // The simulated machine is shared by the whole process, so its state must not carry over into
    // the next test.
    sim::machine().reset();
}

// A "start" that comes right after the "Finished: " line, while the audio
// service is still being started again, waits for it: the endpoints are
// neither restored nor recorded while the service is down.
TEST_F(Controller, StartWhileTheAudioServiceComesBackWaitsForIt)
{
    sim::machine().reset();
    sim::machine().setClockScale(50);
    sim::services().clear();
    sim::ServiceConfig audio;
    audio.name = L"audiosrv";
    audio.state = 4;
    audio.stop.durationMs = 300;
    audio.stop.waitHintMs = 1000;
    audio.start.durationMs = 5000;
    audio.start.waitHintMs = 8000;
    sim::services().add(audio);
    auto& endpoints = sim::audioEndpoints();
    endpoints.clear();
    endpoints.add({L"headset", 0, std::wstring(L"USB Headset"), 1});
    endpoints.add({L"speakers", 0, std::wstring(L"Speakers"), 1});
    for (int role = 0; role < 3; ++role)
        endpoints.setDefault(0, role, L"headset");

    setFirmwareUpdaterFactory([&](QObject* parent, const DeviceDescription&, bool, QByteArray&&,
                                  const QString&) -> FirmwareUpdater* {
        auto* updater = new ScriptedUpdater(parent, {range(0, 1, true), finished()});
        // Only the number of entries is used: a second one tells that the second run has reached
        // its updater.
        made.push_back({updater, {}, {}, true});
        // The device leaves during the update: Windows picks another default.
        for (int role = 0; role < 3; ++role)
            sim::audioEndpoints().setDefault(0, role, L"speakers");
        return updater;
    });

    startController({device(HostDevice)}, packagePath);
    peer.command("start");
    EXPECT_EQ(linesUntilFinished().last(), "Finished: success");
    // The setup and the first updater have already changed defaults, so only changes beyond this
    // count can belong to the second run.
    const size_t changesAfterFirstRun = endpoints.defaultChanges().size();
    peer.command("start");

    // The first restore of the second run (the first run's defaults coming
    // back) is seen on the simulated clock.
    uint64_t restoredAt = 0;
    ASSERT_TRUE(spinUntil([&] {
        // Zero stands for "not seen yet". The time is noted before the result is computed, so a
        // restore that happens in the same pass as the creation of the second updater is still
        // caught.
        if (restoredAt == 0 && endpoints.defaultChanges().size() > changesAfterFirstRun)
            restoredAt = sim::clock().nowMs();
        return made.size() == 2;
    }));
    EXPECT_EQ(linesUntilFinished().last(), "Finished: success");

    std::vector<uint64_t> starts;
    for (const std::string& line : sim::services().log("start"))
        starts.push_back(std::stoull(line));
    ASSERT_FALSE(starts.empty());
    ASSERT_NE(restoredAt, 0u);
    // The first restart is complete only after its full duration. If it began at 400, the restore
    // may not be seen before 5400.
    EXPECT_GE(restoredAt, starts.front() + audio.start.durationMs)
        << "the endpoints were restored while the audio service was still starting";
    controller.reset();
    EXPECT_EQ(endpoints.defaultId(0, 0), L"headset");
    sim::machine().reset();
}

// A main of its own, because the sockets and timers need a QCoreApplication that exists before the
// first test and outlives the last.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The endpoint snapshot needs COM on the main thread, as Sonflash's main provides.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    // Only a successful CoInitializeEx may be paired with CoUninitialize; S_FALSE, for COM already
    // initialised on this thread, counts as success too.
    if (SUCCEEDED(com))
        CoUninitialize();
    return result;
}

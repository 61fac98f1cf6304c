// The Avnera updater with the real detector over the simulated bus: from the
// device's normal mode through boot mode, the flash and the reset, and each
// way a run ends with 401. The updater runs on the test's Qt event loop.
#include "avnerafirmwareupdater.h"

#include "avnera_support.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <windows.h>

#include <functional>
#include <memory>

using avneratest::LogCapture;
using avneratest::chipConfig;
using avneratest::testImage;
using sim::avnera::VmiEvent;

namespace {

// What the updater signalled during a run. ends() adds both kinds of end signal, so a correct run
// gives exactly 1; range stays -1 if no range was ever reported.
struct Outcome {
    std::vector<int> errors;
    int finished = 0;
    std::vector<int> values;
    int range = -1;
    int ends() const { return int(errors.size()) + finished; }
};

class AvneraUpdater : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(logDir.isValid());
        // devpurgeLog() reads this same file back. The directory belongs to the fixture, so one
        // test's log cannot show up in another's.
        qputenv("DEVPURGE_LOG", QFile::encodeName(logDir.filePath("devpurge.log")));
        sim::machine().reset();
        sim::machine().setClockScale(100);
    }
    void TearDown() override
    {
        // The updater goes first, while the simulated devices it may still be using exist; only
        // then is the machine emptied.
        updater.reset();
        sim::machine().reset();
        qunsetenv("DEVPURGE_LOG");
    }

    // vid and pid are the ids at the described path, and the flash ids are those expected in boot
    // mode. The kind follows from the flash pid: 0x0100 makes a host device, any other value, such
    // as 0x0101, a client.
    static DeviceDescription describe(const std::wstring& path, quint16 vid, quint16 pid, quint16 flashPid = 0x0100)
    {
        DeviceDescription d;
        d.devicePath = path;
        d.vendorId = vid;
        d.productId = pid;
        d.flashVendorId = 0x170D;
        d.flashProductId = flashPid;
        d.kind = flashPid == 0x0100 ? HostDevice : ClientDevice;
        return d;
    }

    // Makes the updater, calls flashDevice and runs the event loop until its
    // first end signal; `onValue` runs at each progress value.
    Outcome run(const DeviceDescription& description, const QByteArray& image,
            std::function<void(int)> onValue = nullptr)
    {
        testsupport::Watchdog watchdog("updater run", std::chrono::seconds(90));
        Outcome out;
        QEventLoop loop;
        // The updater is kept in the fixture and not in this function, so it lives on after run()
        // returns and a test can still watch what follows the end signal.
        updater.reset(new AvneraFirmwareUpdater(nullptr, description, QByteArray(image)));
        QObject::connect(updater.get(), &FirmwareUpdater::flashingError, [&](int code) {
            out.errors.push_back(code);
            loop.quit();
        });
        QObject::connect(updater.get(), &FirmwareUpdater::flashingFinished, [&] {
            ++out.finished;
            loop.quit();
        });
        QObject::connect(updater.get(), &FirmwareUpdater::progressRangeChanged,
                         [&](int, int max) { out.range = max; });
        QObject::connect(updater.get(), &FirmwareUpdater::progressValueChanged, [&](int value) {
            out.values.push_back(value);
            if (onValue)
                onValue(value);
        });
        updater->flashDevice();
        // flashDevice may already have signalled an end. A quit() before exec() has no effect, so
        // entering the loop then would wait for a second end signal until the watchdog steps in.
        if (out.ends() == 0)
            loop.exec();
        return out;
    }
    // Lets the event loop run until `done` holds (checked every few ms).
    static void spinUntil(const std::function<bool()>& done)
    {
        testsupport::Watchdog watchdog("waiting in the event loop", std::chrono::seconds(60));
        while (!done())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    QString devpurgeLog() const
    {
        QFile f(logDir.filePath("devpurge.log"));
        // A file that does not exist yet reads as an empty string, which lets callers wait for the
        // first text or check that nothing was started.
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    static bool nvHolds(const sim::AvneraDevice& model, const QByteArray& image)
    {
        const std::vector<uint8_t> nv = model.nv();
        // Compares just the image's length, so NV memory behind it is not checked; the memory must
        // be at least as long as the image. The cast is needed because char may be signed: 0x80
        // would otherwise compare as -128 with 128.
        return std::equal(image.begin(), image.end(), nv.begin(), [](char a, uint8_t b) { return uint8_t(a) == b; });
    }
    static size_t count(const sim::AvneraDevice& model, VmiEvent::Kind kind)
    {
        size_t n = 0;
        for (const VmiEvent& e : model.events())
            n += e.kind == kind ? 1 : 0;
        return n;
    }

    QTemporaryDir logDir;
    std::unique_ptr<AvneraFirmwareUpdater> updater;
};

TEST_F(AvneraUpdater, NormalModeToBootModeToFlashToReset)
{
    const auto chip = avneratest::plugChip(chipConfig(12, 3));
    const QByteArray image = testImage(4097);
    LogCapture log;
    const Outcome out = run(describe(avneratest::hidPath(chip.id), 0x1A2B, 0x0A01), image);
    EXPECT_EQ(out.finished, 1);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_EQ(out.range, 36);
    // One progress value per step: as many values as the range announced.
    EXPECT_EQ(out.values.size(), 36u);
    EXPECT_TRUE(nvHolds(*chip.model, image));
    EXPECT_EQ(count(*chip.model, VmiEvent::Exit), 1u);
    // The reset brings the device back in normal mode; its boot-mode removal ends nothing more.
    spinUntil([&] { return chip.model->mode() == sim::AvneraDevice::Mode::Normal && sim::machine().waitIdle(0); });
    // The uninstaller's entry may come after the end signal, so the test waits for it instead of
    // reading the log straight away.
    spinUntil([&] { return !devpurgeLog().isEmpty(); });
    QCoreApplication::processEvents();
    EXPECT_EQ(out.ends(), 1);
    // The uninstaller gets the ids of normal mode, not those of boot mode, and in decimal: 0x1A2B
    // is 6699 and 0x0A01 is 2561.
    EXPECT_EQ(devpurgeLog(), "Devpurge_x86.exe 6699 2561\n");
    const QStringList order = {"D: Starting listening for PID 0x0100", "D: Exiting any running application... pid = 256",
                               "D: Exited any running application... pid = 256",
                               "D: Flashing Device Arrived... device pid = 256", "D: Flashing started device pid = 256"};
    int at = 0;
    for (const QString& line : order) {
        // Each search starts where the previous line was found, so a line that appears only
        // earlier in the log does not count. Other lines may stand in between.
        at = log.indexOf(line, at);
        EXPECT_GE(at, 0) << line.toStdString();
    }
}

TEST_F(AvneraUpdater, AlreadyInBootModeFlashesOnlyTheDescribedPath)
{
    // A second device with the same boot-mode ids, plugged first. An updater that went by vendor
    // and product id alone could pick it instead of the described one.
    sim::AvneraConfig other = chipConfig(12, 3);
    other.startInBoot = true;
    other.normal.serialNumber = L"AVH000009";
    const auto stranger = avneratest::plugChip(other, "other");
    sim::AvneraConfig config = chipConfig(12, 2);
    config.startInBoot = true;
    const auto chip = avneratest::plugChip(config);
    // Given in capitals: Windows paths do not depend on case.
    const std::wstring path = QString::fromStdWString(avneratest::hidPath(chip.id)).toUpper().toStdWString();
    const QByteArray image = testImage(100);
    const Outcome out = run(describe(path, 0x170D, 0x0100), image);
    EXPECT_EQ(out.finished, 1);
    EXPECT_TRUE(nvHolds(*chip.model, image));
    // No event at all, not merely no write: the other device must not even be spoken to.
    EXPECT_TRUE(stranger.model->events().empty());
    // A run that starts in boot mode leaves the device without the Exit that the run from normal
    // mode ends with, and the uninstaller is not started either.
    EXPECT_EQ(count(*chip.model, VmiEvent::Exit), 0u);
    QCoreApplication::processEvents();
    EXPECT_TRUE(devpurgeLog().isEmpty());
}

TEST_F(AvneraUpdater, RunsThatEndWith401)
{
    using F = sim::AvneraFault;
    // Each case spoils the device's configuration in one way and names the least time the run may
    // take. lineCount is exact: 200 warnings stand for 200 failed tries, and 200 tries 100 ms
    // apart give the 20000 ms.
    struct Case {
        const char* what;
        std::function<void(sim::AvneraConfig&)> configure;
        QString line; // a line the run writes
        int lineCount;
        DWORD minimumMs; // 200 tries 100 ms apart, or the 30 s wait for boot mode
    };
    const Case cases[] = {
        {"the path never opens", [](sim::AvneraConfig& c) { c.refusedOpens = 1000; }, "", 0, 20000},
        {"the exit command ignored", [](sim::AvneraConfig& c) { c.ignoreExit = true; },
         "D: Exited any running application... pid = 256", 1, 30000},
        {"boot mode with another pid", [](sim::AvneraConfig& c) { c.bootProductId = 0x0102; }, "", 0, 30000},
        {"removed in the middle of the flash",
         [](sim::AvneraConfig& c) { c.faults = {F{F::Leave, "download", 10, 1, 31, 0}}; },
         "D: Flashing started device pid = 256", 1, 0},
        {"boot mode never opens", [](sim::AvneraConfig& c) { c.bootProblem = 43; },
         "W: Cannot open flashing device... pid = 256", 200, 20000},
        {"boot mode refuses every open", [](sim::AvneraConfig& c) { c.bootRefusedOpens = 1000; },
         "W: Cannot open device VID: 0x170D, PID: 0x0100", 200, 20000},
    };
    for (const Case& c : cases) {
        // gtest calls SetUp once per test, not per case, so it is called again here to give each
        // case an empty machine and the clock scale set anew.
        SetUp();
        SCOPED_TRACE(c.what);
        sim::AvneraConfig config = chipConfig(12, 3);
        c.configure(config);
        const auto chip = avneratest::plugChip(config);
        LogCapture log;
        const DWORD start = GetTickCount();
        const Outcome out = run(describe(avneratest::hidPath(chip.id), 0x1A2B, 0x0A01), testImage(8448));
        EXPECT_EQ(out.errors, std::vector<int>{401});
        EXPECT_EQ(out.finished, 0);
        // An empty line means the case has no log line to check; its proof is the 401 and the time
        // taken.
        if (!c.line.isEmpty()) {
            EXPECT_EQ(log.count(c.line), c.lineCount) << log.lines().join('\n').toStdString();
        }
        // A lower bound shows that the updater did not give up before its last try or before the
        // wait for boot mode ran out. The unsigned subtraction stays right even if the tick count
        // wraps to 0 in between.
        EXPECT_GE(GetTickCount() - start, c.minimumMs);
        // Destroyed here, before the chip leaves scope and the next SetUp empties the machine.
        updater.reset();
    }
}

TEST_F(AvneraUpdater, EventLoopRunsWhileTheOpenIsRetried)
{
    sim::AvneraConfig config = chipConfig(12, 3);
    // Far more refusals than the updater's 200 tries, so the path stays closed for the whole run
    // and the run can end only with an error.
    config.refusedOpens = 1000;
    const auto chip = avneratest::plugChip(config);
    LogCapture log;
    int ticks = 0;
    bool tickBeforeEnd = false;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    // A timer of 0 ms fires on each pass of the event loop, so its count shows whether the loop is
    // being served between the tries.
    ticker.start(0);
    DeviceDescription d = describe(avneratest::hidPath(chip.id), 0x1A2B, 0x0A01);
    updater.reset(new AvneraFirmwareUpdater(nullptr, d, testImage(100)));
    // Recorded at the moment of the error: ticks that come after it would prove nothing about the
    // time of the retries.
    QObject::connect(updater.get(), &FirmwareUpdater::flashingError, [&] { tickBeforeEnd = ticks > 0; });
    updater->flashDevice();
    // flashDevice has to return without running the event loop itself, so no tick can have
    // happened yet.
    EXPECT_EQ(ticks, 0);
    spinUntil([&] { return tickBeforeEnd || !log.lines().filter("Starting").isEmpty() || ticks > 100000; });
    // The wait before this one may also stop at a log line or after 100000 ticks. This one insists
    // on an error that came after a tick, and the watchdog in spinUntil ends the test if there is
    // none.
    spinUntil([&] { return tickBeforeEnd; });
    // The detector is not told to listen for boot mode when the normal-mode device could not be
    // opened.
    EXPECT_FALSE(log.has("D: Starting listening for PID 0x0100"));
}

TEST_F(AvneraUpdater, ALaterBootModeDeviceTakesNothingOver)
{
    const auto chip = avneratest::plugChip(chipConfig(12, 3));
    const QByteArray image = testImage(8448);
    sim::DeviceId second = 0;
    // The callback runs inside the progress signal, so the second device comes and goes while the
    // first is being flashed: plugged at value 8, pulled at value 30. Neither its arrival nor its
    // removal may restart, redirect or end the run.
    const Outcome out = run(describe(avneratest::hidPath(chip.id), 0x1A2B, 0x0A01), image, [&](int value) {
        sim::AvneraConfig c = chipConfig(12, 3);
        c.startInBoot = true;
        // A serial number of its own makes this a separate device that shares the boot-mode ids.
        c.normal.serialNumber = L"AVH000002";
        if (value == 8) {
            second = sim::machine().plug(std::make_shared<sim::AvneraDevice>(c));
        } else if (value == 30) {
            // The detector has reported the second device's arrival by now.
            ASSERT_TRUE(sim::machine().waitIdle(5000));
            sim::machine().unplug(second);
        }
    });
    EXPECT_EQ(out.finished, 1);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_TRUE(nvHolds(*chip.model, image));
}

TEST_F(AvneraUpdater, DestructionWaitsForTheRunningFlash)
{
    const auto chip = avneratest::plugChip(chipConfig(13, 3, true));
    const QByteArray image = testImage(4097);
    bool deleted = false;
    QTimer::singleShot(0, [] {});
    DeviceDescription d = describe(avneratest::hidPath(chip.id), 0x1A2B, 0x0A02, 0x0101);
    updater.reset(new AvneraFirmwareUpdater(nullptr, d, QByteArray(image)));
    QObject::connect(updater.get(), &FirmwareUpdater::progressValueChanged, [&](int value) {
        if (value == 5 && !deleted) {
            // Destroys the updater from inside its own progress signal, at step 5 with most of the
            // work still ahead. The flag is set first, so a further signal during the destruction
            // cannot enter this branch again.
            deleted = true;
            updater.reset();
        }
    });
    updater->flashDevice();
    spinUntil([&] { return deleted; });
    // Both commits and the whole image must be there as soon as the destructor has returned: it
    // has to wait for the flash, since stopping it halfway would leave the device with a partial
    // image.
    EXPECT_EQ(count(*chip.model, VmiEvent::Commit), 2u);
    EXPECT_TRUE(nvHolds(*chip.model, image));
}

} // namespace

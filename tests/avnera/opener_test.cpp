// The detector listener adapter and the two openers over the real detector:
// what a receiver gets after the detector's own record is gone, and who
// closes a handle the detector has closed already.
#include "devicelistener.h"

#include "avnera_support.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>

#include <windows.h>
#include <hidsdi.h>

using avneratest::LogCapture;
using avneratest::chipConfig;

namespace {

class AvneraOpeners : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::machine().reset();
        sim::machine().setClockScale(100);
    }
    void TearDown() override
    {
        stopDetector();
        sim::machine().reset();
    }
    // A detector for the boot-mode ids of the host slot, reporting through the adapter.
    void startDetector()
    {
        // Queued to the test's thread, as a receiver on the main thread gets them.
        listener.reset(new DeviceListener(nullptr));
        QObject* receiver = listener.get();
        QObject::connect(listener.get(), qOverload<DeviceInstancePtr>(&DeviceListener::deviceArrived), receiver,
                         [this](DeviceInstancePtr d) { arrived.push_back(d); });
        QObject::connect(listener.get(), qOverload<DeviceInstancePtr>(&DeviceListener::deviceRemoved), receiver,
                         [this](DeviceInstancePtr d) { removed.push_back(d); });
        QObject::connect(listener.get(), &DeviceListener::deviceEnumerationCompleted, receiver,
                         [this](int) { ++completed; });
        detector = std::shared_ptr<DeviceDetector>(DeviceDetector::create(), &DeviceDetector::destroy);
        const DeviceFilter filter(DeviceInterfaceKindHid, 0x170D, 0x0100);
        ASSERT_TRUE(detector->start(listener.get(), &filter, 1));
    }
    void stopDetector()
    {
        if (detector)
            detector->stop();
        detector.reset();
        listener.reset();
    }
    static void spinUntil(const std::function<bool()>& done)
    {
        testsupport::Watchdog watchdog("waiting in the event loop", std::chrono::seconds(30));
        while (!done())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    avneratest::PluggedChip plugBoot(sim::AvneraConfig config = chipConfig(12, 3))
    {
        config.startInBoot = true;
        return avneratest::plugChip(config);
    }

    std::unique_ptr<DeviceListener> listener;
    std::shared_ptr<DeviceDetector> detector;
    std::vector<DeviceInstancePtr> arrived, removed;
    int completed = 0;
};

TEST_F(AvneraOpeners, ReceiversKeepTheirCopyAfterTheDetectorDropsItsRecord)
{
    startDetector();
    spinUntil([&] { return completed > 0; });
    // Counted as the detector calls, before any queued slot has run.
    std::atomic<int> emitted{0};
    QObject::connect(listener.get(), qOverload<DeviceInstancePtr>(&DeviceListener::deviceArrived),
                     [&](DeviceInstancePtr) { ++emitted; });
    QObject::connect(listener.get(), qOverload<DeviceInstancePtr>(&DeviceListener::deviceRemoved),
                     [&](DeviceInstancePtr) { ++emitted; });
    const auto waitEmitted = [&](int n) {
        testsupport::Watchdog watchdog("the detector's callback", std::chrono::seconds(30));
        while (emitted.load() < n)
            Sleep(1);
    };
    const auto chip = plugBoot();
    waitEmitted(1);
    sim::machine().unplug(chip.id);
    waitEmitted(2);
    // Both slots run now, after the detector has deleted its record.
    spinUntil([&] { return !removed.empty(); });
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(arrived[0]->path, removed[0]->path);
    EXPECT_EQ(arrived[0]->identity.productId, 0x0100);
    EXPECT_NE(arrived[0].get(), removed[0].get());
}

TEST_F(AvneraOpeners, OpenersGiveNothingForWhatDoesNotOpen)
{
    EXPECT_FALSE(openHidDevice(L"\\\\?\\hid#vid_170d&pid_0100#none#{4d1e55b2-f16f-11cf-88cb-001111000030}", 3, 3));
    sim::AvneraConfig config = chipConfig(12, 3);
    config.bootProblem = 43;
    plugBoot(config);
    startDetector();
    spinUntil([&] { return !arrived.empty(); });
    LogCapture log;
    EXPECT_FALSE(openDetectedDevice(detector, arrived[0], 3, 3));
    EXPECT_EQ(log.lines(), QStringList{"W: Cannot open device VID: 0x170D, PID: 0x0100"});
}

TEST_F(AvneraOpeners, OpenedDevicesAnswerInline)
{
    const auto chip = plugBoot();
    startDetector();
    spinUntil([&] { return !arrived.empty(); });
    for (const auto& device : {openHidDevice(avneratest::hidPath(chip.id), 3, 3),
                               openDetectedDevice(detector, arrived[0], 3, 3)}) {
        ASSERT_TRUE(device);
        // Ready when the call returns: no worker thread was asked.
        EXPECT_TRUE(device->getFeature(0xFF, device->getReportBuffer(2)).get().success);
    }
}

TEST_F(AvneraOpeners, AHandleTheDetectorClosedIsNotClosedAgain)
{
    const auto chip = plugBoot();
    const auto other = avneratest::plugChip(chipConfig(13, 3, true), "other");
    startDetector();
    spinUntil([&] { return !arrived.empty(); });
    std::shared_ptr<AbstractHidDevice> device = openDetectedDevice(detector, arrived[0], 3, 3);
    ASSERT_TRUE(device);
    // The detector's own reference goes first; the device keeps it alive.
    std::weak_ptr<DeviceDetector> detectorAlive = detector;
    detector.reset();
    EXPECT_FALSE(detectorAlive.expired());
    // Windows asks to remove the device: the detector closes the handle so that it may go.
    bool granted = false, done = false;
    sim::machine().requestRemoval(chip.id, [&](bool g) { granted = g, done = true; });
    ASSERT_TRUE(sim::machine().waitIdle(5000));
    spinUntil([&] { return done; });
    EXPECT_TRUE(granted);
    // Another handle may now get the same value.
    const std::wstring otherPath = avneratest::hidPath(other.id);
    HANDLE unrelated = CreateFileW(otherPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(unrelated, INVALID_HANDLE_VALUE);
    device.reset();
    EXPECT_TRUE(detectorAlive.expired());
    HIDD_ATTRIBUTES attributes{};
    attributes.Size = sizeof attributes;
    EXPECT_TRUE(HidD_GetAttributes(unrelated, &attributes));
    EXPECT_TRUE(CloseHandle(unrelated));
}

} // namespace

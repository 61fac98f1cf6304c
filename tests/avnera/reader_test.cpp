// The device memory reader and the audio device controller against simulated
// VMI chips whose NV memory holds an image: reads through the RAM window, and
// the firmware versions read from the devices.
#include "audiodevicecontroller.h"
#include "audiofwdevicereader.h"
#include "devicelistener.h"

#include "avnera_support.h"
#include "image_builder.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

using avneratest::bytesOf;
using avneratest::chipConfig;
using sim::avnera::VmiEvent;

namespace {

// An image with 64 KiB declared in byte 0, a version record and a device descriptor.
QByteArray nvImage(const QByteArray& version, quint16 pid, quint8 b0 = 0x4A)
{
    // With an area of 0 bytes the records start right behind the 5-byte header, at offset 5.
    ImageBuilder b(0);
    b.version(version).descriptors(0x0C, 0x1A2B, pid);
    // The filler also ends the record chain: read as a header, 5A 5A 5A would need the check byte
    // 0xF1, not 0x5A.
    QByteArray image = b.bytes + QByteArray(200, char(0x5A));
    // Byte 0 tells the reader the memory size: 0x4A gives 65536 and 0x45 gives 2048, which both
    // fit 64 shifted left by the low four bits. No record's check byte covers it, so it can be
    // replaced after building.
    image[0] = char(b0);
    return image;
}

// Tests call plug() to get a chip with a given memory and an open device. They then compare what
// the reader returns with the events the chip model logged.
class AvneraReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::machine().reset();
        sim::machine().setClockScale(1000);
    }
    void TearDown() override
    {
        device.reset();
        sim::machine().reset();
    }
    void plug(sim::AvneraConfig config, const QByteArray& nv)
    {
        // The memory is filled before plugging, so the chip has its image from the first read on.
        config.nv = bytesOf(nv);
        chip = avneratest::plugChip(config);
        device = openHidDevice(avneratest::hidPath(chip.id), 3, 3);
        ASSERT_TRUE(device);
    }
    // `from` is an event count taken earlier, which limits the result to what happened since; 0
    // takes in the reader's construction too.
    std::vector<VmiEvent> eventsSince(size_t from, VmiEvent::Kind kind) const
    {
        std::vector<VmiEvent> out;
        const auto all = chip.model->events();
        for (size_t i = from; i < all.size(); ++i)
            if (all[i].kind == kind)
                out.push_back(all[i]);
        return out;
    }

    avneratest::PluggedChip chip;
    std::shared_ptr<AbstractHidDevice> device;
};

TEST_F(AvneraReader, VersionAndProductIdFromTheDevice)
{
    // A version record longer than one 32-byte piece.
    const QByteArray version = "2.1.0-build.20261222.12345,host,factory image";
    // The version body is 45 bytes, so with its 4-byte header the record cannot come over in a
    // single copy.
    plug(chipConfig(12, 3), nvImage(version, 0x0A01));
    AudioFwDeviceReader reader(device);
    EXPECT_EQ(reader.size(), 65536u);
    const FirmwareVersionInfo info = readFirmwareVersionInfo(reader);
    EXPECT_EQ(info.version, "2.1.0-build.20261222.12345");
    EXPECT_EQ(info.kind, 1);
    EXPECT_EQ(detectFirmwarePid(reader, 0x1A2B), 0x0A01);
}

TEST_F(AvneraReader, ReadsThroughTheWindowInPieces)
{
    struct Case {
        uint32_t chip;
        uint16_t window, parameterWrite;
    };
    for (const Case c : {Case{12, 0xC060, 0xC42E}, Case{13, 0xB0A0, 0xB53B}}) {
        // Called by hand because both chips run in one test: the second pass needs a machine
        // without the first chip.
        SetUp();
        SCOPED_TRACE(c.chip);
        const QByteArray nv = nvImage("1.0.0,host", 0x0A01);
        plug(chipConfig(c.chip, 3), nv);
        AudioFwDeviceReader reader(device);
        // Counted after the reader is built, so the exact counts below cover this one read and
        // nothing its constructor did.
        const size_t before = chip.model->events().size();
        QByteArray out;
        ASSERT_TRUE(reader.read(out, 100, 40));
        EXPECT_EQ(out, nv.mid(100, 40));
        const auto copies = eventsSince(before, VmiEvent::NvToRam);
        // 40 bytes are split as 32 + 8: the first copy takes addresses 100 to 131, the second
        // starts at 132. Both go to the same window, so a piece has to be fetched before the next
        // copy overwrites it.
        ASSERT_EQ(copies.size(), 2u);
        EXPECT_EQ(copies[0].address, 100u);
        EXPECT_EQ(copies[0].ram, c.window);
        EXPECT_EQ(copies[0].length, 32u);
        EXPECT_EQ(copies[1].address, 132u);
        EXPECT_EQ(copies[1].length, 8u);
        const auto requests = eventsSince(before, VmiEvent::ReadRequest);
        // A fetch from the window carries at most 16 bytes: 16 + 16 for the first piece, then 8
        // for the second, again from the window's start.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].address, c.window);
        EXPECT_EQ(requests[0].length, 16u);
        EXPECT_EQ(requests[1].address, c.window + 16u);
        EXPECT_EQ(requests[1].length, 16u);
        EXPECT_EQ(requests[2].address, c.window);
        EXPECT_EQ(requests[2].length, 8u);
        // The parameter block is the one place in the chip's memory that a read may write to.
        for (const VmiEvent& w : eventsSince(before, VmiEvent::Write))
            EXPECT_EQ(w.address, c.parameterWrite);
    }
}

TEST_F(AvneraReader, MemorySizeBoundsEveryRead)
{
    // Code 5: 2048 bytes.
    plug(chipConfig(13, 2), nvImage("1.0.0,client", 0x0A02, 0x45));
    AudioFwDeviceReader reader(device);
    EXPECT_EQ(reader.size(), 2048u);
    QByteArray out;
    // 2044 + 4 ends exactly at the memory size and is allowed; 2045 + 4 would end one byte past
    // it.
    EXPECT_TRUE(reader.read(out, 2044, 4));
    const size_t before = chip.model->events().size();
    EXPECT_FALSE(reader.read(out, 2045, 4));
    EXPECT_TRUE(out.isEmpty());
    // The range is checked before any traffic, so a refused read leaves no event on the chip.
    EXPECT_EQ(chip.model->events().size(), before);
}

TEST_F(AvneraReader, NothingIsWrittenToAChipWithoutRomEntries)
{
    plug(chipConfig(12, 4), nvImage("1.0.0,host", 0x0A01));
    AudioFwDeviceReader reader(device);
    QByteArray out;
    EXPECT_FALSE(reader.read(out, 0, 1));
    EXPECT_EQ(readFirmwareVersionInfo(reader).kind, 0);
    // Counting from 0 shows that building the reader wrote nothing either, not just the failed
    // reads.
    EXPECT_TRUE(eventsSince(0, VmiEvent::Write).empty());
    EXPECT_TRUE(eventsSince(0, VmiEvent::NvToRam).empty());
}

TEST_F(AvneraReader, AReplyWithoutDataFailsTheWholeRead)
{
    sim::AvneraConfig config = chipConfig(12, 3);
    // This is the window's second 16-byte part. Reads of up to 16 bytes never touch it, and the
    // first byte of the image can still be fetched for the size.
    config.chip.noDataFor = {0xC060 + 16};
    plug(config, nvImage("1.0.0,host", 0x0A01));
    AudioFwDeviceReader reader(device);
    QByteArray out;
    EXPECT_TRUE(reader.read(out, 0, 16));
    // The 17th byte needs a second request, which gets no data. The 16 bytes already fetched are
    // dropped rather than returned as a partial result.
    EXPECT_FALSE(reader.read(out, 0, 17));
    EXPECT_TRUE(out.isEmpty());
}

TEST_F(AvneraReader, AFailedFirstByteLeavesOnlyThatByte)
{
    sim::AvneraConfig config = chipConfig(12, 3);
    config.chip.noDataFor = {0xC060};
    plug(config, nvImage("1.0.0,host", 0x0A01));
    AudioFwDeviceReader reader(device);
    // Without byte 0 the memory size is unknown, and the reader falls back to a size of 1. Both
    // reads below end at address 2, so they are refused without asking the chip.
    EXPECT_EQ(reader.size(), 1u);
    const size_t before = chip.model->events().size();
    QByteArray out;
    EXPECT_FALSE(reader.read(out, 0, 2));
    EXPECT_FALSE(reader.read(out, 1, 1));
    EXPECT_EQ(chip.model->events().size(), before);
}

// ---- the audio device controller ----

class AvneraAudioDevices : public AvneraReader {
protected:
    void TearDown() override
    {
        // The controller is destroyed first, while the simulated machine it watches still has its
        // devices. The override replaces the base version, which therefore has to be called by
        // hand.
        controller.reset();
        AvneraReader::TearDown();
    }
    // Only plugs the device in; `device` stays null here, since the controller does its own
    // opening.
    sim::DeviceId plugDevice(bool client, const QByteArray& version, uint16_t usagePage = 0xFF00)
    {
        sim::AvneraConfig c = sim::AvneraConfig::forSlot(client);
        c.usagePage = usagePage;
        c.nv = bytesOf(nvImage(version, client ? 0x0A02 : 0x0A01));
        return avneratest::plugChip(c, client ? "client" : "host").id;
    }
    void start(const QList<ExpectedAudioDevice>& expected)
    {
        controller.reset(new AudioDeviceController(nullptr, expected));
        // Connected before detection starts, so that no early signal is missed. Product ids are
        // written as four lower-case hex digits: 0x0A01 becomes "0a01".
        QObject::connect(controller.get(), &AudioDeviceController::deviceArrived,
                         [this](quint16 pid) { seen << QString("arrived %1").arg(pid, 4, 16, QChar('0')); });
        QObject::connect(controller.get(), &AudioDeviceController::deviceRemoved,
                         [this](quint16 pid) { seen << QString("removed %1").arg(pid, 4, 16, QChar('0')); });
        QObject::connect(controller.get(), &AudioDeviceController::deviceDetectionFinished,
                         [this] { seen << "finished"; });
        // No test expects "started", so this signal would make the comparison in expectSeen()
        // fail.
        QObject::connect(controller.get(), &AudioDeviceController::deviceDetectionStarted,
                         [this] { seen << "started"; });
        controller->startDetection();
    }
    // Runs the event loop until `n` signals came, then a little longer for any extra one.
    void expectSeen(const QStringList& expected)
    {
        {
            testsupport::Watchdog watchdog("audio device signals", std::chrono::seconds(60));
            // With an empty expectation this loop ends at once, and only the 100 ms below give an
            // unwanted signal time to show up.
            while (seen.size() < expected.size())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        EXPECT_TRUE(sim::machine().waitIdle(5000));
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 100)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        // Order counts too. The list is then cleared, so each call checks just the signals since
        // the previous one.
        EXPECT_EQ(seen, expected);
        seen.clear();
    }
    QString versionOf(quint16 pid) const
    {
        AudioDeviceRecord r;
        // "(none)" keeps a missing record apart from a record whose version is empty.
        return controller->record(pid, r) ? r.firmwareVersion : QString("(none)");
    }

    const QList<ExpectedAudioDevice> both = {{0x1A2B, 0x0A01, 0xFF00}, {0x1A2B, 0x0A02, 0xFF00}};
    std::unique_ptr<AudioDeviceController> controller;
    QStringList seen;
};

TEST_F(AvneraAudioDevices, BothPresentAtStart)
{
    plugDevice(false, "3.0.1,host");
    plugDevice(true, "3.0.2,client");
    start(both);
    // One "finished" closes the search for both devices; it does not come once per device.
    expectSeen({"arrived 0a01", "arrived 0a02", "finished"});
    EXPECT_EQ(versionOf(0x0A01), "3.0.1");
    EXPECT_EQ(versionOf(0x0A02), "3.0.2");
}

TEST_F(AvneraAudioDevices, OneArrivesLater)
{
    plugDevice(false, "3.0.1,host");
    start(both);
    // Detection finishes although the second expected device is absent. Its later arrival is
    // reported with a "finished" of its own.
    expectSeen({"arrived 0a01", "finished"});
    plugDevice(true, "3.0.2,client");
    expectSeen({"arrived 0a02", "finished"});
    EXPECT_EQ(versionOf(0x0A02), "3.0.2");
}

TEST_F(AvneraAudioDevices, AnotherUsagePageIsNotRecorded)
{
    // The ids match the expected device and only the usage page differs, so that alone keeps it
    // out.
    plugDevice(false, "3.0.1,host", 0xFF01);
    start({{0x1A2B, 0x0A01, 0xFF00}});
    expectSeen({"finished"});
    EXPECT_EQ(versionOf(0x0A01), "(none)");
}

TEST_F(AvneraAudioDevices, RemovedAndNotRecordedAgainUntilRestarted)
{
    const sim::DeviceId host = plugDevice(false, "3.0.1,host");
    start({{0x1A2B, 0x0A01, 0xFF00}});
    expectSeen({"arrived 0a01", "finished"});
    sim::machine().unplug(host);
    expectSeen({"removed 0a01"});
    plugDevice(false, "3.0.1,host");
    // The device is back with the same ids, yet nothing is signalled until detection is stopped
    // and started again.
    expectSeen({});
    controller->stopDetection();
    controller->startDetection();
    expectSeen({"arrived 0a01", "finished"});
}

} // namespace

// I2C transfers through a chip of the CX2070x family and the input-report listener, against fake chips.
#include "CxAudioHidDev2070x.h"
#include "ICxAudioHidDevI2C.h"
#include "bus_fixture.h"

#include <atomic>
#include <cstring>

using namespace cxtest;
using testsupport::Watchdog;

namespace {

// Runs I2C transfers and the input-report listener through a connected device object with a
// FakeChip behind it on the simulated bus. open() plugs the chip, connects and returns the I2C
// interface; the transfer tests then queue answers on the fake and compare the reports it recorded
// or the bytes copied back. The listener tests connect by themselves and watch the handler through
// two global atomics, or the thread through its handle and the bus transcript.
class CxI2c : public BusTest {
protected:
    ICxAudioHidDevI2C* open(const ChipRow& row, uint16_t pid)
    {
        fake = chip(row, 0x0572, pid);
        plug(fake);
        ICxAudioHidDev* device = connect(0x0572, pid);
        if (!device)
            return nullptr;
        // Drops whatever connecting sent, so that the first recorded report is the test's own
        // first transfer.
        fake->clearReports();
        auto* i2c = static_cast<ICxAudioHidDevI2C*>(device->QueryInterface("ICxAudioHidDevI2C"));
        if (i2c)
            held_.push_back(device);  // the reference QueryInterface added
        return i2c;
    }
    std::shared_ptr<FakeChip> fake;
};

} // namespace

TEST_F(CxI2c, CommandReportsAndTheLastAnswer)
{
    Watchdog dog;
    ICxAudioHidDevI2C* i2c = open(kCx2070x, 0x1234);
    ASSERT_NE(i2c, nullptr);
    const uint8_t data[3] = {0xA1, 0xA2, 0xA3};
    ASSERT_EQ(i2c->I2cWrite(0x1A, 0x1234, data, 3), 0u);
    // Sends no report of its own: the two counted below are the write before it and the read
    // command after it.
    ASSERT_EQ(i2c->I2cSetConfig(1, 1), 0u);
    fake->setI2cAnswers({{0x01, 0x02}, {0x11, 0x12}});
    uint8_t read[2] = {0, 0};
    ASSERT_EQ(i2c->I2cRead(0x1A, 0x0042, read, 2), 0u);
    EXPECT_EQ(read[0], 0x11) << "the last answer counts";
    EXPECT_EQ(read[1], 0x12);
    const auto reports = fake->reports();
    ASSERT_EQ(reports.size(), 2u);
    std::vector<uint8_t> write(37, 0), command(37, 0);
    // The third byte is the device address shifted left by one, with bit 0 set for a read: 0x1A
    // gives 0x34 and 0x35. The register address follows, high byte first, and the rest of the 37
    // bytes must be zero.
    const uint8_t w[] = {6, 3, 0x34, 0x12, 0x34, 0xA1, 0xA2, 0xA3};
    const uint8_t c[] = {6, 0xC2, 0x35, 0x00, 0x42};
    std::memcpy(write.data(), w, sizeof w);
    std::memcpy(command.data(), c, sizeof c);
    EXPECT_EQ(reports[0], write);
    EXPECT_EQ(reports[1], command);

    // Without any answer the read ends with its time-out.
    fake->setI2cAnswers({});
    EXPECT_EQ(i2c->I2cReadByte(0x1A, 0, read), 24u);
}

TEST_F(CxI2c, AReadCopiesNoBytePastTheAnswer)
{
    Watchdog dog;
    // The lookalike's input reports are 3 bytes: two data bytes at most, whatever the length asked.
    ICxAudioHidDevI2C* i2c = open(kCx20562Lookalike, 0x1410);
    ASSERT_NE(i2c, nullptr);
    fake->setI2cAnswers({{0x51, 0x52}});
    // The 0xEE fill shows which bytes the read left alone: it succeeds although only two of the
    // four arrive.
    uint8_t read[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    ASSERT_EQ(i2c->I2cRead(0x1A, 0, read, 4), 0u);
    EXPECT_EQ(std::vector<uint8_t>(read, read + 4), std::vector<uint8_t>({0x51, 0x52, 0xEE, 0xEE}));
}

namespace {
// The handler gets no context pointer, so its results go to globals; they are atomic because the
// listener has a thread of its own.
std::atomic<int> g_reports{0};
std::atomic<int> g_lastByte{0};
void onReport(uint8_t, const uint8_t* data, uint32_t)
{
    // Stored before the count rises, so a test that sees the count also sees this byte. The data
    // starts behind the report id: {3, 0x77} arrives as 0x77.
    g_lastByte = data[0];
    ++g_reports;
}
} // namespace

TEST_F(CxI2c, TheListenerHandsOverReportsAndEndsWithTheDevice)
{
    Watchdog dog;
    auto c = chip(kCx2070x);
    plug(c, "chip");
    ICxAudioHidDev* device = connect(0x0572, 0x1234);
    ASSERT_NE(device, nullptr);
    auto* common = static_cast<CxAudioHidDevice*>(static_cast<ICxAudioHidDev*>(device));
    ASSERT_TRUE(CxAudioHidDevice::SetInputReportHandler(3, onReport));
    HANDLE thread = nullptr;
    uint32_t id = 0;
    ASSERT_EQ(CxAudioHidDevice::StartInputReportThread(common, &thread, &id), 0u);
    // The thread may not be reading yet when the first report goes out, so the report is repeated
    // until one arrives, for 50 rounds at most.
    for (int i = 0; i < 50 && g_reports == 0; ++i) {
        c->send({3, 0x77});
        Sleep(20);
    }
    EXPECT_GT(g_reports.load(), 0);
    EXPECT_EQ(g_lastByte.load(), 0x77);

    // A device that leaves ends the listener by itself; stopping it then only closes the handle.
    sim::machine().unplug(sim::machine().deviceByName("chip"));
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(CxAudioHidDevice::StopInputReportThread(thread, 0), 0u);
    // Handlers are set for the class and not for one device, so this one would otherwise stay
    // registered for later tests.
    CxAudioHidDevice::SetInputReportHandler(3, nullptr);
}

TEST_F(CxI2c, AListenerWhoseReadsFailPausesAndIsStoppedWithItsDevice)
{
    Watchdog dog;
    plug(chip(kCx2070x), "chip");
    ICxAudioHidDev* device = connect(0x0572, 0x1234);
    ASSERT_NE(device, nullptr);
    // Added before the listener starts, so that its first read can already fail; the cleared
    // transcript then holds no lines from connecting.
    sim::machine().addFault(sim::machine().deviceByName("chip"), sim::Fault{sim::Fault::Error, "read", 1, 0, 31, 0});
    sim::machine().clearTranscript();
    HANDLE thread = nullptr;
    uint32_t id = 0;
    ASSERT_EQ(CxAudioHidDevice::StartInputReportThread(static_cast<CxAudioHidDevice*>(device), &thread, &id), 0u);
    EXPECT_EQ(WaitForSingleObject(thread, 300), static_cast<DWORD>(WAIT_TIMEOUT)) << "it keeps trying";
    size_t failedReads = 0;
    for (const std::string& line : sim::machine().transcript())
        if (line.find("read -> error") != std::string::npos)
            ++failedReads;
    EXPECT_GT(failedReads, 0u);
    // Fewer than 100 failures during the 300 ms wait means at least about 3 ms per read on
    // average.
    EXPECT_LT(failedReads, 100u) << "a pause after each read that fails at once";
    restart();  // the last release destroys the device, which stops its listener
}

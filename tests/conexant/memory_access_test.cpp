// The HID memory-access protocol against fake chips: the command reports of both layouts byte by
// byte, chunks, answers, verification, and what happens when answers or writes go wrong.
#include "CxAudioHidDevice.h"
#include "bus_fixture.h"


#include <cstring>
#include <thread>

using namespace cxtest;
using testsupport::Watchdog;

namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> list, size_t length)
{
    std::vector<uint8_t> v(length, 0);
    size_t i = 0;
    for (int b : list)
        v[i++] = uint8_t(b);
    return v;
}

class CxMemoryAccess : public BusTest {
protected:
    ICxAudioHidDev* open(const ChipRow& row, uint16_t pid = 0x1234)
    {
        fake = chip(row, 0x0572, pid);
        plug(fake);
        ICxAudioHidDev* device = connect(0x0572, pid);
        if (device)
            fake->clearReports();
        return device;
    }
    std::shared_ptr<FakeChip> fake;
};

} // namespace

TEST_F(CxMemoryAccess, CommandReportsOfBothLayouts)
{
    Watchdog dog;
    struct Case {
        const char* what;
        const ChipRow* row;
        uint16_t pid;
        uint32_t operation, memoryType, flags, address;
        std::vector<uint8_t> data;  // written, or as many bytes read
        std::vector<uint8_t> report;
    };
    const Case cases[] = {
        // Layout 0: address bits 8 to 12 in the command, the checksum behind the data.
        {"CX20562 EEPROM read", &kCx20562, 0x1234, 0, 0, 0, 0x1234, {0}, bytes({8, 0x32, 0x34, 0, 0, 0x96}, 6)},
        {"CX20562 register write", &kCx20562, 0x1234, 1, 1, 0, 0x1671, {0x81}, bytes({8, 0x96, 0x71, 0, 0x81, 0x74}, 6)},
        {"CX20562 type 3 read", &kCx20562, 0x1234, 0, 3, 0, 0x0100, {0, 0}, bytes({8, 0x41, 0, 0, 0, 0xBB}, 6)},
        {"CX20562 type 3 write", &kCx20562, 0x1234, 1, 3, 0, 0x0100, {0x12, 0x34}, bytes({8, 0xC1, 0, 0x12, 0x34, 0xF5}, 6)},
        {"CX2076x EEPROM write", &kCx2076x, 0x1234, 1, 0, 0, 0x0010, {0xAB}, bytes({8, 0xA0, 0x10, 0, 0xAB, 0xA1}, 6)},
        // The lookalike speaks layout 0 on the CX2070x report ids, with layout 0's command bits.
        {"lookalike register write", &kCx20562Lookalike, 0x1410, 1, 1, 0, 0x1671, {0x81},
         bytes({4, 0x96, 0x71, 0, 0x81, 0x74}, 6)},
        // Layout 1: byte count, address high and low, data from byte 5; bit 4 for 0x10000 and above.
        {"CX2070x EEPROM read", &kCx2070x, 0x1234, 0, 0, 0, 0x12345, std::vector<uint8_t>(32),
         bytes({4, 0x30, 0x20, 0x23, 0x45}, 37)},
        {"CX2070x EEPROM write", &kCx2070x, 0x1234, 1, 0, 0, 0x0100, pattern(8, 0xD0),
         bytes({4, 0x60, 8, 1, 0, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7}, 37)},
        {"CX2070x register read", &kCx2070x, 0x1234, 0, 1, 0, 0x4B8, {0}, bytes({4, 0, 1, 4, 0xB8}, 37)},
        {"CX2070x register write", &kCx2070x, 0x1234, 1, 1, 0, 0x400, {0x42}, bytes({4, 0x40, 1, 4, 0, 0x42}, 37)},
        // A region with selector bits carries the caller's flags instead of an address.
        {"CX2070x type 3 write", &kCx2070x, 0x1234, 1, 3, 0x0E, 0, {0x12, 0x34}, bytes({4, 0xF8, 0, 0, 0x12, 0x34}, 37)},
        {"CX2089x register read", &kCx2089x, 0x1234, 0, 1, 0, 0x1628, {0}, bytes({4, 0, 1, 0x16, 0x28}, 39)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        ICxAudioHidDev* device = open(*c.row, c.pid);
        ASSERT_NE(device, nullptr);
        std::vector<uint8_t> data = c.data;
        ASSERT_EQ(device->MemoryAccess(c.operation, c.memoryType, c.flags, c.address, uint32_t(data.size()), data.data(),
                                       uint32_t(data.size()), nullptr),
                  0u);
        const auto reports = fake->reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0], c.report);
    }
}

TEST_F(CxMemoryAccess, ChunksAndCyclicBuffers)
{
    Watchdog dog;
    // The CX2070x moves 32 EEPROM bytes per report, the CX2077x one.
    struct Case {
        const ChipRow* row;
        size_t reports;
    };
    for (const Case& c : {Case{&kCx2070x, 2}, Case{&kCx2077x, 40}}) {
        SCOPED_TRACE(c.row->name);
        restart();
        ICxAudioHidDev* device = open(*c.row);
        ASSERT_NE(device, nullptr);
        const std::vector<uint8_t> data = pattern(40, 0x80);
        ASSERT_EQ(device->EepromWrite(0x200, 40, data.data(), 40, nullptr), 0u);
        EXPECT_EQ(fake->reports().size(), c.reports);
        const std::vector<uint8_t> eeprom = fake->eeprom();
        EXPECT_EQ(std::vector<uint8_t>(eeprom.begin() + 0x200, eeprom.begin() + 0x228), data);
    }

    // A write takes a short buffer cyclically; a read fills no more than the buffer holds.
    const uint8_t four[4] = {1, 2, 3, 4};
    ICxAudioHidDev* device = held_.back();
    ASSERT_EQ(device->EepromWrite(0x300, 10, four, 4, nullptr), 0u);
    const std::vector<uint8_t> eeprom = fake->eeprom();
    EXPECT_EQ(std::vector<uint8_t>(eeprom.begin() + 0x300, eeprom.begin() + 0x30B),
              std::vector<uint8_t>({1, 2, 3, 4, 1, 2, 3, 4, 1, 2, 0xFF}));
    uint8_t read[5] = {0, 0, 0, 0, 0xEE};
    CxPatchStatistics statistics;
    std::memset(&statistics, 0, sizeof statistics);
    statistics.size = sizeof statistics;
    ASSERT_EQ(device->EepromRead(0x300, 10, read, 4, &statistics), 0u);
    EXPECT_EQ(std::vector<uint8_t>(read, read + 5), std::vector<uint8_t>({1, 2, 3, 4, 0xEE}));
    EXPECT_EQ(statistics.bytesDone, 4u);
    EXPECT_EQ(statistics.firstAddress, 0x300u);
    EXPECT_EQ(statistics.lastAddress, 0x303u);

    // The transfer callback sees every report and can stop the transfer.
    auto stopAtTwo = [](void*, uint32_t done, const CxPatchStatistics*) -> uint32_t { return done >= 2; };
    device->SetIoCallback(nullptr, stopAtTwo);
    fake->clearReports();
    EXPECT_EQ(device->EepromRead(0x300, 10, read, 4, nullptr), 1u);
    EXPECT_EQ(fake->reports().size(), 2u);
    device->SetIoCallback(nullptr, nullptr);
}

TEST_F(CxMemoryAccess, VerificationCountsEachDifferentByte)
{
    Watchdog dog;
    struct Case {
        const ChipRow* row;
        size_t reportsPerChunk;  // a chip that answers no write is asked again with a read
    };
    for (const Case& c : {Case{&kCx2070x, 2}, Case{&kCx2076x, 1}}) {
        SCOPED_TRACE(c.row->name);
        restart();
        ICxAudioHidDev* device = open(*c.row);
        ASSERT_NE(device, nullptr);
        fake->stick(0x102);
        const std::vector<uint8_t> data = {0x11, 0x22, 0x33, 0x44};
        CxPatchStatistics statistics;
        std::memset(&statistics, 0, sizeof statistics);
        statistics.size = sizeof statistics;
        ASSERT_EQ(device->MemoryWrite(0, 0x10, 0x100, 4, data.data(), 4, &statistics), 0u);
        EXPECT_EQ(statistics.mismatches, 1u);
        EXPECT_EQ(statistics.failedBytes, 1u);
        EXPECT_EQ(statistics.verified, 1u);
        EXPECT_EQ(statistics.bytesDone, 4u);
        const auto reports = fake->reports();
        const size_t chunks = c.row->layout == 1 ? 1 : 4;
        ASSERT_EQ(reports.size(), chunks * c.reportsPerChunk);
        if (c.reportsPerChunk == 2) {
            EXPECT_EQ(reports[1][1], uint8_t(reports[0][1] & ~0x40)) << "the same report without the write bit";
        }
    }
}

TEST_F(CxMemoryAccess, MissingLateAndForeignAnswers)
{
    Watchdog dog;
    ICxAudioHidDev* device = open(kCx2070x);
    ASSERT_NE(device, nullptr);
    fake->setReg(0x10, 0x11);
    fake->setReg(0x20, 0x22);
    uint8_t value = 0;

    fake->dropAnswers(1);
    EXPECT_EQ(device->RegisterReadByte(0x10, &value), 24u);
    ASSERT_EQ(device->RegisterReadByte(0x20, &value), 0u);
    EXPECT_EQ(value, 0x22);

    // An answer that comes after its time-out is not taken for the next command's.
    fake->delayNextAnswer(150);
    EXPECT_EQ(device->RegisterReadByte(0x10, &value), 24u);
    Sleep(200);
    ASSERT_EQ(device->RegisterReadByte(0x20, &value), 0u);
    EXPECT_EQ(value, 0x22);

    // Reports with another id are passed over.
    fake->precedeAnswers(20, 0x01);
    ASSERT_EQ(device->RegisterReadByte(0x10, &value), 0u);
    EXPECT_EQ(value, 0x11);
}

TEST_F(CxMemoryAccess, FailingAndStalledWrites)
{
    Watchdog dog;
    struct Case {
        const char* what;
        int generalFailures;  // completions with ERROR_GEN_FAILURE
        sim::Fault fault;     // or a fault of the bus
        CxStatus status;
    };
    const sim::Fault none{sim::Fault::Error, "none", 1, 1, 31, 0};
    const Case cases[] = {
        {"four general failures are written again", 4, none, 0},
        {"the fifth ends it", 5, none, 25},
        {"a write refused at once ends it", 0, sim::Fault{sim::Fault::Error, "write", 1, 1, 87, 0}, 25},
        {"a write that never completes is given up", 0, sim::Fault{sim::Fault::Hang, "write", 1, 0, 31, 0}, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        ICxAudioHidDev* device = open(kCx2070x);
        ASSERT_NE(device, nullptr);
        fake->failWrites(c.generalFailures);
        sim::machine().addFault(sim::machine().deviceByName("chip"), c.fault);
        sim::machine().clearTranscript();
        EXPECT_EQ(device->RegisterWriteByte(0x30, 0x5A), c.status);
        EXPECT_EQ(fake->reg(0x30), c.status == 0 ? 0x5A : 0x00);
        if (c.fault.kind == sim::Fault::Hang) {
            size_t attempts = 0;
            for (const std::string& line : sim::machine().transcript()) {
                if (line.find("(no answer)") != std::string::npos)
                    ++attempts;
            }
            EXPECT_EQ(attempts, 6u) << "the write and five rewrites";
        }
    }
}

TEST_F(CxMemoryAccess, TheDeviceMutex)
{
    Watchdog dog;
    ICxAudioHidDev* device = open(kCx2070x);
    ASSERT_NE(device, nullptr);
    CxHidDeviceInfo info;
    ASSERT_EQ(device->GetHidInterfaceInfo(&info), 0u);
    uint8_t value = 0;

    // Held elsewhere for longer than the wait: the transfer gives up without sending.
    HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread holder([&] {
        WaitForSingleObject(info.mutex, INFINITE);
        SetEvent(taken);
        WaitForSingleObject(done, INFINITE);
        ReleaseMutex(info.mutex);
    });
    ASSERT_EQ(WaitForSingleObject(taken, 5000), WAIT_OBJECT_0);
    sim::machine().setClockScale(50);
    EXPECT_EQ(device->RegisterReadByte(0x4B8, &value), 2u);
    sim::machine().setClockScale(1);
    EXPECT_TRUE(fake->reports().empty());
    SetEvent(done);
    holder.join();

    // Left behind by a thread that ended: the transfer takes it over and gives it back.
    std::thread([&] { WaitForSingleObject(info.mutex, INFINITE); }).join();
    ASSERT_EQ(device->RegisterReadByte(0x4B8, &value), 0u);
    EXPECT_EQ(value, 3);
    DWORD other = WAIT_FAILED;
    std::thread([&] {
        other = WaitForSingleObject(info.mutex, 0);
        if (other == WAIT_OBJECT_0)
            ReleaseMutex(info.mutex);
    }).join();
    EXPECT_EQ(other, WAIT_OBJECT_0) << "released after the transfer";
    CloseHandle(taken);
    CloseHandle(done);
}

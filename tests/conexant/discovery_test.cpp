// Discovery and connection over the simulated machine: which chip a device is, which interfaces
// belong to it, and the current device of the library.
#include "CxAudioHidDevice.h"
#include "ICxAudioHidDevI2C.h"
#include "bus_fixture.h"

#include <cstring>

using namespace cxtest;
using testsupport::Watchdog;

namespace {

class CxDiscovery : public BusTest {};

struct Row {
    const ChipRow* chip;
    bool withString;
    int32_t expectedType;  // -1: not found
};

} // namespace

TEST_F(CxDiscovery, EachChipRowByUsageLengthsAndSignature)
{
    Watchdog dog;
    const Row rows[] = {
        {&kCx20562, true, 0}, {&kCx2070x, true, 1}, {&kCx2077x, true, 2}, {&kCx2076x, true, 3},
        {&kCx2085x, true, 4}, {&kCx2089x, true, 5}, {&kCx20805, true, 6},
        // Without string 41 only the rows that do not require it match, on their lengths alone: a
        // chip with the lengths of such a row is taken for it.
        {&kCx20562, false, 0}, {&kCx2070x, false, 1}, {&kCx20805, false, 6},
        {&kCx2077x, false, 1}, {&kCx2076x, false, 0}, {&kCx2085x, false, 1}, {&kCx2089x, false, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.chip->name) + (r.withString ? " with string 41" : " without string 41"));
        restart();
        auto c = chip(*r.chip);
        if (!r.withString)
            c->setSignature(nullptr);
        plug(c);
        uint32_t status = 99;
        ICxAudioHidDev* device = connect(0x0572, 0x1234, &status);
        if (r.expectedType < 0) {
            EXPECT_EQ(device, nullptr);
            EXPECT_EQ(status, 3u);
            continue;
        }
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(status, 0u);
        CxHidDeviceInfo info;
        ASSERT_EQ(device->GetHidInterfaceInfo(&info), 0u);
        EXPECT_EQ(info.chipType, r.expectedType);
        EXPECT_EQ(info.flags, 0u);
        EXPECT_EQ(info.inputReportLength, r.chip->input);
        EXPECT_EQ(info.outputReportLength, r.chip->output);
        EXPECT_NE(info.mutex, nullptr);
        EXPECT_EQ(GetConnectedDevice(), device);
        EXPECT_EQ(IsConnectedDevice(device), 1u);
    }
}

TEST_F(CxDiscovery, TheCx20562LookalikeIsTakenAsCx2070xWithItsReportFormat)
{
    Watchdog dog;
    // Only the CX20562 signature with these ids is retyped; another signature keeps its row.
    auto lookalike = chip(kCx20562Lookalike, 0x0572, 0x1410);
    lookalike->setReg(0x4B8, 3);
    plug(lookalike);
    ICxAudioHidDev* device = connect(0x0572, 0x1410);
    ASSERT_NE(device, nullptr);
    CxHidDeviceInfo info;
    ASSERT_EQ(device->GetHidInterfaceInfo(&info), 0u);
    EXPECT_EQ(info.chipType, 1);
    EXPECT_EQ(info.flags, 0x40u);
    EXPECT_EQ(device->IsMemoryWritable(0), 1u);
    auto* i2c = static_cast<ICxAudioHidDevI2C*>(device->QueryInterface("ICxAudioHidDevI2C"));
    ASSERT_NE(i2c, nullptr);
    i2c->Release();

    restart();
    plug(chip(kCx2076x, 0x0572, 0x1410));
    device = connect(0x0572, 0x1410);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->GetHidInterfaceInfo(&info), 0u);
    EXPECT_EQ(info.chipType, 3);
    EXPECT_EQ(info.flags, 0u);
}

TEST_F(CxDiscovery, FurtherInterfacesComeFromTheSameDeviceOnly)
{
    Watchdog dog;
    // A second collection of the chip's usage and one of another, and a second device of the same
    // model: the device gets its own two further collections behind interface 0, not the other's.
    auto first = chip(kCx2070x);
    first->addCollection(0x0C, 1, 33, 37);
    first->addCollection(0xFF00, 1, 65, 65);
    plug(first, "first");
    plug(chip(kCx2070x), "second");
    ICxAudioHidDev* device = connect(0x0572, 0x1234);
    ASSERT_NE(device, nullptr);
    CxHidDeviceInfo zero, info;
    ASSERT_EQ(device->GetHidInterfaceInfo(&zero), 0u);
    EXPECT_NE(zero.mutex, nullptr) << "interface 0 keeps the device mutex";
    ASSERT_EQ(device->GetHidInterfaceInfoByIndex(1, &info), 0u);
    EXPECT_EQ(info.mutex, nullptr);
    EXPECT_NE(std::wstring(info.path).find(L"&col02"), std::wstring::npos) << "the first device's own collection";
    ASSERT_EQ(device->GetHidInterfaceInfoByIndex(2, &info), 0u);
    EXPECT_EQ(info.usagePage, 0xFF00);
    EXPECT_EQ(device->GetHidInterfaceInfoByIndex(3, &info), 11u) << "the second device is not part of it";
    // The records it kept work: transfers lock on interface 0's mutex.
    uint8_t byte = 0;
    EXPECT_EQ(device->RegisterReadByte(0x4B8, &byte), 0u);
    EXPECT_EQ(byte, 3);
}

TEST_F(CxDiscovery, AFifthInterfaceOfTheDeviceGivesFiveWithTheDevice)
{
    Watchdog dog;
    auto c = chip(kCx2070x);
    for (int i = 0; i < 4; ++i)
        c->addCollection(0xFF00, uint16_t(i + 1), 65, 65);
    plug(c);
    uint32_t status = 0;
    ICxAudioHidDev* device = connect(0x0572, 0x1234, &status);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(status, 5u);
    CxHidDeviceInfo info;
    EXPECT_EQ(device->GetHidInterfaceInfoByIndex(3, &info), 0u);
    EXPECT_EQ(device->GetHidInterfaceInfoByIndex(4, &info), 11u);
}

TEST_F(CxDiscovery, ConnectReplacesTheCurrentDeviceAlsoWhenNothingIsFound)
{
    Watchdog dog;
    plug(chip(kCx2070x, 0x0572, 0x1234), "a");
    plug(chip(kCx2077x, 0x0572, 0x5678), "b");
    // Ids 0 take the first supported device; a chip type narrows the search.
    uint32_t status = 99;
    ICxAudioHidDev* any = ConnectAny(&status);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(status, 0u);
    ICxAudioHidDev* typed = ConnectByDeviceType(2, &status);
    ASSERT_NE(typed, nullptr);
    CxHidDeviceInfo info;
    ASSERT_EQ(typed->GetHidInterfaceInfo(&info), 0u);
    EXPECT_EQ(info.productId, 0x5678);
    EXPECT_EQ(any->Release(), 0u) << "the library gave its reference up with the next connect";

    EXPECT_EQ(typed->AddRef(), 3u);
    EXPECT_EQ(ConnectByVendorProduct(0x0572, 0x9999, &status), nullptr);
    EXPECT_EQ(status, 3u);
    EXPECT_FALSE(IsConnected());
    EXPECT_EQ(typed->Release(), 1u);
    EXPECT_EQ(typed->Release(), 0u);
}

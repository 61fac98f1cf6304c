// The library's frame without any device on a bus: the interface scheme and its reference count, the
// interface records and parameters of a device object, the argument checks that come before any
// transfer, and the text conversions.
#include "CxAudioHidDev2070x.h"
#include "CxAudioHidDevice.h"
#include "CxAudioHidLib.h"
#include "CxText.h"
#include "ICxAudioHidDevI2C.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// A device that tells when it is deleted.
class CountedDevice : public CxAudioHidDevice {
public:
    // The flag belongs to the test and must outlive the device, because the destructor writes to
    // it.
    explicit CountedDevice(bool* deleted) : deleted_(deleted) {}
    ~CountedDevice() override { *deleted_ = true; }

private:
    bool* deleted_;
};

// Builds a record of chip type 1 that owns nothing: all fields are zero except the type, the usage
// and three handles set to INVALID_HANDLE_VALUE. A test that needs an event or a vendor id fills
// it in afterwards.
CxHidDeviceInfo record(uint16_t usagePage, uint16_t usage)
{
    CxHidDeviceInfo info;
    std::memset(&info, 0, sizeof info);
    info.chipType = 1;
    info.usagePage = usagePage;
    info.usage = usage;
    info.deviceHandle = info.writeHandle = info.readHandle = INVALID_HANDLE_VALUE;
    return info;
}

} // namespace

TEST(CxInterfaces, LookupByNameCountsOneReferencePerPointer)
{
    bool deleted = false;
    CountedDevice* device = new CountedDevice(&deleted);
    // A new object holds one reference and this lookup adds the second, so the AddRef below
    // returns 3. Upper and lower case do not matter in the name.
    void* same = device->QueryInterface("icxaudiohiddev");
    EXPECT_EQ(same, static_cast<ICxAudioHidDev*>(device));
    // Failed lookups, the empty name and null included, must add no reference; otherwise the
    // AddRef that follows would return more than 3.
    for (const char* name : {"ICxAudioBase", "ICxDevRegIO", "ICxAudioHidDevI2C", "", static_cast<const char*>(nullptr)})
        EXPECT_EQ(device->QueryInterface(name), nullptr) << (name ? name : "(null)");
    EXPECT_EQ(device->AddRef(), 3u);
    EXPECT_EQ(device->Release(), 2u);
    EXPECT_EQ(device->Release(), 1u);
    EXPECT_FALSE(deleted);
    // The last release deletes the object, so from here on only the flag may be read, not the
    // device.
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_TRUE(deleted);
}

TEST(CxInterfaces, TheFamilyHandsOutItsI2cInterfaceOnTheSameCount)
{
    CxAudioHidDev2070x* device = new CxAudioHidDev2070x();
    auto* i2c = static_cast<ICxAudioHidDevI2C*>(device->QueryInterface("ICXAUDIOHIDDEVI2C"));
    ASSERT_NE(i2c, nullptr);
    // QueryInterface returns a void pointer, which must be exactly the address of the requested
    // base. With several bases that address can differ from the object's own, hence the cast
    // before comparing.
    EXPECT_EQ(i2c, static_cast<ICxAudioHidDevI2C*>(device));
    EXPECT_EQ(i2c->AddRef(), 3u);
    EXPECT_EQ(i2c->QueryInterface("ICxAudioHidDev"), static_cast<ICxAudioHidDev*>(device));
    // The count went from 1 to 2 with the first lookup, to 3 with AddRef and to 4 with the second
    // lookup. Releasing through the device lowers the same count that the I2C interface raised.
    EXPECT_EQ(device->Release(), 3u);

    // Arguments are refused before any report goes out (this device has no interface to send on).
    uint8_t data[40] = {};
    EXPECT_EQ(device->I2cTransfer(2, 0x10, 0, data, 1), 11u);
    EXPECT_EQ(device->I2cTransfer(0, 0x10, 0, nullptr, 1), 17u);
    // The buffer has 40 bytes and would hold 33, so it is the transfer's own length limit that
    // refuses this read. Length 0 gets the same status.
    EXPECT_EQ(i2c->I2cRead(0x10, 0, data, 33), 18u);
    EXPECT_EQ(i2c->I2cWrite(0x10, 0, data, 0), 18u);
    // Succeeds without an interface because it sends nothing.
    EXPECT_EQ(i2c->I2cSetConfig(1, 1), 0u);
    EXPECT_EQ(i2c->Release(), 2u);
    EXPECT_EQ(i2c->Release(), 1u);
    EXPECT_EQ(i2c->Release(), 0u);
}

TEST(CxDeviceRecords, InterfaceZeroKeepsTheFirstCollectionOfTheChipsUsage)
{
    CxAudioHidDevice device;
    CxHidDeviceInfo out;
    EXPECT_EQ(device.GetHidInterfaceInfo(&out), 11u) << "no interface yet";

    CxHidDeviceInfo vendor = record(0xFF00, 1);
    // A real event makes the replacement visible: waiting on it while open and unsignalled would
    // time out, whereas waiting on the closed handle fails.
    vendor.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(vendor.event, nullptr);
    EXPECT_EQ(device.AddHidInterface(&vendor), 0u);
    // A record of the chip's usage takes slot 0 from a record of another usage, whose handles go.
    CxHidDeviceInfo first = record(0x0C, 1);
    // The vendor ids 1 and 2 serve as marks, so that the lookups below can tell the two records of
    // equal usage apart.
    first.vendorId = 1;
    EXPECT_EQ(device.AddHidInterface(&first), 0u);
    EXPECT_EQ(WaitForSingleObject(vendor.event, 0), WAIT_FAILED) << "the replaced record's event is closed";
    // Later ones of that usage are appended: slot 0 and its mutex stay.
    CxHidDeviceInfo second = record(0x0C, 1);
    second.vendorId = 2;
    EXPECT_EQ(device.AddHidInterface(&second), 0u);
    CxHidDeviceInfo other = record(0xFF00, 2);
    EXPECT_EQ(device.AddHidInterface(&other), 0u);
    // Equal records are not merged. The slots now hold first, second and other twice; the replaced
    // vendor record takes up none, which is why only the next call finds the table full.
    EXPECT_EQ(device.AddHidInterface(&other), 0u);
    EXPECT_EQ(device.AddHidInterface(&other), 5u) << "four at most";

    ASSERT_EQ(device.GetHidInterfaceInfo(&out), 0u);
    EXPECT_EQ(out.vendorId, 1);
    ASSERT_EQ(device.GetHidInterfaceInfoByIndex(1, &out), 0u);
    EXPECT_EQ(out.vendorId, 2);
    EXPECT_EQ(device.GetHidInterfaceInfoByIndex(3, &out), 0u);
    // With four records, index 3 is the last valid one; 4 and -1 get the same status as a device
    // without interfaces, and a null output has a status of its own.
    EXPECT_EQ(device.GetHidInterfaceInfoByIndex(4, &out), 11u);
    EXPECT_EQ(device.GetHidInterfaceInfoByIndex(-1, &out), 11u);
    EXPECT_EQ(device.GetHidInterfaceInfoByIndex(0, nullptr), 7u);
}

TEST(CxDeviceRecords, ParametersOfTheChipType)
{
    CxAudioHidDevice device;
    CxHidDeviceInfo info = record(0x0C, 1);
    ASSERT_EQ(device.InitializeDevice(1, 0, &info), 0u);
    EXPECT_EQ(device.GetParameter(20), 0x1584);
    EXPECT_EQ(device.GetParameter(36), -1);
    // SetParameter returns the value it replaces, so this call still reports the default 0x1584
    // and the next read gives 7. Index 36 is refused with -1 by both calls.
    EXPECT_EQ(device.SetParameter(20, 7), 0x1584);
    EXPECT_EQ(device.GetParameter(20), 7);
    EXPECT_EQ(device.SetParameter(36, 7), -1);
    // Without a valid and patched image there is no chip-signature digit, and that stays known.
    EXPECT_EQ(device.GetParameter(18), -1);
    // Asked twice on purpose: the first failure must not change what the second call returns.
    EXPECT_EQ(device.GetParameter(18), -1);
    // Static, so the defaults are looked up by chip type and index without any device object.
    EXPECT_EQ(CxAudioHidDevice::GetDefaultParameter(3, 16), 0x96);
    EXPECT_EQ(CxAudioHidDevice::GetDefaultParameter(0, 9), -1);
    EXPECT_EQ(CxAudioHidDevice::GetDefaultParameter(7, 0), -1);
    EXPECT_EQ(CxAudioHidDevice::GetDefaultParameter(1, 36), -1);
    EXPECT_EQ(device.IsMemoryWritable(0), 1u);
    // Type 2 is a region that can only be read and type 5 is no region, as statuses 15 and 14 in
    // the next test show; here both simply give 0.
    EXPECT_EQ(device.IsMemoryWritable(2), 0u);
    EXPECT_EQ(device.IsMemoryWritable(5), 0u);
    EXPECT_EQ(CxAudioHidDevice().IsMemoryWritable(0), 0u) << "no chip type";
}

TEST(CxDeviceChecks, RefusedBeforeAnyTransfer)
{
    CxAudioHidDevice device;
    CxHidDeviceInfo info = record(0x0C, 1);
    ASSERT_EQ(device.InitializeDevice(1, 0, &info), 0u);
    uint8_t buffer[8] = {};
    // One more than the three-bit field from bit 4 to bit 6 can hold, since its largest value is
    // 7; the case that expects 21 depends on this.
    uint32_t value = 8;
    struct Case {
        const char* what;
        CxStatus got, expected;
    };
    // The calls all run while this array is built and the loop below only compares, so one wrong
    // status does not hide the others. Limits are tested just past their edge: two bytes from
    // 0x0FFF reach 0x1000, and a field one byte wide ends at bit 7, so bit 8 is refused.
    const Case cases[] = {
        {"plain device", CxAudioHidDevice().MemoryRead(0, 0, 0, 1, buffer, 1, nullptr), 10},
        {"operation", device.MemoryAccess(2, 0, 0, 0, 1, buffer, 1, nullptr), 11},
        {"memory type", device.MemoryRead(5, 0, 0, 1, buffer, 1, nullptr), 14},
        {"read-only region", device.MemoryWrite(2, 0, 0, 1, buffer, 1, nullptr), 15},
        {"below the region", device.MemoryRead(2, 0, 0x2800, 1, buffer, 1, nullptr), 16},
        {"length 0", device.MemoryRead(1, 0, 0, 0, buffer, 1, nullptr), 15},
        {"past the end limit", device.MemoryRead(3, 0, 0x0FFF, 2, buffer, 2, nullptr), 16},
        {"null buffer", device.MemoryRead(1, 0, 0, 1, nullptr, 1, nullptr), 17},
        {"buffer size 0", device.MemoryRead(1, 0, 0, 1, buffer, 0, nullptr), 18},
        {"bit-field operation", device.BitFieldAccess(2, 0, 1, 0, 0, &value), 11},
        {"bit-field width", device.BitFieldAccess(0, 0, 3, 0, 0, &value), 20},
        {"bit past the width", device.BitFieldAccess(0, 0, 1, 0, 8, &value), 20},
        {"bits reversed", device.BitFieldAccess(0, 0, 2, 5, 4, &value), 20},
        {"null value", device.BitFieldAccess(0, 0, 1, 0, 0, nullptr), 17},
        {"value wider than the field", device.BitFieldAccess(1, 0, 1, 4, 6, &value), 21},
        {"storage before detection", device.StorageRead(0, 1, buffer, 1, nullptr), 45},
        {"reset of the common device", device.DeviceReset(), 6},
        {"patch of the common device", device.EepromPatch(3, L"x.s37", nullptr), 6},
        {"companion patch", device.CompanionMemoryPatch(3, L"x.s37", nullptr), 6},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
}

TEST(CxDeviceCallbacks, ANullContextKeepsTheContext)
{
    CxAudioHidDevice device;
    // Lambdas without captures convert to the plain function pointers the setters take, which is
    // also why the comparison below needs a cast.
    auto first = [](void*, uint32_t, const CxPatchStatistics*) -> uint32_t { return 0; };
    auto second = [](void*, uint32_t, const CxPatchStatistics*) -> uint32_t { return 1; };
    int context = 0;
    EXPECT_EQ(device.SetProgressCallback(&context, first), nullptr);
    EXPECT_EQ(device.SetProgressCallback(nullptr, second), static_cast<CxProgressCallback>(first));
    // Returns null although a progress callback is already set: the two kinds of callback are kept
    // apart.
    EXPECT_EQ(device.SetIoCallback(nullptr, first), nullptr);
    EXPECT_EQ(device.IsResetSupported(), 0u);
    EXPECT_EQ(device.HasCompanionDevice(), 0u);
    // Nothing has detected a storage here, and the size is then 0xFFFFFFFF and not 0, so a caller
    // must not use it as a limit unchecked.
    EXPECT_EQ(device.EepromGetSize(), 0xFFFFFFFFu);
    EXPECT_EQ(device.GetAuxiliaryValue(), 0u);
}

TEST(CxTexts, VersionsAndCodes)
{
    const uint32_t firmware[4] = {2, 1, 4, 3};
    const uint32_t patch[3] = {0x10, 0x2A, 0xFF};
    struct Case {
        // Gives converters with different parameters one shape. Some of the lambdas hold
        // references to the arrays above, so the cases must not outlive this test.
        std::function<CxStatus(char*)> convert;
        CxStatus status;
        const char* text;
    };
    // The second argument is the buffer size including the terminator. CX20562-11Z has 11
    // characters, so 12 is enough, while 11 gives status 19 and no text. DeviceCopyString cuts
    // instead: size 4 keeps three characters and returns 2. Chip numbers are padded to five
    // digits, as 805 shows.
    const Case cases[] = {
        {[](char* o) { return ConvertChipVersionToString(o, 12, 20562, "11Z"); }, 0, "CX20562-11Z"},
        {[](char* o) { return ConvertChipVersionToString(o, 11, 20562, "11Z"); }, 19, ""},
        {[](char* o) { return ConvertChipVersionToString(o, 8, 805, nullptr); }, 0, "CX00805"},
        {[](char* o) { return ConvertChipVersionToString(o, 7, 805, nullptr); }, 19, ""},
        {[](char* o) { return ConvertChipVersionToString(o, 3, uint8_t(0xA1)); }, 0, "A1"},
        {[&](char* o) { return ConvertFirmwareVersionToString(o, 28, firmware, true); }, 0, "02.01.04.03"},
        {[&](char* o) { return ConvertFirmwareVersionToString(o, 28, firmware, false); }, 0, "2.1.4.3"},
        {[](char* o) { return ConvertFirmwareVersionToString(o, 28, nullptr, true); }, 7, ""},
        {[&](char* o) { return ConvertPatchVersionToString(o, 9, patch); }, 0, "10-2A-FF"},
        {[](char* o) { return DeviceCopyString(o, 8, "B0", "test"); }, 0, "B0"},
        {[](char* o) { return DeviceCopyString(o, 4, "00.33.00.00", "test"); }, 2, "00."},
    };
    for (const Case& c : cases) {
        // Zeroed for each case, so that a converter which refuses and writes nothing still
        // compares equal to the empty text.
        char out[32] = {};
        EXPECT_EQ(c.convert(out), c.status) << c.text;
        EXPECT_STREQ(out, c.text);
    }
    EXPECT_TRUE(CxNameEquals("ICxAudioHidDevSpimem", "icxaudiohiddevspimem"));
    // A name that is only the beginning of the other is no match, which keeps the two interfaces
    // apart in lookups.
    EXPECT_FALSE(CxNameEquals("ICxAudioHidDev", "ICxAudioHidDevI2C"));
}

TEST(CxLibrary, NamesAndEntryPointsWithoutDevice)
{
    EXPECT_STREQ(GetLibraryVersion(), "1.0.48.0");
    EXPECT_STREQ(GetLibraryName(), "CxAudioHidLib");
    EXPECT_STREQ(GetLibraryNameW(), L"CxAudioHidLib");
    EXPECT_EQ(CxUnsupportedFunction(), 6u);
    EXPECT_EQ(CxUnsupportedFunction2(nullptr, nullptr), 6u);
    EXPECT_EQ(RunFunctionInASeparateThread(nullptr, nullptr), 12u);
    EXPECT_EQ(IsConnectedDevice(nullptr), 0u);
    // Disconnecting with nothing connected counts as success, so callers need not check first.
    EXPECT_EQ(Disconnect(), 0u);
    EXPECT_FALSE(IsConnected());
    EXPECT_EQ(CxAudioHidDevice::StopInputReportThread(nullptr, 0), 8u);
    // Report id 15 is accepted and 16 is not, which fixes the upper limit. The null handler leaves
    // nothing registered.
    EXPECT_FALSE(CxAudioHidDevice::SetInputReportHandler(16, nullptr));
    EXPECT_TRUE(CxAudioHidDevice::SetInputReportHandler(15, nullptr));
}

// hid.dll, SetupAPI and cfgmgr32 as the product code calls them, over a
// simulated device opened with CreateFileW.
#include <windows.h>

#include <cfgmgr32.h>
#include <hidclass.h>
#include <hidsdi.h>
#include <setupapi.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

namespace {

// Gives each test a machine with exactly one plugged device. The machine is a single shared
// object, so it is reset both before and after a test; otherwise devices and transcript lines
// would carry over into the next one.
class DeviceApi : public ::testing::Test {
protected:
  void SetUp() override {
    m.reset();
    // The last three numbers are the input, output and feature report lengths in bytes, each
    // counting the leading id byte. No serial number is set, which the string test depends on.
    auto cfg = sim::GenericHidConfig::simple(0x04D8, 0x000A, 0xFF00, 65, 65, 33);
    cfg.identity.manufacturer = L"Maker";
    cfg.identity.product = L"A rather long product name";
    cfg.identity.indexedStrings[41] = L"signature";
    // The reply holds the whole report with its id in byte 0, so a caller finds 0x10 at index 1.
    cfg.featureReplies[3] = {3, 0x10, 0x20};
    cfg.identity.interfaces[0].collections[0].featureReportIds = {3, 5};
    model = sim::makeGenericModel(cfg);
    sim::PlugOptions options;
    options.name = "dev";
    dev = m.plug(model, options);
  }
  // Runs after a failed assertion too. The handle is closed before the machine behind it is reset.
  void TearDown() override {
    if (handle != INVALID_HANDLE_VALUE)
      CloseHandle(handle);
    m.reset();
  }

  // The first HID interface path by the SetupAPI two-call pattern.
  std::wstring firstHidPath() {
    // Returns an empty string when no HID interface is present. The removal test uses this to show
    // that the path is gone.
    GUID hid;
    HidD_GetHidGuid(&hid);
    HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data = {};
    // SetupAPI checks cbSize to recognise the structure version, so it must be set before the
    // call.
    data.cbSize = sizeof data;
    std::wstring path;
    if (SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 0, &data)) {
      DWORD required = 0;
      // The first call is meant to fail: without a buffer it just reports the number of bytes
      // needed.
      EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
      // DWORD elements give the alignment the structure needs, and the extra one covers the
      // division's remainder: 126 bytes give 31 + 1 elements, or 128 bytes.
      std::vector<DWORD> storage(required / sizeof(DWORD) + 1);
      auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
      // This is the size of the declared structure, not of the allocated storage with the longer
      // path.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
        path = detail->DevicePath;
    }
    SetupDiDestroyDeviceInfoList(set);
    return path;
  }
  // Stores the handle in the fixture so that TearDown closes it; a test therefore opens the device
  // once. The handle is overlapped for the echo test, and the HidD calls work on the same one.
  HANDLE open() {
    handle = CreateFileW(firstHidPath().c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    return handle;
  }

  sim::Machine &m = sim::machine();
  std::shared_ptr<sim::GenericHidModel> model;
  sim::DeviceId dev = 0;
  // Also what CreateFileW returns on failure, so TearDown skips both a device never opened and a
  // failed open.
  HANDLE handle = INVALID_HANDLE_VALUE;
};

} // namespace

TEST_F(DeviceApi, AttributesCapsAndLinkCollections) {
  ASSERT_NE(open(), INVALID_HANDLE_VALUE);
  HIDD_ATTRIBUTES attributes = {};
  attributes.Size = sizeof attributes;
  ASSERT_TRUE(HidD_GetAttributes(handle, &attributes));
  EXPECT_EQ(attributes.VendorID, 0x04D8);
  EXPECT_EQ(attributes.ProductID, 0x000A);
  EXPECT_EQ(attributes.VersionNumber, 0x0100);

  PHIDP_PREPARSED_DATA preparsed = nullptr;
  ASSERT_TRUE(HidD_GetPreparsedData(handle, &preparsed));
  HIDP_CAPS caps;
  ASSERT_EQ(HidP_GetCaps(preparsed, &caps), HIDP_STATUS_SUCCESS);
  EXPECT_EQ(caps.UsagePage, 0xFF00);
  // 32 data bytes and the id byte.
  EXPECT_EQ(caps.FeatureReportByteLength, 33);
  EXPECT_EQ(caps.NumberLinkCollectionNodes, 1);
  ULONG count = 0;
  // With a count of 0 the call fails but stores the number of nodes needed, which then serves as
  // the capacity for the second call.
  EXPECT_EQ(HidP_GetLinkCollectionNodes(nullptr, &count, preparsed), HIDP_STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(count, 1u);
  HIDP_LINK_COLLECTION_NODE node;
  ASSERT_EQ(HidP_GetLinkCollectionNodes(&node, &count, preparsed), HIDP_STATUS_SUCCESS);
  EXPECT_EQ(node.LinkUsagePage, 0xFF00);
  EXPECT_EQ(node.CollectionType, 1u);
  ASSERT_TRUE(HidD_FreePreparsedData(preparsed));
  // The stale pointer is passed on purpose: the simulation has to recognise it as freed and return
  // a status.
  EXPECT_EQ(HidP_GetCaps(preparsed, &caps), HIDP_STATUS_INVALID_PREPARSED_DATA) << "freed data";
  EXPECT_FALSE(HidD_GetAttributes(INVALID_HANDLE_VALUE, &attributes));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(DeviceApi, FeatureReportsAndRemoval) {
  ASSERT_NE(open(), INVALID_HANDLE_VALUE);
  // Byte 0 names the wanted report, and the length is the full feature report length.
  BYTE report[33] = {3};
  ASSERT_TRUE(HidD_GetFeature(handle, report, sizeof report));
  EXPECT_EQ(report[1], 0x10);
  EXPECT_EQ(report[2], 0x20);
  report[0] = 5;
  report[1] = 0x55;
  ASSERT_TRUE(HidD_SetFeature(handle, report, sizeof report));
  ASSERT_EQ(model->featuresSet().size(), 1u);
  // The model records the report with its id in byte 0, so the first data byte is at index 1.
  EXPECT_EQ(model->featuresSet()[0][1], 0x55);
  // 10 bytes are less than the 33 of a feature report, so the call is refused.
  EXPECT_FALSE(HidD_SetFeature(handle, report, 10));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  // The handle stays open across the removal. Calls through it now fail with a different error
  // from that of an invalid handle, and TearDown still closes it.
  m.unplug(dev);
  EXPECT_FALSE(HidD_GetFeature(handle, report, sizeof report));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  // The path is empty here, because a new search no longer finds the interface.
  EXPECT_EQ(CreateFileW(firstHidPath().c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
}

// The class driver takes a report only with an id its collection declares for
// the report's type, or with 0 where the type declares none; any other first
// byte fails with 87 before the device sees it. This device's feature reports
// carry ids 3 and 5, its input and output reports none.
TEST_F(DeviceApi, ReportsCarryAnIdTheirCollectionDeclares) {
  ASSERT_NE(open(), INVALID_HANDLE_VALUE);
  enum Call { SetFeature, GetFeature, SetOutput, GetInput };
  // Each row makes one call with one id in byte 0; taken tells whether the class driver should let
  // it through.
  struct Case {
    const char *what;
    Call call;
    BYTE id;
    bool taken;
  };
  const Case cases[] = {
      {"a declared feature id", SetFeature, 5, true},
      {"another feature id", SetFeature, 4, false},
      {"feature id 0 where ids are declared", GetFeature, 0, false},
      {"a declared feature id, read", GetFeature, 3, true},
      {"output id 0, none declared", SetOutput, 0, true},
      {"an output id where none is declared", SetOutput, 1, false},
      {"input id 0, none declared", GetInput, 0, true},
      {"an input id where none is declared", GetInput, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The length is right for the report type, 33 for feature and 65 for input and output, so the
    // id is the one thing that can make a call fail.
    std::vector<BYTE> report(c.call == SetFeature || c.call == GetFeature ? 33 : 65, 0);
    report[0] = c.id;
    // Feature and output reports the device has received so far. After a refused call the sum must
    // be unchanged.
    const size_t before = model->featuresSet().size() + model->outputsReceived().size();
    const ULONG n = static_cast<ULONG>(report.size());
    // Cleared so that the error left by the previous refused row cannot pass for this one's.
    SetLastError(0);
    BOOLEAN ok = FALSE;
    switch (c.call) {
    case SetFeature: ok = HidD_SetFeature(handle, report.data(), n); break;
    case GetFeature: ok = HidD_GetFeature(handle, report.data(), n); break;
    case SetOutput: ok = HidD_SetOutputReport(handle, report.data(), n); break;
    case GetInput: ok = HidD_GetInputReport(handle, report.data(), n); break;
    }
    EXPECT_EQ(ok != FALSE, c.taken);
    if (!c.taken) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      EXPECT_EQ(model->featuresSet().size() + model->outputsReceived().size(), before) << "the device saw it";
    }
  }
}

// A string that does not fit its buffer whole fails and writes nothing, as the
// class driver does; one that fits exactly has no terminator.
TEST_F(DeviceApi, StringsFitTheirBufferWholeOrFailNeverPastIt) {
  ASSERT_NE(open(), INVALID_HANDLE_VALUE);
  struct Case {
    // 1 asks for the manufacturer, 2 for the product, and any other value for indexed string 41.
    int kind;
    // The size told to the call; the real buffer is 16 bytes longer.
    ULONG bytes;
    const wchar_t *want; // null: the call fails
  };
  const Case cases[] = {
      {1, 64 * sizeof(WCHAR), L"Maker"},
      {2, 64 * sizeof(WCHAR), L"A rather long product name"},
      {2, 26 * sizeof(WCHAR), L"A rather long product name"}, // fits exactly, no room for the terminator
      {2, 4 * sizeof(WCHAR), nullptr},                        // too small
      {2, 25 * sizeof(WCHAR) + 1, nullptr},                   // a partial character is no room
      {4, 16 * sizeof(WCHAR), L"signature"},                  // indexed string 41
  };
  for (const Case &c : cases) {
    // The filler shows any byte the call writes, both in a buffer that should stay untouched and
    // in the 16 bytes behind its stated end.
    std::vector<BYTE> buffer(c.bytes + 16, 0xEE);
    BOOLEAN ok = FALSE;
    SetLastError(0);
    if (c.kind == 1)
      ok = HidD_GetManufacturerString(handle, buffer.data(), c.bytes);
    else if (c.kind == 2)
      ok = HidD_GetProductString(handle, buffer.data(), c.bytes);
    else
      ok = HidD_GetIndexedString(handle, 41, buffer.data(), c.bytes);
    if (!c.want) {
      EXPECT_FALSE(ok) << c.bytes << " bytes";
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
      EXPECT_EQ(buffer, std::vector<BYTE>(c.bytes + 16, 0xEE)) << "nothing written";
      continue;
    }
    ASSERT_TRUE(ok);
    // The product name has 26 characters and needs 52 bytes. The failing row with 51 bytes has
    // room for 25 whole characters and half of another.
    const size_t chars = c.bytes / sizeof(WCHAR);
    // Built with an explicit length, since a string that fits exactly has no terminator to stop
    // at. The next line cuts at the first zero if there is one and otherwise keeps everything.
    std::wstring got(reinterpret_cast<const WCHAR *>(buffer.data()), chars);
    got = got.substr(0, got.find(L'\0'));
    EXPECT_EQ(got, c.want);
    for (size_t i = chars * sizeof(WCHAR); i < buffer.size(); ++i)
      ASSERT_EQ(buffer[i], 0xEE) << "byte " << i << " past the " << c.bytes << "-byte buffer";
  }
  WCHAR text[8];
  // No string is configured at index 7.
  EXPECT_FALSE(HidD_GetIndexedString(handle, 7, text, sizeof text));
  EXPECT_FALSE(HidD_GetSerialNumberString(handle, text, sizeof text)) << "the device has no serial number";
}

TEST_F(DeviceApi, SetupApiSnapshotsPropertiesAndSizes) {
  GUID hid;
  HidD_GetHidGuid(&hid);
  HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  m.unplug(dev); // the set keeps what it saw

  SP_DEVICE_INTERFACE_DATA itf = {};
  itf.cbSize = sizeof itf;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 0, &itf));
  // Index 1 is past the only interface; this error is how a caller's loop knows it has reached the
  // end.
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 1, &itf));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));

  DWORD required = 0;
  // The failure is expected, and only the required size is of interest.
  SetupDiGetDeviceInterfaceDetailW(set, &itf, nullptr, 0, &required, nullptr);
  // The bytes ahead of the path. The size of the structure would not do for this sum, since it
  // also includes the first path character and possibly padding.
  const DWORD fixed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
  std::vector<DWORD> storage(required / sizeof(DWORD) + 1);
  auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
  detail->cbSize = sizeof(DWORD); // not the fixed part's size
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, required, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  // One byte short is already too small, so the required size is exact.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, required - 1, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  SP_DEVINFO_DATA info = {};
  info.cbSize = sizeof info;
  // The last argument also returns the device node that owns the interface; the id and property
  // calls below need it.
  ASSERT_TRUE(SetupDiGetDeviceInterfaceDetailW(set, &itf, detail, required, nullptr, &info));
  const std::wstring path = detail->DevicePath;
  // The terminator is counted: a path of 60 characters needs 61 * 2 + 4 = 126 bytes.
  EXPECT_EQ((path.size() + 1) * sizeof(WCHAR) + fixed, required);
  // rfind with position 0 tests for a prefix. Interface paths are in lower case with # between the
  // parts, instance ids below in upper case with backslashes.
  EXPECT_EQ(path.rfind(L"\\\\?\\hid#vid_04d8&pid_000a#", 0), 0u);

  WCHAR id[260];
  ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &info, id, 260, nullptr));
  EXPECT_EQ(std::wstring(id).rfind(L"HID\\VID_04D8&PID_000A\\", 0), 0u);
  DWORD idSize = 0;
  // Room for 3 characters is too little. The needed size comes back in characters and includes the
  // terminator.
  EXPECT_FALSE(SetupDiGetDeviceInstanceIdW(set, &info, id, 3, &idSize));
  EXPECT_EQ(idSize, wcslen(id) + 1);

  struct Prop {
    DWORD which;
    bool present;
    DWORD type;
    // The expected text, or for a list its first entry; null for a property the device lacks.
    const wchar_t *first;
  };
  const Prop props[] = {
      {SPDRP_HARDWAREID, true, REG_MULTI_SZ, L"HID\\VID_04D8&PID_000A&REV_0100"},
      {SPDRP_DEVICEDESC, true, REG_SZ, L"HID-compliant vendor-defined device"},
      {SPDRP_ENUMERATOR_NAME, true, REG_SZ, L"HID"},
      {SPDRP_FRIENDLYNAME, false, 0, nullptr},
  };
  for (const Prop &p : props) {
    BYTE buffer[520];
    DWORD type = 0, size = 0;
    const BOOL ok = SetupDiGetDeviceRegistryPropertyW(set, &info, p.which, &type, buffer, sizeof buffer, &size);
    ASSERT_EQ(ok != FALSE, p.present) << p.which;
    if (!p.present) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
      continue;
    }
    EXPECT_EQ(type, p.type);
    // Construction from a pointer stops at the first zero, so of a list only the first entry is
    // compared.
    EXPECT_EQ(std::wstring(reinterpret_cast<const WCHAR *>(buffer)), p.first);
    if (p.type == REG_MULTI_SZ) { // ends with an empty string
      const WCHAR *w = reinterpret_cast<const WCHAR *>(buffer);
      // size is in bytes. The last two characters are both zero: one ends the last entry, the
      // other the list.
      EXPECT_EQ(w[size / sizeof(WCHAR) - 1], 0);
      EXPECT_EQ(w[size / sizeof(WCHAR) - 2], 0);
    }
    DWORD needed = 0;
    // Two bytes hold a single character, so each property is too long, and the size reported must
    // match that of the successful call.
    EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyW(set, &info, p.which, nullptr, buffer, 2, &needed));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(needed, size);
  }
  ASSERT_TRUE(SetupDiDestroyDeviceInfoList(set));

  // A fresh snapshot no longer has the device.
  set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &hid, 0, &itf));
  SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceApi, EnumeratorFilterAndAllClasses) {
  // Returns the number of device nodes in the set, or -1 when the set itself is refused, which
  // keeps a refusal apart from an empty result.
  auto count = [](const GUID *guid, const wchar_t *enumerator, DWORD flags) {
    HDEVINFO set = SetupDiGetClassDevsW(guid, enumerator, nullptr, flags);
    if (set == INVALID_HANDLE_VALUE)
      return -1;
    SP_DEVINFO_DATA info = {};
    info.cbSize = sizeof info;
    int n = 0;
    while (SetupDiEnumDeviceInfo(set, n, &info))
      ++n;
    SetupDiDestroyDeviceInfoList(set);
    return n;
  };
  GUID hid;
  HidD_GetHidGuid(&hid);
  const DWORD interfaces = DIGCF_PRESENT | DIGCF_DEVICEINTERFACE;
  EXPECT_EQ(count(&hid, nullptr, interfaces), 1);
  // The enumerator name is matched without regard to case, since the node's own is "HID".
  EXPECT_EQ(count(&hid, L"hid", interfaces | DIGCF_ALLCLASSES), 1);
  EXPECT_EQ(count(&hid, L"USB", interfaces), 0) << "the HID interface belongs to a HID node";
  EXPECT_EQ(count(nullptr, L"USB", interfaces | DIGCF_ALLCLASSES), 1) << "the USB device interface";
  EXPECT_EQ(count(nullptr, nullptr, interfaces), -1) << "no class without DIGCF_ALLCLASSES";
  // Without DIGCF_DEVICEINTERFACE the set lists device nodes rather than nodes with an interface,
  // so the parents above the HID node count too.
  EXPECT_GE(count(nullptr, nullptr, DIGCF_PRESENT | DIGCF_ALLCLASSES), 5) << "the whole tree";
}

TEST_F(DeviceApi, ConfigurationManagerWalksUpAndReadsIds) {
  GUID hid;
  HidD_GetHidGuid(&hid);
  HDEVINFO set = SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVINFO_DATA info = {};
  info.cbSize = sizeof info;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &info));
  WCHAR id[260];
  ASSERT_TRUE(SetupDiGetDeviceInstanceIdW(set, &info, id, 260, nullptr));
  SetupDiDestroyDeviceInfoList(set);

  DEVINST node = 0;
  // The id is looked up in lower case to show that case does not matter. The temporary string
  // lives until the call returns.
  ASSERT_EQ(CM_Locate_DevNodeW(&node, simtest::lower(id).data(), 0), static_cast<CONFIGRET>(CR_SUCCESS));
  EXPECT_EQ(node, info.DevInst);
  ULONG status = 0, problem = 0;
  ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, node, 0), static_cast<CONFIGRET>(CR_SUCCESS));
  // None of the three bits in the mask may be set on a working device.
  EXPECT_EQ(status & 0x48400u, 0u);
  EXPECT_EQ(problem, 0u);

  DEVINST parent = 0;
  ASSERT_EQ(CM_Get_Parent(&parent, node, 0), static_cast<CONFIGRET>(CR_SUCCESS));
  // The length leaves out the terminator, hence the + 1 for the buffer and its stated size.
  ULONG length = 0;
  ASSERT_EQ(CM_Get_Device_ID_Size(&length, parent, 0), static_cast<CONFIGRET>(CR_SUCCESS));
  std::vector<WCHAR> buffer(length + 1, L'#');
  ASSERT_EQ(CM_Get_Device_IDW(parent, buffer.data(), length + 1, 0), static_cast<CONFIGRET>(CR_SUCCESS));
  EXPECT_EQ(std::wstring(buffer.data()).rfind(L"USB\\VID_04D8&PID_000A\\", 0), 0u);
  // Too small: as much as fits, nothing past it.
  std::vector<WCHAR> small(6, L'#');
  // The call is told 4 of the 6 characters. It fills them with "USB\" and no terminator, and the
  // two # behind them must survive.
  EXPECT_EQ(CM_Get_Device_IDW(parent, small.data(), 4, 0), static_cast<CONFIGRET>(CR_BUFFER_SMALL));
  EXPECT_EQ(std::wstring(small.data(), 6), L"USB\\##");
  DEVINST hub = 0, top = 0;
  ASSERT_EQ(CM_Get_Parent(&hub, parent, 0), static_cast<CONFIGRET>(CR_SUCCESS));
  DEVINST child = 0;
  // Going down from the parent leads back to the node the walk started from.
  ASSERT_EQ(CM_Get_Child(&child, parent, 0), static_cast<CONFIGRET>(CR_SUCCESS));
  EXPECT_EQ(child, node);
  // A null id stands for the root of the tree, the one node here that must have no parent.
  ASSERT_EQ(CM_Locate_DevNodeW(&top, nullptr, 0), static_cast<CONFIGRET>(CR_SUCCESS));
  DEVINST none = 0;
  EXPECT_EQ(CM_Get_Parent(&none, top, 0), static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));

  m.unplug(dev);
  // After the removal neither the id nor the node number obtained earlier leads anywhere.
  EXPECT_EQ(CM_Locate_DevNodeW(&node, id, 0), static_cast<CONFIGRET>(CR_NO_SUCH_DEVNODE));
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, info.DevInst, 0), static_cast<CONFIGRET>(CR_NO_SUCH_DEVINST));
  EXPECT_EQ(CMP_WaitNoPendingInstallEvents(0), static_cast<DWORD>(WAIT_OBJECT_0));
}

TEST_F(DeviceApi, OverlappedEchoAndTranscript) {
  // Drops the device from SetUp and its transcript, so that open() finds the echo device and the
  // transcript compared at the end starts with it.
  m.reset();
  // 9 bytes are the id and 8 data bytes. A feature length of 0 means there is no feature report.
  auto cfg = sim::GenericHidConfig::simple(1, 2, 0xFF00, 9, 9, 0);
  cfg.echo = true;
  sim::PlugOptions options;
  options.name = "echo";
  dev = m.plug(sim::makeGenericModel(cfg), options);
  ASSERT_NE(open(), INVALID_HANDLE_VALUE);
  HANDLE readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE writeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The structures, their events and the buffers must stay alive until both requests have
  // completed, so both are waited for below.
  OVERLAPPED readOv = {}, writeOv = {};
  readOv.hEvent = readEvent;
  writeOv.hEvent = writeEvent;
  BYTE in[9] = {0};
  const BYTE out[9] = {0, 9, 8, 7};
  // The read is issued first, so it is already waiting when the echo arrives. It may finish at
  // once or be pending; any other outcome fails the test.
  if (!ReadFile(handle, in, sizeof in, nullptr, &readOv)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  if (!WriteFile(handle, out, sizeof out, nullptr, &writeOv)) {
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  }
  ASSERT_EQ(WaitForSingleObject(readEvent, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  DWORD n = 0;
  // FALSE means no waiting, because the event has already signalled completion.
  ASSERT_TRUE(GetOverlappedResult(handle, &readOv, &n, FALSE));
  EXPECT_EQ(n, 9u);
  EXPECT_EQ(in[1], 9);
  ASSERT_EQ(WaitForSingleObject(writeEvent, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  BYTE feature[9] = {0};
  // The call is refused without leaving a line in the transcript.
  EXPECT_FALSE(HidD_GetFeature(handle, feature, sizeof feature)) << "no feature report";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  CloseHandle(readEvent);
  CloseHandle(writeEvent);
  // The whole transcript must match in order: the write is logged before the read it answers, and
  // both lines show all 9 bytes with the id first.
  const std::vector<std::string> want = {"echo: plugged as 0001:0002",
                                         "echo: write 00 09 08 07 00 00 00 00 00 -> ok",
                                         "echo: read -> ok 00 09 08 07 00 00 00 00 00"};
  EXPECT_EQ(m.transcript(), want);
}

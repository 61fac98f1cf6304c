// The two configuration-manager and SetupAPI lookups against the simulated device tree.
#include <gtest/gtest.h>

#include <windows.h>
#include <hidclass.h>

#include <cwctype>

#include "simdevice.h"

class HidLookups : public hidtest::SimFixture {
protected:
  // A composite device: two HID interfaces below one USB device node.
  static hidtest::Plugged composite() {
    auto c = simple();
    auto second = c.identity.interfaces[0];
    second.number = 1;
    c.identity.interfaces.push_back(second);
    return plug(c);
  }
};

TEST_F(HidLookups, ParentVidPidClimbsToTheCompositeDevice) {
  auto p = composite();
  uint32_t hidNode = 0, usbDevice = 0;
  for (const auto &n : sim::machine().nodes()) {
    if (n.device != p.id)
      continue;
    if (n.enumerator == L"HID" && !hidNode)
      hidNode = n.devInst;
    if (n.enumerator == L"USB" && n.instanceId.find(L"MI_") == std::wstring::npos)
      usbDevice = n.devInst;
  }
  ASSERT_NE(hidNode, 0u);
  ASSERT_NE(usbDevice, 0u);
  // HID node -> interface node (same ids) -> USB device node (same ids) -> hub (other ids or none).
  EXPECT_EQ(WindowsHidDevice::parentVidPid(hidNode), usbDevice);
  // A node whose parent carries no ids is its own answer.
  EXPECT_EQ(WindowsHidDevice::parentVidPid(usbDevice), usbDevice);
}

TEST_F(HidLookups, EnumerateInterfacesGivesTheFirstPathOrNothing) {
  auto p = plug(simple());
  std::wstring path = WindowsHidDevice::enumerateInterfaces(L"HID", &GUID_DEVINTERFACE_HID);
  for (auto &c : path)
    c = static_cast<wchar_t>(towlower(c));
  EXPECT_EQ(path, p.path);
  EXPECT_EQ(WindowsHidDevice::enumerateInterfaces(L"NOSUCHBUS", &GUID_DEVINTERFACE_HID), L"");
}

// The HID tests' fixture over the shared simulated machine (support/sim_fixture.h):
// generic HID devices plugged in process, device objects and buffers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devices/generic/generic_hid_model.h"
#include "support/sim_fixture.h"

#include "abstracthiddevice.h"
#include "windowshiddevice.h"

namespace hidtest {

using Plugged = testsupport::PluggedDevice<sim::GenericHidModel>;

class SimFixture : public testsupport::SimMachineFixture {
protected:
  // Plugs the device; the path is that of its (first) HID interface.
  static Plugged plug(const sim::GenericHidConfig &config, const sim::PlugOptions &options = sim::PlugOptions()) {
    return SimMachineFixture::plug(sim::makeGenericModel(config), options);
  }

  // Output and input reports without an id; feature reports with ids 1 to 8
  // and 0xFF.
  static sim::GenericHidConfig simple() {
    auto c = sim::GenericHidConfig::simple(0x1234, 0x5678, 0xFF00, 65, 65, 65);
    c.identity.interfaces[0].collections[0].featureReportIds = {1, 2, 3, 4, 5, 6, 7, 8, 0xFF};
    c.identity.manufacturer = L"Maker";
    c.identity.product = L"Gadget";
    c.identity.serialNumber = L"SN42";
    return c;
  }

  // A closed device object for the path, owned by the caller.
  static std::unique_ptr<AbstractHidDevice> device(const std::wstring &path) {
    return std::unique_ptr<AbstractHidDevice>(
        AbstractHidDevice::create(std::make_shared<WindowsDeviceDescriptorHandle>(path)));
  }

  static std::shared_ptr<std::vector<uint8_t>> bytes(size_t n, uint8_t fill = 0) {
    return std::make_shared<std::vector<uint8_t>>(n, fill);
  }
};

} // namespace hidtest

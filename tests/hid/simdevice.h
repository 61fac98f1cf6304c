// A fixture over the simulated machine: a fresh machine per test and generic
// HID devices plugged in process.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "devices/generic/generic_hid_model.h"
#include "sim/machine.h"

#include "abstracthiddevice.h"
#include "windowshiddevice.h"

namespace hidtest {

struct Plugged {
  sim::DeviceId id = 0;
  std::shared_ptr<sim::GenericHidModel> model;
  std::wstring path;
};

class SimFixture : public ::testing::Test {
protected:
  void SetUp() override { sim::machine().reset(); }
  void TearDown() override { sim::machine().reset(); }

  // Plugs the device and returns the path of its (first) HID interface.
  static Plugged plug(const sim::GenericHidConfig &config, const sim::PlugOptions &options = sim::PlugOptions()) {
    Plugged p;
    p.model = sim::makeGenericModel(config);
    p.id = sim::machine().plug(p.model, options);
    EXPECT_TRUE(sim::machine().waitIdle(5000));
    for (const auto &node : sim::machine().nodes()) {
      if (node.device != p.id)
        continue;
      for (const auto &itf : node.interfaces)
        if (itf.classGuid == sim::kHidInterfaceGuid && p.path.empty())
          p.path = itf.path;
    }
    EXPECT_FALSE(p.path.empty());
    return p;
  }

  static sim::GenericHidConfig simple() {
    auto c = sim::GenericHidConfig::simple(0x1234, 0x5678, 0xFF00, 65, 65, 65);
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

// Helpers for the tests that run the layer over the simulated machine.
#pragma once

#include <sim/machine.h>

#include "../../simulator/devices/generic/generic_hid_model.h"

#include <gtest/gtest.h>

#include <string>

// A fresh machine with one generic HID device that echoes each output report
// back as an input report.
class MachineTest : public ::testing::Test {
protected:
  void SetUp() override {
    sim::machine().reset();
    sim::GenericHidConfig config = sim::GenericHidConfig::simple(0x1234, 0x5678);
    config.echo = true;
    model = sim::makeGenericModel(config);
    device = sim::machine().plug(model);
    ASSERT_NE(device, 0u);
    ASSERT_TRUE(sim::machine().waitIdle(5000));
    path = interfacePath(device, sim::kHidInterfaceGuid);
    ASSERT_FALSE(path.empty());
  }
  void TearDown() override { sim::machine().reset(); }

  static std::wstring interfacePath(sim::DeviceId id, const sim::Guid &cls) {
    for (const sim::DevNode &node : sim::machine().nodes())
      if (node.device == id)
        for (const sim::DevInterface &itf : node.interfaces)
          if (itf.classGuid == cls) return itf.path;
    return std::wstring();
  }

  std::shared_ptr<sim::GenericHidModel> model;
  sim::DeviceId device = 0;
  std::wstring path;
};

// A GoogleTest fixture over a clean simulated machine: reset before and after
// each test (see resetMachine), and plugging that checks the device arrived.
#pragma once

#include <gtest/gtest.h>

#include "support/sim_devices.h"

namespace testsupport {

class SimMachineFixture : public ::testing::Test {
protected:
  void SetUp() override { resetMachine(); }
  void TearDown() override { resetMachine(); }

  template <class Model>
  static PluggedDevice<Model> plug(std::shared_ptr<Model> model, const sim::PlugOptions &options = sim::PlugOptions()) {
    PluggedDevice<Model> p = plugDevice(std::move(model), options);
    EXPECT_NE(p.id, 0u);
    EXPECT_FALSE(p.path.empty()) << "the device's arrival was not delivered, or it has no HID interface";
    return p;
  }
};

} // namespace testsupport

// The fixture of the tests that run the layer over the simulated machine: the
// shared clean machine (support/sim_fixture.h) with one generic HID device
// that echoes each output report back as an input report.
#pragma once

#include "devices/generic/generic_hid_model.h"
#include "support/sim_fixture.h"

#include <string>

class EchoDeviceTest : public testsupport::SimMachineFixture {
protected:
  void SetUp() override {
    SimMachineFixture::SetUp();
    sim::GenericHidConfig config = sim::GenericHidConfig::simple(0x1234, 0x5678);
    config.echo = true;
    auto plugged = plug(sim::makeGenericModel(config));
    model = plugged.model;
    device = plugged.id;
    path = plugged.path;
    ASSERT_NE(device, 0u);
    ASSERT_FALSE(path.empty());
  }

  static std::wstring interfacePath(sim::DeviceId id, const sim::Guid &cls) {
    return testsupport::interfacePath(id, cls);
  }

  std::shared_ptr<sim::GenericHidModel> model;
  sim::DeviceId device = 0;
  std::wstring path;
};

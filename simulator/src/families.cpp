// The device families a scenario can name. A new family adds one line here
// (and its factory's declaration): no static registration, which a static
// library would drop.
#include "sim/machine.h"

#include "devices/generic/GenericHidModel.h"
#include "devices/nxp/NxpDevice.h"

namespace sim {

const std::vector<DeviceFamily> &deviceFamilies() {
  static const std::vector<DeviceFamily> families = {
      {"generic", [](const nlohmann::json &config) { return makeGenericModel(config); }},
      {"nxp", makeNxpDevice},
      {"nxp", [](const nlohmann::json &config) { std::shared_ptr<HidDeviceModel> makeNxpDevice(const nlohmann::json &); return makeNxpDevice(config); }},
  };
  return families;
}

} // namespace sim

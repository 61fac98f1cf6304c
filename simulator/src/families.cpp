// The device families a scenario can name: one line per family (its name, its
// factory, its own scenario keys and, optionally, what the collections an
// entry lists start from). No static registration, which a static library
// would drop.
#include "sim/machine.h"

#include "devices/generic/generic_hid_model.h"
#include "devices/nxp/nxp_device.h"

namespace sim {

const std::vector<DeviceFamily> &deviceFamilies() {
  static const std::vector<DeviceFamily> families = {
      {"generic", makeGenericDevice, {"usagePage", "usage", "input", "output", "feature", "inputReportIds", "outputReportIds", "featureReportIds", "featureReplies", "echo", "loopbackFeatures"}, genericCollectionDefaults()},
      {"nxp", makeNxpDevice, {"versionString", "startReadyMs", "blockReadyMs", "replyLatencyMs", "storageSize", "updaterFaults", "replyOn"}, nxpCollectionDefaults()},
  };
  return families;
}

} // namespace sim

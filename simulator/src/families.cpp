// The device families a scenario can name: one line per family (its name, its
// factory, its own scenario keys and, optionally, what the collections an
// entry lists start from). No static registration, which a static library
// would drop.
#include "sim/machine.h"

#include "devices/avnera/avnera_device.h"
#include "devices/conexant/conexant_device.h"
#include "devices/cx20805/cx20805_device.h"
#include "devices/generic/generic_hid_model.h"
#include "devices/nxp/nxp_device.h"

namespace sim {

const std::vector<DeviceFamily> &deviceFamilies() {
  static const std::vector<DeviceFamily> families = {
      {"avnera", makeAvneraDevice, {"slot", "mode", "bootVid", "bootPid", "usagePage", "featureLength", "chipId", "revision", "nvSize", "nv", "nvFile", "replyLatencyMs", "noData", "exitDelayMs", "resetDelayMs", "ignoreExit", "afterReset", "bootProblem", "refusedOpens", "bootRefusedOpens", "refusedOpenError", "vmiFaults"}, avneraCollectionDefaults()},
      {"generic", makeGenericDevice, {"usagePage", "usage", "input", "output", "feature", "inputReportIds", "outputReportIds", "featureReportIds", "featureReplies", "echo", "loopbackFeatures"}, genericCollectionDefaults()},
      {"cx20805", makeCx20805Device, {"signature", "flash", "flashId", "flashSize", "i2c", "spi", "probesOk", "maxTunnel", "protectedAtBoot", "replyPolls", "replyMs", "eraseMs", "programMs", "firmwareVersion", "companion", "firmwareFaults"}, cx20805CollectionDefaults()},
      {"nxp", makeNxpDevice, {"versionString", "startReadyMs", "blockReadyMs", "replyLatencyMs", "storageSize", "updaterFaults", "replyOn"}, nxpCollectionDefaults()},
      conexantFamily(cx::ChipKind::Cx20562),
      conexantFamily(cx::ChipKind::Cx2070x),
      conexantFamily(cx::ChipKind::Cx2076x),
      conexantFamily(cx::ChipKind::Cx2077x),
      conexantFamily(cx::ChipKind::Cx2085x),
      conexantFamily(cx::ChipKind::Cx2089x),
  };
  return families;
}

} // namespace sim

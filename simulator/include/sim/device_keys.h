// The keys every device of a scenario has, read once by the simulator and
// handed to the device's family, which reads only its own keys beside them.
//
//   {"model": "<family>", "name": "host",
//    "vid": "0x1a2b", "pid": "0x0a01", "version": "0x0100", "serial": "S1",
//    "manufacturer": "M", "product": "P", "description": "D", "friendlyName": "F",
//    "indexedStrings": {"41": "text"},
//    "interfaces": [{"number": 0, "hid": true, "description": "...",
//                    "collections": [{"usagePage": "0xff00", "usage": 1, "input": 65,
//                                     "output": 65, "feature": 65,
//                                     "featureReportIds": ["0xff", "0xe4"]}]}],
//    "latencyMs": 1, "installDelayMs": 0, "plugAtMs": 0, "faults": [...],
//    ...the family's own keys}
//
// Numbers are JSON numbers or strings in C notation ("0x1a2b", "26"). The bus
// keys (latency, installation delay, plug time, faults) go to the bus, not the
// model.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sim/hid_model.h"

namespace sim {

struct DeviceKeys {
  std::string name;
  std::optional<uint16_t> vendorId, productId, version;
  std::optional<std::wstring> serialNumber, manufacturer, product, description, friendlyName;
  std::map<uint32_t, std::wstring> indexedStrings;
  std::optional<std::vector<UsbInterface>> interfaces;
  // The scenario file's folder (empty for a device plugged in process).
  std::string directory;

  // A file name from a family's key: relative names are taken from the
  // scenario's folder, as the simulator's own file keys are.
  std::string file(const std::string &name) const;

  // The family's own identity with every key the scenario gave laid over it
  // (indexed strings are added to the family's, replacing the same index).
  UsbIdentity identity(UsbIdentity defaults) const;

  // Reads the common keys of a device entry; collections the entry lists
  // start from `collectionDefaults` (the family's usual collection). Throws
  // std::runtime_error with the key's name on a bad value.
  static DeviceKeys fromJson(const nlohmann::json &device, const HidCollection &collectionDefaults = HidCollection());
  // The names of the common and the bus keys ("model" among them).
  static const std::vector<std::string> &names();
};

// Readers for a family's own keys, with the same rules and messages.
namespace keys {
// A number up to `max`; `fallback` when the key is absent.
uint64_t number(const nlohmann::json &j, const char *key, uint64_t fallback, uint64_t max);
// A string as UTF-16/32 text; empty when absent.
std::wstring text(const nlohmann::json &j, const char *key);
// Hex bytes, spaces allowed ("07 01 ff").
std::vector<uint8_t> hexBytes(const std::string &hexText);
bool flag(const nlohmann::json &j, const char *key, bool fallback);
// A list of report ids (1 to 255); `fallback` when the key is absent.
std::vector<uint8_t> reportIds(const nlohmann::json &j, const char *key, const std::vector<uint8_t> &fallback);
} // namespace keys

} // namespace sim

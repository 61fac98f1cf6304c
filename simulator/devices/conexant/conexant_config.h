// What one simulated EEPROM-based audio chip is made of: its chip core's
// configuration, the USB identity it enumerates with, how its firmware
// answers, and the faults it injects into the memory-access protocol.
// Scenario keys: README.md beside this file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devices/conexant/cx_chip.h"
#include "sim/device_keys.h"
#include "sim/hid_model.h"

namespace sim {

// A fault of the protocol, hitting command reports (every output report
// counts, from 1, since the device was made): from the `nth` on, `count` of
// them (0: every one from then on).
struct CxReportFault {
  enum Kind {
    NoAnswer,      // the command acts, its answer never comes
    LateAnswer,    // the answer comes `delayMs` later
    GenFailure,    // the report does not act and completes with ERROR_GEN_FAILURE
    ForeignReports // `reports` input reports with `reportId` come first (`delayMs` apart, or at once)
  };
  Kind kind = NoAnswer;
  uint32_t nth = 1;
  uint32_t count = 1;
  uint64_t delayMs = 0;
  uint32_t reports = 1;
  uint8_t reportId = 1;
};

struct ConexantConfig {
  cx::ChipConfig chip;
  UsbIdentity identity;
  // CX2070x only: the firmware speaks the CX20562's protocol (cx_chip_profile.h).
  bool legacyProtocol = false;
  bool checkChecksum = true;  // layout 0: a bad checksum draws no answer
  uint64_t answerDelayMs = 0; // from a command to its answer
  uint64_t resetDelayMs = 50; // from the reset command to leaving the bus
  std::vector<CxReportFault> faults;
  std::vector<uint8_t> i2cDevices; // 7-bit addresses that acknowledge (CX2070x family)

  // The chip's defaults: vendor 0x4D3F, its own product id, one HID
  // collection (usage page 0x0C, usage 1) beside audio control and streaming,
  // its signature in indexed string 41, and an 8 KiB EEPROM holding a valid
  // image with those ids and the serial number.
  static ConexantConfig forChip(cx::ChipKind kind, bool legacyProtocol = false);
};

// Reads a scenario's device entry for this chip: the common keys laid over
// the chip's defaults, then its own keys (README.md). Throws std::runtime_error
// naming the key on a bad value.
ConexantConfig conexantConfigFromJson(cx::ChipKind kind, const DeviceKeys &keys, const nlohmann::json &entry);
// The keys the chip reads besides the common ones.
std::vector<std::string> conexantKeys(cx::ChipKind kind);
// The HID collection the chip enumerates with (what listed collections start from).
HidCollection conexantCollection(cx::ChipKind kind, bool legacyProtocol = false);

} // namespace sim

// A simulated USB audio device built on an Avnera VMI chip. In normal mode it
// enumerates with the maker's ids as a composite device (audio control, audio
// streaming, one vendor HID interface); the exit command sends it into boot
// mode (0x170D, 0x0100 in the host slot, 0x0101 in the client slot, a new
// interface path each time), where the host programs its NV memory; the reset
// brings it back to normal mode. Both modes answer the same feature reports
// (avnera_chip.h). Scenario keys and faults: README.md beside this file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devices/avnera/avnera_chip.h"
#include "sim/hid_model.h"

namespace sim {

// A scripted fault of the device itself, counted per kind of request: "fail"
// answers the matching request with `error` without acting on it, "leave"
// acts on it and then leaves the bus for good after `delayMs`.
struct AvneraFault {
  enum Kind { Fail, Leave } kind = Fail;
  // "download", "commit", "erase", "write", "copy" (NV to RAM), "request"
  // (register read request), "reply" (get feature), "exit", "reset",
  // "command" (any other command), or "any" (every feature report).
  std::string on = "any";
  uint32_t nth = 1;   // the nth matching request (1-based) since the device was made...
  uint32_t count = 1; // ...and count - 1 more (0: every one from then on)
  uint32_t error = 31;
  uint64_t delayMs = 0;
};

struct AvneraConfig {
  bool client = false; // the client slot (else the host slot)
  bool startInBoot = false;
  UsbIdentity normal; // the normal-mode identity
  uint16_t bootVendorId = 0x170D;
  uint16_t bootProductId = 0x0100;
  uint16_t usagePage = 0xFF00;
  uint16_t featureLength = 263; // FeatureReportByteLength, report id included
  avnera::VmiChipConfig chip;
  std::vector<uint8_t> nv;     // NV contents from address 0 (the rest reads 0xFF)
  uint64_t exitDelayMs = 200;  // exit command to leaving the bus (back 50 ms later in boot mode)
  uint64_t resetDelayMs = 200; // reset to leaving the bus (back 50 ms later in normal mode)
  bool ignoreExit = false;
  bool returnAfterReset = true;  // false: the device stays away after the reset
  uint32_t bootProblem = 0;      // CM_PROB_* of the boot-mode HID node
  uint32_t refusedOpens = 0;     // the first opens of each normal-mode enumeration fail...
  uint32_t bootRefusedOpens = 0; // ...or of each boot-mode enumeration...
  uint32_t refusedOpenError = 5; // ...with this error
  std::vector<AvneraFault> faults;

  // Defaults of a slot: ids 0x1A2B/0x0A01 (host, chip 12) or 0x1A2B/0x0A02
  // (client, chip 13), revision 3.
  static AvneraConfig forSlot(bool client);
};

class AvneraDevice : public HidDeviceModel {
public:
  enum class Mode { Normal, Boot };

  explicit AvneraDevice(const AvneraConfig &config);

  UsbIdentity identity() const override;
  uint32_t setFeature(const HidTarget &target, const uint8_t *data, uint32_t length) override;
  uint32_t getFeature(const HidTarget &target, uint8_t *data, uint32_t length) override;
  void detached() override;
  nlohmann::json dump() const override;

  // Observation for tests in process.
  Mode mode() const;
  std::vector<uint8_t> nv() const;
  std::vector<uint8_t> memory() const; // the 16-bit address space (registers and RAM)
  std::vector<avnera::VmiEvent> events() const;
  uint32_t bootEnumerations() const;
  // Replaces the NV contents from address 0 (the rest is erased).
  void loadNv(const std::vector<uint8_t> &bytes);

private:
  bool faultFor(const char *on, AvneraFault &out);
  void act(avnera::VmiChip::Action action);
  void writeNotes();

  const AvneraConfig config_;
  mutable std::mutex mutex_;
  avnera::VmiChip chip_;
  Mode mode_;
  bool switchPending_ = false;
  uint32_t bootEnumerations_ = 0;
  std::vector<uint32_t> faultSeen_;
};

struct DeviceKeys;

// Reads the family's keys of a scenario's device entry (README.md) and lays
// the common keys over the normal-mode identity; throws std::runtime_error on
// a bad value.
AvneraConfig avneraConfigFromJson(const DeviceKeys &common, const nlohmann::json &entry);
std::shared_ptr<HidDeviceModel> makeAvneraDevice(const DeviceKeys &keys, const nlohmann::json &entry);
// The vendor collection of both modes; what listed collections start from.
HidCollection avneraCollectionDefaults();

} // namespace sim

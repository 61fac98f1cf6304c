// The simulated CX20805: one HID collection (usage page 0x0C, usage 1) with
// 62-byte output and input reports of id 1 that carry the firmware's 60-byte
// command and reply packets; indexed string 41 holds the firmware signature.
// Behind it the firmware (CapeFirmware) with its SPI NOR flash and the
// companion chip on its I2C bus. A power loss takes the device off the bus;
// it comes back with the flash as the loss left it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/cx20805/cape_firmware.h"
#include "sim/device_keys.h"
#include "sim/hid_model.h"

namespace sim {

class Cx20805Device : public HidDeviceModel {
public:
  // A scenario entry: the common keys and the family's own (README.md).
  Cx20805Device(const DeviceKeys &keys, const nlohmann::json &config);
  // In process: the firmware's configuration and an identity.
  explicit Cx20805Device(const cx20805::CapeConfig &config, UsbIdentity identity = defaultIdentity());

  static UsbIdentity defaultIdentity();

  UsbIdentity identity() const override;
  uint32_t outputReport(const HidTarget &target, const uint8_t *data, uint32_t length) override;
  uint32_t getInputReport(const HidTarget &target, uint8_t *data, uint32_t length) override;
  void attached(DeviceContext &context) override;
  nlohmann::json dump() const override;

  // ---- for tests in process ----
  std::vector<uint8_t> flash() const;
  void loadFlash(const std::vector<uint8_t> &picture);
  bool writeProtected() const;
  // The commands the firmware took, in order, with their answers.
  std::vector<cx20805::CapeRecord> commands() const;
  void clearCommands();
  uint32_t erases() const;
  uint32_t programs() const;
  uint32_t powerLosses() const;
  uint32_t streamerResets() const;
  uint32_t shortPrograms() const;
  // Counted from now on.
  void addFault(const cx20805::CapeFault &fault);
  // The companion's memory of that type (0 EEPROM, 1 registers, 3); empty
  // without a companion.
  std::vector<uint8_t> companionMemory(int type) const;
  std::map<uint32_t, uint32_t> registers(uint32_t type) const;

private:
  mutable std::mutex lock_;
  UsbIdentity id_;
  cx20805::CapeFirmware fw_;
};

std::shared_ptr<HidDeviceModel> makeCx20805Device(const DeviceKeys &keys, const nlohmann::json &config);
// Collections an entry lists start as the CX20805's own.
HidCollection cx20805CollectionDefaults();
// The firmware's configuration from a scenario entry; relative file names
// are taken from `keys.directory`.
cx20805::CapeConfig cx20805ConfigFromJson(const nlohmann::json &entry, const DeviceKeys &keys);
// Flash sizes of the JEDEC ids the firmware's flash chips answer; 0 for an id
// not in the table.
uint32_t cx20805FlashSizeOf(uint32_t jedecId);

} // namespace sim

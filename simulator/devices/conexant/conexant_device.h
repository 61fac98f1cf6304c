// A simulated USB audio device built on one of the EEPROM-based audio chips
// (CX20562, CX2070x, CX2076x, CX2077x, CX2085x, CX2089x): one HID collection
// on usage page 0x0C that carries the memory-access protocol in output and
// input reports (cx_reports.h), with the chip core (cx_chip.h) behind it.
// Answers go to the collection the command came in on. A reset takes the
// device off the bus; leaving the bus clears the chip's registers and RAM and
// keeps the EEPROM. Scenario keys and faults: README.md beside this file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "devices/conexant/conexant_config.h"
#include "devices/conexant/cx_chip.h"
#include "devices/conexant/cx_reports.h"
#include "sim/hid_model.h"

namespace sim {

struct DeviceFamily;

// One thing the device did, decoded; `text` is its transcript line.
struct CxEvent {
  enum Kind {
    Read,    // a memory read answered with `bytes`
    Write,   // a memory write of `bytes` (`took`: every byte was stored)
    I2cRead, // `bytes` read from I2C device `i2cDevice` at register `address`
    I2cWrite,
    Ignored,  // a report the firmware ignored (bad checksum, malformed, unknown id, I2C not acknowledged)
    Firmware, // the firmware acting on its own (routine, reset, register window)
    Fault     // an injected fault
  };
  Kind kind = Read;
  cx::Memory memory = cx::Memory::Registers;
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
  bool took = true;
  uint8_t i2cDevice = 0;
  std::string text;
};

class ConexantDevice : public HidDeviceModel {
public:
  explicit ConexantDevice(const ConexantConfig &config);

  UsbIdentity identity() const override;
  uint32_t outputReport(const HidTarget &target, const uint8_t *data, uint32_t length) override;
  void detached() override;
  nlohmann::json dump() const override;

  // Observation for tests in process.
  const cx::ChipProfile &profile() const { return chipProfile_; }
  const cx::ReportLayout &layout() const { return layout_; }
  std::vector<uint8_t> eeprom() const;
  std::vector<uint8_t> memory(cx::Memory m, uint32_t address, uint32_t length) const;
  std::vector<CxEvent> events() const;
  void clearEvents();
  uint32_t resets() const;
  bool routineRunning() const;

private:
  struct Reaction;
  void memoryCommand(const uint8_t *data, uint32_t length, Reaction &r);
  void i2cCommand(const uint8_t *data, uint32_t length, Reaction &r);
  void record(CxEvent e, Reaction &r);
  void firmwareNotes(Reaction &r);
  void carryOut(const HidTarget &target, Reaction &r);

  const ConexantConfig config_;
  const cx::ChipProfile &chipProfile_;
  const cx::ReportLayout layout_;
  mutable std::mutex mutex_;
  cx::Chip chip_;
  std::map<uint8_t, std::vector<uint8_t>> i2c_; // the acknowledging I2C devices' registers
  std::vector<CxEvent> events_;
  uint32_t reports_ = 0;
  uint32_t resets_ = 0;
  bool resetPending_ = false;
};

// A model of the chip from a scenario's device entry.
std::shared_ptr<HidDeviceModel> makeConexantDevice(cx::ChipKind kind, const DeviceKeys &keys,
                                                   const nlohmann::json &entry);
// The chip's line of the family table.
DeviceFamily conexantFamily(cx::ChipKind kind);

} // namespace sim

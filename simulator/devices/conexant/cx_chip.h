// The memories and firmware behaviour of one EEPROM-based audio chip, without
// any transport: the EEPROM (addresses wrap at its physical size), the 64 KiB
// register/RAM space, the type-3 space, the registers the firmware keeps, the
// EEPROM write enable, the reset command, the register window that reaches
// the memories through registers 0x2FC-0x400 (CX2070x family), and the
// CX20562's EEPROM-access routine. The HID model (conexant_device.h) puts it
// behind memory-access reports; another chip's model can hold one as the
// companion it reaches over I2C, calling read and write for each register
// byte. Not locked: the owner serialises the calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "devices/conexant/cx_chip_profile.h"

namespace sim {
namespace cx {

// The CX20562's routine: once its code and both hooks are in place it runs,
// sets its first byte (0x1671) to 1, opens the EEPROM for writing and, after
// some reads of its report (0x166E-0x1670), reports 'L', 'L' and the EEPROM
// size code there. A hook overwritten stops it; put back, it starts afresh.
struct RoutineConfig {
  uint32_t reportAfterPolls = 2; // reads of 0x166E that still find no report
  bool silent = false;           // runs, but never reports
  int32_t unknownSizePolls = 0;  // reads that then find 'L','L',0xFF (-1: every one)
};

struct ChipConfig {
  ChipKind kind = ChipKind::Cx2070x;
  // The EEPROM's contents; its length is the physical size (addresses wrap).
  std::vector<uint8_t> eeprom;
  // Power-up values of the registers the firmware keeps (empty: none).
  int32_t revision = -1;                 // 0x4B8
  int32_t chipCode = -1;                 // 0x1005
  std::vector<uint8_t> firmwareVersion;  // 4 bytes at 0x1001-0x1004
  std::vector<uint8_t> patchVersion;     // 3 bytes at the chip's patch-version register
  std::map<uint32_t, uint8_t> registers; // any other power-up values, laid over the above
  // CX2070x family: the EEPROM takes writes only while bit 7 of 0x1000 is set.
  bool eepromWriteGate = false;
  RoutineConfig routine;
  // EEPROM bytes that hold their value whatever is written.
  std::map<uint32_t, uint8_t> stuck;
  // Reads of 0x400 that still show a register-window transfer busy (-1: it never ends).
  int32_t windowBusyReads = 0;

  // The chip's own defaults and an 8 KiB EEPROM holding a valid image.
  static ChipConfig forChip(ChipKind kind, uint32_t eepromSize = 8192);
};

// A valid image: magic 'L', the size code, the layout header with the ids and
// revision, and (when `serial` is not empty) a serial-number string
// descriptor at 0x40; every other byte 0xFF.
std::vector<uint8_t> defaultEepromImage(ChipKind kind, uint32_t size, uint16_t vendorId, uint16_t productId,
                                        uint16_t revision, const std::wstring &serial);

class Chip {
public:
  explicit Chip(ChipConfig config);

  const ChipProfile &profile() const { return profile_; }
  const ChipConfig &config() const { return config_; }

  // Registers, RAM and the type-3 space to their power-up values, the routine
  // stopped; the EEPROM keeps its contents.
  void powerOn();

  // One byte. A read may have effects: the routine counts its polls, the
  // register window its busy reads.
  uint8_t read(Memory m, uint32_t address);
  // One byte; false when it did not take (EEPROM not writable, stuck byte).
  bool write(Memory m, uint32_t address, uint8_t value);
  // One byte without effects.
  uint8_t peek(Memory m, uint32_t address) const;

  const std::vector<uint8_t> &eeprom() const { return eeprom_; }
  const std::vector<uint8_t> &registers() const { return registers_; }
  bool eepromWritable() const;
  bool routineRunning() const { return routineRunning_; }

  // True once after the firmware was told to reset (0x42 at 0x400, or bit 7
  // of the CX20562 routine's first byte); the owner takes the chip off the
  // bus and calls powerOn.
  bool takeResetRequest();
  // What the firmware did on its own since the last call, one line each.
  std::vector<std::string> takeNotes();

  static constexpr uint32_t kRegisterSpace = 0x10000;
  static constexpr uint32_t kType3Space = 0x2800;

private:
  uint32_t eepromIndex(uint32_t address) const { return address % static_cast<uint32_t>(eeprom_.size()); }
  bool storeEeprom(uint32_t address, uint8_t value);
  void registerWritten(uint32_t address, uint8_t old);
  void checkRoutine();
  void routinePolled();
  void windowTransfer(uint8_t control);

  const ChipProfile &profile_;
  const ChipConfig config_;
  std::vector<uint8_t> eeprom_;
  std::vector<uint8_t> registers_;
  std::vector<uint8_t> type3_;
  bool routineRunning_ = false;
  uint32_t routinePolls_ = 0;
  int32_t windowBusyLeft_ = 0;
  uint32_t type3Next_ = 0; // where a continued type-3 window transfer goes on
  bool resetRequested_ = false;
  std::vector<std::string> notes_;
};

} // namespace cx
} // namespace sim

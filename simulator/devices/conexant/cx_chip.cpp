/*
 * Keeps the memories of one emulated audio chip and plays the firmware's reactions to traffic on
 * them. A register write stores its byte first and then goes through registerWritten, which starts
 * a window transfer, records a reset command or re-checks the installed routine. Reads act as
 * well, advancing the routine's report and the window's busy count, while peek changes nothing. A
 * reset is just a flag here: memories return to their power-up values when the owner calls
 * powerOn.
 */
#include "devices/conexant/cx_chip.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace cx {

namespace {

// The CX20562's EEPROM-access routine as the host installs it at 0x1671-0x16FE
// (its first byte is 0 until it runs), and its two hooks: a jump at 0x15E1 and
// one at 0x166B.
constexpr uint32_t kRoutineAt = 0x1671;
constexpr uint8_t kRoutine[] = {
    0x00, 0x4c, 0x9c, 0x16, 0x32, 0x00, 0xf2, 0x71, 0x16, 0x01, 0x17, 0xd2, 0x01, 0x71, 0x16, 0x20, 0xec, 0xb8,
    0x78, 0xad, 0x98, 0x14, 0x8d, 0x70, 0x16, 0xa9, 0x4c, 0x8d, 0x6e, 0x16, 0x8d, 0x6f, 0x16, 0x58, 0xe2, 0x71,
    0x16, 0x80, 0x03, 0x20, 0x72, 0x16, 0x60, 0xa9, 0xb2, 0x8d, 0x73, 0x16, 0xa9, 0x16, 0x8d, 0x74, 0x16, 0xa9,
    0x0a, 0x85, 0x51, 0xa9, 0x00, 0x85, 0x52, 0xc2, 0x02, 0x34, 0x14, 0xe2, 0x34, 0x14, 0x02, 0x28, 0xc2, 0x10,
    0x01, 0x0d, 0xc2, 0x01, 0x01, 0x0d, 0xa9, 0xd7, 0x8d, 0x73, 0x16, 0xa9, 0x16, 0x8d, 0x74, 0x16, 0xad, 0x75,
    0x16, 0x85, 0x51, 0xad, 0x76, 0x16, 0x85, 0x52, 0xc2, 0x02, 0x34, 0x14, 0xe2, 0x34, 0x14, 0x02, 0x03, 0x6c,
    0xfe, 0xff, 0x60, 0x4b, 0x6f, 0xae, 0xe6, 0x16, 0x60, 0xad, 0x9b, 0x14, 0x10, 0x0e, 0xa5, 0x40, 0x85, 0x42,
    0xa5, 0x41, 0x85, 0x43, 0xad, 0x9e, 0x14, 0x20, 0xe5, 0xbc, 0x20, 0xeb, 0xbc, 0x4c, 0x82, 0xae};
constexpr uint32_t kHook1At = 0x15E1;
constexpr uint32_t kHook2At = 0x166B;
constexpr uint8_t kHook1[] = {0x4C, 0x77, 0x16};
constexpr uint8_t kHook2[] = {0x4C, 0xE0, 0x16};
constexpr uint32_t kReportAt = 0x166E; // 'L', 'L', size code

constexpr uint32_t kWriteEnable = 0x1000; // bit 7
constexpr uint32_t kControl = 0x400;      // reset command, register-window control
constexpr uint8_t kResetCommand = 0x42;
constexpr uint32_t kWindowAddress = 0x2FC; // 3 bytes, then the count - 1 at 0x2FF
constexpr uint32_t kWindowData = 0x300;

std::string hex(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

bool inRange(uint32_t address, uint32_t first, uint32_t count) { return address >= first && address < first + count; }

} // namespace

ChipConfig ChipConfig::forChip(ChipKind kind, uint32_t eepromSize) {
  const ChipProfile &p = chipProfile(kind);
  ChipConfig c;
  c.kind = kind;
  c.eeprom = defaultEepromImage(kind, eepromSize, kDefaultVendorId, p.productId, 0x0100, std::wstring());
  c.revision = p.revision;
  c.chipCode = (p.family2070x || kind == ChipKind::Cx2076x) ? p.chipCode : -1;
  if (p.firmwareVersion) {
    unsigned a = 0, b = 0, d = 0, e = 0;
    std::sscanf(p.firmwareVersion, "%x.%x.%x.%x", &a, &b, &d, &e);
    // The text reads 0x1002.0x1001.0x1004.0x1003.
    c.firmwareVersion = {static_cast<uint8_t>(b), static_cast<uint8_t>(a), static_cast<uint8_t>(e),
                         static_cast<uint8_t>(d)};
  }
  if (p.patchVersion) {
    unsigned a = 0, b = 0, d = 0;
    std::sscanf(p.patchVersion, "%x-%x-%x", &a, &b, &d);
    c.patchVersion = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(d)};
  }
  if (kind == ChipKind::Cx2076x) c.registers[7] = 0x01; // bit 0 selects the variant of its chip code
  return c;
}

std::vector<uint8_t> defaultEepromImage(ChipKind kind, uint32_t size, uint16_t vendorId, uint16_t productId,
                                        uint16_t revision, const std::wstring &serial) {
  std::vector<uint8_t> img(size, 0xFF);
  if (size < 256) return img; // too small for the header
  img[0] = 'L';
  img[1] = sizeCode(size);
  if (kind == ChipKind::Cx20562) {
    img[4] = img[5] = 0; // no string before the chip signature
  } else {
    img[5] = 0x00; // 256 bytes of storage at the end
    img[6] = 0x01;
  }
  // Zeroes bytes 32 to 57 before the header fields are filled in; run later, it would wipe the
  // signature, the ids and the string offset.
  std::fill(img.begin() + 32, img.begin() + 58, 0);
  img[41] = chipProfile(kind).layoutSignature;
  img[42] = 3;
  img[44] = vendorId & 0xFF;
  img[45] = vendorId >> 8;
  img[46] = productId & 0xFF;
  img[47] = productId >> 8;
  img[48] = revision & 0xFF;
  img[49] = revision >> 8;
  // The descriptor's length byte limits the text: 126 characters give 2 + 2 * 126 = 254, while 127
  // would give 256 and wrap to 0.
  const size_t chars = std::min<size_t>(serial.size(), 126);
  if (chars) {
    constexpr uint32_t at = 0x40;
    img[43] = 0x01; // serial number programmed
    img[56] = at;
    img[57] = 0;
    img[at] = static_cast<uint8_t>(2 + 2 * chars);
    img[at + 1] = 3;
    for (size_t i = 0; i < chars; ++i) {
      img[at + 2 + 2 * i] = static_cast<uint8_t>(serial[i] & 0xFF);
      img[at + 3 + 2 * i] = static_cast<uint8_t>((serial[i] >> 8) & 0xFF);
    }
  }
  return img;
}

// profile_ refers to an entry of a static table, so it stays valid for the chip's life. An empty
// EEPROM setting is replaced by 8192 erased bytes, which also keeps eepromIndex from dividing by
// zero.
Chip::Chip(ChipConfig config) : profile_(chipProfile(config.kind)), config_(std::move(config)) {
  eeprom_ = config_.eeprom.empty() ? std::vector<uint8_t>(8192, 0xFF) : config_.eeprom;
  for (const auto &s : config_.stuck) eeprom_[eepromIndex(s.first)] = s.second;
  powerOn();
}

// Derived values go in first and config_.registers last, so an explicit setting wins. Bytes are
// stored without registerWritten, so no power-up value starts a transfer or a reset. The size code
// is copied from EEPROM byte 1 at this moment; a later change to that byte reaches the register at
// the next powerOn.
void Chip::powerOn() {
  registers_.assign(kRegisterSpace, 0);
  type3_.assign(kType3Space, 0);
  if (config_.revision >= 0) registers_[0x4B8] = static_cast<uint8_t>(config_.revision);
  if (config_.chipCode >= 0) registers_[0x1005] = static_cast<uint8_t>(config_.chipCode);
  for (size_t i = 0; i < config_.firmwareVersion.size() && i < 4; ++i)
    registers_[0x1001 + i] = config_.firmwareVersion[i];
  if (profile_.patchVersionRegister >= 0)
    for (size_t i = 0; i < config_.patchVersion.size() && i < 3; ++i) {
      registers_[profile_.patchVersionRegister + i] = config_.patchVersion[i];
      // From firmware 00.07 on the CX2077x also keeps it here.
      if (profile_.kind == ChipKind::Cx2077x) registers_[0x153A + i] = config_.patchVersion[i];
    }
  // The firmware takes the size code from the EEPROM when it starts.
  if (profile_.sizeCodeRegister >= 0) registers_[profile_.sizeCodeRegister] = eeprom_.size() > 1 ? eeprom_[1] : 0xFF;
  for (const auto &r : config_.registers) registers_[r.first % kRegisterSpace] = r.second;
  routineRunning_ = false;
  routinePolls_ = 0;
  windowBusyLeft_ = 0;
  type3Next_ = 0;
  resetRequested_ = false;
}

// A chip with a routine depends on that alone; the write-enable bit counts for the CX2070x family
// when its gate is configured, and otherwise the EEPROM takes writes at any time.
bool Chip::eepromWritable() const {
  if (profile_.hasRoutine) return routineRunning_;
  if (profile_.family2070x && config_.eepromWriteGate) return (registers_[kWriteEnable] & 0x80) != 0;
  return true;
}

uint8_t Chip::peek(Memory m, uint32_t address) const {
  switch (m) {
  case Memory::Eeprom: return eeprom_[eepromIndex(address)];
  case Memory::Registers: return registers_[address % kRegisterSpace];
  case Memory::Type3: return type3_[address % kType3Space];
  }
  return 0;
}

uint8_t Chip::read(Memory m, uint32_t address) {
  if (m == Memory::Registers) {
    const uint32_t a = address % kRegisterSpace;
    // Counted before the byte is fetched, so the poll that makes the report due already returns
    // 'L'.
    if (profile_.hasRoutine && a == kReportAt) routinePolled();
    if (profile_.family2070x && a == kControl && windowBusyLeft_ != 0) {
      // The value is saved before bit 7 is cleared, so a setting of 2 yields two busy reads and
      // the third shows the bit clear. A negative count passes the outer test but is never
      // decremented, which keeps the bit set.
      const uint8_t busy = registers_[a];
      if (windowBusyLeft_ > 0 && --windowBusyLeft_ == 0) registers_[a] &= 0x7F;
      return busy;
    }
  }
  return peek(m, address);
}

bool Chip::storeEeprom(uint32_t address, uint8_t value) {
  const uint32_t i = eepromIndex(address);
  if (!eepromWritable() || config_.stuck.count(i)) return false;
  eeprom_[i] = value;
  return true;
}

bool Chip::write(Memory m, uint32_t address, uint8_t value) {
  switch (m) {
  case Memory::Eeprom: return storeEeprom(address, value);
  case Memory::Type3: type3_[address % kType3Space] = value; return true;
  case Memory::Registers: {
    const uint32_t a = address % kRegisterSpace;
    const uint8_t old = registers_[a];
    // The new byte must be in place before registerWritten runs, because the checks there read
    // registers_; the old one is passed along so that a change of bit 7 can be told from a repeat.
    registers_[a] = value;
    registerWritten(a, old);
    return true;
  }
  }
  return false;
}

void Chip::registerWritten(uint32_t a, uint8_t old) {
  const uint8_t value = registers_[a];
  if (profile_.family2070x) {
    if (a == kControl && (value & 0x80)) {
      windowTransfer(value);
    } else if (a == kControl && value == kResetCommand) {
      resetRequested_ = true;
      notes_.push_back("reset command");
    } else if (a == kWriteEnable && config_.eepromWriteGate && ((old ^ value) & 0x80)) {
      notes_.push_back(value & 0x80 ? "eeprom write enable on" : "eeprom write enable off");
    }
  }
  if (profile_.hasRoutine) {
    if (routineRunning_ && a == kRoutineAt && (value & 0x80)) {
      resetRequested_ = true;
      notes_.push_back("reset by the routine");
    } else if (inRange(a, kHook1At, 3) || inRange(a, kHook2At, 3)) {
      // Writes to the hooks alone trigger the check, so the routine's body has to be complete
      // before the last hook byte is written.
      checkRoutine();
    }
  }
}

void Chip::checkRoutine() {
  // The routine's first byte is its own flag, whatever the host wrote there.
  const bool inPlace = std::equal(std::begin(kRoutine) + 1, std::end(kRoutine), registers_.begin() + kRoutineAt + 1) &&
                       std::equal(std::begin(kHook1), std::end(kHook1), registers_.begin() + kHook1At) &&
                       std::equal(std::begin(kHook2), std::end(kHook2), registers_.begin() + kHook2At);
  // No change of state means no restart, so rewriting a hook with the same bytes keeps the poll
  // count.
  if (inPlace == routineRunning_) return;
  routineRunning_ = inPlace;
  if (!inPlace) {
    notes_.push_back("routine stops: a hook is gone");
    return;
  }
  routinePolls_ = 0;
  registers_[kRoutineAt] = 0x01;
  notes_.push_back("routine runs: eeprom writable");
}

void Chip::routinePolled() {
  if (!routineRunning_ || config_.routine.silent) return;
  ++routinePolls_;
  if (routinePolls_ <= config_.routine.reportAfterPolls) return;
  // With reportAfterPolls 2 and unknownSizePolls 1, polls 1 and 2 find nothing, poll 3 has late =
  // 1 and reports 0xFF, and poll 4 has late = 2 and reports the real code, 5 for 8192 bytes.
  const uint32_t late = routinePolls_ - config_.routine.reportAfterPolls;
  const bool unknown =
      config_.routine.unknownSizePolls < 0 || late <= static_cast<uint32_t>(config_.routine.unknownSizePolls);
  const uint8_t code = unknown ? 0xFF : sizeCode(static_cast<uint32_t>(eeprom_.size()));
  // Writing on a difference alone gives one note per change, and a report the host has cleared
  // comes back at its next poll.
  if (registers_[kReportAt] != 'L' || registers_[kReportAt + 1] != 'L' || registers_[kReportAt + 2] != code) {
    registers_[kReportAt] = 'L';
    registers_[kReportAt + 1] = 'L';
    registers_[kReportAt + 2] = code;
    notes_.push_back("routine reports 4c 4c " + hex(code, 2).substr(2));
  }
}

// Bit 0 chooses the direction; the EEPROM bit 0x02 wins over the type-3 bit 0x04, and with neither
// the registers are meant.
void Chip::windowTransfer(uint8_t control) {
  const bool write = control & 0x01;
  const Memory m = (control & 0x02) ? Memory::Eeprom : (control & 0x04) ? Memory::Type3 : Memory::Registers;
  // Stored as count minus one: 0 moves one byte and 0xFF moves 256, which fill 0x300 to 0x3FF and
  // stop just short of the control register.
  const uint32_t count = registers_[kWindowAddress + 3] + 1u;
  uint32_t address = registers_[kWindowAddress] | registers_[kWindowAddress + 1] << 8 |
                     static_cast<uint32_t>(registers_[kWindowAddress + 2]) << 16;
  if (m == Memory::Type3 && (control & 0x08)) address = type3Next_;
  uint32_t refused = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t &window = registers_[kWindowData + i];
    // Register bytes are copied straight into registers_, past registerWritten, so a window write
    // can't start another transfer or request a reset. The other memories go through write, which
    // can refuse EEPROM bytes.
    if (!write)
      window = peek(m, address + i);
    else if (m == Memory::Registers)
      registers_[(address + i) % kRegisterSpace] = window;
    else if (!this->write(m, address + i, window))
      ++refused;
  }
  if (m == Memory::Type3) type3Next_ = address + count;
  std::string line = std::string("window ") + (write ? "write " : "read ") + memoryName(m) + " " + hex(address, 6) +
                     ", " + std::to_string(count) + " bytes";
  if (refused) line += " (" + std::to_string(refused) + " did not take)";
  notes_.push_back(line);
  windowBusyLeft_ = config_.windowBusyReads;
  // With no busy reads configured, bit 7 drops at once; otherwise read clears it as the count runs
  // out.
  if (windowBusyLeft_ == 0) registers_[kControl] = control & 0x7F;
}

bool Chip::takeResetRequest() {
  const bool r = resetRequested_;
  resetRequested_ = false;
  return r;
}

std::vector<std::string> Chip::takeNotes() {
  std::vector<std::string> out;
  out.swap(notes_);
  return out;
}

} // namespace cx
} // namespace sim

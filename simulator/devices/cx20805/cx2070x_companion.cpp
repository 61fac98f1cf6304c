#include "devices/cx20805/cx2070x_companion.h"

namespace sim {
namespace cx20805 {

cx::ChipConfig Cx2070xCompanion::chipConfig(const CompanionConfig &config) {
  cx::ChipConfig c = cx::ChipConfig::forChip(cx::ChipKind::Cx2070x, config.eepromSize ? config.eepromSize : 8192);
  c.registers[0x1000] = config.ids[0];
  c.registers[0x1001] = config.ids[1];
  c.registers[0x1002] = config.ids[2];
  c.registers[0x1005] = config.ids[3];
  c.windowBusyReads = config.busyPolls;
  // Behind the CX20805 nothing opens the EEPROM's write gate: the window writes it.
  c.eepromWriteGate = false;
  return c;
}

Cx2070xCompanion::Cx2070xCompanion(const CompanionConfig &config) : chip_(chipConfig(config)) {}

bool Cx2070xCompanion::transfer(const std::vector<uint8_t> &written, uint32_t readCount, std::vector<uint8_t> &read) {
  // The first two bytes written set the register pointer; further bytes go to
  // consecutive registers, and reads go on from the pointer.
  if (written.size() >= 2) {
    pointer_ = static_cast<uint16_t>(written[0] << 8 | written[1]);
    for (size_t i = 2; i < written.size(); ++i) chip_.write(cx::Memory::Registers, pointer_++, written[i]);
  }
  read.clear();
  for (uint32_t i = 0; i < readCount; ++i) read.push_back(chip_.read(cx::Memory::Registers, pointer_++));
  if (chip_.takeResetRequest()) chip_.powerOn();
  return true;
}

std::vector<uint8_t> Cx2070xCompanion::memory(int type) const {
  if (type == 0) return chip_.eeprom();
  if (type == 3) {
    std::vector<uint8_t> out(cx::Chip::kType3Space);
    for (uint32_t a = 0; a < out.size(); ++a) out[a] = chip_.peek(cx::Memory::Type3, a);
    return out;
  }
  return chip_.registers();
}

std::vector<std::string> Cx2070xCompanion::takeNotes() { return chip_.takeNotes(); }

} // namespace cx20805
} // namespace sim

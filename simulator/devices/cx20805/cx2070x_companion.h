// The CX2070x-family chip on the CX20805's I2C bus: the chip core of the
// EEPROM-based models (sim::cx::Chip: registers, EEPROM, type-3 space and the
// register window at 0x2FC-0x400) behind an I2C target whose registers are
// addressed with two bytes, high byte first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/conexant/cx_chip.h"
#include "devices/cx20805/i2c_target.h"

namespace sim {
namespace cx20805 {

struct CompanionConfig {
  // Identification registers 0x1000, 0x1001, 0x1002 and 0x1005.
  uint8_t ids[4] = {3, 2, 5, 4};
  // Reads of register 0x400 that still show the busy bit after a window
  // transfer (-1: it never clears).
  int busyPolls = 0;
  uint32_t eepromSize = 128 * 1024;
};

class Cx2070xCompanion : public I2cTarget {
public:
  explicit Cx2070xCompanion(const CompanionConfig &config = CompanionConfig());

  bool transfer(const std::vector<uint8_t> &written, uint32_t readCount, std::vector<uint8_t> &read) override;

  // The memories behind the window: 0 EEPROM, 1 the registers, 3 the type-3 space.
  std::vector<uint8_t> memory(int type) const;
  // What the chip did on its own since the last call (window transfers, a reset).
  std::vector<std::string> takeNotes();

private:
  static cx::ChipConfig chipConfig(const CompanionConfig &config);

  cx::Chip chip_;
  uint16_t pointer_ = 0;
};

} // namespace cx20805
} // namespace sim

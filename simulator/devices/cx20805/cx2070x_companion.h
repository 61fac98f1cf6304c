// The CX2070x-family chip on the CX20805's I2C bus: a 64 KiB register file
// addressed with two bytes, high byte first, and the register window through
// which the host reaches the chip's memories (0x2FC-0x2FE address, 0x2FF count
// minus 1, 0x300-0x3FF data, 0x400 control and status).
#pragma once

#include <cstdint>
#include <vector>

#include "devices/cx20805/i2c_target.h"

namespace sim {
namespace cx20805 {

struct CompanionConfig {
  // Identification registers 0x1000, 0x1001, 0x1002 and 0x1005.
  uint8_t ids[4] = {3, 2, 5, 4};
  // Reads of register 0x400 that still show the busy bit after a start
  // (-1: it never clears).
  int busyPolls = 0;
  uint32_t eepromSize = 128 * 1024;
};

class Cx2070xCompanion : public I2cTarget {
public:
  static constexpr uint32_t kAddressRegs = 0x2FC; // address bits 0-7, 8-15, 16-23
  static constexpr uint32_t kCountReg = 0x2FF;    // bytes of the chunk minus 1
  static constexpr uint32_t kWindow = 0x300;      // up to 256 data bytes
  static constexpr uint32_t kControl = 0x400;
  static constexpr uint8_t kBusy = 0x80, kWrite = 0x01, kType0 = 0x02, kType3 = 0x04, kContinue = 0x08;

  explicit Cx2070xCompanion(const CompanionConfig &config = CompanionConfig());

  bool transfer(const std::vector<uint8_t> &written, uint32_t readCount, std::vector<uint8_t> &read) override;

  // The memories behind the window: 0 EEPROM, 1 the register file, 3 the
  // small type-3 space.
  const std::vector<uint8_t> &memory(int type) const;
  uint8_t reg(uint16_t r) const { return regs_[r]; }
  // Window operations carried out, for tests.
  uint32_t windowOperations() const { return operations_; }

private:
  void writeReg(uint16_t r, uint8_t v);
  uint8_t readReg(uint16_t r);
  void runWindow(uint8_t control);
  std::vector<uint8_t> &space(uint8_t control);

  CompanionConfig cfg_;
  std::vector<uint8_t> regs_;
  std::vector<uint8_t> eeprom_;
  std::vector<uint8_t> type3_;
  uint16_t pointer_ = 0;
  int busyLeft_ = 0;
  uint32_t type3Next_ = 0; // where a continued type-3 transfer goes on
  uint32_t operations_ = 0;
};

} // namespace cx20805
} // namespace sim

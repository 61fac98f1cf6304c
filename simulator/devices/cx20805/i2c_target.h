// A chip on the CX20805's I2C bus, as the firmware's I2C engine drives it:
// one transaction writes some bytes to the chip and then reads some back.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {
namespace cx20805 {

class I2cTarget {
public:
  virtual ~I2cTarget() = default;
  // One transaction: `written` goes to the chip, then `readCount` bytes come
  // back into `read`. False when the chip does not acknowledge.
  virtual bool transfer(const std::vector<uint8_t> &written, uint32_t readCount, std::vector<uint8_t> &read) = 0;
};

} // namespace cx20805
} // namespace sim

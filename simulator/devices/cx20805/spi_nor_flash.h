// An SPI NOR flash as the CX20805 firmware sees it: 4096-byte erase blocks
// that erase to 0xFF, programming that can only clear bits (the new byte is
// the old one AND the data), and a write protection that refuses both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace sim {
namespace cx20805 {

class SpiNorFlash {
public:
  static constexpr uint32_t kBlockSize = 4096;

  enum class Result { Ok, Protected, OutOfRange };

  // An erased flash of `size` bytes (a multiple of the block size).
  explicit SpiNorFlash(uint32_t size);

  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
  const std::vector<uint8_t> &bytes() const { return bytes_; }
  // Lays a picture over the flash from byte 0; what it does not cover stays
  // as it is. A picture larger than the flash is cut.
  void load(const std::vector<uint8_t> &picture);

  // Erases the block that starts at `address`, or its first `part` bytes (a
  // power loss in the middle of the erase).
  Result erase(uint32_t address, uint32_t part = kBlockSize);
  // Programs bytes at `address`: each flash byte keeps only the bits that are
  // also set in the data.
  Result program(uint32_t address, const uint8_t *data, uint32_t length);
  bool read(uint32_t address, uint32_t length, std::vector<uint8_t> &out) const;
  // A cell that did not take an erase: sets one byte outside the counters.
  void damage(uint32_t address, uint8_t value) { bytes_.at(address) = value; }
  // Bits of a byte that programming can no longer clear.
  void stick(uint32_t address, uint8_t bits) { stuck_[address] |= bits; }

  bool writeProtected() const { return protected_; }
  void setProtected(bool on) { protected_ = on; }

  uint32_t erases() const { return erases_; }
  uint32_t programs() const { return programs_; }

private:
  std::vector<uint8_t> bytes_;
  std::map<uint32_t, uint8_t> stuck_;
  bool protected_ = false;
  uint32_t erases_ = 0;
  uint32_t programs_ = 0;
};

} // namespace cx20805
} // namespace sim

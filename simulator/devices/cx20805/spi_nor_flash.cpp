/*
 * Keeps the flash as one byte vector and applies erase, program and read to it, checking the range
 * before the write protection, so a refused call changes neither the bytes nor the counters.
 */
#include "devices/cx20805/spi_nor_flash.h"

#include <algorithm>

namespace sim {
namespace cx20805 {

SpiNorFlash::SpiNorFlash(uint32_t size) : bytes_(size, 0xFF) {}

void SpiNorFlash::load(const std::vector<uint8_t> &picture) {
  std::copy_n(picture.begin(), std::min(picture.size(), bytes_.size()), bytes_.begin());
}

SpiNorFlash::Result SpiNorFlash::erase(uint32_t address, uint32_t part) {
  if (address % kBlockSize != 0 || address >= bytes_.size()) return Result::OutOfRange;
  if (protected_) return Result::Protected;
  ++erases_;
  std::fill_n(bytes_.begin() + address, std::min(part, kBlockSize), 0xFF);
  return Result::Ok;
}

SpiNorFlash::Result SpiNorFlash::program(uint32_t address, const uint8_t *data, uint32_t length) {
  // Comparing length with the space left, instead of adding it to address, keeps a large length
  // from wrapping around in 32 bits.
  if (address > bytes_.size() || length > bytes_.size() - address) return Result::OutOfRange;
  if (protected_) return Result::Protected;
  ++programs_;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t &cell = bytes_[address + i];
    const uint8_t before = cell;
    cell &= data[i];
    if (stuck_.empty()) continue;
    // Stuck bits keep what they held.
    auto it = stuck_.find(address + i);
    // With before 0xF0, data 0x00 and stuck bits 0x30, the AND gives 0x00 and the cell ends as
    // 0x30.
    if (it != stuck_.end()) cell = static_cast<uint8_t>(cell | (before & it->second));
  }
  return Result::Ok;
}

bool SpiNorFlash::read(uint32_t address, uint32_t length, std::vector<uint8_t> &out) const {
  if (address > bytes_.size() || length > bytes_.size() - address) return false;
  out.assign(bytes_.begin() + address, bytes_.begin() + address + length);
  return true;
}

} // namespace cx20805
} // namespace sim

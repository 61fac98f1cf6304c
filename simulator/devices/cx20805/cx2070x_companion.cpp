#include "devices/cx20805/cx2070x_companion.h"

#include <algorithm>

namespace sim {
namespace cx20805 {

Cx2070xCompanion::Cx2070xCompanion(const CompanionConfig &config)
    : cfg_(config), regs_(0x10000, 0), eeprom_(config.eepromSize ? config.eepromSize : 1, 0xFF), type3_(0x2800, 0) {
  regs_[0x1000] = cfg_.ids[0];
  regs_[0x1001] = cfg_.ids[1];
  regs_[0x1002] = cfg_.ids[2];
  regs_[0x1005] = cfg_.ids[3];
}

bool Cx2070xCompanion::transfer(const std::vector<uint8_t> &written, uint32_t readCount, std::vector<uint8_t> &read) {
  // The first two bytes written set the register pointer; further bytes are
  // data for consecutive registers, and reads go on from the pointer.
  if (written.size() >= 2) {
    pointer_ = static_cast<uint16_t>(written[0] << 8 | written[1]);
    for (size_t i = 2; i < written.size(); ++i) writeReg(pointer_++, written[i]);
  }
  read.clear();
  for (uint32_t i = 0; i < readCount; ++i) read.push_back(readReg(pointer_++));
  return true;
}

const std::vector<uint8_t> &Cx2070xCompanion::memory(int type) const {
  return type == 0 ? eeprom_ : type == 3 ? type3_ : regs_;
}

void Cx2070xCompanion::writeReg(uint16_t r, uint8_t v) {
  if (r == kControl) {
    regs_[r] = v;
    if (v & kBusy) runWindow(v);
    return;
  }
  regs_[r] = v;
}

uint8_t Cx2070xCompanion::readReg(uint16_t r) {
  if (r == kControl && busyLeft_ != 0) {
    if (busyLeft_ > 0 && --busyLeft_ == 0) regs_[kControl] &= static_cast<uint8_t>(~kBusy);
    return static_cast<uint8_t>(regs_[kControl] | kBusy);
  }
  return regs_[r];
}

std::vector<uint8_t> &Cx2070xCompanion::space(uint8_t control) {
  return (control & kType0) ? eeprom_ : (control & kType3) ? type3_ : regs_;
}

void Cx2070xCompanion::runWindow(uint8_t control) {
  ++operations_;
  std::vector<uint8_t> &mem = space(control);
  const uint32_t count = static_cast<uint32_t>(regs_[kCountReg]) + 1;
  uint32_t address = regs_[kAddressRegs] | regs_[kAddressRegs + 1] << 8 | regs_[kAddressRegs + 2] << 16;
  if ((control & kType3) && (control & kContinue)) address = type3Next_;
  // Addresses wrap at the memory's size, as the chip's address lines do.
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t &cell = mem[(address + i) % mem.size()];
    uint8_t &window = regs_[kWindow + i];
    if (control & kWrite) cell = window;
    else window = cell;
  }
  if (control & kType3) type3Next_ = address + count;
  busyLeft_ = cfg_.busyPolls;
  if (busyLeft_ == 0) regs_[kControl] &= static_cast<uint8_t>(~kBusy);
}

} // namespace cx20805
} // namespace sim

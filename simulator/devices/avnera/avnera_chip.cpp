/*
 * Simulates a chip that a host programs through HID feature reports. setFeature decodes command
 * and download reports and applies them to a 64 KiB memory image and a separate non-volatile
 * store, while getFeature delivers the bytes captured by the latest read request. The host first
 * writes a parameter block into memory, then downloads data, then commits; commit, erase and copy
 * take their arguments from that block. Activity is logged as events, with malformed or refused
 * requests as protocol errors. Time is supplied by the caller, so runs are repeatable.
 */
#include "devices/avnera/avnera_chip.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace avnera {

namespace {

constexpr uint16_t kPinmuxLow = 0xF0E1;
constexpr uint16_t kPinmuxHigh = 0xF0E2;
constexpr uint16_t kC0Fixup = 0xC0A7;
constexpr uint32_t kBlockLimit = 4096;

// Parameter block fields, as offsets from its address.
constexpr uint16_t kNvType = 0x00, kTarget = 0x01, kRam = 0x05, kLength = 0x07, kZero = 0x0A, kDeviceSize = 0x0D,
                   kSectorSize = 0x14;

// `digits` is a minimum width: 5 with two digits gives 0x05, while a larger value is printed in
// full.
std::string hex(uint32_t value, int digits) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "0x%0*X", digits, value);
  return buffer;
}

// Writes the high half of a byte first and puts blanks between bytes: 10 and 255 become "0a ff".
std::string hexBytes(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

} // namespace

// When the chip and revision are not in the table, both outputs are left untouched, so the result
// must be checked before they are used.
bool romEntries(uint32_t chipId, uint32_t revision, uint16_t &parameterBlock, uint16_t &ramStart) {
  struct Entry {
    uint32_t chip, revision;
    uint16_t parameterBlock, ramStart;
  };
  static const Entry table[] = {
      {12, 2, 0xC44A, 0xC764},
      {12, 3, 0xC42D, 0xD312},
      {13, 2, 0xC451, 0xC771},
      {13, 3, 0xB53A, 0xBB5C},
  };
  for (const Entry &e : table)
    if (e.chip == chipId && e.revision == revision) {
      parameterBlock = e.parameterBlock;
      ramStart = e.ramStart;
      return true;
    }
  return false;
}

// Names a report from its bytes alone, without a chip or any state. It checks less than
// decodeFrame does, so a report called "write" here can still end as a protocol error there.
const char *requestKind(const uint8_t *report, uint32_t length) {
  if (length >= 1 && report[0] == kDownloadReport) return "download";
  if (length < 4 || report[0] != kCommandReport) return "unknown";
  const uint8_t *p = report + 1;
  // The count is low byte first and one more than the number of command bytes. The payload 02 00
  // 0A has count 2, hence one command byte, 0x0A, which is "exit". Bytes beyond the count are
  // ignored.
  const uint32_t count = p[0] | (p[1] << 8);
  if (count < 2 || count + 1 > length - 1) return "unknown";
  const uint8_t *inner = p + 2;
  const uint32_t n = count - 1;
  if (n == 1) return inner[0] == 0x0A ? "exit" : inner[0] == 0x05 ? "reset" : "command";
  if (n == 9 && inner[0] == 0xFD) return "request";
  if (n >= 6 && inner[0] == 0xFF) {
    const uint8_t a = inner[5];
    if (n == 6) return a == 0x03 ? "commit" : a == 0x84 ? "copy" : "command";
    return a == 0x00 ? "write" : a == 0x0C ? "erase" : "unknown";
  }
  return inner[0] == 0x70 ? "command" : "unknown";
}

std::string VmiEvent::describe() const {
  switch (kind) {
  case Exit: return "exit";
  case Reset: return "reset";
  case Command: return "command " + hex(value, 2) + (bytes.empty() ? "" : " " + hexBytes(bytes));
  case Write: return "write " + hex(address, 4) + " " + hexBytes(bytes);
  case Erase: return "erase nv " + hex(address, 8) + ", " + std::to_string(length) + " bytes";
  case Commit:
    return "commit nv " + hex(address, 8) + " <- ram " + hex(ram, 4) + ", " + std::to_string(length) + " bytes";
  case NvToRam:
    return "copy nv " + hex(address, 8) + " -> ram " + hex(ram, 4) + ", " + std::to_string(length) + " bytes";
  case VendorByte: return "vendor command " + hex(value, 2);
  case ReadRequest: return "read request " + hex(address, 4) + ", " + std::to_string(length) + " bytes";
  case Reply: return noData ? "reply: no data" : "reply " + hex(address, 4) + " " + hexBytes(bytes);
  case Download:
    return "download offset " + hex(value, 4) + " -> ram " + hex(ram, 4) + ", " + std::to_string(length) + " bytes";
  case ProtocolError: return "protocol error: " + text;
  }
  return text;
}

// The memory image covers each 16-bit address, so an index cut to 16 bits is always in range. The
// store starts as 0xFF, its erased state.
VmiChip::VmiChip(const VmiChipConfig &config) : config_(config), mem_(0x10000, 0), nv_(config.nvSize, 0xFF) {
  hasRom_ = romEntries(config_.chipId, config_.revision, parameterBlock_, ramStart_);
  restart();
}

// Resets memory and the pending reply, but not the store, the event log or the counters, so
// committed data outlives a restart. The parameter block is cleared too and must be written again.
void VmiChip::restart() {
  std::fill(mem_.begin(), mem_.end(), 0);
  mem_[kChipIdRegister] = static_cast<uint8_t>(config_.chipId);
  mem_[kRevisionRegister] = static_cast<uint8_t>(config_.revision);
  // The C0 fix-up register comes up set; the host clears it on revision 2.
  mem_[kC0Fixup] = 0x01;
  reply_ = PendingReply();
}

// Returns the events since the previous call and moves the mark; the full log stays in events_.
std::vector<VmiEvent> VmiChip::takeNew() {
  std::vector<VmiEvent> out(events_.begin() + static_cast<std::ptrdiff_t>(taken_), events_.end());
  taken_ = events_.size();
  return out;
}

// Use the returned reference before the next add or error call, as another append may move the
// elements. Callers therefore fill in the event first and report errors afterwards.
VmiEvent &VmiChip::add(VmiEvent::Kind kind) {
  VmiEvent e;
  e.kind = kind;
  e.atMs = now_;
  events_.push_back(std::move(e));
  return events_.back();
}

void VmiChip::error(const std::string &what) {
  ++errors_;
  add(VmiEvent::ProtocolError).text = what;
}

// Low byte first, with the address wrapping at 0xFFFF: the bytes 78 56 34 12 give 0x12345678.
uint32_t VmiChip::u32(uint16_t address) const {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | mem_[static_cast<uint16_t>(address + i)];
  return v;
}

uint16_t VmiChip::u16(uint16_t address) const {
  return static_cast<uint16_t>(mem_[address] | (mem_[static_cast<uint16_t>(address + 1)] << 8));
}

// The time is stored first because events and the reply delay use it. Exit and reset are passed
// back as an action for the caller to carry out; the chip's state is not changed here.
VmiChip::Action VmiChip::setFeature(const uint8_t *report, uint32_t length, uint64_t nowMs) {
  now_ = nowMs;
  Action action = Action::None;
  if (length < 1) return action;
  if (report[0] == kCommandReport)
    decodeFrame(report + 1, length - 1, action);
  else if (report[0] == kDownloadReport)
    download(report + 1, length - 1);
  else
    error("set feature report " + hex(report[0], 2));
  return action;
}

void VmiChip::decodeFrame(const uint8_t *p, uint32_t length, Action &action) {
  if (length < 2) {
    error("frame shorter than its count");
    return;
  }
  // The payload must hold the two count bytes and count - 1 command bytes, which is count + 1 in
  // total; longer payloads are accepted as padded.
  const uint32_t count = p[0] | (p[1] << 8);
  if (count < 2 || count + 1 > length) {
    error("frame count " + std::to_string(count) + " in a payload of " + std::to_string(length) + " bytes");
    return;
  }
  const uint8_t *inner = p + 2;
  const uint32_t n = count - 1;
  if (n == 1) {
    if (inner[0] == 0x0A) {
      add(VmiEvent::Exit);
      action = Action::Exit;
    } else if (inner[0] == 0x05) {
      add(VmiEvent::Reset);
      action = Action::Reset;
    } else {
      add(VmiEvent::Command).value = inner[0];
    }
    return;
  }
  if (n == 2 && inner[0] == 0x70) {
    VmiEvent &e = add(VmiEvent::Command);
    e.value = 0x70;
    e.bytes = {inner[1]};
    return;
  }
  static const uint8_t kVendor[] = {0xFF, 0x04, 0x00, 0x00};
  if (n >= 6 && std::equal(kVendor, kVendor + 4, inner)) {
    // The fifth byte must agree with the frame's count. In the commit frame 07 00 FF 04 00 00 02
    // 03, the count 7 means 6 command bytes, and 2 + 4 is 6, so the single byte 03 goes on to
    // vendorCommand.
    if (inner[4] + 4u != n) {
      error("vendor command of " + std::to_string(n) + " bytes with m = " + std::to_string(inner[4]));
      return;
    }
    vendorCommand(inner + 5, n - 5);
    return;
  }
  static const uint8_t kRead[] = {0xFD, 0x04, 0x00, 0x00, 0x05, 0x81};
  if (n == 9 && std::equal(kRead, kRead + 6, inner)) {
    const uint16_t address = static_cast<uint16_t>(inner[6] | (inner[7] << 8));
    const uint8_t wanted = inner[8];
    VmiEvent &e = add(VmiEvent::ReadRequest);
    e.address = address;
    e.length = wanted;
    // The bytes are captured now, so later writes do not alter this reply, and a copy from the
    // store must come before the read request. A new request replaces a reply not yet fetched.
    reply_.valid = true;
    reply_.address = address;
    reply_.readyAtMs = now_ + config_.replyLatencyMs;
    reply_.data.resize(wanted);
    for (uint32_t i = 0; i < wanted; ++i) reply_.data[i] = mem_[static_cast<uint16_t>(address + i)];
    return;
  }
  std::vector<uint8_t> shown(inner, inner + std::min<uint32_t>(n, 16));
  error("unknown command " + hexBytes(shown));
}

// The order of the tests matters: the single bytes 0x03 and 0x84 must be handled before the
// general one-byte case. In a write, the address follows low byte first, so 00 E1 F0 50 stores
// 0x50 at 0xF0E1.
void VmiChip::vendorCommand(const uint8_t *a, uint32_t k) {
  if (k >= 4 && a[0] == 0x00) {
    const uint16_t address = static_cast<uint16_t>(a[1] | (a[2] << 8));
    VmiEvent &e = add(VmiEvent::Write);
    e.address = address;
    e.bytes.assign(a + 3, a + k);
    // A copy, because error() below appends to the event log and may invalidate `e`.
    const std::vector<uint8_t> bytes = e.bytes;
    for (size_t i = 0; i < bytes.size(); ++i) {
      const uint16_t at = static_cast<uint16_t>(address + i);
      // The two identification registers keep their values; the remaining bytes of the same write
      // are still stored. The event shows the bytes as sent, including refused ones.
      if (at == kChipIdRegister || at == kRevisionRegister) {
        error("write to the read-only register " + hex(at, 4));
        continue;
      }
      mem_[at] = bytes[i];
    }
    return;
  }
  if (k == 4 && a[0] == 0x0C && a[1] == 0 && a[2] == 0 && a[3] == 0) {
    erase();
    return;
  }
  if (k == 1 && a[0] == 0x03) {
    commit();
    return;
  }
  if (k == 1 && a[0] == 0x84) {
    nvToRam();
    return;
  }
  if (k == 1) {
    add(VmiEvent::VendorByte).value = a[0];
    return;
  }
  std::vector<uint8_t> shown(a, a + std::min<uint32_t>(k, 16));
  error("unknown vendor command " + hexBytes(shown));
}

// Seven bytes are the least: a two-byte offset, four fixed bytes and one byte of data.
void VmiChip::download(const uint8_t *p, uint32_t length) {
  if (length < 7) {
    error("download report of " + std::to_string(length) + " bytes");
    return;
  }
  const uint16_t offset = static_cast<uint16_t>(p[0] | (p[1] << 8));
  if (p[2] != 0 || p[3] != 0 || p[4] != 0 || p[5] != 1) {
    error("download header " + hexBytes({p[2], p[3], p[4], p[5]}));
    return;
  }
  if (!hasRom_) {
    error("download to a chip without a download area");
    return;
  }
  // The report does not say how many bytes it carries: the chip takes a whole
  // chunk, and the commit's length decides what counts.
  const uint32_t start = ramStart_ + offset;
  const uint32_t taken = std::min<uint32_t>(256, length - 6);
  uint32_t stored = 0;
  while (stored < taken && start + stored <= kDownloadAreaEnd) {
    mem_[start + stored] = p[6 + stored];
    ++stored;
  }
  VmiEvent &e = add(VmiEvent::Download);
  e.value = offset;
  e.ram = static_cast<uint16_t>(start);
  // Counts the bytes really stored. A chunk that crosses the end keeps its first part and logs an
  // error after the event.
  e.length = stored;
  if (stored < taken) error("download past the end of the download area at offset " + hex(offset, 4));
}

// Copies the downloaded bytes from memory to the store once the checks pass. The event is logged
// before them, so a refused commit shows as a commit followed by an error, and commits_ counts the
// successful ones alone.
void VmiChip::commit() {
  const uint16_t p = parameterBlock_;
  const uint32_t target = u32(p + kTarget);
  const uint16_t ram = u16(p + kRam);
  const uint16_t len = u16(p + kLength);
  const uint8_t type = mem_[p + kNvType];
  VmiEvent &e = add(VmiEvent::Commit);
  e.address = target;
  e.ram = ram;
  e.length = len;
  // What the boot ROM needs before it may program the store.
  std::string refused;
  if (!hasRom_)
    refused = "no parameter block on this chip";
  else if (type != 1 && type != 2)
    refused = "memory type " + std::to_string(type);
  else if (ram != ramStart_)
    refused = "RAM address " + hex(ram, 4) + " is not the download area " + hex(ramStart_, 4);
  else if (len == 0 || len > kBlockLimit || ram + len - 1u > kDownloadAreaEnd)
    refused = "length " + std::to_string(len);
  else if (u16(p + kZero) != 0)
    refused = "field +0x0A is " + hex(u16(p + kZero), 4);
  else if (static_cast<uint64_t>(target) + len > nv_.size() ||
           static_cast<uint64_t>(target) + len > u32(p + kDeviceSize))
    refused = "target " + hex(target, 8) + " + " + std::to_string(len) + " past the memory";
  else if (type == 1 && !(mem_[kPinmuxLow] == 0x50 && mem_[kPinmuxHigh] == 0x05))
    refused = "pin multiplexing not set for flash";
  else if (type == 2 && config_.chipId == 12 && mem_[kPinmuxHigh] != 0x0A)
    refused = "pin multiplexing not set (0xF0E2)";
  else if (type == 2 && config_.chipId == 13 && mem_[kPinmuxLow] != 0xA0)
    refused = "pin multiplexing not set (0xF0E1)";
  else if (config_.revision == 2 && mem_[kC0Fixup] != 0)
    refused = "0xC0A7 not cleared on a C0 chip";
  if (!refused.empty()) {
    error("commit refused: " + refused);
    return;
  }
  // For type 1 the old contents matter: 0x3C written over 0xF0 leaves 0x30, whereas over an erased
  // 0xFF it stays 0x3C. Such a target must therefore be erased first.
  for (uint32_t i = 0; i < len; ++i) {
    // Flash can only clear bits; the other store takes the bytes as they are.
    if (type == 1)
      nv_[target + i] &= mem_[ram + i];
    else
      nv_[target + i] = mem_[ram + i];
  }
  ++commits_;
}

// Fills one sector with 0xFF, starting exactly at the target address without rounding. A target of
// 0x1000 with sector size 0x1000 clears 0x1000 to 0x1FFF.
void VmiChip::erase() {
  const uint16_t p = parameterBlock_;
  const uint32_t start = u32(p + kTarget);
  const uint32_t sector = u32(p + kSectorSize);
  VmiEvent &e = add(VmiEvent::Erase);
  e.address = start;
  e.length = sector;
  // Here the length field is a sector count that must be 1, whereas commit reads the same field as
  // a byte length, so the host has to rewrite it between the two.
  if (!hasRom_ || sector == 0 || u16(p + kLength) != 1) {
    error("erase refused: sector size " + std::to_string(sector) + ", count " + std::to_string(u16(p + kLength)));
    return;
  }
  // The 64-bit index cannot wrap, and a sector that runs over the end of the store is cut there
  // without an error.
  for (uint64_t i = start; i < static_cast<uint64_t>(start) + sector && i < nv_.size(); ++i) nv_[i] = 0xFF;
}

// Lets the host read the store back: the bytes land in memory, where a read request can fetch
// them. Unlike commit, it does not tie the RAM address to the download area; addresses wrap at 16
// bits.
void VmiChip::nvToRam() {
  const uint16_t p = parameterBlock_;
  const uint32_t source = u32(p + kTarget);
  const uint16_t ram = u16(p + kRam);
  const uint16_t len = u16(p + kLength);
  VmiEvent &e = add(VmiEvent::NvToRam);
  e.address = source;
  e.ram = ram;
  e.length = len;
  if (!hasRom_) {
    error("copy refused: no parameter block on this chip");
    return;
  }
  // Past the end of the store the chip reads erased bytes.
  for (uint32_t i = 0; i < len; ++i) {
    const uint64_t at = static_cast<uint64_t>(source) + i;
    mem_[static_cast<uint16_t>(ram + i)] = at < nv_.size() ? nv_[at] : 0xFF;
  }
}

// False means that the report is not the command report; a reply without data still returns true
// and is marked by 0x01 in the first payload byte.
bool VmiChip::getFeature(uint8_t *report, uint32_t length, uint64_t nowMs) {
  now_ = nowMs;
  if (length < 1 || report[0] != kCommandReport) return false;
  std::fill(report + 1, report + length, 0);
  uint8_t *payload = report + 1;
  const uint32_t room = length - 1;
  // With a delay of 5 ms, a request made at 100 has no data at 104 and has it at 105. The
  // configuration can also withhold data for chosen addresses or altogether. Fetching does not use
  // the reply up, so it can be read again.
  const bool noData =
      !reply_.valid || nowMs < reply_.readyAtMs || config_.noDataAlways ||
      std::find(config_.noDataFor.begin(), config_.noDataFor.end(), reply_.address) != config_.noDataFor.end();
  VmiEvent &e = add(VmiEvent::Reply);
  e.address = reply_.address;
  e.noData = noData;
  if (noData) {
    payload[0] = 0x01;
    return true;
  }
  payload[0] = 0x00;
  // A reply longer than the report is cut to the room left, and the event lists just the bytes
  // handed over.
  for (size_t i = 0; i < reply_.data.size() && kReplyDataOffset + i < room; ++i) {
    payload[kReplyDataOffset + i] = reply_.data[i];
    e.bytes.push_back(reply_.data[i]);
  }
  return true;
}

} // namespace avnera
} // namespace sim

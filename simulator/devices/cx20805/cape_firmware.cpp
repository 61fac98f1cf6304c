/*
 * Plays a firmware that accepts one command packet at a time and returns its reply through
 * polling. command applies the injected faults, lets execute do the work unless a fault replaces
 * it, records the outcome and parks the reply, which poll withholds until its poll count and its
 * time have both run out. Flash data passes through a tunnel that must be opened first: pushes
 * fill the buffer that a program command writes, and a read fills the one that pulls drain. An I2C
 * exchange runs configure, load, run and fetch on one of two channels.
 */
#include "devices/cx20805/cape_firmware.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {
namespace cx20805 {

namespace {
std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}
std::string byteText(uint8_t v) {
  char b[4];
  std::snprintf(b, sizeof b, "%02x", v);
  return b;
}
} // namespace

CapeFirmware::CapeFirmware(const CapeConfig &config) : cfg_(config), flash_(config.flashSize) {
  flash_.load(cfg_.flashPicture);
  cfg_.flashPicture.clear();
  cfg_.flashPicture.shrink_to_fit();
  if (cfg_.companion) companion_ = std::make_unique<Cx2070xCompanion>(cfg_.companionConfig);
  for (const auto &f : cfg_.faults)
    if (f.kind == CapeFault::StuckBits) flash_.stick(static_cast<uint32_t>(f.value), f.mask);
  powerUp();
}

void CapeFirmware::addFault(const CapeFault &fault) {
  if (fault.kind == CapeFault::StuckBits) flash_.stick(static_cast<uint32_t>(fault.value), fault.mask);
  cfg_.faults.push_back(fault);
}

// Clears what a power cut loses: replies, tunnel, buffers and channels, with protection back at
// its boot setting. Flash contents, the two word memories, the records and the faults' counters
// are left as they are, so a fault's nth is counted across restarts.
void CapeFirmware::powerUp() {
  powered_ = true;
  haveReply_ = false;
  reply_ = CapePacket();
  previous_ = CapePacket();
  pollsLeft_ = 0;
  readyAtMs_ = 0;
  staleLeft_ = 0;
  tunnelSize_ = 0;
  push_.clear();
  pull_.clear();
  pullAt_ = 0;
  for (auto &ch : channels_) ch = Channel();
  flash_.setProtected(cfg_.protectedAtBoot);
}

bool CapeFirmware::faultHits(CapeFault &f, uint16_t commandId) {
  if (f.command >= 0 && f.command != commandId) return false;
  // Counts matching commands alone. With nth 2 and count 3 the fault hits on matches 2, 3 and 4; a
  // count of 0 keeps it hitting from nth on.
  const uint32_t k = ++f.seen;
  return k >= f.nth && (f.count == 0 || k < f.nth + f.count);
}

CapeFault *CapeFirmware::takeFault(CapeFault::Kind kind, uint16_t commandId) {
  CapeFault *hit = nullptr;
  // faultHits stands before the !hit test, so each fault of this kind counts the command even when
  // an earlier one has already been chosen; the first hit is the one returned.
  for (auto &f : cfg_.faults)
    if (f.kind == kind && faultHits(f, commandId) && !hit) hit = &f;
  return hit;
}

// Called after an operation has passed its checks, so refused erases and programs aren't counted.
// A fault fires once, on exactly its nth matching operation.
CapeFault *CapeFirmware::powerLossAfter(CapeFault::Counted what) {
  CapeFault *hit = nullptr;
  for (auto &f : cfg_.faults) {
    if (f.kind != CapeFault::PowerLoss) continue;
    if (f.counted != CapeFault::EraseOrProgram && f.counted != what) continue;
    const uint32_t k = ++f.seen;
    if (k == f.nth && !hit) hit = &f;
  }
  return hit;
}

void CapeFirmware::command(const uint8_t *packet, uint64_t nowMs) {
  const CapePacket c = CapePacket::decode(packet);
  // The reply of the last command stays readable as a stale one for the fault.
  if (haveReply_) previous_ = reply_;
  haveReply_ = false;
  staleLeft_ = 0;

  CapeRecord rec;
  rec.commandId = c.commandId;
  rec.module = c.module;
  rec.words = c.words;
  rec.data = c.data;

  CapePacket reply;
  reply.commandId = c.commandId;
  reply.module = c.module;
  reply.ready = true;
  uint64_t busyMs = 0;
  int16_t error = 0;
  bus_.clear();
  // These three are asked up front so that their counters advance even when an error fault takes
  // the command over.
  const CapeFault *words = takeFault(CapeFault::Words, c.commandId);
  const CapeFault *slow = takeFault(CapeFault::SlowReply, c.commandId);
  const CapeFault *stale = takeFault(CapeFault::StaleReply, c.commandId);
  // A forced error skips execute, so the command changes no flash, tunnel or channel state.
  if (const CapeFault *f = takeFault(CapeFault::Error, c.commandId)) {
    error = static_cast<int16_t>(f->value);
  } else if (words && words->value == 0 && c.commandId == kSpiPull) {
    // execute is skipped here, so the bytes stay queued for the next pull; with other word counts
    // the command runs and just the reported count is altered.
    reply.words = 0; // a pull that moves nothing
  } else {
    error = execute(c, reply, busyMs);
  }
  if (!powered_) {
    rec.error = error;
    records_.push_back(rec);
    return; // no reply ever comes
  }
  if (error) {
    reply.words = static_cast<uint16_t>(error);
    reply.data.fill(0);
  } else if (words) {
    reply.words = static_cast<uint16_t>(words->value);
  }
  rec.error = error;
  rec.replyWords = error ? 0 : reply.words;
  rec.bus = bus_;
  records_.push_back(rec);

  reply_ = reply;
  haveReply_ = true;
  pollsLeft_ = cfg_.replyPolls;
  readyAtMs_ = nowMs + cfg_.replyMs + busyMs;
  if (slow) {
    pollsLeft_ += static_cast<uint32_t>(slow->value);
    readyAtMs_ += slow->ms;
  }
  // Needs an earlier ready reply to repeat; a value of 0 or less still gives one stale answer.
  if (stale && previous_.ready) staleLeft_ = static_cast<uint32_t>(stale->value > 0 ? stale->value : 1);
}

void CapeFirmware::poll(uint8_t *packet, uint64_t nowMs) {
  // Stale answers come first and leave pollsLeft_ untouched, so they add to the normal wait in
  // polls.
  if (staleLeft_ > 0) {
    --staleLeft_;
    previous_.encode(packet);
    return;
  }
  // A zeroed packet means no reply yet. With pollsLeft_ at 2, two polls return zeros and the third
  // can deliver, if the time has come too; the reply then stays readable until the next command.
  if (!powered_ || !haveReply_ || pollsLeft_ > 0 || nowMs < readyAtMs_) {
    if (haveReply_ && pollsLeft_ > 0) --pollsLeft_;
    std::memset(packet, 0, kPacketSize);
    return;
  }
  reply_.encode(packet);
}

// Returns 0 or an error code, which command puts into the reply; busyMs is set just for programs
// and erases that succeed.
int16_t CapeFirmware::execute(const CapePacket &c, CapePacket &reply, uint64_t &busyMs) {
  const uint16_t id = c.commandId;
  const uint16_t n = c.words;
  if (id == kResetStreamer) {
    if (c.module != kStreamerModule) return kErrUnknown;
    if (n != 0) return kErrWordCount;
    ++streamerResets_;
    return 0;
  }
  if (id == kAuxCommand) {
    if (c.module != kAuxModule) return kErrUnknown;
    return n == 2 ? 0 : kErrWordCount;
  }
  if (c.module != kControlModule) return kErrUnknown;

  const bool spiCommand = id == kSpiTunnel || id == kSpiPush || id == kSpiPull || id == kSpiProgram || id == kSpiRead ||
                          id == kSpiErase || id == kSpiProtect || id == kSpiId;
  const bool i2cCommand = id == kI2cConfigure || id == kI2cLoad || id == kI2cRun || id == kI2cFetch;
  if ((spiCommand && !cfg_.spi) || (i2cCommand && !cfg_.i2c)) return kErrUnknown;

  switch (id) {
  case kMemoryWrite:
  case kMemoryRead: {
    if (n != 4) return kErrWordCount;
    if (c.data[0] > 1) return kErrRange;
    auto &mem = c.data[0] == 0 ? mem0_ : mem1_;
    if (id == kMemoryRead) {
      auto it = mem.find(c.data[1]);
      reply.data[0] = it == mem.end() ? 0 : it->second;
      reply.words = 1;
    } else {
      uint32_t &cell = mem[c.data[1]];
      // Mask bits set to 1 take the new value: 0x12 with data 0x34 and mask 0x0F becomes 0x10 |
      // 0x04 = 0x14.
      cell = (cell & ~c.data[3]) | (c.data[2] & c.data[3]);
    }
    return 0;
  }
  case kI2cConfigure:
    if (n == 0) return cfg_.probesOk ? 0 : kErrWordCount;
    if (n != 8) return kErrWordCount;
    return i2cConfigure(c);
  case kI2cLoad:
    if (n != 4) return kErrWordCount;
    if (c.data[0] > 1) return kErrRange;
    channels_[c.data[0]].tx = c.data[3];
    return 0;
  case kI2cRun:
    if (n != 1) return kErrWordCount;
    return i2cRun(c);
  case kI2cFetch:
    if (n != 3) return kErrWordCount;
    if (c.data[0] > 1) return kErrRange;
    reply.data[0] = channels_[c.data[0]].rx;
    reply.words = 1;
    return 0;
  case kSpiTunnel:
    if (n == 0) return cfg_.probesOk ? 0 : kErrWordCount;
    if (n != 5) return kErrWordCount;
    return spiTunnel(c);
  case kSpiPush: {
    if (n < 2 || n > kDataWords) return kErrWordCount;
    if (!tunnelSize_) return kErrTunnelClosed;
    // The first word isn't payload, so n = 3 adds 8 bytes. A push that would exceed the tunnel
    // size is refused whole, leaving the buffer unchanged.
    const size_t bytes = 4u * (n - 1u);
    if (push_.size() + bytes > tunnelSize_) return kErrOverflow;
    for (uint16_t i = 1; i < n; ++i) {
      uint8_t w[4];
      CapePacket::putWord(w, c.data[i]);
      push_.insert(push_.end(), w, w + 4);
    }
    return 0;
  }
  case kSpiPull: {
    if (n != kDataWords) return kErrWordCount;
    if (!tunnelSize_) return kErrTunnelClosed;
    const size_t left = pull_.size() - pullAt_;
    // Rounds up to whole words: 5 bytes left need (5 + 3) / 4 = 2 words, the second filled up with
    // three 0xFF bytes. An empty buffer gives a successful reply of 0 words.
    const size_t k = std::min<size_t>(kDataWords, (left + 3) / 4);
    for (size_t i = 0; i < k; ++i) {
      uint8_t w[4] = {0xFF, 0xFF, 0xFF, 0xFF};
      for (size_t b = 0; b < 4 && pullAt_ < pull_.size(); ++b) w[b] = pull_[pullAt_++];
      reply.data[i] = CapePacket::word(w);
    }
    reply.words = static_cast<uint16_t>(k);
    return 0;
  }
  case kSpiProgram: {
    if (n != 3) return kErrWordCount;
    const int16_t e = spiProgram(c);
    if (!e) busyMs = cfg_.programMs;
    return e;
  }
  case kSpiRead: {
    if (n != 3) return kErrWordCount;
    if (!tunnelSize_) return kErrTunnelClosed;
    if (c.data[2] > tunnelSize_) return kErrOverflow;
    std::vector<uint8_t> bytes;
    if (!flash_.read(c.data[1], c.data[2], bytes)) return kErrRange;
    // Replaces bytes of an earlier read that were never pulled; the checks above leave them alone
    // when this read fails.
    pull_ = std::move(bytes);
    pullAt_ = 0;
    return 0;
  }
  case kSpiErase: {
    if (n != 2) return kErrWordCount;
    const int16_t e = spiErase(c);
    if (!e) busyMs = cfg_.eraseMs;
    return e;
  }
  case kSpiProtect:
    if (n != 2) return kErrWordCount;
    if (c.data[1] > 1) return kErrRange;
    flash_.setProtected(c.data[1] == 1);
    return 0;
  case kSpiId:
    if (n != 2) return kErrWordCount;
    reply.data[0] = cfg_.flashId;
    reply.words = 1;
    return 0;
  case kFirmwareVersion:
    if (n != 4) return kErrWordCount;
    for (size_t i = 0; i < 4; ++i) reply.data[i] = cfg_.firmwareVersion[i];
    reply.words = 4;
    return 0;
  default: return kErrUnknown;
  }
}

int16_t CapeFirmware::spiTunnel(const CapePacket &c) {
  const uint32_t size = c.data[2];
  if (c.data[3] != size) return kErrRange;
  // Buffers are emptied on opening and closing alike, and before the limit is tested, so a request
  // that is too large drops pending bytes while the earlier tunnel size stays.
  push_.clear();
  pull_.clear();
  pullAt_ = 0;
  if (size == 0) {
    tunnelSize_ = 0; // closing a closed tunnel is fine
    return 0;
  }
  if (size > cfg_.maxTunnel) return kErrTunnelTooLarge;
  tunnelSize_ = size;
  return 0;
}

int16_t CapeFirmware::spiProgram(const CapePacket &c) {
  if (!tunnelSize_) return kErrTunnelClosed;
  const uint32_t address = c.data[1], count = c.data[2];
  if (count > tunnelSize_) return kErrOverflow;
  // Testing the address first keeps the subtraction from wrapping, and subtracting avoids an
  // address + count that overflows 32 bits.
  if (address > flash_.size() || count > flash_.size() - address) return kErrRange;
  if (flash_.writeProtected()) return kErrProtected;
  // Only what was pushed can be programmed; a count beyond it is the host's fault.
  uint32_t bytes = count;
  if (bytes > push_.size()) {
    ++shortPrograms_;
    bytes = static_cast<uint32_t>(push_.size());
  }
  const CapeFault *loss = powerLossAfter(CapeFault::Program);
  if (loss) {
    // Half rounds down, so 5 bytes become 2, and it is taken from what was actually pushed.
    bytes = loss->applied == CapeFault::All ? bytes : loss->applied == CapeFault::Half ? bytes / 2 : 0;
    ++powerLosses_;
    powered_ = false;
  }
  flash_.program(address, push_.data(), bytes);
  push_.clear();
  return 0;
}

int16_t CapeFirmware::spiErase(const CapePacket &c) {
  const uint32_t address = c.data[1];
  if (address % SpiNorFlash::kBlockSize != 0 || address >= flash_.size()) return kErrRange;
  if (flash_.writeProtected()) return kErrProtected;
  // This fault reports failure although the block has been erased; with value 1 the block's last
  // byte is also damaged.
  if (const CapeFault *f = takeFault(CapeFault::EraseFails, kSpiErase)) {
    flash_.erase(address);
    if (f->value == 1) flash_.damage(address + SpiNorFlash::kBlockSize - 1, 0xFE);
    return kErrEraseFailed;
  }
  const CapeFault *loss = powerLossAfter(CapeFault::Erase);
  uint32_t part = SpiNorFlash::kBlockSize;
  if (loss) {
    part = loss->applied == CapeFault::All ? part : loss->applied == CapeFault::Half ? part / 2 : 0;
    ++powerLosses_;
    powered_ = false;
  }
  if (part) flash_.erase(address, part);
  return 0;
}

int16_t CapeFirmware::i2cConfigure(const CapePacket &c) {
  const uint32_t ch = c.data[0];
  const uint32_t wlen = c.data[2], rlen = c.data[3], address = c.data[4], w5 = c.data[5], width = c.data[6],
                 clock = c.data[7];
  // Lengths stop at 4 because tx and rx carry a transfer's bytes in one 32-bit word. Nothing is
  // stored until the values pass, so a rejected command keeps the channel's earlier settings.
  if (ch > 1 || address == 0 || address > 0x7F || w5 > 1 || width < 1 || width > 3 || clock == 0 || wlen > 4 ||
      rlen > 4)
    return kErrRange;
  Channel &k = channels_[ch];
  k.configured = true;
  k.writeLength = wlen;
  k.readLength = rlen;
  k.address = address;
  k.width = width;
  k.clock = clock;
  return 0;
}

int16_t CapeFirmware::i2cRun(const CapePacket &c) {
  const uint32_t ch = c.data[0];
  if (ch > 1 || !channels_[ch].configured) return kErrRange;
  Channel &k = channels_[ch];
  // Without a companion nack is set here, and that keeps the later transfer call from using a null
  // pointer.
  bool nack = !companion_ || k.address != cfg_.companionAddress;
  for (auto &f : cfg_.faults)
    if (f.kind == CapeFault::Nack && static_cast<int64_t>(k.address) == f.value && faultHits(f, kI2cRun)) nack = true;
  std::vector<uint8_t> written;
  // The low byte goes first: tx 0x1234 with length 2 sends 0x34 and then 0x12. rx is packed in the
  // same order.
  for (uint32_t i = 0; i < k.writeLength; ++i) written.push_back(static_cast<uint8_t>(k.tx >> (8 * i)));
  bus_ = hex(k.address) + " <-";
  for (uint8_t b : written) bus_ += " " + byteText(b);
  std::vector<uint8_t> read;
  if (nack || !companion_->transfer(written, k.readLength, read)) {
    bus_ += " (no acknowledge)";
    return kErrNack;
  }
  if (!read.empty()) bus_ += ", ->";
  for (uint8_t b : read) bus_ += " " + byteText(b);
  for (const std::string &note : companion_->takeNotes()) bus_ += "; companion: " + note;
  // Reached on success alone; after a missing acknowledge, a fetch still returns what rx held
  // before.
  k.rx = 0;
  for (size_t i = 0; i < read.size(); ++i) k.rx |= static_cast<uint32_t>(read[i]) << (8 * i);
  return 0;
}

// Builds the log line from the record alone, reading each data word with the meaning execute gives
// it; a configure or tunnel command without words is shown as a probe.
std::string CapeFirmware::describe(const CapeRecord &r) {
  const auto &d = r.data;
  std::string s;
  switch (r.commandId) {
  case kResetStreamer: s = "reset streamer"; break;
  case kMemoryWrite:
    s = "write memory " + std::to_string(d[0]) + " " + hex(d[1]) + " = " + hex(d[2]) + " mask " + hex(d[3]);
    break;
  case kMemoryRead: s = "read memory " + std::to_string(d[0]) + " " + hex(d[1]); break;
  case kI2cConfigure:
    s = r.words == 0 ? std::string("I2C probe")
                     : "I2C channel " + std::to_string(d[0]) + ": write " + std::to_string(d[2]) + " read " +
                           std::to_string(d[3]) + " address " + hex(d[4]) + " width " + std::to_string(d[6]) +
                           " clock " + std::to_string(d[7]);
    break;
  case kI2cLoad: s = "I2C load " + std::to_string(d[0]) + " tx " + hex(d[3]); break;
  case kI2cRun: s = "I2C run " + std::to_string(d[0]); break;
  case kI2cFetch: s = "I2C fetch " + std::to_string(d[0]); break;
  case kSpiTunnel:
    s = r.words == 0 ? std::string("SPI probe")
        : d[2] == 0  ? std::string("SPI close")
                     : "SPI open " + std::to_string(d[2]);
    break;
  case kSpiPush: s = "SPI push " + std::to_string(r.words ? r.words - 1 : 0) + " words"; break;
  case kSpiPull: s = "SPI pull"; break;
  case kSpiProgram: s = "SPI program " + hex(d[1]) + " " + std::to_string(d[2]); break;
  case kSpiRead: s = "SPI read " + hex(d[1]) + " " + std::to_string(d[2]); break;
  case kSpiErase: s = "SPI erase block " + std::to_string(d[1] / SpiNorFlash::kBlockSize); break;
  case kSpiProtect: s = d[1] ? "SPI protect" : "SPI unprotect"; break;
  case kSpiId: s = "SPI id"; break;
  case kFirmwareVersion: s = "firmware version"; break;
  case kAuxCommand: s = "command 0x024 " + hex(d[0]) + " " + hex(d[1]); break;
  default: s = "command " + hex(r.commandId); break;
  }
  s += " (module " + hex(r.module) + ", " + std::to_string(r.words) + " words)";
  if (!r.bus.empty()) s += " [" + r.bus + "]";
  if (r.error)
    s += " -> error " + std::to_string(r.error);
  else if (r.replyWords)
    s += " -> " + std::to_string(r.replyWords) + " words";
  else
    s += " -> ok";
  return s;
}

} // namespace cx20805
} // namespace sim

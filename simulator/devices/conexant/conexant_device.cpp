/*
 * Plays the device side of the protocol: each output report is counted, matched against the
 * configured faults, decoded and applied to the chip or to an I2C register bank. This happens
 * under the mutex and collects its outward effects in a Reaction; the transcript lines, input
 * reports and bus reset in it are carried out after the lock is released. The same lock guards the
 * observation methods, which return copies. A reset stays pending until the device is detached,
 * which restarts the chip.
 */
#include "devices/conexant/conexant_device.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "sim/machine.h"

namespace sim {

using cx::Memory;

namespace {

constexpr uint32_t kGenFailure = 31;
constexpr uint8_t kI2cCommand = 6; // CX2070x family: I2C through the chip
constexpr uint8_t kI2cAnswer = 7;
constexpr uint32_t kI2cMax = 32;

// Two digits and the terminator need three of the four bytes.
std::string hexByte(uint8_t b) {
  char t[4];
  std::snprintf(t, sizeof t, "%02x", b);
  return t;
}

std::string hexBytes(const std::vector<uint8_t> &bytes) {
  std::string s;
  for (uint8_t b : bytes) {
    if (!s.empty()) s += ' ';
    s += hexByte(b);
  }
  return s;
}

// The widths are minimums, so a larger address is still printed in full.
std::string hexAddress(Memory m, uint32_t a) {
  char t[16];
  std::snprintf(t, sizeof t, m == Memory::Eeprom ? "0x%05x" : "0x%04x", a);
  return t;
}

// Under the legacy protocol the layout and lengths are the CX20562's, but the report ids stay the
// chip's own, as in conexantCollection.
cx::ReportLayout layoutOf(const ConexantConfig &c) {
  const cx::ChipProfile &own = cx::chipProfile(c.chip.kind);
  cx::ReportLayout l;
  if (c.legacyProtocol) {
    const cx::ChipProfile &old = cx::chipProfile(cx::ChipKind::Cx20562);
    l.layout = old.layout;
    l.inputLength = old.inputLength;
    l.outputLength = old.outputLength;
  } else {
    l.layout = own.layout;
    l.inputLength = own.inputLength;
    l.outputLength = own.outputLength;
  }
  l.outputId = own.outputId;
  l.inputId = own.inputId;
  return l;
}

} // namespace

// What one command report makes the device do once its lock is released.
struct ConexantDevice::Reaction {
  // Zero means that the report was accepted, which is also the result when the firmware ignores a
  // bad command.
  uint32_t result = 0;
  std::vector<std::string> notes;
  bool answer = false;
  std::vector<uint8_t> answerReport;
  uint64_t answerDelayMs = 0;
  uint32_t foreignReports = 0;
  uint8_t foreignId = 1;
  uint64_t foreignEveryMs = 0;
  bool reset = false;
};

ConexantDevice::ConexantDevice(const ConexantConfig &config)
    : config_(config), chipProfile_(cx::chipProfile(config.chip.kind)), layout_(layoutOf(config)), chip_(config.chip) {
  // Each listed device gets a zeroed bank covering all 16-bit register addresses, so masking an
  // index with 0xFFFF keeps it in range. Listing an address twice leaves one bank.
  for (uint8_t a : config_.i2cDevices) i2c_[a].assign(0x10000, 0);
}

UsbIdentity ConexantDevice::identity() const { return config_.identity; }

// Copies the text into the notes before the event is moved away. The mutex must be held, since
// events_ is shared with the observation methods.
void ConexantDevice::record(CxEvent e, Reaction &r) {
  r.notes.push_back("cx " + e.text);
  events_.push_back(std::move(e));
}

void ConexantDevice::firmwareNotes(Reaction &r) {
  for (std::string &line : chip_.takeNotes()) {
    CxEvent e;
    e.kind = CxEvent::Firmware;
    e.text = std::move(line);
    record(std::move(e), r);
  }
  // The request is taken even while a reset is pending, so repeated requests before the device
  // leaves the bus neither count again nor start a second reset.
  if (chip_.takeResetRequest() && !resetPending_) {
    resetPending_ = true;
    ++resets_;
    r.reset = true;
    CxEvent e;
    e.kind = CxEvent::Firmware;
    e.text = "leaves the bus to reset in " + std::to_string(config_.resetDelayMs) + " ms";
    record(std::move(e), r);
  }
}

void ConexantDevice::memoryCommand(const uint8_t *data, uint32_t length, Reaction &r) {
  cx::Command c;
  const cx::Decoded d = cx::decodeCommand(layout_, data, length, config_.checkChecksum, c);
  // An undecodable command is logged and gets no answer, but the report itself still succeeds, so
  // the host notices only the silence.
  if (d != cx::Decoded::Ok) {
    CxEvent e;
    e.kind = CxEvent::Ignored;
    e.bytes.assign(data, data + length);
    e.text = std::string(d == cx::Decoded::BadChecksum ? "bad checksum: " : "malformed command: ") + hexBytes(e.bytes);
    record(std::move(e), r);
    return;
  }
  CxEvent e;
  e.kind = c.write ? CxEvent::Write : CxEvent::Read;
  e.memory = c.memory;
  e.address = c.address;
  std::vector<uint8_t> answerData;
  const std::string where =
      c.selector >= 0 ? "selector " + std::to_string(c.selector) : hexAddress(c.memory, c.address);
  if (c.write) {
    // chip_.write stands left of the && so that every byte is attempted even after one has failed;
    // reversed, the first failure would skip the rest. `took` ends up true only if all of them
    // were stored.
    for (uint32_t i = 0; i < c.count; ++i) e.took = chip_.write(c.memory, c.address + i, c.data[i]) && e.took;
    // Layout 0 answers a write with what the memory holds afterwards.
    for (uint32_t i = 0; i < c.count; ++i) answerData.push_back(chip_.peek(c.memory, c.address + i));
    e.bytes = c.data;
    e.text = std::string("write ") + cx::memoryName(c.memory) + " " + where + " " + hexBytes(c.data);
    if (!e.took) e.text += " (did not take)";
  } else {
    for (uint32_t i = 0; i < c.count; ++i) answerData.push_back(chip_.read(c.memory, c.address + i));
    e.bytes = answerData;
    e.text = std::string("read ") + cx::memoryName(c.memory) + " " + where +
             (c.count > 1 ? " [" + std::to_string(c.count) + "]" : std::string()) + " -> " + hexBytes(answerData);
  }
  // The command is recorded before the firmware's notes, so the transcript shows the cause ahead
  // of its effects.
  record(std::move(e), r);
  firmwareNotes(r);
  // Layout 0 answers reads and writes; other layouts answer reads only.
  if (layout_.layout == 0 || !c.write) {
    r.answer = true;
    r.answerReport = cx::answerReport(layout_, c, answerData);
  }
}

void ConexantDevice::i2cCommand(const uint8_t *data, uint32_t length, Reaction &r) {
  CxEvent e;
  const uint32_t n = data[1] & 0x3F;
  if (length < 5 || n == 0 || n > kI2cMax || 5 + n > length) {
    e.kind = CxEvent::Ignored;
    e.bytes.assign(data, data + length);
    e.text = "malformed i2c command: " + hexBytes(e.bytes);
    record(std::move(e), r);
    return;
  }
  // Byte 2 holds the 7-bit address above the direction bit: 0x35 is a read from device 0x1A and
  // 0x34 a write to it.
  const bool read = data[2] & 1;
  e.kind = read ? CxEvent::I2cRead : CxEvent::I2cWrite;
  e.i2cDevice = data[2] >> 1;
  // The register address is big-endian: bytes 0x12 0x34 give 0x1234.
  e.address = static_cast<uint32_t>(data[3]) << 8 | data[4];
  char head[48];
  std::snprintf(head, sizeof head, "i2c %s 0x%02x reg 0x%04x", read ? "read" : "write", e.i2cDevice, e.address);
  std::string text = head;
  // The two option bits are only noted in the transcript; they do not change the transfer.
  if (data[1] & 0xC0) text += std::string(" options") + (data[1] & 0x80 ? " 7" : "") + (data[1] & 0x40 ? " 6" : "");
  auto dev = i2c_.find(e.i2cDevice);
  // An absent device gets no answer report, even for a read, and the output report still returns
  // success.
  if (dev == i2c_.end()) {
    e.kind = CxEvent::Ignored;
    e.text = text + ": not acknowledged";
    record(std::move(e), r);
    return;
  }
  std::vector<uint8_t> &regs = dev->second;
  if (read) {
    // One byte of the answer is the report id, so a read may deliver less than was asked: with an
    // input length of 20, a request for 32 returns 19. The transcript shows the requested count
    // beside the bytes delivered.
    const uint32_t fit = std::min<uint32_t>(n, layout_.inputLength - 1u);
    // Register addresses wrap: two bytes from 0xFFFF come from 0xFFFF and then 0x0000.
    for (uint32_t i = 0; i < fit; ++i) e.bytes.push_back(regs[(e.address + i) & 0xFFFF]);
    e.text = text + " [" + std::to_string(n) + "] -> " + hexBytes(e.bytes);
    r.answer = true;
    r.answerReport.assign(layout_.inputLength, 0);
    r.answerReport[0] = kI2cAnswer;
    std::copy(e.bytes.begin(), e.bytes.end(), r.answerReport.begin() + 1);
  } else {
    e.bytes.assign(data + 5, data + 5 + n);
    for (uint32_t i = 0; i < n; ++i) regs[(e.address + i) & 0xFFFF] = e.bytes[i];
    e.text = text + " " + hexBytes(e.bytes);
  }
  record(std::move(e), r);
}

uint32_t ConexantDevice::outputReport(const HidTarget &target, const uint8_t *data, uint32_t length) {
  Reaction r;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t n = ++reports_;
    bool failed = false, silent = false;
    uint64_t late = config_.answerDelayMs;
    // Several faults can hit the same report and their effects combine, so the loop runs through
    // all of them before the command is handled.
    for (const CxReportFault &f : config_.faults) {
      if (n < f.nth || (f.count != 0 && n >= f.nth + f.count)) continue;
      CxEvent e;
      e.kind = CxEvent::Fault;
      switch (f.kind) {
      case CxReportFault::GenFailure:
        failed = true;
        e.text = "fault: report " + std::to_string(n) + " fails with ERROR_GEN_FAILURE";
        break;
      case CxReportFault::NoAnswer:
        silent = true;
        e.text = "fault: report " + std::to_string(n) + " draws no answer";
        break;
      case CxReportFault::LateAnswer:
        // The longest delay applies, not the sum: an answer delay of 50 ms and a fault of 200 ms
        // give 200 ms.
        late = std::max(late, f.delayMs);
        e.text =
            "fault: the answer to report " + std::to_string(n) + " comes " + std::to_string(f.delayMs) + " ms late";
        break;
      case CxReportFault::ForeignReports:
        // Counts add up across faults, but the id and the spacing are those of the last matching
        // fault.
        r.foreignReports += f.reports;
        r.foreignId = f.reportId;
        r.foreignEveryMs = f.delayMs;
        e.text = "fault: " + std::to_string(f.reports) + " input reports with id " + std::to_string(f.reportId) +
                 " before the answer to report " + std::to_string(n);
        break;
      }
      record(std::move(e), r);
    }
    // A failed report never reaches the chip and draws no answer, though foreign reports from
    // another fault are still sent.
    if (failed) {
      r.result = kGenFailure;
    } else if (length > 0 && data[0] == layout_.outputId) {
      memoryCommand(data, length, r);
    } else if (length > 0 && data[0] == kI2cCommand && chipProfile_.family2070x) {
      i2cCommand(data, length, r);
    } else {
      CxEvent e;
      e.kind = CxEvent::Ignored;
      e.bytes.assign(data, data + length);
      e.text = "unknown report: " + hexBytes(e.bytes);
      record(std::move(e), r);
      r.result = kGenFailure;
    }
    // Applied after the command has run, so a write takes effect although its answer is withheld.
    if (silent) r.answer = false;
    r.answerDelayMs = late;
  }
  // Runs without the lock because the mutex is not recursive: a context call that led back into
  // detached() or another locking method on this thread would deadlock.
  carryOut(target, r);
  return r.result;
}

void ConexantDevice::carryOut(const HidTarget &target, Reaction &r) {
  DeviceContext *ctx = context();
  // Without a context there is nobody to send to; the events and chip changes made so far remain.
  if (!ctx) return;
  for (const std::string &line : r.notes) ctx->note(line);
  if (r.foreignReports) {
    std::vector<uint8_t> foreign(layout_.inputLength, 0);
    foreign[0] = r.foreignId;
    for (uint32_t i = 0; i < r.foreignReports; ++i) {
      if (r.foreignEveryMs == 0)
        ctx->postInputReport(target, foreign);
      else
        ctx->schedule(r.foreignEveryMs * i, [ctx, target, foreign] { ctx->postInputReport(target, foreign); });
    }
  }
  if (r.answer) {
    if (r.answerDelayMs == 0) {
      ctx->postInputReport(target, r.answerReport);
    } else {
      // The callback may run after `r` is gone, so it takes its own copy of the answer.
      std::vector<uint8_t> a = r.answerReport;
      ctx->schedule(r.answerDelayMs, [ctx, target, a] { ctx->postInputReport(target, a); });
    }
  }
  // Requested last, once the notes and the answer have been handed to the context.
  if (r.reset) ctx->reenumerate(config_.resetDelayMs);
}

void ConexantDevice::detached() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Off the bus the chip loses power: registers and RAM start afresh.
  chip_.powerOn();
  // Lets the next reset request count again. The report counter, events and I2C banks are kept, so
  // the numbering that faults go by continues across a reset.
  resetPending_ = false;
}

nlohmann::json ConexantDevice::dump() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string hex;
  hex.reserve(chip_.eeprom().size() * 2);
  // Two digits per byte without separators, so 8192 bytes become 16384 characters.
  for (uint8_t b : chip_.eeprom()) hex += hexByte(b);
  nlohmann::json j = {{"chip", chipProfile_.family},
                      {"eepromSize", chip_.eeprom().size()},
                      {"eeprom", hex},
                      {"commands", reports_},
                      {"resets", resets_}};
  // The key is present only for chips that have the routine, so its absence differs from false.
  if (chipProfile_.hasRoutine) j["routineRunning"] = chip_.routineRunning();
  return j;
}

std::vector<uint8_t> ConexantDevice::eeprom() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chip_.eeprom();
}

std::vector<uint8_t> ConexantDevice::memory(Memory m, uint32_t address, uint32_t length) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> out;
  // Uses peek, as the write answer does, which can be called from this const method.
  for (uint32_t i = 0; i < length; ++i) out.push_back(chip_.peek(m, address + i));
  return out;
}

std::vector<CxEvent> ConexantDevice::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void ConexantDevice::clearEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

uint32_t ConexantDevice::resets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resets_;
}

bool ConexantDevice::routineRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chip_.routineRunning();
}

std::shared_ptr<HidDeviceModel> makeConexantDevice(cx::ChipKind kind, const DeviceKeys &keys,
                                                   const nlohmann::json &entry) {
  return std::make_shared<ConexantDevice>(conexantConfigFromJson(kind, keys, entry));
}

DeviceFamily conexantFamily(cx::ChipKind kind) {
  DeviceFamily f;
  f.name = cx::chipProfile(kind).family;
  // `kind` is captured by value because the function is called after conexantFamily has returned.
  f.make = [kind](const DeviceKeys &keys, const nlohmann::json &entry) {
    return makeConexantDevice(kind, keys, entry);
  };
  f.keys = conexantKeys(kind);
  // These are the defaults without the legacy protocol, since no scenario entry is known at this
  // point.
  f.collectionDefaults = conexantCollection(kind);
  return f;
}

} // namespace sim

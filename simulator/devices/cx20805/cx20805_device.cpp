/*
 * Builds a simulated HID device around the firmware model from JSON and carries report traffic to
 * and from it. The configuration parser checks each key it reads and throws std::runtime_error
 * with the key's name, so a bad setup fails before the device exists. At run time an output report
 * hands its packet to the firmware, and the host then fetches the reply by reading input reports.
 * After a simulated power loss both paths answer "not connected" until the next attach boots the
 * firmware. One mutex guards the identity and the firmware; the accessors return copies, so a
 * caller holds nothing that a later command could change.
 */
#include "devices/cx20805/cx20805_device.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "devices/cx20805/sfs_image_builder.h"

namespace sim {

using namespace cx20805;

namespace {
// Win32 ERROR_INVALID_PARAMETER, answered for the wrong collection, length or report id.
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kNotConnected = 1167; // ERROR_DEVICE_NOT_CONNECTED

std::string hexText(const uint8_t *p, size_t n) {
  static const char *digits = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// No zero padding: 0x14 becomes "0x14". The longest result, "0xffffffff", takes 11 bytes with its
// terminator, so the buffer has room.
std::string hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// True only for a collection whose input and output reports are both 62 bytes. The indexes come
// from the caller, so each is checked against its list before use.
bool isCape(const std::vector<UsbInterface> &interfaces, const HidTarget &target) {
  if (target.interfaceIndex >= interfaces.size()) return false;
  const auto &cols = interfaces[target.interfaceIndex].collections;
  return target.collectionIndex < cols.size() && cols[target.collectionIndex].outputReportLength == kReportSize &&
         cols[target.collectionIndex].inputReportLength == kReportSize;
}

// Reads a number that may be negative, given as a JSON integer or as a string. Base 0 lets the
// string be decimal, 0x hex or octal with a leading 0, so "-0x3e" gives -62.
int64_t signedNumber(const nlohmann::json &j, const char *key, int64_t fallback) {
  if (!j.contains(key)) return fallback;
  const auto &v = j.at(key);
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) {
    try {
      size_t used = 0;
      const int64_t n = std::stoll(v.get<std::string>(), &used, 0);
      // The whole string must be consumed: "12ms" stops after 2 of 4 characters and falls through
      // to the error below, as does text that makes stoll throw.
      if (used == v.get<std::string>().size()) return n;
    } catch (const std::exception &) {
    }
  }
  throw std::runtime_error(std::string("\"") + key + "\": not a number");
}

// A list of `n` numbers up to `max`.
std::vector<uint32_t> numbers(const nlohmann::json &v, const char *key, size_t n, uint32_t max) {
  if (!v.is_array() || v.size() != n)
    throw std::runtime_error(std::string("\"") + key + "\": " + std::to_string(n) + " numbers");
  std::vector<uint32_t> out;
  for (const auto &x : v) {
    // Negative and fractional numbers are not unsigned in the parsed JSON and are refused.
    // Comparing as 64 bits before narrowing refuses 0x100000000, which would otherwise wrap to 0.
    if (!x.is_number_unsigned() || x.get<uint64_t>() > max)
      throw std::runtime_error(std::string("\"") + key + "\": numbers up to " + std::to_string(max));
    out.push_back(x.get<uint32_t>());
  }
  return out;
}

// The limit is the 15 bits that the packet header has for a command id.
uint16_t commandOf(const nlohmann::json &f) { return static_cast<uint16_t>(keys::number(f, "command", 0, 0x7FFF)); }

// Reads the keys common to the fault types first, then those of the type; a type may replace a
// common value with its own default. Unknown types and words are errors, so a misspelt fault
// cannot pass unnoticed.
CapeFault faultFromJson(const nlohmann::json &f) {
  if (!f.is_object() || !f.contains("type") || !f.at("type").is_string())
    throw std::runtime_error("firmwareFaults: each fault needs a \"type\"");
  const std::string type = f.at("type").get<std::string>();
  CapeFault c;
  c.nth = static_cast<uint32_t>(keys::number(f, "nth", 1, 0xFFFFFFFF));
  c.count = static_cast<uint32_t>(keys::number(f, "count", 1, 0xFFFFFFFF));
  if (c.nth == 0) throw std::runtime_error("firmwareFaults: \"nth\" counts from 1");
  // Without the key the command stays -1, which matches every command.
  if (f.contains("command")) c.command = commandOf(f);
  if (type == "powerLoss") {
    c.kind = CapeFault::PowerLoss;
    const std::string after = f.value("after", std::string("any"));
    if (after == "erase")
      c.counted = CapeFault::Erase;
    else if (after == "program")
      c.counted = CapeFault::Program;
    else if (after == "any")
      c.counted = CapeFault::EraseOrProgram;
    else
      throw std::runtime_error("firmwareFaults: \"after\" is erase, program or any");
    const std::string applied = f.value("applied", std::string("all"));
    if (applied == "all")
      c.applied = CapeFault::All;
    else if (applied == "half")
      c.applied = CapeFault::Half;
    else if (applied == "none")
      c.applied = CapeFault::None;
    else
      throw std::runtime_error("firmwareFaults: \"applied\" is all, half or none");
  } else if (type == "staleReply") {
    c.kind = CapeFault::StaleReply;
    c.value = static_cast<int64_t>(keys::number(f, "polls", 1, 1000000));
  } else if (type == "zeroWords") {
    c.kind = CapeFault::Words;
    c.value = 0;
    // Unless a command is named, only the SPI pull is hit; left at -1, the fault would empty the
    // replies of other commands too.
    if (c.command < 0) c.command = kSpiPull;
  } else if (type == "words") {
    c.kind = CapeFault::Words;
    c.value = static_cast<int64_t>(keys::number(f, "value", 0, 0x7FFF));
  } else if (type == "slowReply") {
    c.kind = CapeFault::SlowReply;
    c.value = static_cast<int64_t>(keys::number(f, "polls", 0, 1000000));
    c.ms = keys::number(f, "ms", 0, 3600000);
  } else if (type == "error") {
    c.kind = CapeFault::Error;
    c.value = signedNumber(f, "code", kErrUnknown);
    // A reply carries the error in its 16-bit count field and marks it by bit 15, so only -32768
    // to -1 can be told from a word count.
    if (c.value >= 0 || c.value < -32768)
      throw std::runtime_error("firmwareFaults: \"code\" is a negative 16-bit number");
  } else if (type == "eraseFails") {
    c.kind = CapeFault::EraseFails;
    c.value = keys::flag(f, "dirty", false) ? 1 : 0;
  } else if (type == "nack") {
    c.kind = CapeFault::Nack;
    c.value = static_cast<int64_t>(keys::number(f, "address", 0, 0x7F));
    // Replaces the common default of 1 with 0, meaning every match from the nth on: an address
    // that does not acknowledge stays silent unless a count is given.
    c.count = static_cast<uint32_t>(keys::number(f, "count", 0, 0xFFFFFFFF));
  } else if (type == "stuckBits") {
    c.kind = CapeFault::StuckBits;
    c.value = static_cast<int64_t>(keys::number(f, "address", 0, 0xFFFFFFFF));
    // By default all eight bits of the byte are stuck.
    c.mask = static_cast<uint8_t>(keys::number(f, "mask", 0xFF, 0xFF));
  } else {
    throw std::runtime_error("firmwareFaults: unknown type \"" + type + "\"");
  }
  return c;
}

std::vector<uint8_t> flashRecipe(const std::string &layout, SfsLayout header, int active) {
  // An empty picture lays nothing over the flash, which leaves it fully erased.
  if (layout == "erased") return {};
  if (layout == "old") return SfsImageBuilder::oldFormatFlash(header).build();
  if (layout == "one-partition") return SfsImageBuilder::onePartitionFlash(header).build();
  if (layout == "two-partitions") return SfsImageBuilder::twoPartitionFlash(header, active).build();
  throw std::runtime_error("\"flash\": unknown layout \"" + layout + "\"");
}

// A plain string is short for a layout with the Reno header and partition 0 active. In an object
// "file" wins, and "layout", "header" and "active" are then not looked at. The size is checked by
// the caller, which knows the flash size.
std::vector<uint8_t> flashFromJson(const nlohmann::json &f, const DeviceKeys &keys) {
  if (f.is_string()) return flashRecipe(f.get<std::string>(), SfsLayout::Reno, 0);
  if (!f.is_object()) throw std::runtime_error("\"flash\": a layout name or an object");
  if (f.contains("file")) {
    if (!f.at("file").is_string()) throw std::runtime_error("\"flash\": \"file\" is a file name");
    const std::string path = keys.file(f.at("file").get<std::string>());
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("\"flash\": cannot read " + path);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::string header = f.value("header", std::string("reno"));
  if (header != "reno" && header != "hudson") throw std::runtime_error("\"flash\": \"header\" is reno or hudson");
  const int active = static_cast<int>(keys::number(f, "active", 0, 1));
  return flashRecipe(f.value("layout", std::string("two-partitions")),
                     header == "reno" ? SfsLayout::Reno : SfsLayout::Hudson, active);
}
} // namespace

// Returns 0 for an id that is not in the table; the configuration then falls back to 4 MiB.
uint32_t cx20805FlashSizeOf(uint32_t jedecId) {
  static const struct {
    uint32_t id, size;
  } table[] = {{0x00481F, 0x800000}, {0x00861F, 0x200000}, {0x00871F, 0x400000}, {0x01441F, 0x80000},
               {0x01471F, 0x400000}, {0x1320C2, 0x80000},  {0x1440C8, 0x100000}, {0x150201, 0x400000},
               {0x1620C2, 0x400000}, {0x1640C8, 0x400000}, {0x1720C2, 0x800000}, {0x4125BF, 0x200000}};
  for (const auto &row : table)
    if (row.id == jedecId) return row.size;
  return 0;
}

CapeConfig cx20805ConfigFromJson(const nlohmann::json &e, const DeviceKeys &keys) {
  CapeConfig c;
  c.flashId = static_cast<uint32_t>(keys::number(e, "flashId", c.flashId, 0xFFFFFFFF));
  const uint32_t known = cx20805FlashSizeOf(c.flashId);
  // An explicit size wins over the one the id implies. With flashId 0x1720C2 and no flashSize the
  // result is 0x800000.
  c.flashSize = static_cast<uint32_t>(keys::number(e, "flashSize", known ? known : 0x400000, 0x1000000));
  // Whole blocks only, since dump() walks the flash block by block and would leave out a partial
  // one at the end.
  if (c.flashSize == 0 || c.flashSize % SpiNorFlash::kBlockSize != 0)
    throw std::runtime_error("\"flashSize\": a non-zero multiple of 4096");
  c.i2c = keys::flag(e, "i2c", c.i2c);
  c.spi = keys::flag(e, "spi", c.spi);
  c.probesOk = keys::flag(e, "probesOk", c.probesOk);
  c.maxTunnel = static_cast<uint32_t>(keys::number(e, "maxTunnel", c.maxTunnel, 0x100000));
  c.protectedAtBoot = keys::flag(e, "protectedAtBoot", c.protectedAtBoot);
  c.replyPolls = static_cast<uint32_t>(keys::number(e, "replyPolls", 0, 1000000));
  c.replyMs = keys::number(e, "replyMs", 0, 3600000);
  c.eraseMs = keys::number(e, "eraseMs", 0, 3600000);
  c.programMs = keys::number(e, "programMs", 0, 3600000);
  if (e.contains("firmwareVersion")) {
    // Exactly four numbers are demanded, so the copy below fills the version array and cannot run
    // past it.
    const auto v = numbers(e.at("firmwareVersion"), "firmwareVersion", 4, 0xFFFFFFFF);
    std::copy(v.begin(), v.end(), c.firmwareVersion.begin());
  }
  if (e.contains("companion")) {
    const auto &k = e.at("companion");
    // An explicit null removes the companion chip; leaving the key out keeps the default one.
    if (k.is_null()) {
      c.companion = false;
    } else {
      if (!k.is_object()) throw std::runtime_error("\"companion\": an object or null");
      c.companionAddress = static_cast<uint8_t>(keys::number(k, "address", c.companionAddress, 0x7F));
      if (k.contains("ids")) {
        const auto ids = numbers(k.at("ids"), "ids", 4, 0xFF);
        for (size_t i = 0; i < 4; ++i) c.companionConfig.ids[i] = static_cast<uint8_t>(ids[i]);
      }
      // Read as signed because -1 is a valid setting: the busy bit then never clears.
      c.companionConfig.busyPolls = static_cast<int>(signedNumber(k, "busyPolls", 0));
    }
  }
  if (e.contains("flash"))
    c.flashPicture = flashFromJson(e.at("flash"), keys);
  else
    c.flashPicture = SfsImageBuilder::twoPartitionFlash().build();
  // A smaller picture is fine, as the bytes after it stay erased; a larger one has nowhere to go.
  if (c.flashPicture.size() > c.flashSize) throw std::runtime_error("\"flash\": larger than the flash");
  if (e.contains("firmwareFaults")) {
    if (!e.at("firmwareFaults").is_array()) throw std::runtime_error("\"firmwareFaults\": a list");
    for (const auto &f : e.at("firmwareFaults")) c.faults.push_back(faultFromJson(f));
  }
  return c;
}

UsbIdentity Cx20805Device::defaultIdentity() {
  UsbIdentity id;
  id.vendorId = 0x0572;
  id.productId = 0x0805;
  id.version = 0x0100;
  id.manufacturer = L"Ulvenor";
  id.product = L"Ulvenor USB Audio";
  id.description = L"USB Input Device";
  // The string that the "signature" key replaces or, when null, removes.
  id.indexedStrings[41] = L"CAPE_SIM";
  UsbInterface usb;
  usb.description = L"USB Input Device";
  usb.collections.push_back(cx20805CollectionDefaults());
  id.interfaces.push_back(usb);
  return id;
}

// Both lengths must stay at the packet report size, or isCape() no longer recognises the
// collection and every report is refused.
HidCollection cx20805CollectionDefaults() {
  HidCollection c;
  c.usagePage = 0x000C;
  c.usage = 0x0001;
  c.inputReportLength = kReportSize;
  c.outputReportLength = kReportSize;
  c.featureReportLength = 0;
  c.inputReportIds = {kReportId};
  c.outputReportIds = {kReportId};
  return c;
}

Cx20805Device::Cx20805Device(const DeviceKeys &keys, const nlohmann::json &config)
    : id_(defaultIdentity()), fw_(cx20805ConfigFromJson(config, keys)) {
  // Has to come before keys.identity(), which receives the identity with the signature already
  // settled.
  if (config.contains("signature")) {
    const auto &s = config.at("signature");
    if (s.is_null())
      id_.indexedStrings.erase(41);
    else
      id_.indexedStrings[41] = keys::text(config, "signature");
  }
  id_ = keys.identity(id_);
  // Runs last to fill in descriptions that are still empty after the configured identity is
  // applied.
  for (auto &usb : id_.interfaces)
    if (usb.description.empty()) usb.description = L"USB Input Device";
}

// Takes the identity as given: no configuration keys are applied and empty descriptions stay
// empty.
Cx20805Device::Cx20805Device(const CapeConfig &config, UsbIdentity identity) : id_(std::move(identity)), fw_(config) {}

UsbIdentity Cx20805Device::identity() const {
  std::lock_guard<std::mutex> g(lock_);
  return id_;
}

void Cx20805Device::attached(DeviceContext &context) {
  HidDeviceModel::attached(context);
  std::lock_guard<std::mutex> g(lock_);
  // Every plug is a boot: the flash keeps what it holds, the rest starts afresh.
  fw_.powerUp();
}

// Runs one command and returns 0 once the firmware has taken it, even if the firmware answers an
// error or loses power during it. The host learns of an error from the reply, and of a power loss
// from the calls that follow.
uint32_t Cx20805Device::outputReport(const HidTarget &target, const uint8_t *data, uint32_t length) {
  DeviceContext *ctx = context();
  std::string line;
  bool lost = false;
  {
    // The lock ends with this block, before the context is called. The mutex is not recursive and
    // attached() takes it too, so re-enumerating with it held could deadlock.
    std::lock_guard<std::mutex> g(lock_);
    if (!fw_.powered()) return kNotConnected;
    // The length is tested before data[0] is read, so an empty report is refused without touching
    // its buffer.
    if (!isCape(id_.interfaces, target) || length != kReportSize || data[0] != kReportId) return kInvalidParameter;
    fw_.command(data + 2, ctx ? ctx->nowMs() : 0);
    // Must follow command() under the same lock; a clearCommands() in between could leave no last
    // record to describe.
    line = CapeFirmware::describe(fw_.records().back());
    if (!fw_.powered()) {
      lost = true;
      line += "; power lost";
    }
  }
  if (ctx) {
    ctx->note(line);
    // Off the bus now, and back with the flash as it is.
    if (lost) ctx->reenumerate(0);
  }
  return 0;
}

// The caller puts the report id in data[0], where it stays; byte 1 is cleared and the packet fills
// bytes 2 to 61. A reply that is not ready is no error here: the call still returns 0, and the
// host has to look at the packet's ready bit.
uint32_t Cx20805Device::getInputReport(const HidTarget &target, uint8_t *data, uint32_t length) {
  DeviceContext *ctx = context();
  std::lock_guard<std::mutex> g(lock_);
  if (!fw_.powered()) return kNotConnected;
  if (!isCape(id_.interfaces, target) || length != kReportSize || data[0] != kReportId) return kInvalidParameter;
  data[1] = 0;
  fw_.poll(data + 2, ctx ? ctx->nowMs() : 0);
  return 0;
}

nlohmann::json Cx20805Device::dump() const {
  std::lock_guard<std::mutex> g(lock_);
  const SpiNorFlash &flash = fw_.flash();
  nlohmann::json j;
  j["flashId"] = hex(fw_.config().flashId);
  j["flashSize"] = flash.size();
  j["writeProtected"] = flash.writeProtected();
  j["erases"] = flash.erases();
  j["programs"] = flash.programs();
  j["powerLosses"] = fw_.powerLosses();
  j["streamerResets"] = fw_.streamerResets();
  j["shortPrograms"] = fw_.shortPrograms();
  j["commands"] = fw_.records().size();
  // Blocks that are not erased, by number, as hex.
  nlohmann::json blocks = nlohmann::json::object();
  const auto &bytes = flash.bytes();
  // Block 12, for example, covers bytes 0xC000 to 0xCFFF and appears under the key "12". The inner
  // loop stops at the first byte that is not 0xFF.
  for (uint32_t b = 0; b < flash.size() / SpiNorFlash::kBlockSize; ++b) {
    const uint8_t *p = bytes.data() + size_t(b) * SpiNorFlash::kBlockSize;
    bool erased = true;
    for (uint32_t i = 0; i < SpiNorFlash::kBlockSize && erased; ++i) erased = p[i] == 0xFF;
    if (!erased) blocks[std::to_string(b)] = hexText(p, SpiNorFlash::kBlockSize);
  }
  j["flash"] = blocks;
  nlohmann::json regs = nlohmann::json::object();
  // Only the chip registers are dumped; the other memory space is left out.
  for (const auto &r : fw_.registers(1)) regs[hex(r.first)] = hex(r.second);
  j["registers"] = regs;
  if (const Cx2070xCompanion *c = fw_.companion()) {
    const std::vector<uint8_t> eeprom = c->memory(0);
    // Trims the 0xFF bytes at the end to keep the text short, so an EEPROM holding nothing else
    // gives an empty string. Bytes of 0xFF before the last other value are kept.
    size_t used = eeprom.size();
    while (used > 0 && eeprom[used - 1] == 0xFF) --used;
    j["companion"] = {{"address", hex(fw_.config().companionAddress)}, {"eeprom", hexText(eeprom.data(), used)}};
  }
  return j;
}

std::vector<uint8_t> Cx20805Device::flash() const {
  std::lock_guard<std::mutex> g(lock_);
  return fw_.flash().bytes();
}

void Cx20805Device::loadFlash(const std::vector<uint8_t> &picture) {
  std::lock_guard<std::mutex> g(lock_);
  fw_.flash().load(picture);
}

bool Cx20805Device::writeProtected() const {
  std::lock_guard<std::mutex> g(lock_);
  return fw_.flash().writeProtected();
}

// A copy, so a test can walk the list while further commands arrive.
std::vector<CapeRecord> Cx20805Device::commands() const {
  std::lock_guard<std::mutex> g(lock_);
  return fw_.records();
}

void Cx20805Device::clearCommands() {
  std::lock_guard<std::mutex> g(lock_);
  fw_.clearRecords();
}

uint32_t Cx20805Device::erases() const {
  std::lock_guard<std::mutex> g(lock_);
  return fw_.flash().erases();
}

uint32_t Cx20805Device::programs() const {
  std::lock_guard<std::mutex> g(lock_);
  return fw_.flash().programs();
}

uint32_t Cx20805Device::powerLosses() const {
  std::lock_guard<std::mutex> g(lock_);
  return fw_.powerLosses();
}

uint32_t Cx20805Device::streamerResets() const {
  std::lock_guard<std::mutex> g(lock_);
  return fw_.streamerResets();
}

uint32_t Cx20805Device::shortPrograms() const {
  std::lock_guard<std::mutex> g(lock_);
  return fw_.shortPrograms();
}

// Matches count from this moment: with nth 1 the next matching command is hit, whatever ran
// before.
void Cx20805Device::addFault(const CapeFault &fault) {
  std::lock_guard<std::mutex> g(lock_);
  fw_.addFault(fault);
}

// Empty when the device was configured without a companion.
std::vector<uint8_t> Cx20805Device::companionMemory(int type) const {
  std::lock_guard<std::mutex> g(lock_);
  const Cx2070xCompanion *c = fw_.companion();
  return c ? c->memory(type) : std::vector<uint8_t>();
}

// Type 0 selects the other memory space; any other value gives the chip registers.
std::map<uint32_t, uint32_t> Cx20805Device::registers(uint32_t type) const {
  std::lock_guard<std::mutex> g(lock_);
  return fw_.registers(type);
}

// Errors in the configuration reach the caller as exceptions from the constructor.
std::shared_ptr<HidDeviceModel> makeCx20805Device(const DeviceKeys &keys, const nlohmann::json &config) {
  return std::make_shared<Cx20805Device>(keys, config);
}

} // namespace sim

/*
 * Connects one simulated chip to the simulated USB bus. It builds the identity for the current
 * mode, passes whole feature reports to the chip and turns the chip's exit and reset requests into
 * a departure from the bus. A request first runs through the scripted faults, then the chip, then
 * its decoded events go to the transcript. The mode itself changes later, in detached, once the
 * device is off the bus. One mutex guards the chip, the mode and the fault counters, and it is
 * released before the context is asked to note, unplug or re-enumerate. The JSON functions at the
 * end turn a scenario entry into the configuration.
 */
#include "devices/avnera/avnera_device.h"

#include "sim/device_keys.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace sim {

using avnera::VmiChip;
using avnera::VmiEvent;

namespace {

constexpr uint32_t kGenFailure = 31;

// featureLength counts the report id byte, so the default of 263 leaves 262 bytes of payload.
HidCollection vendorCollection(uint16_t usagePage, uint16_t featureLength) {
  HidCollection c;
  c.usagePage = usagePage;
  c.usage = 0x0001;
  c.featureReportLength = featureLength;
  // Report 0xFF carries the frames and the replies, 0xE4 the downloads.
  c.featureReportIds = {avnera::kCommandReport, avnera::kDownloadReport};
  c.numberFeatureValueCaps = 2;
  return c;
}

// The normal-mode device: audio control, audio streaming and the vendor HID interface.
std::vector<UsbInterface> normalInterfaces(const HidCollection &vendor) {
  UsbInterface control;
  control.number = 0;
  control.hid = false;
  control.description = L"USB Audio Device";
  // Copying control carries over its hid = false and its description, so only the number has to
  // change.
  UsbInterface streaming = control;
  streaming.number = 1;
  UsbInterface hid;
  hid.number = 2;
  hid.description = L"USB Input Device";
  hid.collections = {vendor};
  return {control, streaming, hid};
}

// Reads an optional string key that takes one of a fixed set of words, compared exactly and with
// case. A missing key gives the fallback, which is not itself checked against the list. Errors
// carry the key in quotes so that the bad entry can be found in the scenario.
std::string word(const nlohmann::json &j, const char *key, const std::string &fallback,
                 std::initializer_list<const char *> allowed) {
  if (!j.contains(key)) return fallback;
  if (!j.at(key).is_string()) throw std::runtime_error(std::string("\"") + key + "\": not a string");
  const std::string s = j.at(key).get<std::string>();
  for (const char *a : allowed)
    if (s == a) return s;
  throw std::runtime_error(std::string("\"") + key + "\": unknown value \"" + s + "\"");
}

std::string hexText(const std::vector<uint8_t> &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// All keys are optional: an empty object means that the first request of any kind fails with error
// 31.
AvneraFault faultFromJson(const nlohmann::json &j) {
  if (!j.is_object()) throw std::runtime_error("\"vmiFaults\": each fault is an object");
  AvneraFault f;
  f.kind = word(j, "kind", "fail", {"fail", "leave"}) == "leave" ? AvneraFault::Leave : AvneraFault::Fail;
  f.on = word(j, "on", "any",
              {"any", "download", "commit", "erase", "write", "copy", "request", "reply", "exit", "reset", "command"});
  f.nth = static_cast<uint32_t>(keys::number(j, "nth", 1, UINT32_MAX));
  // A count of 0 is accepted here; faultFor takes it as a window without an end.
  f.count = static_cast<uint32_t>(keys::number(j, "count", 1, UINT32_MAX));
  f.error = static_cast<uint32_t>(keys::number(j, "error", kGenFailure, UINT32_MAX));
  f.delayMs = keys::number(j, "delayMs", 0, UINT32_MAX);
  // faultFor counts a request before it compares, so the first one is 1. With nth 0 and count 1
  // the window would be k < 1, which no request meets, and the fault would silently do nothing.
  if (f.nth == 0) throw std::runtime_error("\"vmiFaults\": \"nth\" counts from 1");
  return f;
}

} // namespace

AvneraConfig AvneraConfig::forSlot(bool client) {
  AvneraConfig c;
  c.client = client;
  c.bootProductId = client ? 0x0101 : 0x0100;
  c.chip.chipId = client ? 13 : 12;
  c.chip.revision = 3;
  c.normal.vendorId = 0x1A2B;
  c.normal.productId = client ? 0x0A02 : 0x0A01;
  c.normal.version = 0x0100;
  c.normal.serialNumber = client ? L"AVC000001" : L"AVH000001";
  c.normal.manufacturer = L"Ulvenor";
  c.normal.product = client ? L"Ulvenor USB Audio (client)" : L"Ulvenor USB Audio";
  c.normal.description = L"USB Composite Device";
  return c;
}

// faultSeen_ gets one counter per configured fault in the same order, because faultFor indexes
// both lists with one i.
AvneraDevice::AvneraDevice(const AvneraConfig &config)
    : config_(config), chip_(config.chip), mode_(config.startInBoot ? Mode::Boot : Mode::Normal),
      faultSeen_(config.faults.size(), 0) {
  // Bounded by the smaller size, so a configuration built in code with too much NV data is cut off
  // instead of running past the store.
  std::copy(config_.nv.begin(), config_.nv.begin() + std::min(config_.nv.size(), chip_.nv().size()),
            chip_.nv().begin());
  // A start in boot mode counts as the first boot enumeration, which gives the same number, 1, as
  // a first exit command handled in detached.
  if (mode_ == Mode::Boot) bootEnumerations_ = 1;
}

UsbIdentity AvneraDevice::identity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const HidCollection vendor = vendorCollection(config_.usagePage, config_.featureLength);
  if (mode_ == Mode::Normal) {
    UsbIdentity id = config_.normal;
    // A configured interface list wins; the standard three interfaces stand in for an empty one.
    if (id.interfaces.empty()) id.interfaces = normalInterfaces(vendor);
    id.refusedOpens = config_.refusedOpens;
    id.refusedOpenError = config_.refusedOpenError;
    return id;
  }
  UsbIdentity id;
  id.vendorId = config_.bootVendorId;
  id.productId = config_.bootProductId;
  id.version = 0x0100;
  // A serial of its own each time gives each boot-mode enumeration a new path;
  // the normal-mode serial in it keeps two devices of one slot apart.
  id.serialNumber =
      (config_.client ? L"VMIC" : L"VMIH") + std::to_wstring(bootEnumerations_) + L"X" + config_.normal.serialNumber;
  id.manufacturer = L"Avnera";
  id.product = L"VMI boot loader";
  id.description = L"USB Input Device";
  UsbInterface hid;
  hid.description = L"USB Input Device";
  hid.collections = {vendor};
  id.interfaces = {hid};
  id.nodeProblem = config_.bootProblem;
  id.refusedOpens = config_.bootRefusedOpens;
  id.refusedOpenError = config_.refusedOpenError;
  return id;
}

// Finds the first fault whose window holds this request. The caller must hold mutex_, since the
// counters change. With nth 2 and count 1 the second matching request hits (2 < 3) and the third
// does not.
bool AvneraDevice::faultFor(const char *on, AvneraFault &out) {
  bool hit = false;
  for (size_t i = 0; i < config_.faults.size(); ++i) {
    const AvneraFault &f = config_.faults[i];
    if (f.on != "any" && f.on != on) continue;
    // Counted even after an earlier fault has hit, so nth refers to the matching requests seen,
    // whatever the other faults did with them.
    const uint32_t k = ++faultSeen_[i];
    if (!hit && k >= f.nth && (f.count == 0 || k < f.nth + f.count)) {
      out = f;
      hit = true;
    }
  }
  return hit;
}

uint32_t AvneraDevice::setFeature(const HidTarget &, const uint8_t *data, uint32_t length) {
  DeviceContext *ctx = context();
  const uint64_t now = ctx ? ctx->nowMs() : 0;
  // The length is tested first so that data[0] is not read from an empty report. Returning here
  // also means that such a report is not counted by any fault.
  if (length < 1 || (data[0] != avnera::kCommandReport && data[0] != avnera::kDownloadReport))
    return kGenFailure; // a report the collection does not have: the pipe stalls
  const char *kind = avnera::requestKind(data, length);
  AvneraFault fault;
  bool faulted;
  VmiChip::Action action = VmiChip::Action::None;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    faulted = faultFor(kind, fault);
    // A Fail fault keeps the report from the chip altogether, so it leaves no event and changes no
    // memory. A Leave fault lets the chip act first.
    if (!(faulted && fault.kind == AvneraFault::Fail)) action = chip_.setFeature(data, length, now);
  }
  // Has to wait until the block above has released the lock: writeNotes takes mutex_ itself, and
  // std::mutex is not recursive.
  writeNotes();
  if (faulted && fault.kind == AvneraFault::Fail) {
    if (ctx) ctx->note(std::string("vmi fault: ") + kind + " fails with " + std::to_string(fault.error));
    return fault.error;
  }
  act(action);
  if (faulted && fault.kind == AvneraFault::Leave && ctx) {
    ctx->note(std::string("vmi fault: leaves the bus after this ") + kind);
    ctx->unplug(fault.delayMs);
  }
  return 0;
}

uint32_t AvneraDevice::getFeature(const HidTarget &, uint8_t *data, uint32_t length) {
  DeviceContext *ctx = context();
  const uint64_t now = ctx ? ctx->nowMs() : 0;
  AvneraFault fault;
  bool faulted, answered = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each get counts as a reply here, before the chip has looked at the report id or at whether
    // it has data.
    faulted = faultFor("reply", fault);
    if (!(faulted && fault.kind == AvneraFault::Fail)) answered = chip_.getFeature(data, length, now);
  }
  writeNotes();
  if (faulted && fault.kind == AvneraFault::Fail) {
    if (ctx) ctx->note("vmi fault: reply fails with " + std::to_string(fault.error));
    return fault.error;
  }
  if (faulted && fault.kind == AvneraFault::Leave && ctx) {
    ctx->note("vmi fault: leaves the bus after this reply");
    ctx->unplug(fault.delayMs);
  }
  return answered ? 0 : kGenFailure;
}

void AvneraDevice::act(VmiChip::Action action) {
  DeviceContext *ctx = context();
  // Without a context there is no bus to leave. Returning before switchPending_ is set avoids a
  // switch that waits for a departure nobody started.
  if (!ctx || action == VmiChip::Action::None) return;
  std::string note;
  uint64_t delay = 0;
  bool leave = false, forGood = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A departure is already under way. A second exit or reset before detached runs is dropped,
    // otherwise the bus would be asked twice for one switch.
    if (switchPending_) return;
    if (action == VmiChip::Action::Exit && mode_ == Mode::Normal) {
      if (config_.ignoreExit) {
        note = "vmi ignores the exit command";
      } else {
        switchPending_ = leave = true;
        delay = config_.exitDelayMs;
        note = "vmi leaves for boot mode in " + std::to_string(delay) + " ms";
      }
    } else if (action == VmiChip::Action::Reset && mode_ == Mode::Boot) {
      // Set for a departure for good as well, so detached still turns the mode back to Normal.
      // Until then mode_ and the identity stay those of boot mode.
      switchPending_ = leave = true;
      forGood = !config_.returnAfterReset;
      delay = config_.resetDelayMs;
      note = std::string("vmi resets in ") + std::to_string(delay) + " ms" + (forGood ? ", for good" : "");
    }
  }
  if (!note.empty()) ctx->note(note);
  if (leave && forGood)
    ctx->unplug(delay);
  else if (leave)
    ctx->reenumerate(delay);
}

// Completes the switch that act began. When the device leaves with no switch pending, as after an
// unplug alone, the mode stays and just the chip restarts.
void AvneraDevice::detached() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Whatever made it leave, the chip starts afresh; only NV memory stays.
  if (switchPending_) {
    mode_ = mode_ == Mode::Normal ? Mode::Boot : Mode::Normal;
    if (mode_ == Mode::Boot) ++bootEnumerations_;
    switchPending_ = false;
  }
  chip_.restart();
}

// Takes the new events under the lock and writes them after releasing it. They are taken even when
// there is no context, and then go unnoted.
void AvneraDevice::writeNotes() {
  DeviceContext *ctx = context();
  std::vector<VmiEvent> fresh;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fresh = chip_.takeNew();
  }
  if (!ctx) return;
  for (const VmiEvent &e : fresh) ctx->note("vmi " + e.describe());
}

nlohmann::json AvneraDevice::dump() const {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json j;
  j["mode"] = mode_ == Mode::Boot ? "boot" : "normal";
  j["slot"] = config_.client ? "client" : "host";
  j["chipId"] = chip_.config().chipId;
  j["revision"] = chip_.config().revision;
  j["commits"] = chip_.commits();
  // Made an array explicitly so that a run without errors dumps [] and not null.
  nlohmann::json errors = nlohmann::json::array();
  for (const VmiEvent &e : chip_.events())
    if (e.kind == VmiEvent::ProtocolError) errors.push_back(e.text);
  j["protocolErrors"] = errors;
  j["nvSize"] = chip_.nv().size();
  j["nv"] = hexText(chip_.nv());
  return j;
}

AvneraDevice::Mode AvneraDevice::mode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mode_;
}

std::vector<uint8_t> AvneraDevice::nv() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chip_.nv();
}

std::vector<uint8_t> AvneraDevice::memory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chip_.memory();
}

std::vector<VmiEvent> AvneraDevice::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return chip_.events();
}

uint32_t AvneraDevice::bootEnumerations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bootEnumerations_;
}

// Blanks the whole store first, so an empty vector erases it. Input longer than the store is cut
// off, and the store keeps its size.
void AvneraDevice::loadNv(const std::vector<uint8_t> &bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> &nv = chip_.nv();
  std::fill(nv.begin(), nv.end(), 0xFF);
  std::copy(bytes.begin(), bytes.begin() + std::min(bytes.size(), nv.size()), nv.begin());
}

// The order of reading matters: the slot comes first because its defaults are the fallbacks of
// later keys, and nvSize comes before the NV contents that are checked against it.
AvneraConfig avneraConfigFromJson(const DeviceKeys &common, const nlohmann::json &entry) {
  const bool client = word(entry, "slot", "host", {"host", "client"}) == "client";
  AvneraConfig c = AvneraConfig::forSlot(client);
  c.startInBoot = word(entry, "mode", "normal", {"normal", "boot"}) == "boot";
  c.normal = common.identity(c.normal);
  c.bootVendorId = static_cast<uint16_t>(keys::number(entry, "bootVid", c.bootVendorId, 0xFFFF));
  c.bootProductId = static_cast<uint16_t>(keys::number(entry, "bootPid", c.bootProductId, 0xFFFF));
  c.usagePage = static_cast<uint16_t>(keys::number(entry, "usagePage", c.usagePage, 0xFFFF));
  c.featureLength = static_cast<uint16_t>(keys::number(entry, "featureLength", c.featureLength, 0xFFFF));
  if (c.featureLength < 2)
    throw std::runtime_error("\"featureLength\": a feature report holds its id and at least one byte");
  c.chip.chipId = static_cast<uint32_t>(keys::number(entry, "chipId", c.chip.chipId, 0xFF));
  c.chip.revision = static_cast<uint32_t>(keys::number(entry, "revision", c.chip.revision, 0xFF));
  c.chip.nvSize = static_cast<uint32_t>(keys::number(entry, "nvSize", c.chip.nvSize, 1u << 24));
  c.chip.replyLatencyMs = keys::number(entry, "replyLatencyMs", 0, UINT32_MAX);
  if (entry.contains("noData")) {
    const auto &n = entry.at("noData");
    if (n.is_boolean()) {
      c.chip.noDataAlways = n.get<bool>();
    } else if (n.is_array()) {
      // keys::number looks a value up by key, so each list element is wrapped in a small object to
      // get the same parsing and limit as an ordinary key.
      for (size_t i = 0; i < n.size(); ++i) {
        nlohmann::json one = {{"noData", n[i]}};
        c.chip.noDataFor.push_back(static_cast<uint16_t>(keys::number(one, "noData", 0, 0xFFFF)));
      }
    } else {
      throw std::runtime_error("\"noData\": true, false or a list of register addresses");
    }
  }
  if (entry.contains("nv")) {
    if (!entry.at("nv").is_string()) throw std::runtime_error("\"nv\": hex bytes in a string");
    try {
      c.nv = keys::hexBytes(entry.at("nv").get<std::string>());
    } catch (const std::runtime_error &e) {
      throw std::runtime_error(std::string("\"nv\": ") + e.what());
    }
    // Refused here because the device's constructor would shorten the data without a word: five
    // bytes with nvSize 4 end in an error, not in a four-byte store.
    if (c.nv.size() > c.chip.nvSize) throw std::runtime_error("\"nv\": larger than \"nvSize\"");
  }
  if (entry.contains("nvFile")) {
    if (entry.contains("nv")) throw std::runtime_error("\"nv\" and \"nvFile\": one or the other");
    if (!entry.at("nvFile").is_string()) throw std::runtime_error("\"nvFile\": a file name");
    const std::string path = common.file(entry.at("nvFile").get<std::string>());
    // Binary mode matters on Windows, where text mode would translate line ends and stop at a 0x1A
    // byte in the image.
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("\"nvFile\": cannot read " + path);
    c.nv.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (c.nv.size() > c.chip.nvSize) throw std::runtime_error("\"nvFile\": larger than \"nvSize\"");
  }
  c.exitDelayMs = keys::number(entry, "exitDelayMs", c.exitDelayMs, UINT32_MAX);
  c.resetDelayMs = keys::number(entry, "resetDelayMs", c.resetDelayMs, UINT32_MAX);
  c.ignoreExit = keys::flag(entry, "ignoreExit", false);
  c.returnAfterReset = word(entry, "afterReset", "normal", {"normal", "gone"}) == "normal";
  c.bootProblem = static_cast<uint32_t>(keys::number(entry, "bootProblem", 0, UINT32_MAX));
  c.refusedOpens = static_cast<uint32_t>(keys::number(entry, "refusedOpens", 0, UINT32_MAX));
  c.bootRefusedOpens = static_cast<uint32_t>(keys::number(entry, "bootRefusedOpens", 0, UINT32_MAX));
  c.refusedOpenError = static_cast<uint32_t>(keys::number(entry, "refusedOpenError", 5, UINT32_MAX));
  if (entry.contains("vmiFaults")) {
    if (!entry.at("vmiFaults").is_array()) throw std::runtime_error("\"vmiFaults\": a list of faults");
    for (const auto &f : entry.at("vmiFaults")) c.faults.push_back(faultFromJson(f));
  }
  return c;
}

std::shared_ptr<HidDeviceModel> makeAvneraDevice(const DeviceKeys &keys, const nlohmann::json &entry) {
  return std::make_shared<AvneraDevice>(avneraConfigFromJson(keys, entry));
}

// The two values repeat the defaults of usagePage and featureLength in AvneraConfig, so a change
// there has to be made here too.
HidCollection avneraCollectionDefaults() { return vendorCollection(0xFF00, 263); }

} // namespace sim

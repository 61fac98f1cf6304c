/*
 * Connects the updater core, which knows the message protocol, to HID reports and the simulator's
 * clock. Commands from feature and output reports both end in take(), which hands the last 64
 * bytes to the core. Answers leave in two ways: the host pulls them with getFeature(), or
 * deliverInputs() pushes them as input reports when they fall due. The identity is built in the
 * constructor and not changed afterwards, so it is read without the lock; the core and the reply
 * target change with traffic and need it.
 */
#include "devices/nxp/nxp_device.h"

#include <algorithm>
#include <cstring>

namespace sim {

using namespace nxp;

namespace {
constexpr uint32_t kGenFailure = 31;  // a stalled control or interrupt transfer
constexpr uint32_t kInvalidParam = 87;

HidCollection collection(uint16_t page, uint16_t input, uint16_t output, uint16_t feature) {
  HidCollection c;
  c.usagePage = page;
  c.usage = 0x0001;
  c.inputReportLength = input;
  c.outputReportLength = output;
  c.featureReportLength = feature;
  return c;
}

// The version number in "P<n>", for the default report layout.
int versionOf(const NxpConfig &c) {
  // "P3" gives 3 and "P12" gives 12. A missing string, another first letter or text that
  // std::stoi() rejects gives -1, which the constructor treats like version 1: feature reports
  // only.
  if (!c.hasVersionString || c.versionString.size() < 2 || c.versionString[0] != L'P') return -1;
  try {
    return std::stoi(c.versionString.substr(1));
  } catch (...) {
    return -1;
  }
}
} // namespace

NxpDevice::NxpDevice(const DeviceKeys &keys, const nlohmann::json &config) : core(nxpConfigFromJson(config)) {
  const NxpConfig &c = core.config();
  id.vendorId = c.vid;
  id.productId = c.pid;
  id.manufacturer = L"Ulvenor";
  id.product = L"Ulvenor HID device";
  id.description = L"USB Input Device";
  if (c.hasVersionString) id.indexedStrings[4] = c.versionString;

  if (keys.interfaces) {
    id = keys.identity(id);
    for (auto &usb : id.interfaces)
      if (usb.description.empty()) usb.description = L"USB Input Device";
  } else {
    // The layout the protocol version calls for: feature reports below 3
    // (version 2 also has an output report), output and input reports from 3.
    const int v = versionOf(c);
    UsbInterface usb;
    usb.description = L"USB Input Device";
    if (v >= 3) usb.collections.push_back(collection(0xFFC2, 65, 65, 0));
    else if (v == 2) usb.collections.push_back(collection(0xFFC2, 0, 65, 65));
    else usb.collections.push_back(collection(0xFFC2, 0, 0, 65));
    id.interfaces.push_back(usb);
    id = keys.identity(id);
  }
  // Answers go out on the collection "replyOn" names ([interface, collection]),
  // else on the one the command came in on, else on the first updater
  // collection with input reports.
  auto replyOn = config.find("replyOn");
  // at() throws when the array has fewer than two elements, but a pair that points outside the
  // interfaces is ignored, as if "replyOn" were absent.
  if (replyOn != config.end()) {
    const HidTarget t{replyOn->at(0).get<uint32_t>(), replyOn->at(1).get<uint32_t>()};
    if (t.interfaceIndex < id.interfaces.size() && t.collectionIndex < id.interfaces[t.interfaceIndex].collections.size()) {
      fixedReply = true;
      answerTarget = t;
      answerLength = id.interfaces[t.interfaceIndex].collections[t.collectionIndex].inputReportLength;
    }
  }
  // Both loops stop once answerLength is set, so the first match wins and a length taken from
  // "replyOn" skips the search. If it stays 0, the device has no fallback collection to push
  // answers on.
  for (uint32_t i = 0; i < id.interfaces.size() && !answerLength; ++i)
    for (uint32_t k = 0; k < id.interfaces[i].collections.size() && !answerLength; ++k) {
      const HidCollection &col = id.interfaces[i].collections[k];
      if (col.usagePage == 0xFFC2 && col.inputReportLength >= nxp::kMessageSize) {
        answerTarget = HidTarget{i, k};
        answerLength = col.inputReportLength;
      }
    }
}

UsbIdentity NxpDevice::identity() const { return id; }

// Checks both indexes before it looks at the usage page. take() relies on this when it later
// indexes the same collection directly.
bool NxpDevice::isUpdater(const HidTarget &target) const {
  if (target.interfaceIndex >= id.interfaces.size()) return false;
  const auto &cols = id.interfaces[target.interfaceIndex].collections;
  return target.collectionIndex < cols.size() && cols[target.collectionIndex].usagePage == 0xFFC2;
}

uint32_t NxpDevice::take(const HidTarget &target, const uint8_t *data, uint32_t length) {
  if (!isUpdater(target)) return kGenFailure;
  if (length < nxp::kMessageSize) return kInvalidParam;
  DeviceContext *ctx = context();
  const uint64_t now = ctx ? ctx->nowMs() : 0;
  bool accepted, remove = false;
  uint64_t due;
  {
    std::lock_guard<std::mutex> g(lock);
    // The message is the last 64 bytes of the report.
    accepted = core.command(data + (length - nxp::kMessageSize), now);
    due = core.nextDueMs();
    // removalScheduled stays true from here on, so later commands do not unplug the device a
    // second time.
    if (core.wantsRemoval() && !removalScheduled) remove = removalScheduled = true;
  }
  if (!accepted) return kGenFailure;
  {
    // The answer goes out on the collection the command came in on, when it has
    // input reports; otherwise on the first updater collection that has them.
    std::lock_guard<std::mutex> g(lock);
    const HidCollection &col = id.interfaces[target.interfaceIndex].collections[target.collectionIndex];
    const bool here = !fixedReply && col.inputReportLength >= nxp::kMessageSize;
    // One target serves all answers still queued, so a command arriving on another collection can
    // redirect those not yet delivered.
    replyTarget = here ? target : answerTarget;
    replyLength = here ? col.inputReportLength : answerLength;
  }
  // UINT64_MAX means nothing is queued. The due time is absolute and the delay relative: due 104
  // at time 100 waits 4 ms, and a time already past gives 0 instead of an unsigned wraparound. The
  // lock is free by now because deliverInputs() takes it itself. The callback holds a plain this,
  // so the device must outlive it.
  if (ctx && replyLength && due != UINT64_MAX) ctx->schedule(due > now ? due - now : 0, [this] { deliverInputs(); });
  if (ctx && remove) {
    ctx->note("unplugs itself after the last commit");
    ctx->unplug(1);
  }
  return 0;
}

void NxpDevice::deliverInputs() {
  DeviceContext *ctx = context();
  if (!ctx) return;
  std::vector<std::vector<uint8_t>> due;
  HidTarget target;
  uint16_t length;
  {
    std::lock_guard<std::mutex> g(lock);
    // Takes everything due in one go and posts it after unlocking. When an earlier callback
    // already took the answers, the list is empty and nothing is posted.
    due = core.takeDueInputs(ctx->nowMs());
    target = replyTarget;
    length = replyLength;
  }
  if (!length) return;
  for (const auto &m : due) {
    std::vector<uint8_t> report(length, 0);
    // The message sits at the end of the report: with a length of 65 it starts at byte 1, and byte
    // 0 stays 0 as the report id.
    std::memcpy(report.data() + (length - nxp::kMessageSize), m.data(), nxp::kMessageSize);
    ctx->postInputReport(target, report);
  }
}

uint32_t NxpDevice::setFeature(const HidTarget &target, const uint8_t *data, uint32_t length) {
  return take(target, data, length);
}

uint32_t NxpDevice::outputReport(const HidTarget &target, const uint8_t *data, uint32_t length) {
  return take(target, data, length);
}

uint32_t NxpDevice::getFeature(const HidTarget &target, uint8_t *data, uint32_t length) {
  if (!isUpdater(target)) return kGenFailure;
  if (length < nxp::kMessageSize) return kInvalidParam;
  DeviceContext *ctx = context();
  std::lock_guard<std::mutex> g(lock);
  // Byte 0 keeps the report id the caller put there; the rest is cleared so no request bytes
  // remain around the answer.
  std::memset(data + 1, 0, length - 1);
  return core.answer(data + (length - nxp::kMessageSize), ctx ? ctx->nowMs() : 0) ? 0 : kGenFailure;
}

void NxpDevice::attached(DeviceContext &context) {
  HidDeviceModel::attached(context);
  std::lock_guard<std::mutex> g(lock);
  // The first attach only sets plugged, so the core starts as constructed. The second and later
  // ones reset it.
  if (plugged) core.reset();
  plugged = true;
}

nlohmann::json NxpDevice::dump() const {
  std::lock_guard<std::mutex> g(lock);
  return core.dump();
}

std::vector<uint8_t> NxpDevice::storedImage() const {
  std::lock_guard<std::mutex> g(lock);
  return core.storedImage();
}

bool NxpDevice::finished() const {
  std::lock_guard<std::mutex> g(lock);
  return core.finished();
}

std::shared_ptr<HidDeviceModel> makeNxpDevice(const DeviceKeys &keys, const nlohmann::json &config) {
  return std::make_shared<NxpDevice>(keys, config);
}

// Sets page and usage only; the report lengths stay as HidCollection starts them, unlike in
// genericCollectionDefaults().
HidCollection nxpCollectionDefaults() {
  HidCollection c;
  c.usagePage = 0xFFC2;
  c.usage = 1;
  return c;
}

} // namespace sim

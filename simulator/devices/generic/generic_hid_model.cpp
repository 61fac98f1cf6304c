/*
 * Plays a HID device whose behaviour is set by data: an identity, canned feature replies and two
 * switches, echo and loopbackFeatures. Configuration comes in through genericConfigFromJson() or
 * simple(), and the model then records what the host sends and answers reads from that record or
 * from the canned replies. Handlers may run on other threads than the test, so the configuration
 * and the records are read and written under mutex_. Byte 0 of a report is its id, and
 * setFeature(), getFeature() and getInputReport() read it without looking at the length, so their
 * callers must pass at least one byte.
 */
#include "devices/generic/generic_hid_model.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

// Turns bytes into text for dump(), the opposite direction of keys::hexBytes(), which parses
// replies further down.
std::string hexBytes(const uint8_t *data, size_t length);

// Fields not set here, such as the usage, keep the defaults of their types. push_back() copies, so
// the collection must be complete before it goes into the interface, and the interface before it
// goes into the identity.
GenericHidConfig GenericHidConfig::simple(uint16_t vendorId, uint16_t productId, uint16_t usagePage,
                                          uint16_t inputLength, uint16_t outputLength, uint16_t featureLength) {
  GenericHidConfig c;
  c.identity.vendorId = vendorId;
  c.identity.productId = productId;
  UsbInterface itf;
  HidCollection col;
  col.usagePage = usagePage;
  col.inputReportLength = inputLength;
  col.outputReportLength = outputLength;
  col.featureReportLength = featureLength;
  itf.collections.push_back(col);
  c.identity.interfaces.push_back(itf);
  return c;
}

GenericHidModel::GenericHidModel(GenericHidConfig config) : config_(std::move(config)) {}

UsbIdentity GenericHidModel::identity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_.identity;
}

void GenericHidModel::setIdentity(const UsbIdentity &identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.identity = identity;
}

// Replaces an earlier reply for the same id and wins over a looped back report. An empty reply
// still counts as one: getFeature() then answers the id followed by zeros.
void GenericHidModel::setFeatureReply(uint8_t reportId, const std::vector<uint8_t> &reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.featureReplies[reportId] = reply;
}

uint32_t GenericHidModel::setFeature(const HidTarget &, const uint8_t *data, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> report(data, data + length);
  featuresSet_.push_back(report);
  // Only the newest report for an id is kept here, for loopback and dump(); featuresSet_ keeps the
  // whole sequence, repeats included.
  lastFeature_[data[0]] = report;
  return 0;
}

uint32_t GenericHidModel::getFeature(const HidTarget &, uint8_t *data, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The id is saved first because the memset below wipes the buffer it came in.
  const uint8_t id = data[0];
  const std::vector<uint8_t> *reply = nullptr;
  auto canned = config_.featureReplies.find(id);
  if (canned != config_.featureReplies.end())
    reply = &canned->second;
  else if (config_.loopbackFeatures && lastFeature_.count(id))
    reply = &lastFeature_[id];
  std::memset(data, 0, length);
  // Without a reply the read still succeeds, with the id and zeros. A 4-byte reply to a 65-byte
  // request fills bytes 0 to 3 and leaves the other 61 zero.
  if (reply)
    std::memcpy(data, reply->data(), std::min<size_t>(length, reply->size()));
  data[0] = id;
  return 0;
}

uint32_t GenericHidModel::outputReport(const HidTarget &target, const uint8_t *data, uint32_t length) {
  std::vector<uint8_t> report(data, data + length);
  bool echo;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.push_back(report);
    echo = config_.echo;
  }
  // Posted after the lock is released: mutex_ is not recursive, so a call back into this model
  // from here would otherwise deadlock. The echo goes to the collection the output report was
  // written to.
  if (echo && context())
    context()->postInputReport(target, report);
  return 0;
}

uint32_t GenericHidModel::getInputReport(const HidTarget &, uint8_t *data, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint8_t id = data[0];
  std::memset(data, 0, length);
  // The last output report with that id, as an echo device would hold it.
  for (auto it = outputs_.rbegin(); it != outputs_.rend(); ++it)
    if (!it->empty() && (*it)[0] == id) {
      std::memcpy(data, it->data(), std::min<size_t>(length, it->size()));
      break;
    }
  data[0] = id;
  return 0;
}

std::vector<std::vector<uint8_t>> GenericHidModel::featuresSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return featuresSet_;
}

std::vector<std::vector<uint8_t>> GenericHidModel::outputsReceived() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputs_;
}

nlohmann::json GenericHidModel::dump() const {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json features = nlohmann::json::object();
  // The uint8_t key is promoted to int, so id 0x07 appears as "7". "features" has one entry for an
  // id, while "featuresSet" counts each report received.
  for (auto &f : lastFeature_)
    features[std::to_string(f.first)] = hexBytes(f.second.data(), f.second.size());
  nlohmann::json out;
  out["features"] = features;
  out["featuresSet"] = featuresSet_.size();
  out["outputReports"] = outputs_.size();
  return out;
}

// ---------------------------------------------------------------------------
// JSON form

GenericHidConfig genericConfigFromJson(const DeviceKeys &keys, const nlohmann::json &j) {
  GenericHidConfig c;
  UsbIdentity defaults;
  defaults.vendorId = 0x1234;
  defaults.productId = 0x5678;
  // Without "interfaces": one HID interface whose one collection is made of
  // the entry's own usagePage/usage/input/output/feature keys.
  UsbInterface itf;
  HidCollection col = genericCollectionDefaults();
  col.usagePage = static_cast<uint16_t>(keys::number(j, "usagePage", col.usagePage, 0xFFFF));
  col.usage = static_cast<uint16_t>(keys::number(j, "usage", col.usage, 0xFFFF));
  col.inputReportLength = static_cast<uint16_t>(keys::number(j, "input", col.inputReportLength, 0xFFFF));
  col.outputReportLength = static_cast<uint16_t>(keys::number(j, "output", col.outputReportLength, 0xFFFF));
  col.featureReportLength = static_cast<uint16_t>(keys::number(j, "feature", col.featureReportLength, 0xFFFF));
  col.inputReportIds = keys::reportIds(j, "inputReportIds", col.inputReportIds);
  col.outputReportIds = keys::reportIds(j, "outputReportIds", col.outputReportIds);
  col.featureReportIds = keys::reportIds(j, "featureReportIds", col.featureReportIds);
  itf.collections.push_back(col);
  defaults.interfaces.push_back(itf);
  c.identity = keys.identity(defaults);
  if (j.contains("featureReplies")) {
    if (!j.at("featureReplies").is_object())
      throw std::runtime_error("\"featureReplies\": an object of report id and hex bytes");
    for (auto &r : j.at("featureReplies").items()) {
      // Object keys are strings, so the key is wrapped in a small object to let keys::number()
      // parse it and apply the 0xFF limit. Its error would speak of "id", hence the catch that
      // names the real key.
      nlohmann::json id = {{"id", r.key()}};
      uint64_t reportId = 0;
      try {
        reportId = keys::number(id, "id", 0, 0xFF);
      } catch (const std::exception &) {
        throw std::runtime_error("\"featureReplies\": bad report id " + r.key());
      }
      if (!r.value().is_string())
        throw std::runtime_error("\"featureReplies\": replies are hex byte strings");
      // If two keys parse to the same id, the one visited last wins.
      c.featureReplies[static_cast<uint8_t>(reportId)] = keys::hexBytes(r.value().get<std::string>());
    }
  }
  c.echo = keys::flag(j, "echo", false);
  c.loopbackFeatures = keys::flag(j, "loopbackFeatures", false);
  return c;
}

HidCollection genericCollectionDefaults() {
  HidCollection c;
  c.usagePage = 0xFF00;
  c.usage = 1;
  c.inputReportLength = c.outputReportLength = c.featureReportLength = 65;
  return c;
}

std::shared_ptr<HidDeviceModel> makeGenericDevice(const DeviceKeys &keys, const nlohmann::json &config) {
  return std::make_shared<GenericHidModel>(genericConfigFromJson(keys, config));
}

// Returns the concrete type, so a test can reach setIdentity(), setFeatureReply() and the records,
// which the base pointer of makeGenericDevice() does not offer.
std::shared_ptr<GenericHidModel> makeGenericModel(const GenericHidConfig &config) {
  return std::make_shared<GenericHidModel>(config);
}

} // namespace sim

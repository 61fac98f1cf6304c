/*
 * Simulates a HID device driven by a config: canned feature replies, optional loopback of feature
 * reports and optional echo of output reports as input. Reports sent to the device are recorded
 * under one mutex, and the feature and input getters answer from the config and those records. A
 * config can also be built from JSON, where the parsing helpers throw std::runtime_error on values
 * they reject, before a model is created.
 */
#include "devices/generic/GenericHidModel.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

std::wstring widen(const std::string &text);
std::string hexBytes(const uint8_t *data, size_t length);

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
  // Returns a copy made under the lock, so a later setIdentity does not change what the caller
  // holds.
  return config_.identity;
}

void GenericHidModel::setIdentity(const UsbIdentity &identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.identity = identity;
}

void GenericHidModel::setFeatureReply(uint8_t reportId, const std::vector<uint8_t> &reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an earlier reply for the same id, and from the next getFeature on takes precedence
  // over loopback.
  config_.featureReplies[reportId] = reply;
}

uint32_t GenericHidModel::setFeature(const HidTarget &, const uint8_t *data, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> report(data, data + length);
  // featuresSet_ keeps the full history in order, while lastFeature_ keeps just the newest report
  // per id for loopback and dump. The id is byte 0, so length must be at least 1.
  featuresSet_.push_back(report);
  lastFeature_[data[0]] = report;
  return 0;
}

uint32_t GenericHidModel::getFeature(const HidTarget &, uint8_t *data, uint32_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The caller passes the wanted id in byte 0; it must be saved before the buffer is cleared.
  const uint8_t id = data[0];
  const std::vector<uint8_t> *reply = nullptr;
  auto canned = config_.featureReplies.find(id);
  if (canned != config_.featureReplies.end())
    reply = &canned->second;
  else if (config_.loopbackFeatures && lastFeature_.count(id))
    reply = &lastFeature_[id];
  // Clearing first pads a short reply with zeros, and a long one is cut to length. For id 5,
  // length 5 and a reply of 00 11 22, the caller gets 05 11 22 00 00.
  std::memset(data, 0, length);
  if (reply)
    std::memcpy(data, reply->data(), std::min<size_t>(length, reply->size()));
  // The copy may have overwritten byte 0 with the reply's own first byte, so the requested id is
  // put back.
  data[0] = id;
  return 0;
}

uint32_t GenericHidModel::outputReport(const HidTarget &target, const uint8_t *data, uint32_t length) {
  std::vector<uint8_t> report(data, data + length);
  // The flag is copied out so that the echo is posted after the lock is released. std::mutex is
  // not recursive, so a callback into this model during the post would otherwise deadlock.
  bool echo;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outputs_.push_back(report);
    echo = config_.echo;
  }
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
      // The search runs from the newest report back, so the first match is the latest. Without a
      // match the buffer stays zero apart from the id.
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
  // JSON object keys are strings, so the ids appear in decimal: report 0x10 is listed under "16".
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

namespace {

// Reads an unsigned number given either as a JSON number or as a string. A missing key yields the
// fallback, which is not checked against max.
uint32_t number(const nlohmann::json &j, const char *key, uint32_t fallback, uint32_t max) {
  if (!j.contains(key))
    return fallback;
  const auto &v = j.at(key);
  uint64_t value = 0;
  if (v.is_number_unsigned()) {
    value = v.get<uint64_t>();
  } else if (v.is_string()) {
    const std::string s = v.get<std::string>();
    size_t used = 0;
    try {
      // Base 0 takes the prefix into account: "0x10" is 16, "010" is 8 and "10" is 10.
      value = std::stoull(s, &used, 0);
    } catch (const std::exception &) {
      used = 0;
    }
    // A failed conversion leaves used at 0, and trailing characters leave it short: "12x" stops at
    // 2 of 3.
    if (used == 0 || used != s.size())
      throw std::runtime_error(std::string("\"") + key + "\": not a number: " + s);
  } else {
    throw std::runtime_error(std::string("\"") + key + "\": not a non-negative number");
  }
  // Also stops the string "-1", which stoull wraps to the largest 64-bit value. The check must
  // come before the narrowing cast.
  if (value > max)
    throw std::runtime_error(std::string("\"") + key + "\": out of range");
  return static_cast<uint32_t>(value);
}

std::wstring text(const nlohmann::json &j, const char *key) {
  if (!j.contains(key))
    return std::wstring();
  if (!j.at(key).is_string())
    throw std::runtime_error(std::string("\"") + key + "\": not a string");
  return widen(j.at(key).get<std::string>());
}

// White space is dropped before pairing, so "01 02" and "0102" give the same two bytes, and an
// empty text gives no bytes.
std::vector<uint8_t> bytes(const std::string &hexText) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hexText)
    if (!std::isspace(static_cast<unsigned char>(c)))
      digits += c;
  if (digits.size() % 2)
    throw std::runtime_error("odd number of hex digits: " + hexText);
  for (size_t i = 0; i < digits.size(); i += 2) {
    const std::string pair = digits.substr(i, 2);
    // Both digits are checked first because stoul alone would accept "+1" and read "1g" as 1.
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
      throw std::runtime_error("not hex bytes: " + hexText);
    out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return out;
}

HidCollection collection(const nlohmann::json &j) {
  HidCollection c;
  c.usagePage = static_cast<uint16_t>(number(j, "usagePage", 0xFF00, 0xFFFF));
  c.usage = static_cast<uint16_t>(number(j, "usage", 1, 0xFFFF));
  c.inputReportLength = static_cast<uint16_t>(number(j, "input", 65, 0xFFFF));
  c.outputReportLength = static_cast<uint16_t>(number(j, "output", 65, 0xFFFF));
  c.featureReportLength = static_cast<uint16_t>(number(j, "feature", 65, 0xFFFF));
  return c;
}

} // namespace

GenericHidConfig genericConfigFromJson(const nlohmann::json &j) {
  if (!j.is_object())
    throw std::runtime_error("a generic device is a JSON object");
  GenericHidConfig c;
  UsbIdentity &id = c.identity;
  id.vendorId = static_cast<uint16_t>(number(j, "vid", 0x1234, 0xFFFF));
  id.productId = static_cast<uint16_t>(number(j, "pid", 0x5678, 0xFFFF));
  id.version = static_cast<uint16_t>(number(j, "version", 0x0100, 0xFFFF));
  id.serialNumber = text(j, "serial");
  id.manufacturer = text(j, "manufacturer");
  id.product = text(j, "product");
  id.description = text(j, "description");
  id.friendlyName = text(j, "friendlyName");
  if (j.contains("indexedStrings")) {
    for (auto &s : j.at("indexedStrings").items()) {
      if (!s.value().is_string())
        throw std::runtime_error("\"indexedStrings\": values are strings");
      size_t used = 0;
      unsigned long index = 0;
      try {
        index = std::stoul(s.key(), &used, 0);
      } catch (const std::exception &) {
        used = 0;
      }
      // The whole key has to be a number. Base 0 applies here too, so "0x10" and "16" name the
      // same string.
      if (used == 0 || used != s.key().size())
        throw std::runtime_error("\"indexedStrings\": bad index " + s.key());
      id.indexedStrings[static_cast<uint32_t>(index)] = widen(s.value().get<std::string>());
    }
  }
  if (j.contains("interfaces")) {
    for (auto &ij : j.at("interfaces")) {
      UsbInterface itf;
      // The default is the count of interfaces read so far: the first gets 0 and the third 2,
      // whatever numbers the earlier ones were given.
      itf.number = static_cast<uint8_t>(number(ij, "number", static_cast<uint32_t>(id.interfaces.size()), 0xFF));
      itf.hid = !ij.contains("hid") || ij.at("hid").get<bool>();
      itf.description = text(ij, "description");
      // An HID interface without "collections" is itself read as a single collection, so its
      // report lengths can stand directly beside "number".
      if (itf.hid) {
        if (ij.contains("collections"))
          for (auto &cj : ij.at("collections"))
            itf.collections.push_back(collection(cj));
        else
          itf.collections.push_back(collection(ij));
      }
      id.interfaces.push_back(itf);
    }
  } else {
    // Without "interfaces" the top-level object doubles as the only collection, so a flat object
    // with "vid", "pid" and "input" is enough.
    UsbInterface itf;
    itf.collections.push_back(collection(j));
    id.interfaces.push_back(itf);
  }
  if (j.contains("featureReplies"))
    for (auto &r : j.at("featureReplies").items()) {
      size_t used = 0;
      unsigned long reportId = 0;
      try {
        reportId = std::stoul(r.key(), &used, 0);
      } catch (const std::exception &) {
        used = 0;
      }
      // The range check precedes the cast to one byte; otherwise "256" would silently become
      // report 0.
      if (used == 0 || used != r.key().size() || reportId > 0xFF)
        throw std::runtime_error("\"featureReplies\": bad report id " + r.key());
      if (!r.value().is_string())
        throw std::runtime_error("\"featureReplies\": replies are hex byte strings");
      c.featureReplies[static_cast<uint8_t>(reportId)] = bytes(r.value().get<std::string>());
    }
  c.echo = j.value("echo", false);
  c.loopbackFeatures = j.value("loopbackFeatures", false);
  return c;
}

// Errors in the JSON reach the caller as exceptions, before any model exists.
std::shared_ptr<HidDeviceModel> makeGenericModel(const nlohmann::json &config) {
  return std::make_shared<GenericHidModel>(genericConfigFromJson(config));
}

std::shared_ptr<GenericHidModel> makeGenericModel(const GenericHidConfig &config) {
  return std::make_shared<GenericHidModel>(config);
}

} // namespace sim

// The common keys of a scenario's device entry.
#include "sim/device_keys.h"

#include "machine_impl.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <stdexcept>

namespace sim {

namespace keys {

namespace {
// "0x1a2b", "26" or "032" as C reads them, the whole string.
bool parse(const std::string &s, uint64_t &value) {
  size_t used = 0;
  try {
    value = std::stoull(s, &used, 0);
  } catch (const std::exception &) {
    return false;
  }
  // stoull stops at the first character it cannot use and wraps a leading minus into a huge value,
  // so "12z" (2 of 3 characters used) and "-1" are turned down here.
  return used != 0 && used == s.size() && s[0] != '-';
}
} // namespace

// The fallback is returned as given, without the check against max. It stands in for an absent key
// only: a wrong type, a negative number or one above max throws.
uint64_t number(const nlohmann::json &j, const char *key, uint64_t fallback, uint64_t max) {
  if (!j.contains(key))
    return fallback;
  const auto &v = j.at(key);
  uint64_t value = 0;
  if (v.is_number_unsigned()) {
    value = v.get<uint64_t>();
  } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    value = static_cast<uint64_t>(v.get<int64_t>());
  } else if (v.is_string()) {
    if (!parse(v.get<std::string>(), value))
      throw std::runtime_error(std::string("\"") + key + "\": not a number: " + v.get<std::string>());
  } else {
    throw std::runtime_error(std::string("\"") + key + "\": not a non-negative number");
  }
  if (value > max)
    throw std::runtime_error(std::string("\"") + key + "\": out of range");
  return value;
}

// An absent key and an empty string give the same result; optionalText() is for callers that must
// tell them apart.
std::wstring text(const nlohmann::json &j, const char *key) {
  if (!j.contains(key))
    return std::wstring();
  if (!j.at(key).is_string())
    throw std::runtime_error(std::string("\"") + key + "\": not a string");
  return widen(j.at(key).get<std::string>());
}

std::vector<uint8_t> hexBytes(const std::string &hexText) {
  std::vector<uint8_t> out;
  std::string digits;
  // Blanks go before the digits are paired, so "0 1ff" reads as 01 FF; text of blanks alone gives
  // no bytes.
  for (char c : hexText)
    if (!std::isspace(static_cast<unsigned char>(c)))
      digits += c;
  if (digits.size() % 2)
    throw std::runtime_error("odd number of hex digits: " + hexText);
  for (size_t i = 0; i < digits.size(); i += 2) {
    const std::string pair = digits.substr(i, 2);
    // stoul alone would take "+1" or "1z" as 1, so both characters are checked first.
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) || !std::isxdigit(static_cast<unsigned char>(pair[1])))
      throw std::runtime_error("not hex bytes: " + hexText);
    out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  }
  return out;
}

// A list that is present replaces the fallback as a whole, even when empty; order and duplicates
// are kept.
std::vector<uint8_t> reportIds(const nlohmann::json &j, const char *key, const std::vector<uint8_t> &fallback) {
  if (!j.contains(key))
    return fallback;
  const auto &list = j.at(key);
  if (!list.is_array())
    throw std::runtime_error(std::string("\"") + key + "\": an array of report ids");
  std::vector<uint8_t> ids;
  for (const auto &v : list) {
    // Wrapped in an object under the same key, the element goes through number(): strings such as
    // "0x10" work, and errors name the list's key.
    const nlohmann::json one = {{key, v}};
    const uint64_t id = number(one, key, 0, 0xFF);
    // Id 0 means "no id": a descriptor cannot declare it.
    if (id == 0)
      throw std::runtime_error(std::string("\"") + key + "\": 0 is no report id");
    ids.push_back(static_cast<uint8_t>(id));
  }
  return ids;
}

// Strict on type: 0, 1 or "true" throw instead of being converted.
bool flag(const nlohmann::json &j, const char *key, bool fallback) {
  if (!j.contains(key))
    return fallback;
  if (!j.at(key).is_boolean())
    throw std::runtime_error(std::string("\"") + key + "\": not true or false");
  return j.at(key).get<bool>();
}

} // namespace keys

namespace {

// An empty result means that the key is absent, which identity() reads as "leave the value alone".
// The cast loses nothing, as number() has already refused values above 0xFFFF.
std::optional<uint16_t> id16(const nlohmann::json &j, const char *key) {
  if (!j.contains(key))
    return std::nullopt;
  return static_cast<uint16_t>(keys::number(j, key, 0, 0xFFFF));
}

std::optional<std::wstring> optionalText(const nlohmann::json &j, const char *key) {
  if (!j.contains(key))
    return std::nullopt;
  return keys::text(j, key);
}

// Each key overrides its own default, so an entry that gives only "input" keeps the default usage,
// ids and other lengths.
HidCollection collection(const nlohmann::json &j, const HidCollection &defaults) {
  if (!j.is_object())
    throw std::runtime_error("\"collections\": each is an object");
  HidCollection c = defaults;
  c.usagePage = static_cast<uint16_t>(keys::number(j, "usagePage", c.usagePage, 0xFFFF));
  c.usage = static_cast<uint16_t>(keys::number(j, "usage", c.usage, 0xFFFF));
  c.inputReportLength = static_cast<uint16_t>(keys::number(j, "input", c.inputReportLength, 0xFFFF));
  c.outputReportLength = static_cast<uint16_t>(keys::number(j, "output", c.outputReportLength, 0xFFFF));
  c.featureReportLength = static_cast<uint16_t>(keys::number(j, "feature", c.featureReportLength, 0xFFFF));
  c.inputReportIds = keys::reportIds(j, "inputReportIds", c.inputReportIds);
  c.outputReportIds = keys::reportIds(j, "outputReportIds", c.outputReportIds);
  c.featureReportIds = keys::reportIds(j, "featureReportIds", c.featureReportIds);
  return c;
}

} // namespace

// Throws at the first malformed key. Keys that are absent stay unset in the result, apart from
// those that were given as empty text; unknown keys are not looked at here.
DeviceKeys DeviceKeys::fromJson(const nlohmann::json &j, const HidCollection &collectionDefaults) {
  if (!j.is_object())
    throw std::runtime_error("a device is a JSON object");
  DeviceKeys k;
  if (j.contains("name")) {
    if (!j.at("name").is_string())
      throw std::runtime_error("\"name\": not a string");
    k.name = j.at("name").get<std::string>();
  }
  k.vendorId = id16(j, "vid");
  k.productId = id16(j, "pid");
  k.version = id16(j, "version");
  k.serialNumber = optionalText(j, "serial");
  k.manufacturer = optionalText(j, "manufacturer");
  k.product = optionalText(j, "product");
  k.description = optionalText(j, "description");
  k.friendlyName = optionalText(j, "friendlyName");
  if (j.contains("indexedStrings")) {
    if (!j.at("indexedStrings").is_object())
      throw std::runtime_error("\"indexedStrings\": an object of index and text");
    for (auto &s : j.at("indexedStrings").items()) {
      uint64_t index = 0;
      // The index goes into a 32-bit map key, hence the bound. "1" and "0x1" are the same index,
      // and the one visited later wins.
      if (!keys::parse(s.key(), index) || index > 0xFFFFFFFFu)
        throw std::runtime_error("\"indexedStrings\": bad index " + s.key());
      if (!s.value().is_string())
        throw std::runtime_error("\"indexedStrings\": values are strings");
      k.indexedStrings[static_cast<uint32_t>(index)] = widen(s.value().get<std::string>());
    }
  }
  if (j.contains("interfaces")) {
    if (!j.at("interfaces").is_array())
      throw std::runtime_error("\"interfaces\": an array");
    // Collected apart and assigned only when the key exists: an empty array means a device without
    // interfaces, while an absent key keeps those of the identity passed in.
    std::vector<UsbInterface> list;
    for (auto &ij : j.at("interfaces")) {
      if (!ij.is_object())
        throw std::runtime_error("\"interfaces\": each is an object");
      UsbInterface itf;
      // Without a number the interface gets its position in the list: the third entry becomes 2.
      itf.number = static_cast<uint8_t>(keys::number(ij, "number", list.size(), 0xFF));
      itf.hid = keys::flag(ij, "hid", true);
      itf.description = keys::text(ij, "description");
      // An interface that is not HID gets no collections, and any collection keys in its entry are
      // ignored.
      if (itf.hid) {
        if (ij.contains("collections")) {
          if (!ij.at("collections").is_array())
            throw std::runtime_error("\"collections\": an array");
          for (auto &cj : ij.at("collections"))
            itf.collections.push_back(collection(cj, collectionDefaults));
        } else {
          // Short form: the interface entry itself is read as its single collection. An explicit
          // empty "collections" array takes the other branch and leaves the interface with none.
          itf.collections.push_back(collection(ij, collectionDefaults));
        }
      }
      list.push_back(itf);
    }
    k.interfaces = list;
  }
  return k;
}

// Works on a copy of the identity passed in and overwrites just what the scenario set, so an empty
// string in the scenario does clear a text.
UsbIdentity DeviceKeys::identity(UsbIdentity id) const {
  if (vendorId)
    id.vendorId = *vendorId;
  if (productId)
    id.productId = *productId;
  if (version)
    id.version = *version;
  if (serialNumber)
    id.serialNumber = *serialNumber;
  if (manufacturer)
    id.manufacturer = *manufacturer;
  if (product)
    id.product = *product;
  if (description)
    id.description = *description;
  if (friendlyName)
    id.friendlyName = *friendlyName;
  // Indexed strings are merged one by one, so indexes not named here survive; the interface list
  // below is replaced whole.
  for (const auto &s : indexedStrings)
    id.indexedStrings[s.first] = s.second;
  if (interfaces)
    id.interfaces = *interfaces;
  return id;
}

const std::vector<std::string> &DeviceKeys::names() {
  // Also lists keys that fromJson() does not read, such as "model", "latencyMs" and "faults". A
  // key added to fromJson() needs its name here as well.
  static const std::vector<std::string> all = {
      "model",        "name",           "vid",        "pid",     "version",   "serial",
      "manufacturer", "product",        "description", "friendlyName", "indexedStrings", "interfaces",
      "latencyMs",    "installDelayMs", "plugAtMs",   "faults"};
  return all;
}

std::string DeviceKeys::file(const std::string &name) const {
  // Empty and absolute names pass unchanged, as does any name when no directory is set. Otherwise
  // "fw.bin" with directory "a/b" gives "a/b/fw.bin".
  if (name.empty() || name[0] == '/' || directory.empty())
    return name;
  return directory + "/" + name;
}

} // namespace sim

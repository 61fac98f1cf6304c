/*
 * Builds the configuration of one simulated chip, either from built-in defaults or from a
 * scenario's JSON entry laid over them. Reading an entry begins with the defaults and applies the
 * identity keys, and only then builds the EEPROM image, because that image carries the USB ids,
 * version and serial number. Stuck bytes come after the EEPROM, since they fall back on its
 * contents. A bad value ends the reading with an exception, so no half-read configuration is
 * returned. The HID collection is built separately, and both the defaults and the family table use
 * it.
 */
#include "devices/conexant/conexant_config.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace sim {

using cx::ChipKind;
using cx::ChipProfile;

namespace {

std::runtime_error bad(const std::string &key, const std::string &why) {
  return std::runtime_error("\"" + key + "\": " + why);
}

// "aa.bb.cc.dd" or "aa-bb-cc": `count` hex bytes with one separator.
std::vector<uint8_t> versionText(const nlohmann::json &entry, const char *key, char separator, size_t count) {
  // Callers test for the key first, because at() throws the JSON library's own exception when it
  // is absent.
  if (!entry.at(key).is_string()) throw bad(key, "not a string");
  const std::string text = entry.at(key).get<std::string>();
  std::vector<uint8_t> out;
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    // Both digits must exist and be hex before std::stoul sees them; stoul alone would accept a
    // single digit, a sign or leading blanks.
    if (at + 2 > text.size() || !std::isxdigit(static_cast<unsigned char>(text[at])) ||
        !std::isxdigit(static_cast<unsigned char>(text[at + 1])))
      throw bad(key, "not of the form " + std::string(separator == '.' ? "00.15.00.00" : "01-02-03"));
    out.push_back(static_cast<uint8_t>(std::stoul(text.substr(at, 2), nullptr, 16)));
    at += 2;
    if (i + 1 < count) {
      if (at >= text.size() || text[at] != separator)
        throw bad(key, "not of the form " + std::string(separator == '.' ? "00.15.00.00" : "01-02-03"));
      ++at;
    }
  }
  // Refuses leftovers: "01-02-03-04" read with a count of 3 stops at position 8 of 11.
  if (at != text.size())
    throw bad(key, "not of the form " + std::string(separator == '.' ? "00.15.00.00" : "01-02-03"));
  return out;
}

// Base 0 lets the prefix choose the radix: "0x1000" gives 4096, "4096" gives the same, and "010"
// is octal and gives 8.
uint32_t address(const std::string &key, const std::string &text) {
  size_t used = 0;
  unsigned long long v = 0;
  try {
    v = std::stoull(text, &used, 0);
  } catch (const std::exception &) {
    // Zero marks a failed conversion, so text without a number and a number too large for 64 bits
    // share the error below.
    used = 0;
  }
  // `used` must reach the end of the text, which refuses "0x10zz". The minus sign is tested
  // separately because std::stoull accepts it and wraps the value around.
  if (used == 0 || used != text.size() || text[0] == '-' || v > 0xFFFFFFFFull)
    throw bad(key, "not an address: " + text);
  return static_cast<uint32_t>(v);
}

// `key` only names the culprit in the error. Binary mode keeps the bytes from being altered by
// newline translation on Windows.
std::vector<uint8_t> readFile(const std::string &key, const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw bad(key, "cannot read " + path);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Layers the contents: a base fill, then the file from offset 0, then the hex bytes at "at", so
// hex wins where the two overlap. `image` must already be `size` bytes long, because the copies
// below write into a buffer of that length without growing it.
std::vector<uint8_t> eepromContents(const nlohmann::json &entry, const DeviceKeys &keys, uint32_t size,
                                    const std::vector<uint8_t> &image) {
  const std::vector<uint8_t> erased(size, 0xFF);
  if (!entry.contains("eeprom")) return image;
  const auto &e = entry.at("eeprom");
  if (e.is_string()) {
    const std::string what = e.get<std::string>();
    if (what == "default") return image;
    if (what == "erased") return erased;
    throw bad("eeprom", "\"default\", \"erased\" or an object, not \"" + what + "\"");
  }
  if (!e.is_object()) throw bad("eeprom", "\"default\", \"erased\" or an object");
  for (const auto &item : e.items())
    if (item.key() != "fill" && item.key() != "file" && item.key() != "hex" && item.key() != "at")
      throw bad("eeprom", "unknown key \"" + item.key() + "\"");
  // The base depends on what is laid over it. A file is taken as a whole dump, so a short one is
  // followed by 0xFF, while hex bytes alone patch the default image. An explicit "fill" overrides
  // either choice.
  std::string fill = e.contains("file") ? "erased" : "default";
  if (e.contains("fill")) {
    if (!e.at("fill").is_string()) throw bad("eeprom.fill", "\"default\" or \"erased\"");
    fill = e.at("fill").get<std::string>();
    if (fill != "default" && fill != "erased")
      throw bad("eeprom.fill", "\"default\" or \"erased\", not \"" + fill + "\"");
  }
  std::vector<uint8_t> out = fill == "default" ? image : erased;
  if (e.contains("file")) {
    if (!e.at("file").is_string()) throw bad("eeprom.file", "not a file name");
    const std::vector<uint8_t> bytes = readFile("eeprom.file", keys.file(e.at("file").get<std::string>()));
    // A shorter file is accepted and leaves the rest of the base fill in place; a longer one would
    // overrun `out`.
    if (bytes.size() > size)
      throw bad("eeprom.file", std::to_string(bytes.size()) + " bytes do not fit an EEPROM of " + std::to_string(size));
    std::copy(bytes.begin(), bytes.end(), out.begin());
  }
  if (e.contains("hex")) {
    if (!e.at("hex").is_string()) throw bad("eeprom.hex", "not hex bytes");
    const std::vector<uint8_t> bytes = keys::hexBytes(e.at("hex").get<std::string>());
    const uint64_t at = keys::number(e, "at", 0, size);
    // The end may equal the size: in 8192 bytes, two bytes at 8190 fit and three do not.
    if (at + bytes.size() > size) throw bad("eeprom.hex", "runs past the end of the EEPROM");
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  } else if (e.contains("at")) {
    // An offset alone would have no effect, so it is reported rather than ignored.
    throw bad("eeprom.at", "given without \"hex\"");
  }
  return out;
}

// Each key is the address of the first byte of a run: two bytes AA BB under "0x1000" set 0x1000 to
// AA and 0x1001 to BB. Registers already in `out` stay unless a run covers them. The JSON object
// iterates in text order of its keys, so where runs overlap the key that sorts last wins, and
// "0x10" sorts before "0x2".
void readRegisters(const nlohmann::json &entry, std::map<uint32_t, uint8_t> &out) {
  if (!entry.contains("registers")) return;
  const auto &r = entry.at("registers");
  if (!r.is_object()) throw bad("registers", "an object of address and hex bytes");
  for (const auto &item : r.items()) {
    const uint32_t at = address("registers", item.key());
    if (!item.value().is_string()) throw bad("registers", "values are hex bytes");
    const std::vector<uint8_t> bytes = keys::hexBytes(item.value().get<std::string>());
    if (at + bytes.size() > cx::Chip::kRegisterSpace) throw bad("registers", "runs past 0xffff at " + item.key());
    for (size_t i = 0; i < bytes.size(); ++i) out[at + static_cast<uint32_t>(i)] = bytes[i];
  }
}

// Without a "routine" key the chip's defaults stay untouched. Once the object is present, "silent"
// and "unknownSizePolls" are set even when it leaves them out, while "reportAfterPolls" keeps its
// earlier value.
void readRoutine(const nlohmann::json &entry, cx::RoutineConfig &out) {
  if (!entry.contains("routine")) return;
  const auto &r = entry.at("routine");
  if (!r.is_object()) throw bad("routine", "an object");
  for (const auto &item : r.items())
    if (item.key() != "reportAfterPolls" && item.key() != "silent" && item.key() != "unknownSizePolls")
      throw bad("routine", "unknown key \"" + item.key() + "\"");
  out.reportAfterPolls = static_cast<uint32_t>(keys::number(r, "reportAfterPolls", out.reportAfterPolls, 100000));
  out.silent = keys::flag(r, "silent", false);
  // "always" is stored as -1, which no count from the other branch can equal because those start
  // at 0. The type is tested before get() because get() throws on a value that is not a string.
  if (r.contains("unknownSizePolls") && r.at("unknownSizePolls").is_string() &&
      r.at("unknownSizePolls").get<std::string>() == "always")
    out.unknownSizePolls = -1;
  else
    out.unknownSizePolls = static_cast<int32_t>(keys::number(r, "unknownSizePolls", 0, 100000));
}

// Needs the final EEPROM contents: an entry without "value" sticks at the byte `eeprom` holds
// there. If an address is listed twice, the later entry wins.
void readStuck(const nlohmann::json &entry, uint32_t size, const std::vector<uint8_t> &eeprom,
               std::map<uint32_t, uint8_t> &out) {
  if (!entry.contains("stuckBytes")) return;
  const auto &list = entry.at("stuckBytes");
  if (!list.is_array()) throw bad("stuckBytes", "a list of {\"address\", \"value\"}");
  for (const auto &s : list) {
    if (!s.is_object() || !s.contains("address")) throw bad("stuckBytes", "each has an \"address\"");
    // `size - 1` is the last index of `eeprom`. The caller has already refused sizes below 256, so
    // the subtraction cannot wrap.
    const uint32_t at = static_cast<uint32_t>(keys::number(s, "address", 0, size - 1));
    out[at] = static_cast<uint8_t>(keys::number(s, "value", eeprom[at], 0xFF));
  }
}

// Keys are checked against one list for all kinds, so a key that the chosen kind does not use,
// such as "reports" on "noAnswer", is accepted.
CxReportFault reportFault(const nlohmann::json &j) {
  if (!j.is_object()) throw bad("reportFaults", "each is an object");
  CxReportFault f;
  const std::string kind = j.value("kind", std::string());
  if (kind == "noAnswer")
    f.kind = CxReportFault::NoAnswer;
  else if (kind == "lateAnswer")
    f.kind = CxReportFault::LateAnswer;
  else if (kind == "genFailure")
    f.kind = CxReportFault::GenFailure;
  else if (kind == "foreignReports")
    f.kind = CxReportFault::ForeignReports;
  else
    throw bad("reportFaults", "unknown kind \"" + kind + "\"");
  for (const auto &item : j.items())
    if (item.key() != "kind" && item.key() != "nth" && item.key() != "count" && item.key() != "delayMs" &&
        item.key() != "reports" && item.key() != "reportId")
      throw bad("reportFaults", "unknown key \"" + item.key() + "\"");
  f.nth = static_cast<uint32_t>(keys::number(j, "nth", 1, 0xFFFFFFFFu));
  if (f.nth == 0) throw bad("reportFaults", "\"nth\" counts from 1");
  f.count = static_cast<uint32_t>(keys::number(j, "count", 1, 0xFFFFFFFFu));
  // A late answer needs a delay to differ from a normal one, hence 200 ms for that kind. For
  // foreign reports, the default 0 means that they are all posted at once.
  f.delayMs = keys::number(j, "delayMs", f.kind == CxReportFault::LateAnswer ? 200 : 0, 3600000);
  f.reports = static_cast<uint32_t>(keys::number(j, "reports", 1, 100000));
  f.reportId = static_cast<uint8_t>(keys::number(j, "reportId", 1, 0xFF));
  return f;
}

bool is2070xFamily(ChipKind kind) { return cx::chipProfile(kind).family2070x; }

} // namespace

HidCollection conexantCollection(ChipKind kind, bool legacyProtocol) {
  // With the legacy protocol the report lengths come from the CX20562, while the ids below remain
  // the chip's own. layoutOf in conexant_device.cpp makes the same split, and the two must agree
  // or the reports sent would not match the lengths declared here.
  const ChipProfile &p = cx::chipProfile(legacyProtocol ? ChipKind::Cx20562 : kind);
  HidCollection c;
  c.usagePage = 0x000C;
  c.usage = 0x0001;
  c.inputReportLength = p.inputLength;
  c.outputReportLength = p.outputLength;
  c.featureReportLength = 0;
  // Its own command and answer ids, I2C on the CX2070x family, and the
  // consumer-control input report (id 1) such a collection also has.
  const ChipProfile &own = cx::chipProfile(kind);
  c.outputReportIds = {own.outputId};
  c.inputReportIds = {1, own.inputId};
  if (own.family2070x) {
    c.outputReportIds.push_back(6);
    c.inputReportIds.push_back(7);
  }
  return c;
}

ConexantConfig ConexantConfig::forChip(ChipKind kind, bool legacyProtocol) {
  const ChipProfile &p = cx::chipProfile(kind);
  ConexantConfig c;
  // The request for the legacy protocol is dropped for every other chip, so the code below can
  // test c.legacyProtocol alone.
  c.legacyProtocol = legacyProtocol && kind == ChipKind::Cx2070x;
  c.chip = cx::ChipConfig::forChip(kind);
  UsbIdentity &id = c.identity;
  id.vendorId = c.legacyProtocol ? cx::kLegacyVendorId : cx::kDefaultVendorId;
  id.productId = c.legacyProtocol ? cx::kLegacyProductId : p.productId;
  id.version = 0x0100;
  char serial[16];
  // With a four-digit product id the text is ten characters plus the terminator, which fits the 16
  // bytes.
  std::snprintf(serial, sizeof serial, "CX%04X0001", id.productId);
  // The characters are widened one by one, which is enough because the text is plain ASCII.
  id.serialNumber = std::wstring(serial, serial + std::char_traits<char>::length(serial));
  id.manufacturer = L"Ulvenor";
  id.product = L"Ulvenor USB Audio";
  id.description = L"USB Composite Device";
  const char *signature = c.legacyProtocol ? cx::chipProfile(ChipKind::Cx20562).signature : p.signature;
  id.indexedStrings[41] = std::wstring(signature, signature + std::char_traits<char>::length(signature));
  UsbInterface control, streaming, hid;
  control.number = 0;
  control.hid = false;
  control.description = L"USB Audio Device";
  streaming.number = 1;
  streaming.hid = false;
  streaming.description = L"USB Audio Device";
  hid.number = 2;
  hid.description = L"USB Input Device";
  hid.collections.push_back(conexantCollection(kind, c.legacyProtocol));
  id.interfaces = {control, streaming, hid};
  // Comes last because the image takes the ids, version and serial number set above; `id` refers
  // to c.identity, so these are the values the device enumerates with.
  c.chip.eeprom = cx::defaultEepromImage(kind, 8192, id.vendorId, id.productId, id.version, id.serialNumber);
  return c;
}

// Ties each key to the chips it is meant for. Apart from "legacyProtocol", conexantConfigFromJson
// reads its keys without looking at the kind, so a key added there needs its place here too.
std::vector<std::string> conexantKeys(ChipKind kind) {
  std::vector<std::string> k = {"signature",  "eepromSize",    "eeprom",        "registers",
                                "stuckBytes", "checkChecksum", "answerDelayMs", "reportFaults"};
  if (kind != ChipKind::Cx20562) k.insert(k.end(), {"chipCode", "firmwareVersion", "patchVersion"});
  if (kind == ChipKind::Cx20562) k.insert(k.end(), {"routine", "resetDelayMs"});
  if (kind == ChipKind::Cx2070x) k.insert(k.end(), {"revision", "legacyProtocol", "resetDelayMs"});
  if (is2070xFamily(kind)) k.insert(k.end(), {"eepromWriteGate", "i2cDevices"});
  return k;
}

ConexantConfig conexantConfigFromJson(ChipKind kind, const DeviceKeys &keys, const nlohmann::json &entry) {
  // Must be known before the defaults are made, because it changes the ids, the signature and the
  // report lengths.
  const bool legacy = kind == ChipKind::Cx2070x && keys::flag(entry, "legacyProtocol", false);
  ConexantConfig c = ConexantConfig::forChip(kind, legacy);
  c.identity = keys.identity(c.identity);
  // A missing key keeps the default signature, while an explicit null removes string 41 so that
  // the device has none.
  if (entry.contains("signature")) {
    const auto &s = entry.at("signature");
    if (s.is_null())
      c.identity.indexedStrings.erase(41);
    else if (s.is_string())
      c.identity.indexedStrings[41] = keys::text(entry, "signature");
    else
      throw bad("signature", "a string, or null for none");
  }
  const uint32_t size = static_cast<uint32_t>(keys::number(entry, "eepromSize", 8192, cx::kMaxEepromSize));
  if (size < 256) throw bad("eepromSize", "at least 256 bytes");
  // Replaces the 8 KiB image from forChip, which was made before the scenario could change the
  // size or the identity.
  const std::vector<uint8_t> image = cx::defaultEepromImage(kind, size, c.identity.vendorId, c.identity.productId,
                                                            c.identity.version, c.identity.serialNumber);
  c.chip.eeprom = eepromContents(entry, keys, size, image);

  if (entry.contains("revision")) c.chip.revision = static_cast<int32_t>(keys::number(entry, "revision", 0, 0xFF));
  if (entry.contains("chipCode")) c.chip.chipCode = static_cast<int32_t>(keys::number(entry, "chipCode", 0, 0xFF));
  if (entry.contains("firmwareVersion")) {
    // The text reads 0x1002.0x1001.0x1004.0x1003.
    const std::vector<uint8_t> v = versionText(entry, "firmwareVersion", '.', 4);
    c.chip.firmwareVersion = {v[1], v[0], v[3], v[2]};
  }
  if (entry.contains("patchVersion")) c.chip.patchVersion = versionText(entry, "patchVersion", '-', 3);
  readRegisters(entry, c.chip.registers);
  c.chip.eepromWriteGate = keys::flag(entry, "eepromWriteGate", false);
  readRoutine(entry, c.chip.routine);
  readStuck(entry, size, c.chip.eeprom, c.chip.stuck);

  c.checkChecksum = keys::flag(entry, "checkChecksum", true);
  c.answerDelayMs = keys::number(entry, "answerDelayMs", 0, 3600000);
  c.resetDelayMs = keys::number(entry, "resetDelayMs", c.resetDelayMs, 3600000);
  if (entry.contains("reportFaults")) {
    if (!entry.at("reportFaults").is_array()) throw bad("reportFaults", "a list");
    for (const auto &f : entry.at("reportFaults")) c.faults.push_back(reportFault(f));
  }
  // Foreign input reports carry ids the collections declare.
  for (const CxReportFault &f : c.faults)
    if (f.kind == CxReportFault::ForeignReports)
      for (UsbInterface &itf : c.identity.interfaces)
        for (HidCollection &col : itf.collections)
          if (std::find(col.inputReportIds.begin(), col.inputReportIds.end(), f.reportId) == col.inputReportIds.end())
            col.inputReportIds.push_back(f.reportId);
  if (entry.contains("i2cDevices")) {
    if (!entry.at("i2cDevices").is_array()) throw bad("i2cDevices", "a list of 7-bit addresses");
    for (size_t i = 0; i < entry.at("i2cDevices").size(); ++i) {
      // keys::number looks a value up by key, so each list element is wrapped in a one-key object.
      // Using the list's own name keeps that name in the lookup.
      nlohmann::json one = {{"i2cDevices", entry.at("i2cDevices")[i]}};
      c.i2cDevices.push_back(static_cast<uint8_t>(keys::number(one, "i2cDevices", 0, 0x7F)));
    }
  }
  return c;
}

} // namespace sim

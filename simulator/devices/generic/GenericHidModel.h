// A scriptable HID device for tests of the HID layer and the detector: ids,
// caps, strings and usage page from its configuration, canned feature replies,
// and output reports echoed back as input reports.
//
// Scenario form ({"model": "generic", ...}, every key optional):
//   {"vid": "0x1234", "pid": "0x5678", "version": "0x0100", "serial": "S1",
//    "manufacturer": "M", "product": "P", "description": "D", "friendlyName": "F",
//    "indexedStrings": {"41": "text"},
//    "usagePage": "0xff00", "usage": 1, "input": 65, "output": 65, "feature": 65,
//    "interfaces": [{"number": 0, "hid": true, "description": "...",
//                    "collections": [{"usagePage": ..., "usage": ..., "input": ...,
//                                     "output": ..., "feature": ...}]}],
//    "featureReplies": {"0x07": "07 01 02 03"},   (hex bytes, report id first)
//    "echo": true,                 (each output report comes back as an input report)
//    "loopbackFeatures": true}     (getFeature answers the last report set with that id)
// Without "interfaces" the device has one HID interface with one collection
// made of the top-level usagePage/usage/input/output/feature keys.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sim/hid_model.h"

namespace sim {

struct GenericHidConfig {
  UsbIdentity identity;
  // getFeature answers by report id; the reply is cut or zero-padded to the
  // report length and its first byte set to the id.
  std::map<uint8_t, std::vector<uint8_t>> featureReplies;
  bool echo = false;
  bool loopbackFeatures = false;

  // One HID interface with one collection, the common case.
  static GenericHidConfig simple(uint16_t vendorId, uint16_t productId, uint16_t usagePage = 0xFF00,
                                 uint16_t inputLength = 65, uint16_t outputLength = 65,
                                 uint16_t featureLength = 65);
};

class GenericHidModel : public HidDeviceModel {
public:
  explicit GenericHidModel(GenericHidConfig config);

  UsbIdentity identity() const override;
  uint32_t setFeature(const HidTarget &target, const uint8_t *data, uint32_t length) override;
  uint32_t getFeature(const HidTarget &target, uint8_t *data, uint32_t length) override;
  uint32_t outputReport(const HidTarget &target, const uint8_t *data, uint32_t length) override;
  uint32_t getInputReport(const HidTarget &target, uint8_t *data, uint32_t length) override;
  nlohmann::json dump() const override;

  // Changes what the next enumeration reports (e.g. another product id), for
  // tests of re-enumeration.
  void setIdentity(const UsbIdentity &identity);
  void setFeatureReply(uint8_t reportId, const std::vector<uint8_t> &reply);
  // What the device received, in order.
  std::vector<std::vector<uint8_t>> featuresSet() const;
  std::vector<std::vector<uint8_t>> outputsReceived() const;

private:
  mutable std::mutex mutex_;
  GenericHidConfig config_;
  std::map<uint8_t, std::vector<uint8_t>> lastFeature_;
  std::vector<std::vector<uint8_t>> featuresSet_;
  std::vector<std::vector<uint8_t>> outputs_;
};

// Reads the scenario form above; throws std::runtime_error on bad values.
GenericHidConfig genericConfigFromJson(const nlohmann::json &config);
std::shared_ptr<HidDeviceModel> makeGenericModel(const nlohmann::json &config);
std::shared_ptr<GenericHidModel> makeGenericModel(const GenericHidConfig &config);

} // namespace sim

// A scriptable HID device for tests of the HID layer and the detector: ids,
// caps, strings and usage page from its configuration, canned feature replies,
// and output reports echoed back as input reports. Scenario keys: README.md.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sim/device_keys.h"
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

// Reads a scenario entry (README.md); throws std::runtime_error on bad values.
GenericHidConfig genericConfigFromJson(const DeviceKeys &keys, const nlohmann::json &config);
// A collection of usage page 0xFF00, usage 1, and reports of 65 bytes.
HidCollection genericCollectionDefaults();
std::shared_ptr<HidDeviceModel> makeGenericDevice(const DeviceKeys &keys, const nlohmann::json &config);
std::shared_ptr<GenericHidModel> makeGenericModel(const GenericHidConfig &config);

} // namespace sim

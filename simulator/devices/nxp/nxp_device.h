// The simulated HID device that runs an NXP application updater: one or more
// HID collections (the updater's on usage page 0xFFC2), the protocol version in
// indexed string 4 ("P<n>"), the command messages in feature reports (versions
// below 3) or output reports with the answers in input reports (3 and more).
#pragma once

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "devices/nxp/nxp_updater_core.h"
#include "sim/device_keys.h"
#include "sim/hid_model.h"

namespace sim {

class NxpDevice : public HidDeviceModel {
public:
  // A scenario entry: the common keys and the updater's own (README.md).
  NxpDevice(const DeviceKeys &keys, const nlohmann::json &config);

  UsbIdentity identity() const override;
  uint32_t setFeature(const HidTarget &target, const uint8_t *data, uint32_t length) override;
  uint32_t getFeature(const HidTarget &target, uint8_t *data, uint32_t length) override;
  uint32_t outputReport(const HidTarget &target, const uint8_t *data, uint32_t length) override;
  // Plugged again after a re-enumeration: that was a reset, and the update
  // session is gone.
  void attached(DeviceContext &context) override;
  nlohmann::json dump() const override;

  // What the updater stored (for tests in process).
  std::vector<uint8_t> storedImage() const;
  bool finished() const;

private:
  uint32_t take(const HidTarget &target, const uint8_t *data, uint32_t length);
  void deliverInputs();
  bool isUpdater(const HidTarget &target) const;

  UsbIdentity id;
  HidTarget answerTarget;   // the collection that carries the answers as input reports
  uint16_t answerLength = 0;
  bool fixedReply = false;  // "replyOn" names the answers' collection
  HidTarget replyTarget;    // where the pending answers go
  uint16_t replyLength = 0;
  mutable std::mutex lock;
  nxp::NxpUpdaterCore core;
  bool removalScheduled = false;
  bool plugged = false; // attached before
};

std::shared_ptr<HidDeviceModel> makeNxpDevice(const DeviceKeys &keys, const nlohmann::json &config);
// Collections an entry lists are updater collections unless they say otherwise.
HidCollection nxpCollectionDefaults();

} // namespace sim

// The device side of a simulated USB HID device: what the bus enumerates
// (identity, interfaces, top-level collections) and the model that answers the
// HID class requests as the firmware would. Each device family implements
// HidDeviceModel; the bus wraps it with latency, scripted faults and the
// transcript, so a model only has to speak its protocol.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sim {

// A GUID laid out as Windows lays it out in memory (Data1..Data4).
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  // "{4d1e55b2-f16f-11cf-88cb-001111000030}", lower case.
  std::wstring text() const;
  bool operator==(const Guid &o) const;
  bool operator!=(const Guid &o) const { return !(*this == o); }
};
extern const Guid kHidInterfaceGuid;       // GUID_DEVINTERFACE_HID
extern const Guid kUsbDeviceInterfaceGuid; // GUID_DEVINTERFACE_USB_DEVICE
extern const Guid kHidClassGuid;           // setup class HIDClass
extern const Guid kUsbClassGuid;           // setup class USB
extern const Guid kMediaClassGuid;         // setup class MEDIA

// One entry of a collection's link-collection table (HIDP_LINK_COLLECTION_NODE).
struct LinkCollection {
  uint16_t usage = 0;
  uint16_t usagePage = 0;
  uint16_t parent = 0;
  uint16_t numberOfChildren = 0;
  uint16_t nextSibling = 0;
  uint16_t firstChild = 0;
  uint8_t collectionType = 1; // 0 physical, 1 application, 2 logical, ...
  bool isAlias = false;
};

// One top-level collection: one HID device node with one device interface.
// Report lengths include the report id byte, as HIDP_CAPS gives them (0: the
// collection has no report of that type).
struct HidCollection {
  uint16_t usagePage = 0xFF00;
  uint16_t usage = 0x0001;
  uint16_t inputReportLength = 0;
  uint16_t outputReportLength = 0;
  uint16_t featureReportLength = 0;
  // The rest of HIDP_CAPS, as the report descriptor would give them.
  uint16_t numberInputButtonCaps = 0, numberInputValueCaps = 0, numberInputDataIndices = 0;
  uint16_t numberOutputButtonCaps = 0, numberOutputValueCaps = 0, numberOutputDataIndices = 0;
  uint16_t numberFeatureButtonCaps = 0, numberFeatureValueCaps = 0, numberFeatureDataIndices = 0;
  // Empty: one application collection with the usage above.
  std::vector<LinkCollection> linkCollections;
  // The report ids the report descriptor gives each report type. A type that
  // declares none has no id: its reports start with 0. The class driver
  // refuses a request whose first byte is no id of its type.
  std::vector<uint8_t> inputReportIds, outputReportIds, featureReportIds;
};

// One USB interface of the device. A HID interface carries one or more
// top-level collections; any other (audio control, streaming) only a node.
struct UsbInterface {
  uint8_t number = 0;
  bool hid = true;
  std::wstring description; // device description of the interface node
  std::vector<HidCollection> collections;
};

// What the bus enumerates for a device. With more than one interface the
// device is composite: a USB device node, one node per interface (MI_xx) and
// the HID nodes below the HID interfaces; with one interface the HID nodes sit
// directly below the USB device node.
struct UsbIdentity {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t version = 0x0100;    // bcdDevice: HIDD_ATTRIBUTES.VersionNumber, REV_xxxx
  std::wstring serialNumber;    // also the USB instance id's last part; empty: generated
  std::wstring manufacturer;    // HID strings (empty: the request fails)
  std::wstring product;
  std::map<uint32_t, std::wstring> indexedStrings; // HidD_GetIndexedString
  std::wstring description;     // device description of the USB device node
  std::wstring friendlyName;    // optional (empty: the node has none)
  std::vector<UsbInterface> interfaces;
  // How this enumeration goes wrong, if it does: the HID nodes come up with
  // this CM_PROB_* problem (their interfaces are still announced), and the
  // first `refusedOpens` opens of its interfaces fail with `refusedOpenError`.
  uint32_t nodeProblem = 0;
  uint32_t refusedOpens = 0;
  uint32_t refusedOpenError = 5; // ERROR_ACCESS_DENIED
};

// Which top-level collection a request is addressed to.
struct HidTarget {
  uint32_t interfaceIndex = 0;  // index in UsbIdentity::interfaces
  uint32_t collectionIndex = 0; // index in UsbInterface::collections
  bool operator<(const HidTarget &o) const {
    return interfaceIndex != o.interfaceIndex ? interfaceIndex < o.interfaceIndex
                                              : collectionIndex < o.collectionIndex;
  }
  bool operator==(const HidTarget &o) const {
    return interfaceIndex == o.interfaceIndex && collectionIndex == o.collectionIndex;
  }
};

// What the bus offers a plugged model. Every call may come from any thread,
// also from inside the model's own request handlers: the effects are queued
// and carried out on the bus thread afterwards.
class DeviceContext {
public:
  virtual ~DeviceContext() = default;
  // Queues an input report (report id first) to every handle open on the
  // collection, as the HID class driver's per-handle ring buffers do.
  virtual void postInputReport(const HidTarget &target, const std::vector<uint8_t> &report) = 0;
  // After `delayMs` of simulated time the device leaves the bus (surprise
  // removal) and comes back with the identity the model then reports (a
  // switch to boot mode, a reset). The model's identity() is read again.
  virtual void reenumerate(uint64_t delayMs) = 0;
  // After `delayMs` the device leaves the bus for good.
  virtual void unplug(uint64_t delayMs) = 0;
  // Runs `task` on the bus thread after `delayMs` (while the device is plugged).
  virtual void schedule(uint64_t delayMs, std::function<void()> task) = 0;
  // Adds a free-form line to the transcript ("<device>: <text>").
  virtual void note(const std::string &text) = 0;
  virtual uint64_t nowMs() const = 0;
};

// The device's side. Request handlers return a Windows error code (0 on
// success; 31 ERROR_GEN_FAILURE is what a stalled control transfer gives).
// Buffers hold the report id in their first byte and are exactly as long as
// the collection's report of that type. The bus serialises the calls into one
// model (one request at a time, as a USB device handles its control pipe), and
// holds no machine lock while a model runs.
class HidDeviceModel {
public:
  virtual ~HidDeviceModel() = default;

  // The identity the bus enumerates now (read at plug and re-enumeration).
  virtual UsbIdentity identity() const = 0;

  virtual uint32_t setFeature(const HidTarget &target, const uint8_t *data, uint32_t length);
  virtual uint32_t getFeature(const HidTarget &target, uint8_t *data, uint32_t length);
  // Output reports, by WriteFile (interrupt transfer) or HidD_SetOutputReport.
  virtual uint32_t outputReport(const HidTarget &target, const uint8_t *data, uint32_t length);
  // HidD_GetInputReport (a control transfer, not the queued input reports).
  virtual uint32_t getInputReport(const HidTarget &target, uint8_t *data, uint32_t length);
  // kind: 1 manufacturer, 2 product, 3 serial number, 4 indexed (with index).
  // Default: the identity's strings; a missing one fails with 31.
  virtual uint32_t getString(const HidTarget &target, int kind, uint32_t index, std::wstring &out);

  // The bus calls attached() when the device is plugged (also after each
  // re-enumeration) and detached() when it leaves; context stays valid in
  // between. Default: keeps the context in context().
  virtual void attached(DeviceContext &context);
  virtual void detached();

  // The device's memories for the dump at process exit (a JSON object).
  virtual nlohmann::json dump() const;

protected:
  // Valid from the first attached() until the machine is reset, also while
  // the device is away; calls made while it is away do nothing.
  DeviceContext *context() const { return context_.load(); }

private:
  std::atomic<DeviceContext *> context_{nullptr};
};

} // namespace sim

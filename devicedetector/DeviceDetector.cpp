/*
 * Converts between interface class numbers and GUIDs, builds filters and records, and gives the
 * base detector inert defaults. A filter keeps its class in a union, so the class is read through
 * guid(), which looks at the selector first. create() hands out the Windows detector behind the
 * base type, and destroy() ends it through the virtual destructor.
 */
#include "DeviceDetector.h"
#include "DeviceDetectorWindows.h"

#include <windows.h>
// Some SDKs declare the HID functions without C linkage for C++ callers.
extern "C" {
#include <hidsdi.h>
}

#include <cstring>
#include <new>

const GUID DeviceDetectorUsbDeviceInterfaceGuid = {
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

static GUID nullGuid() {
  GUID g;
  std::memset(&g, 0, sizeof g);
  return g;
}

static GUID hidGuid() {
  GUID g = nullGuid();
  HidD_GetHidGuid(&g);
  return g;
}

GUID interfaceKindGuid(DeviceInterfaceKind kind) {
  switch (kind) {
  case DeviceInterfaceKindHid:
    return hidGuid();
  case DeviceInterfaceKindUsbDevice:
    return DeviceDetectorUsbDeviceInterfaceGuid;
  default:
    return nullGuid();
  }
}

DeviceInterfaceKind interfaceGuidKind(const GUID &guid) {
  if (GuidEquals(guid, hidGuid())) return DeviceInterfaceKindHid;
  if (GuidEquals(guid, DeviceDetectorUsbDeviceInterfaceGuid)) return DeviceInterfaceKindUsbDevice;
  return DeviceInterfaceKindNone;
}

wchar_t *duplicateWideString(const wchar_t *text) {
  if (!text) return nullptr;
  const size_t length = std::wcslen(text);
  wchar_t *copy = new (std::nothrow) wchar_t[length + 1];
  // The terminator is copied too: "ab" takes three elements. A failed allocation gives null, just
  // as null input does.
  if (copy) std::memcpy(copy, text, (length + 1) * sizeof(wchar_t));
  return copy;
}

// The order is that of the stored bytes, not of the printed GUID. On little-endian Windows a first
// field of 0x00000100 is stored as 00 01 00 00 and sorts before 0x00000001, stored as 01 00 00 00.
// As a map key it only has to be consistent.
bool GuidLess(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }

bool GuidEquals(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

DeviceFilter::DeviceFilter() : vendorId(0), productId(0), selector(0), interfaceGuid(nullGuid()) {
  interfaceKind = DeviceInterfaceKindNone;
}

// All 16 bytes of the union are zeroed first, then the kind overwrites the first four.
DeviceFilter::DeviceFilter(DeviceInterfaceKind kind, uint16_t vendorId_, uint16_t productId_)
    : vendorId(vendorId_), productId(productId_), selector(0), interfaceGuid(nullGuid()) {
  interfaceKind = kind;
}

DeviceFilter::DeviceFilter(const GUID &interfaceClass, uint16_t vendorId_, uint16_t productId_)
    : vendorId(vendorId_), productId(productId_), selector(1), interfaceGuid(interfaceClass) {}

GUID DeviceFilter::guid() const {
  if (selector == 1) return interfaceGuid;
  return interfaceKindGuid(interfaceKind);
}

DeviceInstance::DeviceInstance() : nameIsFriendly(false), identity(DeviceInterfaceKindNone, 0, 0), removing(false) {}

DeviceInstance::DeviceInstance(const std::wstring &name_, const std::wstring &path_, DeviceInterfaceKind kind,
                               uint16_t vendorId, uint16_t productId)
    : name(name_), nameIsFriendly(false), path(path_), identity(kind, vendorId, productId), removing(false) {}

DeviceDetector::~DeviceDetector() = default;

bool DeviceDetector::start(DeviceDetectorListener *, const DeviceFilter *, int) { return false; }

void DeviceDetector::stop() {}

HANDLE DeviceDetector::openDevice(const DeviceInstance *, AccessFlags, ShareFlags, SECURITY_ATTRIBUTES *, uint32_t) {
  return INVALID_HANDLE_VALUE;
}

// True tells the caller to close the handle, since this base never closes one.
bool DeviceDetector::releaseHandle(HANDLE) { return true; }

DeviceDetector *DeviceDetector::create() { return new (std::nothrow) DeviceDetectorWindows(); }

void DeviceDetector::destroy(DeviceDetector *detector) { delete detector; }

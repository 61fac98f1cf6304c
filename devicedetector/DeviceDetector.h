// The device-presence detector shared by Sonflash and Devflash: which device
// interfaces that match a set of filters are present, arrive and go away, and
// the opening of detected interfaces for their users.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

// Bit 0 read, bit 1 write; other bits are ignored. Same type as the HID layer's.
typedef uint32_t AccessFlags;
typedef uint32_t ShareFlags;

// Names an interface class by a number instead of its GUID.
typedef uint32_t DeviceInterfaceKind;
constexpr DeviceInterfaceKind DeviceInterfaceKindNone = 0;
constexpr DeviceInterfaceKind DeviceInterfaceKindHid = 1;
constexpr DeviceInterfaceKind DeviceInterfaceKindUsbDevice = 2;

// The USB device interface class {A5DCBF10-6530-11D2-901F-00C04FB951ED}.
extern const GUID DeviceDetectorUsbDeviceInterfaceGuid;

// 1: the HID class (HidD_GetHidGuid), 2: the USB device interface class,
// anything else: GUID_NULL.
GUID interfaceKindGuid(DeviceInterfaceKind kind);
// The reverse: HID class 1, USB device class 2, any other GUID 0.
DeviceInterfaceKind interfaceGuidKind(const GUID &guid);
// A new[]-allocated copy of a zero-terminated wide string (null for null).
wchar_t *duplicateWideString(const wchar_t *text);

// Byte order of GUIDs as stored (the order of memcmp).
bool GuidLess(const GUID &a, const GUID &b);
bool GuidEquals(const GUID &a, const GUID &b);

// A match rule. `selector` 0: the class is `interfaceKind`; 1: `interfaceGuid`.
// Vendor and product id 0 match any.
struct DeviceFilter {
  uint16_t vendorId;
  uint16_t productId;
  uint32_t selector;
  union {
    DeviceInterfaceKind interfaceKind;
    GUID interfaceGuid;
  };

  DeviceFilter();
  DeviceFilter(DeviceInterfaceKind kind, uint16_t vendorId, uint16_t productId);
  DeviceFilter(const GUID &interfaceClass, uint16_t vendorId, uint16_t productId);

  // The interface class this filter stands for; selectors other than 1 read
  // `interfaceKind`.
  GUID guid() const;
};

// The detector's record of one detected device interface.
struct DeviceInstance {
  std::wstring name;           // friendly name, else the device description
  bool nameIsFriendly;
  std::wstring path;           // interface path, lower-cased: the detector's key
  std::wstring parentDeviceId; // device id of the USB device node above the interface
  std::wstring instanceId;     // device instance id of the interface's node, lower-cased
  DeviceFilter identity;       // vendor/product id of the node, selector 1, the class found under
  bool removing;

  DeviceInstance();
  DeviceInstance(const std::wstring &name, const std::wstring &path, DeviceInterfaceKind kind,
                 uint16_t vendorId, uint16_t productId);
};

// Callbacks of a running detector. They run on the detector's own threads (see
// the table below) and block that thread until they return. A callback may call
// openDevice and releaseHandle of the same detector, but never stop it or
// destroy it (stop refuses such a call with a diagnostic line).
//
//   deviceArrived               worker thread, detector lock held
//   deviceRemoved               window thread, lock held; the record is deleted
//                               right after the call
//   deviceHandleChanged         window thread, lock held
//   deviceEnumerationComplete   worker or window thread
//
// A record passed to a callback is valid until deviceRemoved has returned for it
// or the detector has stopped: keep a copy to use it later or elsewhere.
class DeviceDetectorListener {
public:
  virtual void deviceArrived(DeviceInstance *instance) { (void)instance; }
  virtual void deviceRemoved(DeviceInstance *instance) { (void)instance; }
  virtual void deviceHandleChanged(DeviceInstance *instance, void *oldHandle, void *newHandle) {
    (void)instance;
    (void)oldHandle;
    (void)newHandle;
  }
  virtual void deviceEnumerationComplete(int count) { (void)count; }

protected:
  // Listeners are never deleted through this interface.
  ~DeviceDetectorListener() = default;
};

// Handles opened through a detector, and who closes them:
//
// - openDevice returns a handle that belongs to the caller. When Windows asks
//   whether the device may be removed, the detector closes that handle itself so
//   that the removal can go ahead. If the removal is then vetoed, the detector
//   opens the interface again with the same modes and reports the new handle
//   with deviceHandleChanged (the new value may equal the old one); the new
//   handle belongs to the caller like the first.
// - To give a handle up, call releaseHandle first and close the handle only when
//   it returns true. It returns false exactly when the detector has already
//   closed that handle value on a query-remove; closing it again could close an
//   unrelated handle that reuses the value. A handle the detector does not know
//   (never registered, released before) gives true.
// - The detector remembers a handle value it closed until its user releases it,
//   also across stop and device removal, and never hands that value out from
//   openDevice meanwhile (when the system reuses it for a new open, the detector
//   closes that handle, holds the value with a placeholder and opens again, so
//   exclusive opens get another value too). A user that follows
//   deviceHandleChanged releases the old value as well (the call returns false)
//   or leaves the mark until the detector is destroyed. A marked value the user
//   still holds costs the detector a placeholder on every open it would be given
//   to, so users release such values before they open again.
class DeviceDetector {
public:
  DeviceDetectorListener *listener = nullptr;

  virtual ~DeviceDetector();
  // Starts the detector with a copy of `count` filters. Returns true when it runs;
  // a call on a running detector returns true and ignores its arguments.
  virtual bool start(DeviceDetectorListener *listener, const DeviceFilter *filters, int count);
  // Ends the detector's threads and forgets every record without deviceRemoved.
  // Returns when no callback can come any more. Refused from a callback.
  virtual void stop();
  // Opens a reported interface (or a copy of its record); INVALID_HANDLE_VALUE on
  // every failure.
  virtual HANDLE openDevice(const DeviceInstance *instance, AccessFlags access, ShareFlags share,
                            SECURITY_ATTRIBUTES *security, uint32_t flagsAndAttributes);
  // Forgets a handle opened by openDevice; never closes it. Returns whether the
  // caller must still close it (see above).
  virtual bool releaseHandle(HANDLE handle);

  // A new Windows detector; null when memory cannot be had.
  static DeviceDetector *create();
  static void destroy(DeviceDetector *detector);
};

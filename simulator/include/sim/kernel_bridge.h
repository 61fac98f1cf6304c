// What the Windows API layer needs from the simulated machine: the clock, device
// files opened by interface path, and device-change events. The layer above
// (kernel32, hid, user32 in winapi/) is written against this header only; the
// simulator implements it. Error values are Windows error codes (DWORD-sized).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

// ---------------------------------------------------------------------------
// Clock. Sleep, GetTickCount and wait time-outs read it. A scenario or a test
// may run it faster than real time (scale > 1).
class Clock {
public:
  // Milliseconds since the machine started, in simulated time.
  virtual uint64_t nowMs() const = 0;
  // The same in microseconds, for the timer tick of Sleep and timed waits.
  virtual uint64_t nowUs() const = 0;
  // How long to wait in real time for `simulatedMs` of simulated time.
  virtual std::chrono::nanoseconds toReal(uint64_t simulatedMs) const = 0;
  virtual std::chrono::nanoseconds toRealUs(uint64_t simulatedUs) const = 0;
  virtual ~Clock() = default;
};
Clock &clock();

// ---------------------------------------------------------------------------
// An open device file (CreateFileW on a HID interface path). One per open
// handle: input reports are queued per open handle, as the HID class driver
// does. All calls may come from any thread.
class DeviceFile {
public:
  virtual ~DeviceFile() = default;

  // Asynchronous transfers. A transfer that starts returns 0 and gives its
  // request id; `done(error, bytes)` is then called exactly once, from the
  // machine's bus thread, or before submit returns when it succeeds at once
  // (an input report that was waiting). Any other return value is an
  // immediate failure, as the class driver refuses a request before it goes
  // to the device (a removed device, a buffer of the wrong size, a report id
  // the collection does not declare): `done` is never called. A device that
  // fails a started transfer (a stall, an error) answers later, through `done`.
  using Completion = std::function<void(uint32_t error, uint32_t bytes)>;
  // Writes an output report (first byte the report id).
  virtual uint32_t submitWrite(const uint8_t *data, uint32_t length, Completion done, uint64_t &requestId) = 0;
  // Reads the next input report into `buffer` (whole report, report id first).
  virtual uint32_t submitRead(uint8_t *buffer, uint32_t length, Completion done, uint64_t &requestId) = 0;
  // Cancels one pending request. Its completion runs later on the bus thread
  // with 995 (ERROR_OPERATION_ABORTED), never inside this call: the caller's
  // record and buffer must stay valid until it has. Unknown or finished ids
  // are ignored.
  virtual void cancel(uint64_t requestId) = 0;

  // Synchronous HID class requests (hid.dll). Each returns a Windows error
  // code (0 on success). Buffers hold the report id in their first byte,
  // which must be one the collection declares for the type (87 otherwise).
  virtual uint32_t setFeature(const uint8_t *data, uint32_t length) = 0;
  virtual uint32_t getFeature(uint8_t *data, uint32_t length) = 0;
  virtual uint32_t setOutputReport(const uint8_t *data, uint32_t length) = 0;
  virtual uint32_t getInputReport(uint8_t *data, uint32_t length) = 0;
  // String requests; `out` receives the string without terminator.
  // kind: 1 manufacturer, 2 product, 3 serial number, 4 indexed (with index).
  virtual uint32_t getString(int kind, uint32_t index, std::wstring &out) = 0;
  // Drops the input reports queued for this file (HidD_FlushQueue); pending
  // reads stay pending.
  virtual uint32_t flushQueue() = 0;

  // The last handle to the file was closed (its transfers were cancelled just
  // before). From then on it no longer counts for sharing, even while the
  // machine is still finishing a transfer on it (which keeps the object alive
  // a little longer).
  virtual void close() {}

  // Identity of what this file is open on, for hid.dll and notifications.
  virtual uint64_t nodeId() const = 0;          // the HID device node
  virtual std::wstring interfacePath() const = 0;
};

// Opens a device interface path (any letter case). access: GENERIC_READ /
// GENERIC_WRITE bits as CreateFileW takes them; share: FILE_SHARE_* bits.
// Sets `error` and returns null on failure: 2 not found (also while the
// device's removal is under way), 32 sharing violation, 5 access denied (a
// read or write open of a keyboard or mouse collection, which the system
// keeps for itself).
std::shared_ptr<DeviceFile> openDeviceFile(const std::wstring &path, uint32_t access, uint32_t share,
                                           uint32_t &error);

// ---------------------------------------------------------------------------
// Device-change events, delivered to the one sink the user32 layer installs.
// The machine calls the sink on its bus thread, one event at a time, with no
// machine lock held; each call returns only when the windows concerned have
// handled their WM_DEVICECHANGE (sent messages).
class DeviceEventSink {
public:
  virtual ~DeviceEventSink() = default;
  // A device interface arrived / was removed (DBT_DEVTYP_DEVICEINTERFACE).
  // `path` is in the letter case Windows uses in notifications.
  virtual void interfaceArrived(const uint8_t classGuid[16], const std::wstring &path) = 0;
  virtual void interfaceRemoved(const uint8_t classGuid[16], const std::wstring &path) = 0;
  // Handle notifications (DBT_DEVTYP_HANDLE) for every open file on the node.
  // queryRemove returns false when a window vetoed (BROADCAST_QUERY_DENY).
  virtual bool queryRemove(uint64_t nodeId) = 0;
  virtual void queryRemoveFailed(uint64_t nodeId) = 0;
  virtual void removePending(uint64_t nodeId) = 0;
  virtual void removeComplete(uint64_t nodeId) = 0;
};
void setDeviceEventSink(DeviceEventSink *sink);

} // namespace sim

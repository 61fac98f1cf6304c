// Device-change notifications: registrations per window, and the machine's
// events turned into WM_DEVICECHANGE messages sent to each registered window,
// so that they are handled on the window's own thread.
#include <windows.h>
#include <dbt.h>
#include <winapi_detail/faults.h>

#include "internal/device_handles.h"
#include "user32/user32.h"

#include <sim/kernel_bridge.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

using winapi_detail::shouldFail;

namespace {

// Keeps the table of windows that asked for device-change notifications and turns the simulated
// machine's device events into WM_DEVICECHANGE sends. Registering checks the filter, installs the
// event sink the first time it gets that far, and stores an entry under a new key, which is also
// the returned handle. For an event, the sink copies the matching entries under the table lock,
// releases it, then looks up each key again just before sending. Interface registrations match on
// class GUID, handle registrations on the device node behind the handle.
struct Registration {
  HWND hwnd = nullptr;
  DWORD type = 0;
  bool allClasses = false;
  GUID classGuid{};
  HANDLE handle = nullptr;
  uint64_t nodeId = 0;
};

struct Registrations {
  std::mutex lock;
  // Keys grow with each registration, so the map keeps registration order.
  std::map<uintptr_t, Registration> entries;
  uintptr_t next = 0x5E000000; // apart from kernel handle values
};

// Allocated once and not deleted, so the table stays usable for code that still runs while static
// objects are being destroyed.
Registrations &registrations() {
  static Registrations *r = new Registrations;
  return *r;
}

GUID guidFromBytes(const uint8_t bytes[16]) {
  GUID g;
  std::memcpy(&g, bytes, sizeof g);
  return g;
}

// A copy of an entry together with its key: the copy stays readable after the entry is erased, and
// the key lets the sender ask whether it still exists.
struct Target {
  uintptr_t key;
  Registration reg;
};

// Returns copies so that callers can send with the lock released. The mutex is not recursive: a
// window procedure that unregisters during a delivery would deadlock if the lock were still held.
template <class Pick> std::vector<Target> targets(Pick pick) {
  Registrations &r = registrations();
  std::lock_guard<std::mutex> guard(r.lock);
  std::vector<Target> out;
  for (auto &e : r.entries)
    if (pick(e.second)) out.push_back({e.first, e.second});
  return out;
}

// Keys are not reused, so a hit means this very registration. It matters when the handler of one
// target unregisters a later one in the same list.
bool stillRegistered(uintptr_t key) {
  Registrations &r = registrations();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.entries.count(key) != 0;
}

// Records are built per message: a window may keep nothing of them, and may
// write into them without touching the next window's copy.
LRESULT sendInterfaceEvent(const Target &t, WPARAM event, const GUID &cls, const std::wstring &path) {
  // The size covers the fixed fields, the path and its terminator. With 28 bytes of fixed fields
  // and a 4-byte wchar_t, a 3-character path needs 28 + 16 = 44 bytes, which rounds up to six
  // 8-byte words; the uint64_t elements also give the record its alignment.
  const size_t bytes = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(wchar_t);
  std::vector<uint64_t> storage((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
  auto *record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W *>(storage.data());
  record->dbcc_size = static_cast<DWORD>(bytes);
  record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  record->dbcc_reserved = 0;
  record->dbcc_classguid = cls;
  std::memcpy(record->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  return SendMessageW(t.reg.hwnd, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(record));
}

LRESULT sendHandleEvent(const Target &t, WPARAM event) {
  DEV_BROADCAST_HANDLE record{};
  record.dbch_size = sizeof record;
  record.dbch_devicetype = DBT_DEVTYP_HANDLE;
  record.dbch_handle = t.reg.handle;
  // The same value RegisterDeviceNotificationW returned, so a window with several registrations
  // can tell which one the event is for.
  record.dbch_hdevnotify = reinterpret_cast<HDEVNOTIFY>(t.key);
  record.dbch_nameoffset = -1;
  return SendMessageW(t.reg.hwnd, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(&record));
}

class Sink : public sim::DeviceEventSink {
public:
  void interfaceArrived(const uint8_t classGuid[16], const std::wstring &path) override {
    interfaceEvent(DBT_DEVICEARRIVAL, guidFromBytes(classGuid), path);
  }
  void interfaceRemoved(const uint8_t classGuid[16], const std::wstring &path) override {
    interfaceEvent(DBT_DEVICEREMOVECOMPLETE, guidFromBytes(classGuid), path);
  }
  // The removal is granted unless a window answers BROADCAST_QUERY_DENY. With no registration for
  // the node the answer is true, and a send to a window that is gone returns 0, which does not
  // count as a refusal.
  bool queryRemove(uint64_t nodeId) override {
    // Every window is asked, also after a refusal, as the machine expects
    // one answer for the whole node.
    bool granted = true;
    for (const Target &t : handleTargets(nodeId))
      if (stillRegistered(t.key) && sendHandleEvent(t, DBT_DEVICEQUERYREMOVE) == BROADCAST_QUERY_DENY)
        granted = false;
    return granted;
  }
  void queryRemoveFailed(uint64_t nodeId) override { handleEvent(DBT_DEVICEQUERYREMOVEFAILED, nodeId); }
  void removePending(uint64_t nodeId) override { handleEvent(DBT_DEVICEREMOVEPENDING, nodeId); }
  void removeComplete(uint64_t nodeId) override { handleEvent(DBT_DEVICEREMOVECOMPLETE, nodeId); }

private:
  // The type is tested as well as the node, because interface registrations leave nodeId at 0.
  static std::vector<Target> handleTargets(uint64_t nodeId) {
    return targets([nodeId](const Registration &r) { return r.type == DBT_DEVTYP_HANDLE && r.nodeId == nodeId; });
  }
  static void handleEvent(WPARAM event, uint64_t nodeId) {
    for (const Target &t : handleTargets(nodeId))
      if (stillRegistered(t.key)) sendHandleEvent(t, event);
  }
  static void interfaceEvent(WPARAM event, const GUID &cls, const std::wstring &path) {
    auto list = targets([&cls](const Registration &r) {
      return r.type == DBT_DEVTYP_DEVICEINTERFACE && (r.allClasses || r.classGuid == cls);
    });
    for (const Target &t : list)
      if (stillRegistered(t.key)) sendInterfaceEvent(t, event, cls, path);
  }
};

Sink &sink() {
  static Sink *s = new Sink;
  return *s;
}

} // namespace

HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags) {
  if (shouldFail("RegisterDeviceNotificationW")) return nullptr;
  if (Flags & DEVICE_NOTIFY_SERVICE_HANDLE) {
    SetLastError(ERROR_NOT_SUPPORTED); // only windows receive notifications here
    return nullptr;
  }
  const HWND hwnd = static_cast<HWND>(hRecipient);
  if (!winapi_user32::windowExists(hwnd)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  if (!NotificationFilter) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const auto *header = static_cast<const DEV_BROADCAST_HDR *>(NotificationFilter);
  Registration reg;
  reg.hwnd = hwnd;
  reg.type = header->dbch_devicetype;
  if (reg.type == DBT_DEVTYP_DEVICEINTERFACE) {
    // Only the fields before the name have to be present; a filter's name is not read.
    if (header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
      SetLastError(ERROR_INVALID_DATA);
      return nullptr;
    }
    const auto *filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W *>(NotificationFilter);
    reg.allClasses = (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0;
    reg.classGuid = filter->dbcc_classguid;
  } else if (reg.type == DBT_DEVTYP_HANDLE) {
    if (header->dbch_size < offsetof(DEV_BROADCAST_HANDLE, dbch_eventguid)) {
      SetLastError(ERROR_INVALID_DATA);
      return nullptr;
    }
    const auto *filter = static_cast<const DEV_BROADCAST_HANDLE *>(NotificationFilter);
    // The handle is resolved once, here. The registration keeps the node id and the handle value
    // but no reference to the file, and later events are matched by node id alone.
    std::shared_ptr<sim::DeviceFile> file = winapi_internal::deviceFileFromHandle(filter->dbch_handle);
    if (!file) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    reg.handle = filter->dbch_handle;
    reg.nodeId = file->nodeId();
  } else {
    SetLastError(ERROR_INVALID_DATA);
    return nullptr;
  }
  // Installed once: installing waits for deliveries in progress, and this call
  // may come from a window procedure inside one.
  static std::once_flag installed;
  std::call_once(installed, [] { sim::setDeviceEventSink(&sink()); });
  Registrations &r = registrations();
  std::lock_guard<std::mutex> guard(r.lock);
  const uintptr_t key = r.next;
  // The first handle is 0x5E000000, the next 0x5E000004. The step happens under the table lock, so
  // two threads cannot get the same key.
  r.next += 4;
  r.entries[key] = reg;
  return reinterpret_cast<HDEVNOTIFY>(key);
}

// Once the entry is erased, a delivery already under way skips this key when it reaches it. A null
// handle fails like an unknown one, since keys start far above zero.
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle) {
  Registrations &r = registrations();
  std::lock_guard<std::mutex> guard(r.lock);
  if (!r.entries.erase(reinterpret_cast<uintptr_t>(Handle))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

/*
 * Runs the detector on two threads that share the queue, the known records and the notification
 * tables under one lock. The window thread registers for notifications, queues the interfaces
 * already present and then handles device messages. The worker takes queued paths in order,
 * resolves them, matches them against the filters and reports arrivals. Removals are handled at
 * once on the window thread, which also drops a queued arrival of the same path. Stopping ends the
 * window thread first, then the worker, and only then deletes the records.
 */
#include "DeviceDetectorWindows.h"
#include "DetectorText.h"

#include <windows.h>
#include <cfgmgr32.h>
#include <dbt.h>
#include <rpc.h>
#include <setupapi.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using detector_text::equalsNoCase;
using detector_text::lowerAscii;
using detector_text::writeErrorLine;

namespace {

// The detector whose window or worker thread this is, so that a callback that
// tries to stop its own detector can be told apart from any other caller.
thread_local const DeviceDetectorWindows *currentDetectorThread = nullptr;

GUID nullGuid() {
  GUID g;
  std::memset(&g, 0, sizeof g);
  return g;
}

// A critical section may be entered again by the thread that owns it. Callbacks made with the lock
// held rely on this when they call openDevice or releaseHandle, which take the same lock.
struct LockGuard {
  explicit LockGuard(CRITICAL_SECTION &cs_) : cs(cs_) { EnterCriticalSection(&cs); }
  ~LockGuard() { LeaveCriticalSection(&cs); }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;
  CRITICAL_SECTION &cs;
};

const wchar_t kWindowClassPrefix[] = L"{DDC33CE2-9A53-4031-9DBE-6DD064BEAAD6}";

} // namespace

bool DeviceQueueEntry::isEnumerationMarker() const { return GuidEquals(interfaceClass, nullGuid()) && path.empty(); }

DeviceDetectorWindows::DeviceDetectorWindows() { InitializeCriticalSection(&lock); }

DeviceDetectorWindows::~DeviceDetectorWindows() {
  if (onDetectorThread()) {
    // The threads that would have to end are running this very call.
    writeErrorLine("DD: detector destroyed from its own callback");
    std::abort();
  }
  stop();
  // Deleted last, because stop and both threads still use it.
  DeleteCriticalSection(&lock);
}

bool DeviceDetectorWindows::onDetectorThread() const { return currentDetectorThread == this; }

bool DeviceDetectorWindows::start(DeviceDetectorListener *newListener, const DeviceFilter *newFilters, int count) {
  // The window thread's handle doubles as the running flag; stop and a failed start set it back to
  // null.
  if (windowThread) return true;
  if (!newListener || !newFilters || count <= 0) return false;
  {
    LockGuard g(lock);
    listener = newListener;
    filters.assign(newFilters, newFilters + count);
  }
  startOk = false;
  HANDLE *events[] = {&startedEvent, &stopEvent, &wakeEvent};
  for (HANDLE *event : events) {
    // The events reset themselves when a wait consumes them, so a stop signal taken by one worker
    // does not end the next one. Events left by a failed start are used again.
    if (!*event) *event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!*event) return false;
  }
  // The worker first: a start that fails later then has one thread to end, and
  // every failed start leaves no thread behind.
  if (!workerThread) {
    workerThread = CreateThread(nullptr, 0, &DeviceDetectorWindows::workerThreadEntry, this, 0, &workerThreadId);
    if (!workerThread) return false;
  }
  windowThread = CreateThread(nullptr, 0, &DeviceDetectorWindows::windowThreadEntry, this, 0, &windowThreadId);
  if (!windowThread) {
    stopWorker();
    return false;
  }
  // The window thread sets startOk before it signals, so the value is settled once this wait
  // returns. The enumeration of present devices may still be going on when start returns.
  WaitForSingleObject(startedEvent, INFINITE);
  if (!startOk) {
    WaitForSingleObject(windowThread, INFINITE);
    CloseHandle(windowThread);
    windowThread = nullptr;
    stopWorker();
  }
  return startOk;
}

// Must be called without the lock: the worker may need it to finish the queue before it sees the
// stop event.
void DeviceDetectorWindows::stopWorker() {
  if (!workerThread) return;
  SetEvent(stopEvent);
  WaitForSingleObject(workerThread, INFINITE);
  CloseHandle(workerThread);
  workerThread = nullptr;
}

void DeviceDetectorWindows::stop() {
  if (onDetectorThread()) {
    writeErrorLine("DD: stop refused: called from a detector callback");
    return;
  }
  // The window thread goes first. On its way out it clears the handle records, which point into
  // the device records deleted at the end of this function.
  if (windowThread) {
    // Posted again until the thread ends: a post can only fail before the thread
    // has its message queue.
    do {
      PostThreadMessageW(windowThreadId, WM_QUIT, 0, 0);
    } while (WaitForSingleObject(windowThread, 100) == WAIT_TIMEOUT);
    CloseHandle(windowThread);
    windowThread = nullptr;
  }
  if (startedEvent) {
    CloseHandle(startedEvent);
    startedEvent = nullptr;
  }
  if (stopEvent) {
    stopWorker();
    CloseHandle(stopEvent);
    stopEvent = nullptr;
  }
  if (wakeEvent) {
    CloseHandle(wakeEvent);
    wakeEvent = nullptr;
  }
  // Both threads have ended by now, so the lock only keeps out openDevice and releaseHandle calls
  // from other threads.
  LockGuard g(lock);
  for (auto &entry : knownDevices) delete entry.second;
  knownDevices.clear();
}

DWORD WINAPI DeviceDetectorWindows::windowThreadEntry(LPVOID self) {
  auto *detector = static_cast<DeviceDetectorWindows *>(self);
  // Set before any callback can run on this thread, so that stop and the destructor recognise a
  // call from inside one.
  currentDetectorThread = detector;
  detector->windowThreadLoop();
  currentDetectorThread = nullptr;
  return 0;
}

DWORD WINAPI DeviceDetectorWindows::workerThreadEntry(LPVOID self) {
  auto *detector = static_cast<DeviceDetectorWindows *>(self);
  currentDetectorThread = detector;
  detector->workerLoop();
  currentDetectorThread = nullptr;
  return 0;
}

void DeviceDetectorWindows::windowThreadLoop() {
  // Notifications are registered before the enumeration, so a device plugged in between is not
  // missed. If it is seen both ways, processArrival drops the second path.
  const bool ok = createWindow();
  startOk = ok;
  SetEvent(startedEvent);
  if (!ok) return;
  int present;
  {
    // The lock is held until the marker is queued. The worker is woken during the enumeration, but
    // cannot empty the queue before the marker stands behind the paths: two present interfaces
    // give A, B, marker.
    LockGuard g(lock);
    present = enumeratePresentDevices();
    queueEvent(nullGuid(), std::wstring());
  }
  if (present == 0) listener->deviceEnumerationComplete(0);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  // Done here because a window can be destroyed only by the thread that created it.
  destroyWindow();
}

std::wstring DeviceDetectorWindows::windowClassName() {
  std::wstring name(kWindowClassPrefix);
  UUID uuid;
  const RPC_STATUS created = UuidCreate(&uuid);
  // An id that is unique only on this computer is good enough for a window class name.
  if (created == RPC_S_OK || created == RPC_S_UUID_LOCAL_ONLY) {
    RPC_WSTR text = nullptr;
    if (UuidToStringW(&uuid, &text) == RPC_S_OK && text) {
      // RPC_WSTR's element type differs between hosts; copy character by character.
      for (RPC_WSTR c = text; *c; ++c) name.push_back(static_cast<wchar_t>(*c));
      RpcStringFreeW(&text);
      return name;
    }
  }
  WCHAR module[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, module, MAX_PATH);
  if (length == 0) return name;
  const std::wstring path(module, length < MAX_PATH ? length : MAX_PATH);
  const size_t slash = path.rfind(L'\\');
  // The fallback is the program's file name and the tick count: C:\Tools\app.exe at tick 5000 adds
  // "app.exe_5000" to the prefix.
  name += slash == std::wstring::npos ? path : path.substr(slash + 1);
  name += L"_";
  name += std::to_wstring(static_cast<unsigned>(GetTickCount()));
  return name;
}

bool DeviceDetectorWindows::createWindow() {
  const std::wstring name = windowClassName();
  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSW existing;
  std::memset(&existing, 0, sizeof existing);
  if (!GetClassInfoW(module, name.c_str(), &existing)) {
    WNDCLASSW wc;
    std::memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = &DeviceDetectorWindows::windowProc;
    // Room for one pointer in each window, which later holds the detector for windowProc.
    wc.cbWndExtra = sizeof(void *);
    wc.hInstance = module;
    wc.lpszClassName = name.c_str();
    if (!RegisterClassW(&wc)) return false;
  }
  HWND created = CreateWindowExW(0, name.c_str(), L"", 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
  // Without a desktop (a service session, a headless Wine) only a message-only
  // window can be had; registered device notifications reach it all the same.
  if (!created)
    created = CreateWindowExW(0, name.c_str(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
  if (!created) return false;
  // From here on the window and the notification table are shared: openLocked reads the first and
  // processArrival the second, both possibly on other threads.
  LockGuard g(lock);
  window = created;
  for (const DeviceFilter &filter : filters) {
    const GUID cls = filter.guid();
    // One registration serves all filters of a class; a second one would deliver each device
    // twice.
    if (interfaceNotifications.count(cls)) continue;
    DEV_BROADCAST_DEVICEINTERFACE_W request;
    std::memset(&request, 0, sizeof request);
    request.dbcc_size = sizeof request;
    request.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    request.dbcc_classguid = cls;
    HDEVNOTIFY notification = RegisterDeviceNotificationW(window, &request, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (notification) interfaceNotifications[cls] = notification;
  }
  // A class that could not be registered is left out, and the start fails only when no class is
  // left.
  if (interfaceNotifications.empty()) {
    DestroyWindow(window);
    window = nullptr;
    return false;
  }
  // Messages sent while the window was being created find a null pointer here and get only the
  // default handling.
  SetWindowLongPtrW(window, 0, reinterpret_cast<LONG_PTR>(this));
  return true;
}

void DeviceDetectorWindows::destroyWindow() {
  LockGuard g(lock);
  for (auto &entry : interfaceNotifications) UnregisterDeviceNotification(entry.second);
  interfaceNotifications.clear();
  // The handles stay open and their users still release and close them.
  for (auto &entry : handleRecords) UnregisterDeviceNotification(entry.second.notification);
  handleRecords.clear();
  if (window) DestroyWindow(window);
  window = nullptr;
}

// The caller holds the lock. The result counts the queued paths, before any filter has been
// applied, so it can be higher than the number of devices reported later.
int DeviceDetectorWindows::enumeratePresentDevices() {
  int count = 0;
  for (const auto &entry : interfaceNotifications) {
    GUID cls = entry.first;
    HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) continue;
    SP_DEVICE_INTERFACE_DATA data;
    for (DWORD index = 0;; ++index) {
      std::memset(&data, 0, sizeof data);
      data.cbSize = sizeof data;
      if (!SetupDiEnumDeviceInterfaces(set, nullptr, &cls, index, &data)) break;
      DWORD required = 0;
      // This call only asks for the size. It is expected to fail for want of a buffer, so its
      // result is ignored and the size is checked instead.
      SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
      if (required == 0) continue;
      HLOCAL block = LocalAlloc(LMEM_FIXED, required);
      if (!block) continue;
      auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(block);
      std::memset(detail, 0, required);
      // The API wants the size of the fixed structure here, not that of the whole block with the
      // path.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) {
        queueEvent(cls, detail->DevicePath);
        ++count;
      }
      LocalFree(block);
    }
    SetupDiDestroyDeviceInfoList(set);
  }
  if (!eventQueue.empty()) SetEvent(wakeEvent);
  return count;
}

// The caller holds the lock and must signal wakeEvent itself, as nothing here wakes the worker.
void DeviceDetectorWindows::queueEvent(const GUID &interfaceClass, const std::wstring &path) {
  eventQueue.push_back(DeviceQueueEntry{interfaceClass, path});
}

void DeviceDetectorWindows::workerLoop() {
  HANDLE events[2] = {stopEvent, wakeEvent};
  for (;;) {
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    // When both events are set the wait reports the lower index, so stopping wins over new work.
    if (woke == WAIT_OBJECT_0) return;
    if (woke != WAIT_OBJECT_0 + 1) continue;
    // Devices still being installed are resolved once their installation is done.
    while (CMP_WaitNoPendingInstallEvents(1000) == WAIT_TIMEOUT)
      if (WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0) return;
    EnterCriticalSection(&lock);
    while (!eventQueue.empty()) {
      // A copy, because the entry is erased before the marker's callback runs.
      const DeviceQueueEntry entry = eventQueue.front();
      const bool marker = entry.isEnumerationMarker();
      if (!marker) processArrival(entry.interfaceClass, entry.path);
      eventQueue.erase(eventQueue.begin());
      const int count = static_cast<int>(knownDevices.size());
      // The lock is dropped between entries so that the window thread can handle a removal in the
      // middle of a long queue. That removal may change the queue, so each round reads the front
      // anew.
      LeaveCriticalSection(&lock);
      if (marker) listener->deviceEnumerationComplete(count);
      EnterCriticalSection(&lock);
    }
    LeaveCriticalSection(&lock);
  }
}

// Runs with the lock held, through the callback as well. The first filter that fits decides, so an
// interface that fits several filters is reported once.
void DeviceDetectorWindows::processArrival(const GUID &interfaceClass, const std::wstring &path) {
  const std::wstring key = lowerAscii(path);
  if (knownDevices.count(key)) return;
  auto *record = new DeviceInstance();
  if (!fillDeviceInstance(interfaceClass, path, record)) {
    delete record;
    return;
  }
  const GUID recordClass = record->identity.guid();
  for (const DeviceFilter &filter : filters) {
    const GUID cls = filter.guid();
    // The table is empty once the window is destroyed, so paths still queued during a stop are
    // resolved but not reported.
    if (!interfaceNotifications.count(cls)) continue;
    // Zero matches any id: a filter with vendor 0x1234 and product 0 takes 0x1234/0x5678, but not
    // 0x4321/0x5678.
    if (filter.vendorId != 0 && filter.vendorId != record->identity.vendorId) continue;
    if (filter.productId != 0 && filter.productId != record->identity.productId) continue;
    if (!GuidEquals(cls, nullGuid()) && !GuidEquals(cls, recordClass)) continue;
    // The record gets its key and its place in the map before the callback, because openDevice
    // looks it up there by path.
    record->path = key;
    knownDevices[key] = record;
    listener->deviceArrived(record);
    return;
  }
  delete record;
}

// The caller holds the lock. A path that is not known is no error: its arrival may still be
// queued, or its removal may already have been handled through another message.
void DeviceDetectorWindows::processRemoval(const std::wstring &path) {
  const std::wstring key = lowerAscii(path);
  auto known = knownDevices.find(key);
  if (known != knownDevices.end()) {
    DeviceInstance *record = known->second;
    // The record is about to be deleted, so no handle record may go on pointing to it. Marks in
    // closedHandles stay, since users still have to release those values.
    for (auto it = handleRecords.begin(); it != handleRecords.end();) {
      if (it->second.instance == record) {
        UnregisterDeviceNotification(it->second.notification);
        it = handleRecords.erase(it);
      } else {
        ++it;
      }
    }
    // Forgotten before the callback, so that an open from inside it cannot
    // register a handle on a record about to be deleted.
    knownDevices.erase(known);
    listener->deviceRemoved(record);
    delete record;
  }
  for (auto it = eventQueue.begin(); it != eventQueue.end(); ++it) {
    if (!it->path.empty() && equalsNoCase(it->path, key)) {
      eventQueue.erase(it);
      break;
    }
  }
  // A marker now in front has no arrival left before it. With A and the marker queued, removing A
  // leaves the marker alone, so the completion is reported here, and erasing it keeps the worker
  // from reporting it again.
  if (!eventQueue.empty() && eventQueue.front().isEnumerationMarker()) {
    eventQueue.erase(eventQueue.begin());
    listener->deviceEnumerationComplete(static_cast<int>(knownDevices.size()));
  }
}

LRESULT CALLBACK DeviceDetectorWindows::windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto *detector = reinterpret_cast<DeviceDetectorWindows *>(GetWindowLongPtrW(hwnd, 0));
  if (detector) detector->onDeviceChange(hwnd, message, wParam, lParam);
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

void DeviceDetectorWindows::onDeviceChange(HWND, UINT message, WPARAM wParam, LPARAM lParam) {
  // Other events of this message fall outside the range, and some carry no header in lParam.
  if (message != WM_DEVICECHANGE || wParam < DBT_DEVICEARRIVAL || wParam > DBT_DEVICEREMOVECOMPLETE) return;
  const auto *header = reinterpret_cast<const DEV_BROADCAST_HDR *>(lParam);
  if (!header) return;
  const DWORD type = header->dbch_devicetype;
  // Both views are set up in advance, but each may be read only after the type has been checked.
  const auto *iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W *>(header);
  const auto *handle = reinterpret_cast<const DEV_BROADCAST_HANDLE *>(header);
  switch (wParam) {
  case DBT_DEVICEARRIVAL:
    writeErrorLine("DD: DBT_DEVICEARRIVAL");
    if (type == DBT_DEVTYP_DEVICEINTERFACE) {
      {
        LockGuard g(lock);
        // Only queued here: resolving may have to wait for an installation, and this thread must
        // stay free to answer removal queries.
        queueEvent(iface->dbcc_classguid, iface->dbcc_name);
      }
      SetEvent(wakeEvent);
    }
    break;
  case DBT_DEVICEQUERYREMOVE:
    writeErrorLine("DD: DBT_DEVICEQUERYREMOVE");
    // The handle is closed before windowProc returns its answer, so this detector's handle does
    // not hold up the removal.
    if (type == DBT_DEVTYP_HANDLE) onHandleQueryRemove(handle->dbch_handle);
    break;
  case DBT_DEVICEQUERYREMOVEFAILED:
    writeErrorLine("DD: DBT_DEVICEQUERYREMOVEFAILED");
    if (type == DBT_DEVTYP_HANDLE) onHandleQueryRemoveFailed(handle->dbch_handle);
    break;
  case DBT_DEVICEREMOVECOMPLETE:
    writeErrorLine("DD: DBT_DEVICEREMOVECOMPLETE");
    if (type == DBT_DEVTYP_DEVICEINTERFACE) {
      LockGuard g(lock);
      processRemoval(iface->dbcc_name);
    } else if (type == DBT_DEVTYP_HANDLE) {
      LockGuard g(lock);
      auto it = handleRecords.find(handle->dbch_handle);
      if (it != handleRecords.end()) {
        // Copied because processRemoval deletes the record that owns this string while it still
        // uses the path. If the interface message came first, the handle record is already gone
        // and the removal is not reported twice.
        const std::wstring path = it->second.instance->path;
        processRemoval(path);
      }
    }
    break;
  default: // DBT_DEVICEREMOVEPENDING
    break;
  }
}

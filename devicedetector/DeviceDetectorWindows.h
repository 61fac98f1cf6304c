// The Windows detector: a hidden window on its own thread receives device-change
// notifications and enumerates the interfaces present at start; a worker thread
// resolves queued interface paths into records and reports arrivals.
#pragma once

#include "DeviceDetector.h"

#include <windows.h>

#include <map>
#include <set>
#include <string>
#include <vector>

struct DeviceQueueEntry {
  GUID interfaceClass;
  std::wstring path; // as Windows reported it

  // The completion marker: GUID_NULL and no path.
  bool isEnumerationMarker() const;
};

struct OpenHandleRecord {
  HDEVNOTIFY notification = nullptr;
  DeviceInstance *instance = nullptr; // the detector's own record
  AccessFlags access = 0;
  ShareFlags share = 0;
  uint32_t flagsAndAttributes = 0;
  bool closedByDetector = false; // closed on a query-remove, waiting for a veto or the removal
};

struct GuidLessOrder {
  bool operator()(const GUID &a, const GUID &b) const { return GuidLess(a, b); }
};

class DeviceDetectorWindows : public DeviceDetector {
public:
  DeviceDetectorWindows();
  ~DeviceDetectorWindows() override;
  DeviceDetectorWindows(const DeviceDetectorWindows &) = delete;
  DeviceDetectorWindows &operator=(const DeviceDetectorWindows &) = delete;

  bool start(DeviceDetectorListener *listener, const DeviceFilter *filters, int count) override;
  void stop() override;
  HANDLE openDevice(const DeviceInstance *instance, AccessFlags access, ShareFlags share,
                    SECURITY_ATTRIBUTES *security, uint32_t flagsAndAttributes) override;
  bool releaseHandle(HANDLE handle) override;

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  static std::wstring windowClassName();

  // Resolves an interface path of `interfaceClass` into `record` (all but `path`).
  bool fillDeviceInstance(const GUID &interfaceClass, const std::wstring &path, DeviceInstance *record);

private:
  static DWORD WINAPI windowThreadEntry(LPVOID self);
  static DWORD WINAPI workerThreadEntry(LPVOID self);
  void windowThreadLoop();
  void workerLoop();
  bool createWindow();
  void destroyWindow();
  int enumeratePresentDevices();
  void queueEvent(const GUID &interfaceClass, const std::wstring &path);
  void processArrival(const GUID &interfaceClass, const std::wstring &path);
  void processRemoval(const std::wstring &path);
  void onDeviceChange(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
  void onHandleQueryRemove(HANDLE handle);
  void onHandleQueryRemoveFailed(HANDLE handle);
  HANDLE openLocked(DeviceInstance *own, AccessFlags access, ShareFlags share, SECURITY_ATTRIBUTES *security,
                    uint32_t flagsAndAttributes, HANDLE mayReuse);
  bool onDetectorThread() const;
  void stopWorker();

  HWND window = nullptr;
  HANDLE windowThread = nullptr;
  DWORD windowThreadId = 0;
  HANDLE startedEvent = nullptr;
  HANDLE stopEvent = nullptr;
  HANDLE workerThread = nullptr;
  DWORD workerThreadId = 0;
  HANDLE wakeEvent = nullptr;
  bool startOk = false;
  CRITICAL_SECTION lock;
  std::map<std::wstring, DeviceInstance *> knownDevices;
  std::vector<DeviceFilter> filters;
  std::vector<DeviceQueueEntry> eventQueue;
  std::map<GUID, HDEVNOTIFY, GuidLessOrder> interfaceNotifications;
  std::map<HANDLE, OpenHandleRecord> handleRecords;
  // Handle values this detector closed on a query-remove whose users have not
  // released them yet; they outlive records, removals and stop.
  std::set<HANDLE> closedHandles;
};

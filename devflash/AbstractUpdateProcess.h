// Devflash's frame for one firmware update: the device's ids, the image, the open
// interfaces of the device (each with a copy of the detector's record), the worker
// thread that runs the update, and the "Progress: " and "Finished: " lines.
#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DeviceDetector.h"

class AbstractUpdateProcess {
public:
  AbstractUpdateProcess();
  AbstractUpdateProcess(const AbstractUpdateProcess &) = delete;
  AbstractUpdateProcess &operator=(const AbstractUpdateProcess &) = delete;

  virtual bool hasDevices();
  // Closes every handle (giving each value back to the detector first), then
  // opens each interface again in order; after a failed open that entry and
  // those behind it are INVALID_HANDLE_VALUE until a later reopen succeeds.
  virtual bool reopenDevices();
  virtual bool checkImage(const std::wstring &path) = 0;
  virtual bool update(const std::wstring &path) = 0;
  virtual bool abort() = 0;

  void setDevice(int vid, int pid, DeviceDetector *detector);
  bool setImagePath(const std::wstring &path);
  // Takes over the handle. A handle already present keeps its first record.
  void addDevice(HANDLE handle, const DeviceInstance *instance);
  // The handles in the order their interfaces arrived.
  std::vector<HANDLE> deviceHandles() const;
  bool start();
  bool abortIfRunning();
  bool isRunning() const { return running.load(); }

  void progress(int percent);
  void finished(bool success);

  // Whether an interface belongs to the physical device of the interfaces held so
  // far (the same USB device node); true while none is held.
  bool belongsToDevice(const DeviceInstance &instance) const;
  // The detector reopened a handle after a vetoed removal. Returns false when the
  // old handle is not one of ours (the caller then owns the new one); `instance`,
  // the detector's record, finds the entry whose handle the update thread has
  // just been given and not yet stored. The old value, closed by the detector,
  // is released to it once nothing of this process can still use it: at once
  // before the update starts, else when the update thread next reopens its
  // handles, or at the end of the update.
  bool replaceHandle(HANDLE oldHandle, HANDLE newHandle, const DeviceInstance *instance = nullptr);
  // Gives up every handle (released to the detector, closed unless it closed the
  // value itself). Only while no update thread runs: before the start or after it.
  void releaseAllDevices();
  // Waits for the worker thread to end, if it was started.
  void waitForEnd();

  HANDLE doneEvent = INVALID_HANDLE_VALUE;
  int vid = 0;
  int pid = 0;
  std::wstring imagePath;
  std::thread thread;
  bool testStorage = false;
  DeviceDetector *detector = nullptr;

protected:
  ~AbstractUpdateProcess();
  void run();

  // Closes a handle unless the detector closed it already on a query-remove.
  void releaseAndClose(HANDLE handle);
  // Old values of followed handle changes, which the update thread may still
  // hold copies of; taken from the list to be released once it holds none.
  std::vector<HANDLE> takeRetiredHandles();
  void releaseRetired(const std::vector<HANDLE> &handles);

  // Arrival order matters to the interface classification, so the handles are
  // kept in a sequence. Guarded by devicesLock: the detector's window thread
  // follows handle changes while the update thread reopens.
  std::vector<std::pair<HANDLE, DeviceInstance>> devices;
  // Values the detector closed and reopened under another value while the update
  // thread ran; still marked in the detector until released. Guarded by devicesLock.
  std::vector<HANDLE> retiredHandles;
  bool updateEnded = false; // guarded by devicesLock
  // The entry whose handle the update thread is opening, guarded by devicesLock.
  static constexpr size_t kNotOpening = static_cast<size_t>(-1);
  size_t opening = kNotOpening;
  mutable std::mutex devicesLock;

private:
  std::atomic<bool> running{false};
  std::once_flag joined;
};

#include "DDListener.h"

// Some SDKs declare the HID functions without C linkage for C++ callers.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}

std::atomic<bool> processStarted{false};

DDListener::DDListener(int vid_, int pid_, int usagePage_, const std::vector<std::wstring> &paths_,
                       const std::wstring &image_, DeviceDetector *detector_, HANDLE doneEvent_,
                       bool testStorage_)
    : vid(vid_), pid(pid_), usagePage(usagePage_), paths(paths_), testStorage(testStorage_), image(image_),
      detector(detector_), doneEvent(doneEvent_) {}

DDListener::~DDListener() {
  // The detector has stopped: no callback comes any more. Each update thread has
  // ended before its handles are given up.
  for (auto &p : made) {
    p->waitForEnd();
    p->releaseAllDevices();
  }
}

bool DDListener::matches(const DeviceInstance &instance, HANDLE handle) const {
  if (!paths.empty()) {
    for (const std::wstring &p : paths)
      if (p == instance.path) return true;
    return false;
  }
  PHIDP_PREPARSED_DATA data = nullptr;
  if (!HidD_GetPreparsedData(handle, &data)) return false;
  HIDP_CAPS caps = {};
  const NTSTATUS status = HidP_GetCaps(data, &caps);
  HidD_FreePreparsedData(data);
  return status == HIDP_STATUS_SUCCESS && caps.UsagePage == usagePage;
}

void DDListener::releaseAndClose(HANDLE handle) {
  if (detector->releaseHandle(handle)) CloseHandle(handle);
}

void DDListener::deviceArrived(DeviceInstance *instance) {
  if (!instance || !detector) return;
  // An id above 0xFFFF names no USB device; an update already started is the only one.
  if (vid < 1 || vid > 0xFFFF || pid < 1 || pid > 0xFFFF || started.load()) return;
  // Overlapped, so that every report transfer can be given a time limit.
  HANDLE handle = detector->openDevice(instance, 3, 0, nullptr, FILE_FLAG_OVERLAPPED);
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;

  if (matches(*instance, handle)) {
    if (!process) {
      made.push_back(std::make_unique<NxpAppUpdateProcess>());
      process = made.back().get();
      process->doneEvent = doneEvent;
      process->testStorage = testStorage;
      process->setDevice(vid, pid, detector);
    }
    // Interfaces of another physical device with the same ids stay out.
    if (process->belongsToDevice(*instance) && process->setImagePath(image)) {
      process->addDevice(handle, instance);
      if (process->isReady()) {
        processStarted = true;
        started = process;
        if (!process->start()) {
          processStarted = false;
          started = nullptr;
        }
      }
      return;
    }
  }
  releaseAndClose(handle);
}

void DDListener::deviceRemoved(DeviceInstance *instance) {
  if (!instance) return;
  if (!process) return;
  if (instance->identity.productId == process->pid && instance->identity.vendorId == process->vid) {
    process->abortIfRunning();
    // A process that never started uses its handles no more; a running one keeps
    // them until its thread has ended.
    if (!process->isRunning()) process->releaseAllDevices();
    process = nullptr;
  }
}

void DDListener::deviceHandleChanged(DeviceInstance *instance, void *oldHandle, void *newHandle) {
  // Follows the handle the detector reopened after a vetoed removal; the process
  // gives the old value back to the detector once it can no longer use it.
  NxpAppUpdateProcess *owner = started.load();
  if (!owner) owner = process;
  if (owner && owner->replaceHandle(oldHandle, newHandle, instance)) return;
  // Not ours: the detector closed the old value itself, so it is released only.
  if (detector && oldHandle != newHandle) detector->releaseHandle(oldHandle);
  if (newHandle && newHandle != INVALID_HANDLE_VALUE) releaseAndClose(newHandle);
}

void DDListener::deviceEnumerationComplete(int) {
  if (processStarted.load()) return;
  processStarted.exchange(false);
  SetEvent(doneEvent);
}

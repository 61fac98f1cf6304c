// Devflash's detector listener: opens every arriving HID interface of the device,
// keeps those the options select, and starts the update once the interfaces the
// protocol needs are present.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "DeviceDetector.h"
#include "NxpAppUpdateProcess.h"

// Set when an update process has been started; it stays set for the rest of the
// run, so neither a removal nor a late enumeration-complete can turn a running
// update into "no update started".
extern std::atomic<bool> processStarted;

class DDListener : public DeviceDetectorListener {
public:
  DDListener(int vid, int pid, int usagePage, const std::vector<std::wstring> &paths, const std::wstring &image,
             DeviceDetector *detector, HANDLE doneEvent, bool testStorage);
  // Frees the processes it made, once each has ended; the detector must have stopped.
  ~DDListener();
  DDListener(const DDListener &) = delete;
  DDListener &operator=(const DDListener &) = delete;

  void deviceArrived(DeviceInstance *instance) override;
  void deviceRemoved(DeviceInstance *instance) override;
  void deviceHandleChanged(DeviceInstance *instance, void *oldHandle, void *newHandle) override;
  void deviceEnumerationComplete(int count) override;

  // The process that was started, or null; read by the entry point after the wait.
  NxpAppUpdateProcess *startedProcess() const { return started.load(); }

  int vid;
  int pid;
  int usagePage;
  std::vector<std::wstring> paths;
  bool testStorage;
  std::wstring image;
  DeviceDetector *detector;
  HANDLE doneEvent;
  NxpAppUpdateProcess *process = nullptr;

private:
  bool matches(const DeviceInstance &instance, HANDLE handle) const;
  void releaseAndClose(HANDLE handle);

  // At most one update per run; kept after a removal so that handle changes of
  // the running update are still followed.
  std::atomic<NxpAppUpdateProcess *> started{nullptr};
  // Every process made, also those forgotten after a removal.
  std::vector<std::unique_ptr<NxpAppUpdateProcess>> made;
};

// AbstractHidDevice over the Windows HID driver stack: CreateFileW for overlapped
// I/O, feature and string requests through hid.dll on a worker thread of the
// device (or inline in the caller), output and input reports by overlapped
// WriteFile/ReadFile completed by the process-wide WindowsEventHandler.
#pragma once

#include <windows.h>
#include <cfgmgr32.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "abstracthiddevice.h"
#include "hidsdk.h"

// The OVERLAPPED record of one output or input transfer, with its own
// unnamed auto-reset event. Owned by the completion handler once started.
struct HidOverlapped {
  HidOverlapped();
  ~HidOverlapped(); // does not close the event: the completion handler does
  HidOverlapped(const HidOverlapped &) = delete;
  HidOverlapped &operator=(const HidOverlapped &) = delete;

  OVERLAPPED overlapped;
};

class WindowsHidDevice : public AbstractHidDevice {
public:
  WindowsHidDevice();
  explicit WindowsHidDevice(HANDLE handle); // adopts the open handle
  ~WindowsHidDevice() override;

  bool isOpen() override;
  HANDLE handle() override;
  OpFuture setReport(uint8_t reportId, const Buffer &data) override;
  OpFuture getReport(const Buffer &buffer) override;
  OpFuture setFeature(uint8_t reportId, const Buffer &data) override;
  OpFuture getFeature(uint8_t reportId, const Buffer &buffer) override;
  void cancelIo() override;
  void setUseWorkerThread(bool use) override;
  int usage() override;
  int usagePage() override;
  HidLinkCollectionNode *linkCollections() override;
  StrFuture requestManufacturerString() override;
  StrFuture requestProductString() override;
  StrFuture requestSerialNumberString() override;
  StrFuture requestIndexedString(uint32_t index) override;
  int reportLength(HidReportType type) override;
  bool open_impl(AccessFlags access, ShareFlags share,
                 const std::shared_ptr<HidDescriptorHandleBase> &descriptor) override;
  bool close_impl() override;
  Buffer createReportBuffer(HidReportType type) override;

  // Ends the use of a handle that its owner has closed already (the detector
  // does so when Windows asks to remove the device): as close, except that the
  // handle value is neither cancelled nor closed again, since it may name
  // another object by now. Returns whether the device was open.
  bool abandonHandle();

  // The handle without the device lock, for the completion handler.
  HANDLE rawHandle() const { return deviceHandle.load(); }

  // Topmost ancestor of `node` reached through ancestors that all carry the
  // vendor and product id of its parent; `node` itself when the parent has none.
  static DEVINST parentVidPid(DEVINST node);
  // Path of the first present interface of `interfaceClass` under `enumerator`.
  static std::wstring enumerateInterfaces(const std::wstring &enumerator, const GUID *interfaceClass);

private:
  // A queued request: run(false) performs it, run(true) completes it as
  // discarded, so that no caller waits for ever on a request nobody will run.
  typedef std::function<void(bool discard)> Task;

  // The close sequence; `handleIsOurs` false leaves the handle value alone.
  bool shutDown(bool handleIsOurs);
  void loadCaps();
  void startWorker();
  void workerLoop(uint64_t generation);
  int reportLengthLocked(HidReportType type) const;
  // Runs the task now (inline) or hands it to the worker; deviceLock is held.
  void dispatch(Task task);
  StrFuture stringRequest(int kind, uint32_t index);

  std::mutex deviceLock;
  std::atomic<HANDLE> deviceHandle;
  std::unique_ptr<HIDP_CAPS> caps;
  std::atomic<bool> useWorkerThread{true};
  std::thread worker;
  std::list<Task> queue;
  std::mutex queueLock;
  std::condition_variable queueCondition;
  std::atomic<bool> wake{false};
  std::atomic<bool> stop{false};
  // Which worker is the current one; a worker whose number is no longer
  // current ends even when a reopen has cleared `stop` again.
  uint64_t workerGeneration = 0;
};

// The vendor or product id in the (at most) four characters after `key`; 0 when absent.
uint16_t hexIdAfter(const std::wstring &deviceId, const std::wstring &key);

// The one completion thread of the process: waits on the events of every
// started output and input transfer, fetches each outcome and sets its promise,
// and fails and cancels the transfers of a device that is being closed.
#pragma once

#include <windows.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "abstracthiddevice.h"

struct HidOverlapped;

struct HidPendingOperation {
  AbstractHidDevice *device = nullptr; // not owned
  std::unique_ptr<HidOverlapped> overlapped;
  hidutil::promise<AbstractHidDevice::AsyncOpResult> promise;
  AbstractHidDevice::Buffer buffer; // keeps the transfer's memory alive
  uint8_t reportId = 0;
};

class WindowsEventHandler {
public:
  static WindowsEventHandler *instance();

  // Registers a started transfer; the handler takes over `overlapped`.
  void addOperation(AbstractHidDevice *device, const AbstractHidDevice::Buffer &buffer,
                    uint8_t reportId, HidOverlapped *overlapped,
                    const hidutil::promise<AbstractHidDevice::AsyncOpResult> &promise);
  // Fails (count -2) and cancels every registered transfer of `device`. With
  // `cancelIo` false the device's handle is already closed (which ended its I/O)
  // and is not touched.
  void cancelOperations(AbstractHidDevice *device, bool cancelIo = true);

  // Most events one wait covers: the Windows limit less the quit and wake events.
  static const size_t maxWaitedTransfers = MAXIMUM_WAIT_OBJECTS - 2;

private:
  WindowsEventHandler();
  ~WindowsEventHandler();
  WindowsEventHandler(const WindowsEventHandler &) = delete;
  WindowsEventHandler &operator=(const WindowsEventHandler &) = delete;

  void run();
  // The outcome of a transfer without waiting; false while it has not ended.
  static bool outcome(AbstractHidDevice *device, HidOverlapped &record, int32_t &count, DWORD &error);
  void completeOperation(HANDLE event);
  // A cancelled transfer whose I/O has ended: its event is closed and its
  // record and buffer freed. Returns false when `event` is not a cancelled one.
  bool retireCancelled(HANDLE event);
  // After a failed wait: completes what has ended, without waiting.
  void examineAfterFailedWait(const std::vector<HANDLE> &set);
  void shutdown();

  std::recursive_mutex handlerLock;
  std::thread completionThread;
  std::vector<HANDLE> pendingEvents;
  std::map<HANDLE, HidPendingOperation> operations;
  std::map<AbstractHidDevice *, std::list<HANDLE>> deviceEvents;
  HANDLE wakeEvent = nullptr;
  HANDLE quitEvent = nullptr;

  // Transfers already answered as cancelled whose I/O may still be running:
  // their memory stays valid, and the thread keeps waiting on their events,
  // until the system has finished with them. In cancellation order.
  std::vector<HANDLE> cancelledEvents;
  std::map<HANDLE, HidPendingOperation> cancelled;
  // Where the next wait starts when more transfers are registered than one wait holds.
  size_t windowStart = 0;
};

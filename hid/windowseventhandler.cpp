#include "windowseventhandler.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>

#include "windowshiddevice.h"

namespace {

// With more transfers than one wait holds, each group is waited on this long before the next one's turn.
const DWORD groupTurnMs = 10;
// After a failed wait the thread pauses this long (still answering quit and wake) instead of spinning.
const DWORD failedWaitPauseMs = 100;

void eraseEvent(std::vector<HANDLE> &events, HANDLE event) {
  auto it = std::find(events.begin(), events.end(), event);
  if (it != events.end())
    events.erase(it);
}

HANDLE deviceHandleOf(AbstractHidDevice *device) {
  // Only WindowsHidDevice registers transfers; its handle is read without its lock.
  return static_cast<WindowsHidDevice *>(device)->rawHandle();
}

} // namespace

WindowsEventHandler *WindowsEventHandler::instance() {
  static WindowsEventHandler *handler = [] {
    auto *h = new WindowsEventHandler();
    // The thread is told to end before the process's static objects go away.
    std::atexit([] { instance()->shutdown(); });
    return h;
  }();
  return handler;
}

WindowsEventHandler::WindowsEventHandler() {
  wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  quitEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  completionThread = std::thread([this] { run(); });
}

WindowsEventHandler::~WindowsEventHandler() {
  shutdown();
  CloseHandle(wakeEvent);
  CloseHandle(quitEvent);
}

void WindowsEventHandler::shutdown() {
  if (!completionThread.joinable())
    return;
  SetEvent(quitEvent);
  completionThread.join();
}

bool WindowsEventHandler::outcome(AbstractHidDevice *device, HidOverlapped &record, int32_t &count, DWORD &error) {
  DWORD bytes = 0;
  const BOOL ok = GetOverlappedResult(deviceHandleOf(device), &record.overlapped, &bytes, FALSE);
  count = static_cast<int32_t>(bytes);
  error = 0;
  if (ok)
    return true;
  error = GetLastError();
  if (error == ERROR_IO_INCOMPLETE)
    return false;
  count = (error == ERROR_CANCELLED || error == ERROR_OPERATION_ABORTED) ? -2 : -1;
  return true;
}

void WindowsEventHandler::addOperation(AbstractHidDevice *device, const AbstractHidDevice::Buffer &buffer,
                                       uint8_t reportId, HidOverlapped *overlapped,
                                       const hidutil::promise<AbstractHidDevice::AsyncOpResult> &promise) {
  std::unique_ptr<HidOverlapped> record(overlapped);
  // A transfer that has ended already (an input report that was waiting, say)
  // is answered here: a round through the thread would only add two wake-ups.
  int32_t count = 0;
  DWORD error = 0;
  if (outcome(device, *record, count, error)) {
    hidutil::promise<AbstractHidDevice::AsyncOpResult> answer = promise;
    answer.set_value(hidutil::makeOpResult(error == 0, count, buffer, reportId, error));
    CloseHandle(record->overlapped.hEvent);
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(handlerLock);
  HANDLE event = record->overlapped.hEvent;
  pendingEvents.push_back(event);
  SetEvent(wakeEvent);
  deviceEvents[device].push_back(event);
  // Built in place: a default entry would make a promise state (and its event) only to drop it.
  operations.emplace(event, HidPendingOperation{device, std::move(record), promise, buffer, reportId});
}

void WindowsEventHandler::completeOperation(HANDLE event) {
  std::lock_guard<std::recursive_mutex> guard(handlerLock);
  auto it = operations.find(event);
  if (it == operations.end())
    return;
  HidPendingOperation &entry = it->second;
  int32_t count = 0;
  DWORD error = 0;
  // Not ended yet: the record must stay valid; its event is signalled again when it ends.
  if (!outcome(entry.device, *entry.overlapped, count, error))
    return;
  entry.promise.set_value(hidutil::makeOpResult(error == 0, count, entry.buffer, entry.reportId, error));

  eraseEvent(pendingEvents, event);
  CloseHandle(event);
  auto dev = deviceEvents.find(entry.device);
  if (dev != deviceEvents.end()) {
    dev->second.remove(event);
    if (dev->second.empty())
      deviceEvents.erase(dev);
  }
  operations.erase(it);
}

bool WindowsEventHandler::retireCancelled(HANDLE event) {
  std::lock_guard<std::recursive_mutex> guard(handlerLock);
  auto it = cancelled.find(event);
  if (it == cancelled.end())
    return false;
  eraseEvent(cancelledEvents, event);
  CloseHandle(event);
  cancelled.erase(it);
  return true;
}

void WindowsEventHandler::cancelOperations(AbstractHidDevice *device, bool cancelIo) {
  std::lock_guard<std::recursive_mutex> guard(handlerLock);
  const HANDLE h = deviceHandleOf(device);
  // A closed device has nothing left to cancel.
  if (h == INVALID_HANDLE_VALUE)
    cancelIo = false;
  auto dev = deviceEvents.find(device);
  if (dev != deviceEvents.end()) {
    for (HANDLE event : dev->second) {
      eraseEvent(pendingEvents, event);
      auto it = operations.find(event);
      if (it == operations.end())
        continue;
      HidPendingOperation entry = std::move(it->second);
      operations.erase(it);
      entry.promise.set_value(hidutil::makeOpResult(false, -2, entry.buffer, entry.reportId, 0));
      if (cancelIo)
        CancelIoEx(h, &entry.overlapped->overlapped);
      // The system may still write the record and the buffer until the cancelled
      // I/O has ended, which its event tells: the thread frees it then.
      cancelledEvents.push_back(event);
      cancelled.emplace(event, std::move(entry));
    }
    deviceEvents.erase(dev);
    SetEvent(wakeEvent);
  }
  if (cancelIo)
    CancelIoEx(h, nullptr);
}

void WindowsEventHandler::examineAfterFailedWait(const std::vector<HANDLE> &set) {
  std::lock_guard<std::recursive_mutex> guard(handlerLock);
  for (HANDLE event : set) {
    if (operations.count(event)) {
      completeOperation(event); // leaves a transfer that has not ended registered
    } else if (cancelled.count(event)) {
      if (WaitForSingleObject(event, 0) == WAIT_OBJECT_0)
        retireCancelled(event);
    }
  }
}

void WindowsEventHandler::run() {
  for (;;) {
    std::vector<HANDLE> set;
    DWORD timeout = INFINITE;
    {
      std::lock_guard<std::recursive_mutex> guard(handlerLock);
      const size_t registered = pendingEvents.size();
      const size_t total = registered + cancelledEvents.size();
      auto at = [&](size_t i) { return i < registered ? pendingEvents[i] : cancelledEvents[i - registered]; };
      if (total <= maxWaitedTransfers) {
        windowStart = 0;
        for (size_t i = 0; i < total; ++i)
          set.push_back(at(i));
      } else {
        // One wait cannot hold them all: the groups take turns, each for a short time.
        if (windowStart >= total)
          windowStart = 0;
        for (size_t k = 0; k < maxWaitedTransfers; ++k)
          set.push_back(at((windowStart + k) % total));
        timeout = groupTurnMs;
      }
      set.push_back(quitEvent);
      set.push_back(wakeEvent);
    }
    const DWORD n = static_cast<DWORD>(set.size());
    const DWORD r = WaitForMultipleObjects(n, set.data(), FALSE, timeout);
    if (r == WAIT_OBJECT_0 + n - 2)
      return;
    if (r == WAIT_OBJECT_0 + n - 1)
      continue;
    if (r < WAIT_OBJECT_0 + n - 2) {
      const HANDLE event = set[r - WAIT_OBJECT_0];
      if (!retireCancelled(event))
        completeOperation(event);
      continue;
    }
    if (r == WAIT_TIMEOUT) {
      std::lock_guard<std::recursive_mutex> guard(handlerLock);
      windowStart += maxWaitedTransfers;
      continue;
    }
    examineAfterFailedWait(set);
    if (timeout != INFINITE) {
      // The other groups are examined on their turns, also while every wait fails.
      std::lock_guard<std::recursive_mutex> guard(handlerLock);
      windowStart += maxWaitedTransfers;
    }
    HANDLE calm[2] = {quitEvent, wakeEvent};
    const DWORD b = WaitForMultipleObjects(2, calm, FALSE, failedWaitPauseMs);
    if (b == WAIT_OBJECT_0)
      return;
    if (b == WAIT_FAILED)
      Sleep(failedWaitPauseMs);
  }
}

// Kernel objects behind HANDLE values: the handle table, the one lock and
// condition that every wait and every signal goes through, thread identity and
// thread-exit hooks. Shared by kernel32, user32 and hid.dll of this layer.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace winapi_internal {

enum class ObjectKind { Event, Mutex, Thread, HostFile, DeviceFile, Mapping };

// Waitable state lives in the objects and is read and changed only with
// syncMutex() held; every change that may satisfy a wait notifies syncCondition().
class KernelObject {
public:
  explicit KernelObject(ObjectKind kind) : kind(kind) {}
  virtual ~KernelObject() = default;
  KernelObject(const KernelObject &) = delete;
  KernelObject &operator=(const KernelObject &) = delete;

  const ObjectKind kind;

  virtual bool waitable() const { return false; }
  // Whether a wait by thread `tid` is satisfied now.
  virtual bool signalled(DWORD tid) const { (void)tid; return false; }
  // Takes the object for a satisfied wait (auto-reset, mutex ownership).
  // Returns true when the wait reports the object as abandoned.
  virtual bool acquire(DWORD tid) { (void)tid; return false; }
  // Called once when the last handle to the object is closed.
  virtual void onLastHandleClosed() {}
};

std::mutex &syncMutex();
std::condition_variable &syncCondition();

// Handle values: multiples of 4; a freed value is reused before older freed
// ones and before new values, as Windows's free list does.
HANDLE insertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> lookupHandle(HANDLE handle);
// Removes the handle; null when it was not open.
std::shared_ptr<KernelObject> removeHandle(HANDLE handle);

template <class T> std::shared_ptr<T> lookupAs(HANDLE handle, ObjectKind kind) {
  std::shared_ptr<KernelObject> object = lookupHandle(handle);
  if (!object || object->kind != kind) return nullptr;
  return std::static_pointer_cast<T>(object);
}

// Thread ids are given out on a thread's first use of the layer.
DWORD currentThreadId();
// Used by CreateThread: the new thread takes the id given to it beforehand.
DWORD allocateThreadId();
void adoptThreadId(DWORD tid);

// Functions run on a thread's way out (the window and message-queue clean-up of
// user32, abandoned mutexes). Each runs once per thread.
using ThreadExitHook = void (*)(DWORD tid);
void addThreadExitHook(ThreadExitHook hook);
void runThreadExitHooks();

// Milliseconds and microseconds on the machine's clock.
uint64_t nowMs();
uint64_t nowUs();
// When a time-out of `ms` that starts now expires: Windows ends Sleep and
// timed waits at the first timer tick at or after their due time. A tick is
// 15.625 ms unless the process asked for a finer resolution (timeBeginPeriod).
uint64_t timeoutDeadlineUs(uint64_t ms);
// Waits on syncCondition() until a deadline of the clock. `lock` holds
// syncMutex(). Returns false at the deadline.
bool waitUntilUs(std::unique_lock<std::mutex> &lock, uint64_t deadlineUs);

} // namespace winapi_internal

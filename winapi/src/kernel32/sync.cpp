// Last error, events, mutexes, waits, critical sections and the clock.
#include <windows.h>
#include <winapi_detail/faults.h>

#include "internal/kernel_object.h"
#include "internal/objects.h"
#include "internal/text.h"

#include <sim/kernel_bridge.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

using namespace winapi_internal;
using winapi_detail::shouldFail;

namespace {

// Each thread has its own code, so a failing call in one thread cannot overwrite what another is
// about to read.
thread_local DWORD t_lastError = 0;

// Mutexes the current thread owns, abandoned when it ends.
thread_local std::vector<std::weak_ptr<MutexObject>> *t_ownedMutexes = nullptr;

// Runs as a thread exit hook, registered by acquireObject when the thread first takes a mutex. It
// frees whatever the thread still holds, so that waiters do not block forever on an owner that has
// ended.
void abandonOwnedMutexes(DWORD tid) {
  if (!t_ownedMutexes) return;
  {
    std::lock_guard<std::mutex> guard(syncMutex());
    for (auto &weak : *t_ownedMutexes) {
      std::shared_ptr<MutexObject> m = weak.lock();
      // The list also keeps mutexes that were released since, and another thread may own those
      // now. The owner test leaves them alone, and expired entries fail the lock() above.
      if (m && m->owner == tid) {
        m->owner = 0;
        m->recursion = 0;
        // The next acquire reads and clears this mark, which turns that thread's wait result into
        // WAIT_ABANDONED_0 plus the index.
        m->abandoned = true;
      }
    }
  }
  delete t_ownedMutexes;
  t_ownedMutexes = nullptr;
  // The notification follows the state change made under syncMutex(), so woken waiters see the
  // freed mutexes when they check again.
  syncCondition().notify_all();
}

// Named events and mutexes: one namespace for both, as in Windows.
std::map<std::wstring, std::weak_ptr<KernelObject>> &namedObjects() {
  // The map is allocated once and never destroyed, so threads still running during process exit
  // can go on using it. Callers hold syncMutex() while they touch it.
  static auto *names = new std::map<std::wstring, std::weak_ptr<KernelObject>>;
  return *names;
}

// Creates or opens a named object; unnamed objects are always new. With
// syncMutex() held. Returns null with the last error set on a type clash.
template <class T, class Make>
std::shared_ptr<T> createNamed(LPCWSTR name, ObjectKind kind, Make make, bool &existed) {
  existed = false;
  // An empty name counts as no name, so such objects never enter the map.
  if (!name || !*name) return make();
  auto &names = namedObjects();
  auto it = names.find(name);
  if (it != names.end()) {
    // The map holds weak pointers and does not keep objects alive. An entry whose object is gone
    // fails lock(), and the code falls through to create a new one.
    if (std::shared_ptr<KernelObject> object = it->second.lock()) {
      // Events and mutexes share the map, so the kind must match before the static cast below is
      // valid.
      if (object->kind != kind) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
      }
      existed = true;
      return std::static_pointer_cast<T>(object);
    }
  }
  std::shared_ptr<T> object = make();
  object->name = name;
  // Assignment replaces an expired entry of the same name, which a plain insert would leave in
  // place.
  names[name] = object;
  return object;
}

// These two values are constants rather than table entries, so CloseHandle must recognise them
// before it tries to remove a handle.
bool pseudoHandle(HANDLE h) { return h == GetCurrentProcess() || h == GetCurrentThread(); }

} // namespace

namespace winapi_internal {

// Ownership is not checked here: the caller holds syncMutex() and has made sure that the mutex is
// free or already owned by tid. The result is true once after an abandonment, for the first thread
// to take the mutex.
bool MutexObject::acquire(DWORD tid) {
  const bool wasAbandoned = abandoned;
  abandoned = false;
  owner = tid;
  ++recursion;
  return wasAbandoned;
}

// Takes the object for the thread and, for a mutex, first records it for abandonOwnedMutexes.
// Needs syncMutex() held, and must run on the thread that tid names, since the list is
// thread-local.
bool acquireObject(const std::shared_ptr<KernelObject> &object, DWORD tid) {
  if (object->kind == ObjectKind::Mutex) {
    auto mutex = std::static_pointer_cast<MutexObject>(object);
    // Only the first level of ownership is recorded. A recursive acquire finds recursion above 0
    // and adds no second entry.
    if (mutex->recursion == 0) {
      if (!t_ownedMutexes) {
        t_ownedMutexes = new std::vector<std::weak_ptr<MutexObject>>;
        addThreadExitHook(abandonOwnedMutexes);
      }
      auto &owned = *t_ownedMutexes;
      // Expired entries are dropped before each addition, so mutexes that no longer exist do not
      // pile up in a long-lived thread.
      owned.erase(std::remove_if(owned.begin(), owned.end(),
                                 [](const std::weak_ptr<MutexObject> &w) { return w.expired(); }),
                  owned.end());
      owned.push_back(mutex);
    }
  }
  return object->acquire(tid);
}

} // namespace winapi_internal

DWORD WINAPI GetLastError(void) { return t_lastError; }
void WINAPI SetLastError(DWORD dwErrCode) { t_lastError = dwErrCode; }

BOOL WINAPI CloseHandle(HANDLE hObject) {
  if (pseudoHandle(hObject)) return TRUE;
  std::shared_ptr<KernelObject> object = removeHandle(hObject);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  object->onLastHandleClosed();
  return TRUE;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR lpName) {
  if (shouldFail("CreateEventW")) return nullptr;
  bool existed = false;
  std::shared_ptr<EventObject> event;
  {
    std::lock_guard<std::mutex> guard(syncMutex());
    // The mode and initial state count only when the event is created. Opening an existing name
    // leaves its state as it was.
    event = createNamed<EventObject>(
        lpName, ObjectKind::Event,
        [&] { return std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE); }, existed);
  }
  // createNamed has already set the last error for a type clash.
  if (!event) return nullptr;
  HANDLE h = insertHandle(event);
  // A named create succeeds either way, so the last error is how the caller tells a new object
  // from an opened one. For unnamed objects it is left alone.
  if (lpName && *lpName) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

static BOOL setEventState(HANDLE hEvent, bool state) {
  std::shared_ptr<EventObject> event = lookupAs<EventObject>(hEvent, ObjectKind::Event);
  if (!event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> guard(syncMutex());
    event->state = state;
  }
  // All waiters wake and check again under syncMutex(), so each decides for itself whether it can
  // go on. A reset cannot satisfy a wait and needs no notification.
  if (state) syncCondition().notify_all();
  return TRUE;
}

BOOL WINAPI SetEvent(HANDLE hEvent) { return setEventState(hEvent, true); }
BOOL WINAPI ResetEvent(HANDLE hEvent) { return setEventState(hEvent, false); }

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
  if (shouldFail("CreateMutexW")) return nullptr;
  const DWORD tid = currentThreadId();
  bool existed = false;
  std::shared_ptr<MutexObject> mutex;
  {
    std::lock_guard<std::mutex> guard(syncMutex());
    mutex = createNamed<MutexObject>(lpName, ObjectKind::Mutex, [] { return std::make_shared<MutexObject>(); },
                                     existed);
    // Ownership is requested only for a mutex this call creates.
    if (mutex && bInitialOwner && !existed) acquireObject(mutex, tid);
  }
  if (!mutex) return nullptr;
  HANDLE h = insertHandle(mutex);
  if (lpName && *lpName) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  std::shared_ptr<MutexObject> mutex = lookupAs<MutexObject>(hMutex, ObjectKind::Mutex);
  if (!mutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  const DWORD tid = currentThreadId();
  bool freed = false;
  {
    std::lock_guard<std::mutex> guard(syncMutex());
    // Only the owning thread may release, and a free mutex cannot be released.
    if (mutex->owner != tid || mutex->recursion == 0) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    // Each successful acquire needs its own release. After two acquires the first release leaves
    // recursion at 1 and the owner in place; the second frees the mutex.
    if (--mutex->recursion == 0) {
      mutex->owner = 0;
      freed = true;
    }
  }
  if (freed) syncCondition().notify_all();
  return TRUE;
}

// Resolves the handles to objects, then checks and acquires under syncMutex() until the wait is
// satisfied or times out. Both public wait functions end up here.
static DWORD waitForObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS || !lpHandles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  // The wait keeps its objects alive even when a handle is closed meanwhile.
  std::vector<std::shared_ptr<KernelObject>> objects(nCount);
  for (DWORD i = 0; i < nCount; ++i) {
    objects[i] = lookupHandle(lpHandles[i]);
    if (!objects[i] || !objects[i]->waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    // Objects are compared, not handle values, so two handles to the same object also count as a
    // duplicate in a wait for all.
    if (bWaitAll)
      for (DWORD j = 0; j < i; ++j)
        if (objects[j] == objects[i]) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return WAIT_FAILED;
        }
  }
  const DWORD tid = currentThreadId();
  const bool forever = dwMilliseconds == INFINITE;
  // The deadline is fixed once, so repeated wake-ups do not extend the wait. The 0 is a filler
  // that the loop never uses.
  const uint64_t deadline = forever || dwMilliseconds == 0 ? 0 : timeoutDeadlineUs(dwMilliseconds);
  // The lock covers both the check and the acquire, so no other thread can take an object in
  // between. The condition waits release it while blocked.
  std::unique_lock<std::mutex> lock(syncMutex());
  for (;;) {
    if (bWaitAll) {
      bool all = true;
      // Nothing is acquired until every object is signalled, so a wait for all never holds part of
      // its set while it blocks.
      for (auto &o : objects) all = all && o->signalled(tid);
      if (all) {
        DWORD result = WAIT_OBJECT_0;
        // Every object must be acquired, even after an abandoned one is found. The result names
        // the first abandoned index: if only the second of three was abandoned, it is
        // WAIT_ABANDONED_0 + 1.
        for (DWORD i = 0; i < nCount; ++i)
          if (acquireObject(objects[i], tid) && result == WAIT_OBJECT_0) result = WAIT_ABANDONED_0 + i;
        return result;
      }
    } else {
      // The lowest signalled index wins, and only that object is acquired.
      for (DWORD i = 0; i < nCount; ++i)
        if (objects[i]->signalled(tid))
          return acquireObject(objects[i], tid) ? WAIT_ABANDONED_0 + i : WAIT_OBJECT_0 + i;
    }
    // A time-out of 0 gets exactly one check and never blocks.
    if (forever) syncCondition().wait(lock);
    else if (dwMilliseconds == 0 || !waitUntilUs(lock, deadline)) return WAIT_TIMEOUT;
  }
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds) {
  if (shouldFail("WaitForMultipleObjects")) return WAIT_FAILED;
  return waitForObjects(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  if (shouldFail("WaitForSingleObject")) return WAIT_FAILED;
  return waitForObjects(1, &hHandle, FALSE, dwMilliseconds);
}

// ---------------------------------------------------------------------------
// Critical sections: the lock object hangs off LockSemaphore.
namespace {
// The mutex is recursive because a thread may enter a section it already holds. Each successful
// enter needs a matching leave.
struct SectionLock {
  std::recursive_mutex mutex;
};
SectionLock *sectionOf(LPCRITICAL_SECTION cs) { return static_cast<SectionLock *>(cs->LockSemaphore); }
} // namespace

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  // Clears every field, so this must not run on a section that is in use: the pointer to its lock
  // would be lost.
  std::memset(lpCriticalSection, 0, sizeof *lpCriticalSection);
  lpCriticalSection->LockCount = -1;
  lpCriticalSection->LockSemaphore = new SectionLock;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
  InitializeCriticalSection(lpCriticalSection);
  // Stored after initialization, which would otherwise clear it. The locking functions do not read
  // it.
  lpCriticalSection->SpinCount = dwSpinCount;
  return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  sectionOf(lpCriticalSection)->mutex.lock();
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  return sectionOf(lpCriticalSection)->mutex.try_lock() ? TRUE : FALSE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  sectionOf(lpCriticalSection)->mutex.unlock();
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  // The section must be unlocked and unused by other threads, since destroying a held mutex is
  // undefined. It must be initialized again before the next enter.
  delete sectionOf(lpCriticalSection);
  lpCriticalSection->LockSemaphore = nullptr;
}

// ---------------------------------------------------------------------------
// Time on the machine's clock; Sleep and the time-outs of waits end on a
// timer tick (timeoutDeadlineUs).
void WINAPI Sleep(DWORD dwMilliseconds) {
  if (dwMilliseconds == 0) {
    std::this_thread::yield();
    return;
  }
  if (dwMilliseconds == INFINITE) {
    std::mutex m;
    std::unique_lock<std::mutex> lock(m);
    std::condition_variable never;
    // No other thread can reach these local objects, so the thread stays here for good. The loop
    // absorbs spurious wake-ups.
    for (;;) never.wait(lock);
  }
  const uint64_t deadline = timeoutDeadlineUs(dwMilliseconds);
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  for (;;) {
    const uint64_t now = nowUs();
    if (now >= deadline) return;
    // The remaining time is converted to real time, but one wait lasts at most about 20 ms before
    // the clock is read again. A remainder of 50 real ms therefore takes at least three rounds.
    cv.wait_for(lock, std::min<std::chrono::nanoseconds>(sim::clock().toRealUs(deadline - now),
                                                         std::chrono::milliseconds(20)));
  }
}

// The cast keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days.
// Differences should be taken in unsigned arithmetic.
DWORD WINAPI GetTickCount(void) { return static_cast<DWORD>(nowMs()); }
ULONGLONG WINAPI GetTickCount64(void) { return nowMs(); }

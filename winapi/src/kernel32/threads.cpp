// Threads (real std::threads behind thread handles) and process identity.
#include <windows.h>
#include <process.h>
#include <winapi_detail/faults.h>

#include "internal/kernel_object.h"
#include "internal/objects.h"

#include <system_error>
#include <thread>
#include <unistd.h>

using namespace winapi_internal;
using winapi_detail::shouldFail;

namespace {

// Body of each new thread: it takes on its id, waits until it is no longer suspended, runs the
// start routine, then publishes the exit code. The shared pointer keeps the thread object alive
// even if its handles are closed.
void runThread(std::shared_ptr<ThreadObject> thread, LPTHREAD_START_ROUTINE start, LPVOID parameter) {
  // The id comes first so that code run on this thread, such as mutex ownership, sees the id
  // CreateThread reported.
  adoptThreadId(thread->tid);
  {
    std::unique_lock<std::mutex> lock(syncMutex());
    while (thread->suspendCount > 0) syncCondition().wait(lock);
  }
  const DWORD code = start(parameter);
  // Windows, queues and mutexes of the thread go before waiters see it end.
  runThreadExitHooks();
  {
    // The code and the flag change together under syncMutex(), so a waiter that sees the thread
    // ended can already read its exit code.
    std::lock_guard<std::mutex> guard(syncMutex());
    thread->exitCode = code;
    thread->exited = true;
  }
  syncCondition().notify_all();
}

} // namespace

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId) {
  if (shouldFail("CreateThread")) return nullptr;
  if (!lpStartAddress) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto thread = std::make_shared<ThreadObject>();
  thread->tid = allocateThreadId();
  // Set before the thread starts; otherwise runThread could pass its suspend check too early.
  thread->suspendCount = (dwCreationFlags & CREATE_SUSPENDED) ? 1 : 0;
  // The handle exists before the thread runs, so a failed start has to take it out of the table
  // again.
  HANDLE handle = insertHandle(thread);
  try {
    // Detached because waiting goes through the thread object, not through join.
    std::thread(runThread, thread, lpStartAddress, lpParameter).detach();
  } catch (const std::system_error &) {
    removeHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (lpThreadId) *lpThreadId = thread->tid;
  return handle;
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
  std::shared_ptr<ThreadObject> thread = lookupAs<ThreadObject>(hThread, ObjectKind::Thread);
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return static_cast<DWORD>(-1);
  }
  DWORD previous;
  {
    std::lock_guard<std::mutex> guard(syncMutex());
    previous = thread->suspendCount;
    // The result is the count before the call. A thread created suspended gives 1 and starts; a
    // further call gives 0 and changes nothing.
    if (thread->suspendCount > 0) --thread->suspendCount;
  }
  syncCondition().notify_all();
  return previous;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
  std::shared_ptr<ThreadObject> thread = lookupAs<ThreadObject>(hThread, ObjectKind::Thread);
  if (!thread || !lpExitCode) {
    // A bad handle takes precedence over a null output pointer when both are wrong.
    SetLastError(thread ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // runThread writes the exit code under the same mutex.
  std::lock_guard<std::mutex> guard(syncMutex());
  *lpExitCode = thread->exitCode;
  return TRUE;
}

DWORD WINAPI GetThreadId(HANDLE Thread) {
  // The pseudo handle means whichever thread is calling, so it is answered without a table lookup.
  if (Thread == GetCurrentThread()) return currentThreadId();
  std::shared_ptr<ThreadObject> thread = lookupAs<ThreadObject>(Thread, ObjectKind::Thread);
  if (!thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return thread->tid;
}

DWORD WINAPI GetCurrentThreadId(void) { return currentThreadId(); }
HANDLE WINAPI GetCurrentThread(void) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)); }
HANDLE WINAPI GetCurrentProcess(void) { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }
DWORD WINAPI GetCurrentProcessId(void) { return static_cast<DWORD>(getpid()); }

// The programs run natively on the host, never under a 32-bit emulation layer.
BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL Wow64Process) {
  // Only the current-process pseudo handle is accepted.
  if (hProcess != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (!Wow64Process) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  *Wow64Process = FALSE;
  return TRUE;
}

// The C run-time's thread start: the same thread with another signature.
namespace {
// Carries the routine and its argument through the single pointer that CreateThread passes on.
struct CrtStart {
  unsigned(__stdcall *start)(void *);
  void *argument;
};
DWORD WINAPI crtTrampoline(LPVOID p) {
  // The new thread owns the block. It is copied and freed before the call, so nothing leaks if the
  // routine never returns.
  CrtStart s = *static_cast<CrtStart *>(p);
  delete static_cast<CrtStart *>(p);
  return s.start(s.argument);
}
} // namespace

uintptr_t __cdecl _beginthreadex(void *security, unsigned stack_size, unsigned(__stdcall *start_address)(void *),
                                 void *arglist, unsigned initflag, unsigned *thrdaddr) {
  if (!start_address) {
    errno = EINVAL;
    return 0;
  }
  auto *s = new CrtStart{start_address, arglist};
  DWORD tid = 0;
  // The flags pass through unchanged, so CREATE_SUSPENDED works here too. CreateThread ignores the
  // security and stack size arguments.
  HANDLE h = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stack_size, crtTrampoline, s, initflag, &tid);
  if (!h) {
    // With no thread started, the trampoline will never free the block, so it is freed here.
    // Failure is reported as 0 with errno set.
    delete s;
    errno = EAGAIN;
    return 0;
  }
  if (thrdaddr) *thrdaddr = tid;
  return reinterpret_cast<uintptr_t>(h);
}

// Waitable timers: kernel objects that the clock signals at their due time.
// A plain timer expires on the first timer tick at or after its due time, as
// Sleep ends; a high-resolution one at the due time itself.
#include <windows.h>
#include <winapi_detail/faults.h>

#include "internal/kernel_object.h"

#include <mutex>

using namespace winapi_internal;
using winapi_detail::shouldFail;

namespace {

constexpr DWORD kKnownFlags = CREATE_WAITABLE_TIMER_MANUAL_RESET | CREATE_WAITABLE_TIMER_HIGH_RESOLUTION;

// Its state is read and changed with syncMutex() held. The clock signals it
// without a call, so the state is brought up to date whenever it is looked at.
class TimerObject : public KernelObject {
public:
  TimerObject(bool manualReset, bool highResolution, DWORD access)
      : KernelObject(ObjectKind::Timer), manualReset(manualReset), highResolution(highResolution), access(access) {}

  bool waitable() const override { return true; }
  bool waitAllowed() const override { return (access & SYNCHRONIZE) != 0; }
  bool signalled(DWORD) const override {
    catchUp();
    return state;
  }
  bool acquire(DWORD) override {
    if (!manualReset) state = false;
    return false;
  }
  uint64_t signalsAtUs() const override {
    catchUp();
    return active && !state ? expiryUs() : kNeverUs;
  }

  // A due time `delayUs` from now; resets the state. A due time that has
  // passed already (0) signals at once, without waiting for a tick.
  void set(uint64_t delayUs, uint64_t periodUs) {
    const uint64_t now = nowUs();
    period = periodUs;
    state = delayUs == 0;
    active = !state || period != 0;
    dueUs = now + (state ? period : delayUs);
  }
  // Stops it; an expiry that has come already stays signalled.
  void cancel() {
    catchUp();
    active = false;
  }

  const bool manualReset;
  const bool highResolution;
  const DWORD access;

private:
  uint64_t expiryUs() const { return highResolution ? dueUs : tickAtOrAfterUs(dueUs); }

  // Signals an expiry that has come; a periodic timer's next due time is the
  // first period after now (missed periods signal once, the state being one flag).
  void catchUp() const {
    if (!active) return;
    const uint64_t now = nowUs();
    if (now < expiryUs()) return;
    state = true;
    if (period == 0) {
      active = false;
      return;
    }
    dueUs += ((now - dueUs) / period + 1) * period;
  }

  mutable bool state = false;
  mutable bool active = false;
  mutable uint64_t dueUs = 0;
  uint64_t period = 0;
};

// The timer behind a handle with TIMER_MODIFY_STATE; null with the last error
// set otherwise.
std::shared_ptr<TimerObject> timerToModify(HANDLE hTimer) {
  std::shared_ptr<TimerObject> timer = lookupAs<TimerObject>(hTimer, ObjectKind::Timer);
  if (!timer) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((timer->access & TIMER_MODIFY_STATE) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return timer;
}

} // namespace

HANDLE WINAPI CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES, LPCWSTR lpTimerName, DWORD dwFlags, DWORD dwDesiredAccess) {
  if (shouldFail("CreateWaitableTimerExW")) return nullptr;
  // As a system that does not know a flag answers.
  if (dwFlags & ~kKnownFlags) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Named timers are not kept here; nothing of ours shares one.
  if (lpTimerName && *lpTimerName) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  auto timer = std::make_shared<TimerObject>((dwFlags & CREATE_WAITABLE_TIMER_MANUAL_RESET) != 0,
                                             (dwFlags & CREATE_WAITABLE_TIMER_HIGH_RESOLUTION) != 0, dwDesiredAccess);
  return insertHandle(std::move(timer));
}

BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER *lpDueTime, LONG lPeriod,
                             PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID, BOOL fResume) {
  if (shouldFail("SetWaitableTimer")) return FALSE;
  std::shared_ptr<TimerObject> timer = timerToModify(hTimer);
  if (!timer) return FALSE;
  if (!lpDueTime || lPeriod < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // There are no alertable waits to run a completion routine in, and no
  // system time to count an absolute due time on: refused rather than ignored.
  if (pfnCompletionRoutine || lpDueTime->QuadPart > 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // Relative due times count in 100 ns units; a part of a microsecond still counts.
  const LONGLONG due = lpDueTime->QuadPart;
  const uint64_t hundreds = due == 0 ? 0 : static_cast<uint64_t>(-(due + 1)) + 1;
  const uint64_t delayUs = (hundreds + 9) / 10;
  {
    std::lock_guard<std::mutex> guard(syncMutex());
    timer->set(delayUs, static_cast<uint64_t>(lPeriod) * 1000);
  }
  // Waits on the timer learn its new due time.
  syncCondition().notify_all();
  // No power management here: the timer cannot wake the machine, as a system
  // without it says.
  if (fResume) SetLastError(ERROR_NOT_SUPPORTED);
  return TRUE;
}

BOOL WINAPI CancelWaitableTimer(HANDLE hTimer) {
  std::shared_ptr<TimerObject> timer = timerToModify(hTimer);
  if (!timer) return FALSE;
  std::lock_guard<std::mutex> guard(syncMutex());
  timer->cancel();
  return TRUE;
}

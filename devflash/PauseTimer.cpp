#include "PauseTimer.h"

// Older SDK headers lack the flag that Windows 10 1803 added.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

PauseTimer::~PauseTimer() {
  if (timer) CloseHandle(timer);
}

void PauseTimer::pause(DWORD ms) {
  if (!tried) {
    tried = true;
    // Refused with ERROR_INVALID_PARAMETER before Windows 10 1803.
    timer = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                   SYNCHRONIZE | TIMER_MODIFY_STATE);
  }
  if (timer && ms != 0) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000; // relative, in 100 ns units
    if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
      // A time-out ends at or after its due time, which is past the timer's.
      const DWORD result = WaitForSingleObject(timer, ms + kTimerGuardMs);
      if (result == WAIT_OBJECT_0 || result == WAIT_TIMEOUT) return;
    }
    // A timer that cannot be set or waited for is given up for Sleep.
    CloseHandle(timer);
    timer = nullptr;
  }
  Sleep(ms);
}

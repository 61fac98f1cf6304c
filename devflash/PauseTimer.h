// Devflash's pauses. The protocol's pauses are minimums and any time past them
// is waste, but Sleep ends on the system timer tick: a 5 ms pause that starts
// just after a tick lasts 6 ms even at the finest resolution (1 ms). A
// high-resolution waitable timer (Windows 10 1803 and later) ends within a
// fraction of a millisecond of its due time; where the system refuses one, the
// pauses are Sleeps.
#pragma once

#include <windows.h>

class PauseTimer {
public:
  PauseTimer() = default;
  ~PauseTimer();
  PauseTimer(const PauseTimer &) = delete;
  PauseTimer &operator=(const PauseTimer &) = delete;

  // Returns when at least `ms` have passed. One thread at a time: the timer is
  // made on the first pause, by the thread that pauses.
  void pause(DWORD ms);
  // Whether the pauses run on a high-resolution timer (known after the first).
  bool precise() const { return timer != nullptr; }

private:
  // A timer that has not expired by then has failed; the pause has lasted
  // long enough all the same.
  static constexpr DWORD kTimerGuardMs = 100;

  bool tried = false;
  HANDLE timer = nullptr;
};

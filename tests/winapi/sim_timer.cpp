// Sleep and timed waits end on the system timer tick, as on Windows 10 2004
// and later: 15.625 ms unless the process asked for 1 ms with timeBeginPeriod,
// per period asked for and given back. Measured on a clock that runs at a
// fiftieth of real speed, so that a loaded host's late wake-ups stay well
// below the resolution being checked.
#include <windows.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>
#include <string>

#include "sim/kernel_bridge.h"
#include "support/sim_fixture.h"
#include "support/watchdog.h"

namespace {

constexpr double kSlowClock = 0.02;
constexpr double kTickMs = 15.625;

class TimerTick : public testsupport::SimMachineFixture {
protected:
  void SetUp() override {
    SimMachineFixture::SetUp();
    sim::machine().setClockScale(kSlowClock);
    event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
  }
  void TearDown() override {
    CloseHandle(event);
    SimMachineFixture::TearDown();
  }

  // How long `wait` lasts, in simulated ms.
  static double lasts(const std::function<void()> &wait) {
    const uint64_t start = sim::clock().nowUs();
    wait();
    return static_cast<double>(sim::clock().nowUs() - start) / 1000;
  }
  // The same for a wait that starts right after the end of another, at the
  // start of a tick (as after any wake).
  static double lastsFromATick(const std::function<void()> &wait) {
    Sleep(1);
    return lasts(wait);
  }

  HANDLE event = nullptr;
};

} // namespace

TEST_F(TimerTick, FiveMillisecondsLastATickOrAboutFiveAfterTimeBeginPeriod) {
  testsupport::Watchdog dog(std::chrono::seconds(60));
  struct Wait {
    const char *what;
    std::function<void()> run;
  };
  const Wait waits[] = {
      {"Sleep", [] { Sleep(5); }},
      {"WaitForSingleObject", [this] { EXPECT_EQ(WaitForSingleObject(event, 5), static_cast<DWORD>(WAIT_TIMEOUT)); }},
      {"WaitForMultipleObjects",
       [this] { EXPECT_EQ(WaitForMultipleObjects(1, &event, FALSE, 5), static_cast<DWORD>(WAIT_TIMEOUT)); }},
  };
  for (const Wait &w : waits) {
    SCOPED_TRACE(w.what);
    const double byDefault = lastsFromATick(w.run);
    EXPECT_GT(byDefault, kTickMs - 1) << "a whole tick";
    EXPECT_LT(byDefault, kTickMs + 1);
    ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    const double fine = lastsFromATick(w.run);
    EXPECT_GE(fine, 5.0);
    EXPECT_LT(fine, 6.5);
    ASSERT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  }
}

TEST_F(TimerTick, TheFineResolutionLastsUntilItsLastRequestIsGivenBack) {
  testsupport::Watchdog dog(std::chrono::seconds(60));
  const auto sleep5 = [] { Sleep(5); };
  ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  ASSERT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_LT(lastsFromATick(sleep5), 6.5) << "one request of 1 ms is still open";
  ASSERT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_GT(lastsFromATick(sleep5), kTickMs - 1) << "every request given back";
  EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO)) << "more ends than requests";
  // A coarser request than the tick changes nothing.
  ASSERT_EQ(timeBeginPeriod(50), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_LT(lastsFromATick(sleep5), kTickMs + 1);
  ASSERT_EQ(timeEndPeriod(50), static_cast<MMRESULT>(TIMERR_NOERROR));
}

TEST_F(TimerTick, ASignalEndsAWaitAtOnceAndAZeroTimeOutDoesNotWait) {
  testsupport::Watchdog dog(std::chrono::seconds(60));
  SetEvent(event);
  EXPECT_LT(lasts([this] { EXPECT_EQ(WaitForSingleObject(event, 5), WAIT_OBJECT_0); }), 1.0);
  ResetEvent(event);
  EXPECT_LT(lasts([this] { EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)); }), 1.0);
}

// ---------------------------------------------------------------------------
// Waitable timers: a plain one expires on the tick as Sleep ends, a
// high-resolution one at its due time, whatever the tick. Each expiry is
// checked against the exact moment the model gives it (never earlier) and a
// bound after it that leaves a late wake-up of this host 100 ms of real time.
namespace {

constexpr uint64_t kFineTickUs = 1000, kDefaultTickUs = 15625;
// Simulated ms of lateness allowed, 100 real ms at the fixture's clock.
constexpr double kLateMs = 2;

class WaitableTimerTick : public TimerTick {
protected:
  void TearDown() override {
    for (HANDLE h : timers) CloseHandle(h);
    TimerTick::TearDown();
  }
  HANDLE timer(DWORD flags = CREATE_WAITABLE_TIMER_HIGH_RESOLUTION) {
    HANDLE h = CreateWaitableTimerExW(nullptr, nullptr, flags, TIMER_ALL_ACCESS);
    EXPECT_NE(h, nullptr);
    timers.push_back(h);
    return h;
  }
  static void set(HANDLE h, double ms, LONG periodMs = 0) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms * 10000);
    ASSERT_TRUE(SetWaitableTimer(h, &due, periodMs, nullptr, nullptr, FALSE));
  }
  static uint64_t onTick(uint64_t us, uint64_t tickUs) { return (us + tickUs - 1) / tickUs * tickUs; }
  static double ms(uint64_t us) { return static_cast<double>(us) / 1000; }
  // Expects `at` (simulated us) at `expected` or up to kLateMs after it.
  static void expectAt(uint64_t at, uint64_t expected, const char *what) {
    EXPECT_GE(at, expected) << what;
    EXPECT_LT(ms(at), ms(expected) + kLateMs) << what;
  }

  // Nearly holds the clock for a step that must not meet an expiry.
  class HeldClock {
  public:
    HeldClock() : scale(sim::machine().clockScale()) { sim::machine().setClockScale(0.0005); }
    ~HeldClock() { sim::machine().setClockScale(scale); }

  private:
    const double scale;
  };

  std::vector<HANDLE> timers;
};

} // namespace

TEST_F(WaitableTimerTick, APlainTimerExpiresOnTheTickAHighResolutionOneAtItsDueTime) {
  testsupport::Watchdog dog(std::chrono::seconds(60));
  const struct {
    const char *what;
    DWORD flags;
    bool fineTick;
    double dueMs;
  } cases[] = {
      {"plain", 0, false, 5},
      {"plain, 1 ms tick", 0, true, 5},
      {"high resolution", CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, false, 5},
      {"high resolution, 1 ms tick", CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, true, 2.5},
      {"high resolution, manual reset", CREATE_WAITABLE_TIMER_HIGH_RESOLUTION | CREATE_WAITABLE_TIMER_MANUAL_RESET,
       false, 0.25},
  };
  struct Wait {
    const char *what;
    std::function<DWORD(HANDLE)> run;
  };
  const Wait waits[] = {
      {"without a time-out", [](HANDLE h) { return WaitForSingleObject(h, INFINITE); }},
      {"with a longer time-out", [](HANDLE h) { return WaitForSingleObject(h, 100); }},
      {"among others",
       [this](HANDLE h) {
         const HANDLE both[2] = {event, h};
         const DWORD r = WaitForMultipleObjects(2, both, FALSE, INFINITE);
         return r == WAIT_OBJECT_0 + 1 ? WAIT_OBJECT_0 : WAIT_FAILED;
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fineTick) {
      ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    }
    HANDLE h = timer(c.flags);
    for (const Wait &w : waits) {
      SCOPED_TRACE(w.what);
      Sleep(1); // from a tick, as after any wake
      const uint64_t start = sim::clock().nowUs();
      set(h, c.dueMs);
      EXPECT_EQ(w.run(h), WAIT_OBJECT_0);
      const uint64_t due = start + static_cast<uint64_t>(c.dueMs * 1000);
      const bool plain = (c.flags & CREATE_WAITABLE_TIMER_HIGH_RESOLUTION) == 0;
      expectAt(sim::clock().nowUs(), plain ? onTick(due, c.fineTick ? kFineTickUs : kDefaultTickUs) : due, "expiry");
    }
    if (c.fineTick) {
      ASSERT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    }
  }
}

// Setting a timer again replaces its due time, earlier or later; a cancelled
// timer never expires; a time-out shorter than the due time still ends the wait.
TEST_F(WaitableTimerTick, TheLastSettingCountsAndACancelledTimerNeverExpires) {
  testsupport::Watchdog dog(std::chrono::seconds(60));
  ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  HANDLE h = timer();
  uint64_t start = sim::clock().nowUs();
  set(h, 20);
  set(h, 2);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  expectAt(sim::clock().nowUs(), start + 2000, "the earlier setting");
  start = sim::clock().nowUs();
  set(h, 2);
  set(h, 6);
  EXPECT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  expectAt(sim::clock().nowUs(), start + 6000, "the later setting");
  {
    const HeldClock held;
    set(h, 2);
    ASSERT_TRUE(CancelWaitableTimer(h));
  }
  EXPECT_EQ(WaitForSingleObject(h, 5), static_cast<DWORD>(WAIT_TIMEOUT)) << "cancelled";
  start = sim::clock().nowUs();
  set(h, 20);
  EXPECT_EQ(WaitForSingleObject(h, 3), static_cast<DWORD>(WAIT_TIMEOUT));
  expectAt(sim::clock().nowUs(), onTick(start + 3000, kFineTickUs), "the time-out");
  ASSERT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
}

// A periodic timer keeps the beat of its first due time; periods that pass
// while nobody waits signal it once.
TEST_F(WaitableTimerTick, APeriodicTimerKeepsItsBeat) {
  testsupport::Watchdog dog(std::chrono::seconds(60));
  HANDLE h = timer();
  const uint64_t start = sim::clock().nowUs();
  set(h, 2, 5);
  const auto beat = [start](int n) { return start + 2000 + 5000 * static_cast<uint64_t>(n); };
  for (int n = 0; n < 3; ++n) {
    ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
    expectAt(sim::clock().nowUs(), beat(n), "a beat");
  }
  while (sim::clock().nowUs() < beat(5) + 2500) Sleep(1);
  uint64_t missedAt;
  {
    const HeldClock held;
    missedAt = sim::clock().nowUs();
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0) << "the missed periods";
    EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "signalled once";
  }
  int next = 0;
  while (beat(next) <= missedAt) ++next;
  ASSERT_EQ(WaitForSingleObject(h, INFINITE), WAIT_OBJECT_0);
  expectAt(sim::clock().nowUs(), beat(next), "the beat after the missed ones");
}

// What this layer does not model fails rather than being ignored; what Windows
// documents as refused is refused.
TEST_F(WaitableTimerTick, WhatTheLayerDoesNotTakeIsRefused) {
  SetLastError(0);
  EXPECT_EQ(CreateWaitableTimerExW(nullptr, L"named", 0, TIMER_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  SetLastError(0);
  EXPECT_EQ(CreateWaitableTimerExW(nullptr, nullptr, 0x4, TIMER_ALL_ACCESS), nullptr) << "an unknown flag";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

  HANDLE h = timer();
  const PTIMERAPCROUTINE routine = [](LPVOID, DWORD, DWORD) {};
  const struct {
    const char *what;
    LONGLONG due;
    LONG period;
    PTIMERAPCROUTINE routine;
    DWORD error;
  } cases[] = {
      {"an absolute due time", 132000000000000000LL, 0, nullptr, ERROR_NOT_SUPPORTED},
      {"a completion routine", -10000, 0, routine, ERROR_NOT_SUPPORTED},
      {"a negative period", -10000, -1, nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const auto &c : cases) {
    LARGE_INTEGER due;
    due.QuadPart = c.due;
    SetLastError(0);
    EXPECT_FALSE(SetWaitableTimer(h, &due, c.period, c.routine, nullptr, FALSE)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_FALSE(SetWaitableTimer(h, nullptr, 0, nullptr, nullptr, FALSE)) << "no due time";
  EXPECT_EQ(WaitForSingleObject(h, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "nothing was set";
  // A timer cannot wake this machine: set all the same, as a system without
  // power management says.
  LARGE_INTEGER due;
  due.QuadPart = 0;
  SetLastError(0);
  EXPECT_TRUE(SetWaitableTimer(h, &due, 0, nullptr, nullptr, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
}

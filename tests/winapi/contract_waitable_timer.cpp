// Waitable timers as the programs use them: created with or without the
// high-resolution flag, set to a relative due time, cancelled, waited for with
// the ordinary waits. How exactly each kind ends on the simulated clock is the
// stand-in's model of Windows (sim_waitable_timer.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/watchdog.h"

// Older SDK headers lack the flag that Windows 10 1803 added.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace {

using testsupport::Watchdog;

constexpr DWORD kLongWait = 10000;
// Far enough ahead that no delay of a loaded host lets it expire within a test.
constexpr LONGLONG kFarAhead = -600LL * 1000 * 10000;

LARGE_INTEGER relativeMs(LONGLONG ms) {
  LARGE_INTEGER due;
  due.QuadPart = -ms * 10000;
  return due;
}

HANDLE newTimer(DWORD flags = 0, DWORD access = TIMER_ALL_ACCESS) {
  HANDLE h = CreateWaitableTimerExW(nullptr, nullptr, flags, access);
  EXPECT_NE(h, nullptr) << "flags " << flags << ", error " << GetLastError();
  return h;
}

bool set(HANDLE timer, LONGLONG hundredNs, LONG periodMs = 0) {
  LARGE_INTEGER due;
  due.QuadPart = hundredNs;
  return SetWaitableTimer(timer, &due, periodMs, nullptr, nullptr, FALSE) != FALSE;
}

} // namespace

TEST(WaitableTimers, ASynchronizationTimerReleasesOneWaitNotBeforeItsDueTime) {
  Watchdog dog;
  HANDLE timer = newTimer();
  EXPECT_EQ(WaitForSingleObject(timer, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "a new timer is not signalled";
  const LARGE_INTEGER due = relativeMs(100);
  const DWORD start = GetTickCount();
  ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
  EXPECT_EQ(WaitForSingleObject(timer, kLongWait), WAIT_OBJECT_0);
  // The tick count moves in steps of up to 16 ms on Windows.
  EXPECT_GE(GetTickCount() - start + 16, 100u);
  EXPECT_EQ(WaitForSingleObject(timer, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the wait took the signal";
  ASSERT_TRUE(set(timer, kFarAhead));
  EXPECT_EQ(WaitForSingleObject(timer, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "not due yet";
  EXPECT_TRUE(CancelWaitableTimer(timer));
  CloseHandle(timer);
}

TEST(WaitableTimers, AManualResetTimerStaysSignalledUntilItIsSetAgain) {
  Watchdog dog;
  HANDLE timer = newTimer(CREATE_WAITABLE_TIMER_MANUAL_RESET);
  ASSERT_TRUE(set(timer, 0)) << "a due time of 0 has passed already";
  EXPECT_EQ(WaitForSingleObject(timer, kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(CancelWaitableTimer(timer));
  EXPECT_EQ(WaitForSingleObject(timer, 0), WAIT_OBJECT_0) << "cancelling keeps the state";
  ASSERT_TRUE(set(timer, kFarAhead));
  EXPECT_EQ(WaitForSingleObject(timer, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "setting it resets the state";
  EXPECT_TRUE(CancelWaitableTimer(timer));
  CloseHandle(timer);
}

TEST(WaitableTimers, APeriodicTimerSignalsAgainEachPeriod) {
  Watchdog dog;
  HANDLE timer = newTimer();
  ASSERT_TRUE(set(timer, -1, 20)) << "due in 100 ns, then every 20 ms";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(WaitForSingleObject(timer, kLongWait), WAIT_OBJECT_0) << "expiry " << i;
  EXPECT_TRUE(CancelWaitableTimer(timer));
  CloseHandle(timer);
}

// Systems before Windows 10 1803 refuse the flag; where it is taken, the timer
// behaves as any other.
TEST(WaitableTimers, TheHighResolutionFlagIsTakenOrRefusedAsInvalid) {
  Watchdog dog;
  for (DWORD flags : {static_cast<DWORD>(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION),
                      static_cast<DWORD>(CREATE_WAITABLE_TIMER_HIGH_RESOLUTION | CREATE_WAITABLE_TIMER_MANUAL_RESET)}) {
    SCOPED_TRACE(flags);
    SetLastError(0);
    HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, flags, TIMER_ALL_ACCESS);
    if (!timer) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
      continue;
    }
    const LARGE_INTEGER due = relativeMs(5);
    ASSERT_TRUE(SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE));
    EXPECT_EQ(WaitForSingleObject(timer, kLongWait), WAIT_OBJECT_0);
    const DWORD again = (flags & CREATE_WAITABLE_TIMER_MANUAL_RESET) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    EXPECT_EQ(WaitForSingleObject(timer, 0), again);
    CloseHandle(timer);
  }
}

TEST(WaitableTimers, SettingNeedsModifyAccessAndWaitingSynchronize) {
  HANDLE waitOnly = newTimer(0, SYNCHRONIZE);
  SetLastError(0);
  EXPECT_FALSE(set(waitOnly, kFarAhead));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  SetLastError(0);
  EXPECT_FALSE(CancelWaitableTimer(waitOnly));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(WaitForSingleObject(waitOnly, 0), static_cast<DWORD>(WAIT_TIMEOUT));

  HANDLE setOnly = newTimer(0, TIMER_MODIFY_STATE);
  EXPECT_TRUE(set(setOnly, 0));
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(setOnly, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetLastError(0);
  EXPECT_FALSE(set(event, kFarAhead)) << "not a timer";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  for (HANDLE h : {waitOnly, setOnly, event}) CloseHandle(h);
}

TEST(WaitableTimers, AreWaitedForAmongOtherObjects) {
  Watchdog dog;
  HANDLE objects[2] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), newTimer()};
  ASSERT_TRUE(set(objects[1], -1));
  EXPECT_EQ(WaitForMultipleObjects(2, objects, FALSE, kLongWait), WAIT_OBJECT_0 + 1);
  // Waiting for all: the expired timer is taken only with the event.
  ASSERT_TRUE(set(objects[1], -1));
  EXPECT_EQ(WaitForMultipleObjects(2, objects, TRUE, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(objects[0]);
  EXPECT_EQ(WaitForMultipleObjects(2, objects, TRUE, kLongWait), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForMultipleObjects(2, objects, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "both were taken";
  for (HANDLE h : objects) CloseHandle(h);
}

// A thread that waits without a time-out for a timer nobody has set yet is
// released by the setting of another thread.
TEST(WaitableTimers, AWaitingThreadIsReleasedByATimerSetAfterItBegan) {
  Watchdog dog;
  HANDLE timer = newTimer();
  std::atomic<bool> waiting{false};
  DWORD result = WAIT_FAILED;
  std::thread waiter([&] {
    waiting = true;
    result = WaitForSingleObject(timer, INFINITE);
  });
  while (!waiting) Sleep(1);
  Sleep(20);
  ASSERT_TRUE(set(timer, -10 * 10000));
  waiter.join();
  EXPECT_EQ(result, WAIT_OBJECT_0);
  CloseHandle(timer);
}

// Kernel objects as the programs use them: last error, events, waits, mutexes,
// threads, critical sections and the tick count.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/watchdog.h"

namespace {

using testsupport::Watchdog;

// Waits in these tests are bounded; a failure shows as a wrong result.
constexpr DWORD kLongWait = 10000;

// A manual-reset event stays signalled until it is reset; an auto-reset one is reset by the wait
// it satisfies. A failed creation is reported but does not end the test, and the caller closes the
// handle.
HANDLE newEvent(bool manual, bool initial) {
  HANDLE h = CreateEventW(nullptr, manual ? TRUE : FALSE, initial ? TRUE : FALSE, nullptr);
  EXPECT_NE(h, nullptr);
  return h;
}

// The argument is a number carried in the pointer itself and is never dereferenced.
DWORD WINAPI returnsArgument(LPVOID p) { return static_cast<DWORD>(reinterpret_cast<uintptr_t>(p)); }

// Ends without releasing, so a mutex it obtained is left abandoned. The exit code is the wait's
// result, which tells the test whether it was obtained.
DWORD WINAPI takesMutexAndEnds(LPVOID m) { return WaitForSingleObject(static_cast<HANDLE>(m), 0); }

DWORD WINAPI waitsForGateThenReturnsOwnId(LPVOID gate) {
  WaitForSingleObject(static_cast<HANDLE>(gate), 10000);
  return GetCurrentThreadId();
}

} // namespace

TEST(LastError, EachThreadHasItsOwn) {
  Watchdog dog;
  // The threads hand over by spinning on atomics: any library wait in between
  // could itself change the last error.
  std::atomic<bool> otherSet{false}, mainSet{false};
  // Needs no atomic, because it is read only after the join.
  DWORD otherSaw = 0;
  std::thread other([&] {
    SetLastError(1234);
    otherSet = true;
    while (!mainSet) {
    }
    otherSaw = GetLastError();
  });
  while (!otherSet) {
  }
  // Set after the other thread's 1234 and before that thread reads, so a value shared by both
  // would show up there as 42.
  SetLastError(42);
  mainSet = true;
  // Taken before the join, which could itself change the last error.
  const DWORD mainSaw = GetLastError();
  other.join();
  EXPECT_EQ(mainSaw, 42u);
  EXPECT_EQ(otherSaw, 1234u);
}

TEST(Events, AutoResetReleasesOneWaitThenManualResetStays) {
  HANDLE autoEvent = newEvent(false, true);
  HANDLE manualEvent = newEvent(true, true);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "auto-reset event consumed";
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), WAIT_OBJECT_0) << "manual-reset event stays signalled";
  ASSERT_TRUE(ResetEvent(manualEvent));
  EXPECT_EQ(WaitForSingleObject(manualEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_TRUE(SetEvent(autoEvent));
  EXPECT_EQ(WaitForSingleObject(autoEvent, 0), WAIT_OBJECT_0);
  CloseHandle(autoEvent);
  CloseHandle(manualEvent);
}

TEST(Events, NamedEventIsSharedAndReportsThatItExisted) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, L"winapi-contract-named-event");
  ASSERT_NE(a, nullptr);
  // Opening an existing name succeeds as well, so only the last error tells the two cases apart.
  // The handles differ but lead to one object, as setting a and waiting on b shows.
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, L"winapi-contract-named-event");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_NE(a, b);
  SetEvent(a);
  EXPECT_EQ(WaitForSingleObject(b, 0), WAIT_OBJECT_0);
  CloseHandle(a);
  CloseHandle(b);
}

TEST(Waits, AnyReturnsLowestSignalledIndexAndConsumesOnlyThatOne) {
  // Events 1 and 3 start signalled. The first wait returns 1 and resets only that one, the second
  // finds 3, and the third finds nothing.
  HANDLE events[4] = {newEvent(false, false), newEvent(false, true), newEvent(false, false), newEvent(false, true)};
  EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), WAIT_OBJECT_0 + 3);
  EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // Index 2 is signalled before index 0, so the result of 0 shows that the position in the array
  // decides, not the order of signalling.
  SetEvent(events[2]);
  SetEvent(events[0]);
  EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), WAIT_OBJECT_0 + 0);
  EXPECT_EQ(WaitForMultipleObjects(4, events, FALSE, 0), WAIT_OBJECT_0 + 2);
  for (HANDLE h : events) CloseHandle(h);
}

TEST(Waits, AllWaitsForEveryObjectAndTakesThemTogether) {
  HANDLE events[2] = {newEvent(false, true), newEvent(false, false)};
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  // This wait succeeds only if the failed wait-all left the event signalled. It also consumes it,
  // so both events have to be set again below.
  EXPECT_EQ(WaitForSingleObject(events[0], 0), WAIT_OBJECT_0) << "a failed wait-all takes nothing";
  SetEvent(events[0]);
  SetEvent(events[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, events, TRUE, 0), WAIT_OBJECT_0);
  // A wait for either one timing out shows that the successful wait-all reset both.
  EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  for (HANDLE h : events) CloseHandle(h);
}

TEST(Waits, WakesWhenAnotherThreadSignals) {
  Watchdog dog;
  HANDLE events[2] = {newEvent(false, false), newEvent(false, false)};
  std::thread signaller([&] {
    // Gives the main thread time to block, so that the wait is woken and does not merely find the
    // event already set.
    Sleep(20);
    SetEvent(events[1]);
  });
  EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, kLongWait), WAIT_OBJECT_0 + 1);
  signaller.join();
  for (HANDLE h : events) CloseHandle(h);
}

TEST(Waits, TimeOutAfterTheGivenTimeOnTheTickCount) {
  HANDLE event = newEvent(true, false);
  const DWORD start = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(event, 200), static_cast<DWORD>(WAIT_TIMEOUT));
  // Unsigned subtraction stays right when the 32-bit count wraps round between the two readings.
  const DWORD elapsed = GetTickCount() - start;
  // The tick count moves in steps of up to 16 ms on Windows.
  EXPECT_GE(elapsed + 16, 200u);
  EXPECT_LT(elapsed, 5000u);
  CloseHandle(event);
}

TEST(Waits, FailOnBadArguments) {
  HANDLE event = newEvent(true, true);
  HANDLE closed = newEvent(true, true);
  // No new handle may be created between here and the last check on it: a freed value can be given
  // out again, and the closed handle would then name a live object.
  ASSERT_TRUE(CloseHandle(closed));
  struct Case {
    const char *what;
    std::vector<HANDLE> handles;
    DWORD count;
    BOOL all;
    DWORD error;
  };
  // Every entry is a valid handle, so the count, one above the limit, is the only thing wrong with
  // that case.
  const std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, event);
  // The count is kept apart from the list, so that a count of 0 can be passed along with a
  // non-empty array.
  const Case cases[] = {
      {"closed handle", {event, closed}, 2, FALSE, ERROR_INVALID_HANDLE},
      {"null handle", {nullptr}, 1, FALSE, ERROR_INVALID_HANDLE},
      {"no handles", {event}, 0, FALSE, ERROR_INVALID_PARAMETER},
      {"more than the limit", many, MAXIMUM_WAIT_OBJECTS + 1, FALSE, ERROR_INVALID_PARAMETER},
  };
  for (const Case &c : cases) {
    // Keeps an error left by the previous case from passing for this one's.
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles.data(), c.all, 0), WAIT_FAILED) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(closed, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(CloseHandle(closed));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(SetEvent(closed));
  CloseHandle(event);
}

TEST(Handles, AFreedValueIsGivenOutAgain) {
  HANDLE first = newEvent(true, false);
  ASSERT_TRUE(CloseHandle(first));
  // Nothing may open a handle between the close and this creation, or the freed value could go
  // elsewhere.
  HANDLE second = newEvent(true, false);
  EXPECT_EQ(first, second);
  CloseHandle(second);
}

TEST(Mutexes, OwnerMayWaitAgainAndOnlyTheOwnerReleases) {
  Watchdog dog;
  // TRUE makes this thread the owner from the start. The wait below raises the count to 2, so two
  // releases succeed and the third fails.
  HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "recursive ownership";
  // otherRelease starts at 1, so the 0 expected below can only come from the refused release.
  std::atomic<DWORD> otherWait{0}, otherRelease{1}, otherError{0};
  std::thread other([&] {
    otherWait = WaitForSingleObject(mutex, 0);
    otherRelease = ReleaseMutex(mutex);
    otherError = GetLastError();
  });
  other.join();
  EXPECT_EQ(otherWait.load(), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(otherRelease.load(), 0u);
  EXPECT_EQ(otherError.load(), static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_FALSE(ReleaseMutex(mutex)) << "released as often as taken";
  CloseHandle(mutex);
}

TEST(Mutexes, OwnerThreadEndingAbandonsTheMutex) {
  Watchdog dog;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
  HANDLE taker = CreateThread(nullptr, 0, takesMutexAndEnds, mutex, 0, nullptr);
  ASSERT_NE(taker, nullptr);
  // The mutex becomes abandoned only when its owner has ended, so that has to be certain before
  // the wait below.
  ASSERT_EQ(WaitForSingleObject(taker, kLongWait), WAIT_OBJECT_0);
  DWORD code = 99;
  ASSERT_TRUE(GetExitCodeThread(taker, &code));
  ASSERT_EQ(code, WAIT_OBJECT_0);
  // The unsignalled event in front puts the mutex at index 1, which checks that the abandoned
  // result carries the index too.
  HANDLE set[2] = {newEvent(true, false), mutex};
  EXPECT_EQ(WaitForMultipleObjects(2, set, FALSE, kLongWait), WAIT_ABANDONED_0 + 1);
  EXPECT_TRUE(ReleaseMutex(mutex)) << "the waiter owns an abandoned mutex";
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "abandonment is reported once";
  ReleaseMutex(mutex);
  CloseHandle(set[0]);
  CloseHandle(taker);
  CloseHandle(mutex);
}

TEST(Threads, ExitCodeIdAndSignalledHandle) {
  Watchdog dog;
  // Holds the thread in its function, so that the checks for a running thread cannot come too
  // late.
  HANDLE gate = newEvent(true, false);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, waitsForGateThenReturnsOwnId, gate, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_NE(id, GetCurrentThreadId());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  // STILL_ACTIVE is an ordinary number that a thread could also return, so the wait on the handle
  // is the sure test of whether it has ended.
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  SetEvent(gate);
  ASSERT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, id) << "the thread saw the id CreateThread reported";
  EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0) << "an ended thread stays signalled";
  CloseHandle(thread);
  CloseHandle(gate);
}

TEST(Threads, SuspendedThreadRunsAfterResume) {
  Watchdog dog;
  HANDLE thread = CreateThread(nullptr, 0, returnsArgument, reinterpret_cast<LPVOID>(5), CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_EQ(WaitForSingleObject(thread, 50), static_cast<DWORD>(WAIT_TIMEOUT));
  // The result is the suspend count before the call: 1 means that the thread was suspended once
  // and runs now.
  EXPECT_EQ(ResumeThread(thread), 1u);
  ASSERT_EQ(WaitForSingleObject(thread, kLongWait), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 5u);
  CloseHandle(thread);
}

TEST(CriticalSections, RecursiveForTheOwnerExclusiveForOthers) {
  Watchdog dog;
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  // With the try below, the section is entered twice, so it takes two leaves before another thread
  // can get in.
  EnterCriticalSection(&cs);
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  std::atomic<BOOL> otherGot{TRUE};
  // The try must come from another thread, since the owner would simply enter again.
  std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(otherGot.load());
  LeaveCriticalSection(&cs);
  std::thread([&] { otherGot = TryEnterCriticalSection(&cs); }).join();
  EXPECT_FALSE(otherGot.load()) << "still entered once";
  LeaveCriticalSection(&cs);
  std::thread([&] {
    otherGot = TryEnterCriticalSection(&cs);
    // A section belongs to the thread that entered it, so this thread has to leave it before it
    // ends and before the section is deleted.
    if (otherGot) LeaveCriticalSection(&cs);
  }).join();
  EXPECT_TRUE(otherGot.load());
  DeleteCriticalSection(&cs);
}

TEST(Time, SleepAdvancesTheTickCount) {
  const ULONGLONG start64 = GetTickCount64();
  const DWORD start = GetTickCount();
  Sleep(100);
  // The 16 allows for one step of the tick count, so a difference of 84 still passes.
  EXPECT_GE(GetTickCount() - start + 16, 100u);
  EXPECT_GE(GetTickCount64() - start64 + 16, 100u);
}

// Sleep and timed waits end on the system timer tick, as on Windows 10 2004
// and later: 15.625 ms unless the process asked for 1 ms with timeBeginPeriod,
// per period asked for and given back. Measured on a clock that runs at a
// fiftieth of real speed, so that a loaded host's late wake-ups stay well
// below the resolution being checked.
#include <windows.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

#include <functional>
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

// Devflash's pauses on the simulated clock: at least their length, and on a
// high-resolution timer within a fraction of a millisecond of it, whatever the
// timer tick; where the system refuses such a timer, or it fails, Sleeps that
// still last the whole length. Measured on a clock at a fiftieth of real
// speed, so that a loaded host's late wake-ups stay far below the bounds.
#include <gtest/gtest.h>

#include <windows.h>
#include <timeapi.h>

#include "PauseTimer.h"
#include "sim/kernel_bridge.h"
#include "sim/machine.h"
#include "support/sim_fixture.h"
#include "support/watchdog.h"
#include "winapi_detail/faults.h"

namespace {

constexpr double kSlowClock = 0.02;
// How far past its length a pause on the high-resolution timer may end.
constexpr double kPreciseMs = 0.5;

class PauseTimerTest : public testsupport::SimMachineFixture {
protected:
  void SetUp() override {
    SimMachineFixture::SetUp();
    sim::machine().setClockScale(kSlowClock);
  }
  void TearDown() override {
    winapi_detail::clearInjectedFailures();
    SimMachineFixture::TearDown();
  }
  // How long `n` pauses of `ms` last together, in simulated ms; the first
  // starts `offsetMs` after a tick of the 1 ms resolution.
  static double lasts(PauseTimer &timer, DWORD ms, int n = 1, double offsetMs = 0) {
    Sleep(1);
    const uint64_t start = sim::clock().nowUs();
    while (sim::clock().nowUs() < start + static_cast<uint64_t>(offsetMs * 1000)) {
    }
    const uint64_t begin = sim::clock().nowUs();
    for (int i = 0; i < n; ++i) timer.pause(ms);
    return static_cast<double>(sim::clock().nowUs() - begin) / 1000;
  }
};

} // namespace

// As Devflash runs, with the 1 ms resolution held, and without it: a tick adds
// nothing, and pauses in a row do not add up their lateness.
TEST_F(PauseTimerTest, EndsJustAfterItsLengthWhereverTheTickIs) {
  testsupport::Watchdog dog(std::chrono::seconds(60));
  PauseTimer timer;
  const struct {
    const char *what;
    bool fineTick;
    DWORD ms;
    int n;
    double offsetMs;
  } cases[] = {
      {"5 ms from a tick", true, 5, 1, 0},
      {"5 ms from the middle of a tick", true, 5, 1, 0.5},
      {"eight of 5 ms", true, 5, 8, 0.3},
      {"10 ms on the default tick", false, 10, 1, 0},
      {"1 ms on the default tick", false, 1, 3, 0.7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fineTick) {
      ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    }
    const double total = lasts(timer, c.ms, c.n, c.offsetMs);
    const double length = static_cast<double>(c.ms) * c.n;
    EXPECT_GE(total, length);
    EXPECT_LT(total, length + kPreciseMs);
    if (c.fineTick) {
      ASSERT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    }
  }
  EXPECT_TRUE(timer.precise());
}

// A system before Windows 10 1803 refuses the flag: Sleeps, which end on the
// tick after their length; a timer that cannot be set or waited for is given
// up the same way, without cutting the pause short.
TEST_F(PauseTimerTest, FallsBackToSleepsThatLastTheWholeLength) {
  testsupport::Watchdog dog(std::chrono::seconds(60));
  ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  const struct {
    const char *what;
    const char *failingCall;
    DWORD error;
  } cases[] = {
      {"the high-resolution flag is refused", "CreateWaitableTimerExW", ERROR_INVALID_PARAMETER},
      {"the timer cannot be set", "SetWaitableTimer", ERROR_INVALID_HANDLE},
      {"the wait fails", "WaitForSingleObject", ERROR_INVALID_HANDLE},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    PauseTimer timer;
    winapi_detail::injectFailure(c.failingCall, 1, c.error, 1u << 30);
    for (int i = 0; i < 2; ++i) {
      // Sleep(5) that starts on a tick ends on the fifth after it, or later.
      const double lasted = lasts(timer, 5, 1, 0.4);
      EXPECT_GE(lasted, 5.0);
      EXPECT_LT(lasted, 6.5);
      EXPECT_FALSE(timer.precise());
    }
    winapi_detail::clearInjectedFailures();
  }
  ASSERT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
}

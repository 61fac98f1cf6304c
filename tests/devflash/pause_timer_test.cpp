// Devflash's pauses on the simulated clock: at least their length, and on a
// high-resolution timer within a fraction of a millisecond of it, whatever the
// timer tick; where the system refuses such a timer, or it fails, Sleeps that
// still last the whole length. Measured on clocks slower than real time, so
// that a loaded host's late wake-ups stay far below the bounds.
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

class PauseTimerTest : public testsupport::SimMachineFixture {
protected:
  void TearDown() override {
    winapi_detail::clearInjectedFailures();
    SimMachineFixture::TearDown();
  }
  // How long `n` pauses of `ms` in a row last, in simulated ms, on a clock at
  // `scale`; the first starts on a tick.
  static double lasts(PauseTimer &timer, DWORD ms, int n, double scale) {
    sim::machine().setClockScale(scale);
    Sleep(1);
    const uint64_t begin = sim::clock().nowUs();
    for (int i = 0; i < n; ++i) timer.pause(ms);
    return static_cast<double>(sim::clock().nowUs() - begin) / 1000;
  }
};

} // namespace

// As Devflash runs, with the 1 ms resolution held, and without it: neither tick
// adds to a pause. Each bound lies below what Sleeps would last and leaves a
// late wake-up of this host 100 ms of real time.
TEST_F(PauseTimerTest, EndsJustAfterItsLengthWhateverTheTick) {
  testsupport::Watchdog dog(std::chrono::seconds(60));
  PauseTimer timer;
  const struct {
    const char *what;
    bool fineTick;
    DWORD ms;
    int n;
    double scale, lateMs, sleepsLast;
  } cases[] = {
      {"5 ms on the 1 ms tick", true, 5, 1, 0.005, 0.5, 6},
      {"two of 5 ms in a row on the 1 ms tick", true, 5, 2, 0.005, 0.5, 12},
      {"10 ms on the default tick", false, 10, 1, 0.02, 2, 15.625},
      {"three of 1 ms on the default tick", false, 1, 3, 0.02, 2, 3 * 15.625},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.fineTick) {
      ASSERT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    }
    const double total = lasts(timer, c.ms, c.n, c.scale);
    const double length = static_cast<double>(c.ms) * c.n;
    ASSERT_LT(length + c.lateMs, c.sleepsLast);
    EXPECT_GE(total, length);
    EXPECT_LT(total, length + c.lateMs);
    if (c.fineTick) {
      ASSERT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
    }
  }
  EXPECT_TRUE(timer.precise());
}

// A system before Windows 10 1803 refuses the flag: Sleeps, which end on the
// tick after their length; a timer that cannot be set or waited for is given
// up the same way, without cutting the pause short or adding a second one.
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
      // Sleep(5) from a tick lasts 6 ms.
      const double lasted = lasts(timer, 5, 1, 0.02);
      EXPECT_GE(lasted, 5.0);
      EXPECT_LT(lasted, 8.0);
      EXPECT_FALSE(timer.precise());
    }
    winapi_detail::clearInjectedFailures();
  }
  ASSERT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
}

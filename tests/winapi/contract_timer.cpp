// Timer resolution requests (winmm): each timeBeginPeriod needs a
// timeEndPeriod with the same period. Only the return codes are the same
// everywhere; how long a Sleep lasts at each resolution is the stand-in's
// model of Windows (sim_timer.cpp).
#include <windows.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

TEST(TimerResolution, RequestsAreCountedPerPeriodAndGivenBack) {
  EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR)) << "a second request of the same period";
  EXPECT_EQ(timeBeginPeriod(5), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(timeEndPeriod(5), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO)) << "more ends than requests";
  EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO)) << "no period";
}

// Timer resolution requests (winmm): each timeBeginPeriod needs a
// timeEndPeriod with the same period. Only these return codes are the same
// everywhere (Wine does not count the requests); the counting and how long a
// Sleep lasts at each resolution are the stand-in's model of Windows
// (sim_timer.cpp).
#include <windows.h>
#include <mmsystem.h>

#include <gtest/gtest.h>

TEST(TimerResolution, EachRequestIsGivenBackWithItsPeriod) {
  EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(timeBeginPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR)) << "a second request of the same period";
  EXPECT_EQ(timeBeginPeriod(5), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(timeEndPeriod(5), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOERROR));
  EXPECT_EQ(timeBeginPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO)) << "no period";
  EXPECT_EQ(timeEndPeriod(0), static_cast<MMRESULT>(TIMERR_NOCANDO));
}

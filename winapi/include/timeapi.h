// Multimedia timer resolution (winmm). Windows rounds Sleep and the time-outs
// of waits up to the system timer tick unless a process asks for a finer
// resolution; every request is given back with the same period.
#pragma once

#include <windows.h>

typedef UINT MMRESULT;

#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

// uPeriod in milliseconds, 1 at the finest. TIMERR_NOCANDO for 0.
MMRESULT WINAPI timeBeginPeriod(UINT uPeriod);
// Ends one earlier timeBeginPeriod with the same period; TIMERR_NOCANDO when
// there is none.
MMRESULT WINAPI timeEndPeriod(UINT uPeriod);

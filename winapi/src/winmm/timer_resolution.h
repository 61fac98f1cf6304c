// The process's timer resolution as timeBeginPeriod/timeEndPeriod leave it,
// for the clock that rounds Sleep and timed waits.
#pragma once

#include <cstdint>

namespace winapi_winmm {

// The finest period any open timeBeginPeriod asked for, in ms; 0 when none is
// open (the system's default tick then applies).
uint32_t requestedPeriodMs();

} // namespace winapi_winmm

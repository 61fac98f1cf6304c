// What tests of the layer and of its callers may ask of it and reset between
// tests, without reaching into its sources. Not part of the Windows API.
#pragma once

#include "winapi_detail/types.h"

namespace winapi_detail {

// Whether `handle` names an open device file (CreateFileW on a device
// interface path); false for any other and for a closed handle.
bool isDeviceFile(HANDLE handle);
// Gives back every timer resolution request still open, so that Sleep and
// timed waits follow the default tick again.
void resetTimerResolution();

} // namespace winapi_detail

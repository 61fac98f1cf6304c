#pragma once
// The Windows HID library headers. Some SDKs declare these functions without C linkage for C++
// callers, so they are included inside an extern "C" block.

#include <windows.h>

extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}

#pragma once
// Builds the device object of a chip type's class for the interface it was found by.

#include "CxAudioHidDevice.h"

#include <cstdint>

// Null for a chip type outside 0 to 6 or when the object cannot be made.
CxAudioHidDevice* CxCreateDevice(int32_t chipType, uint32_t flags, const CxHidDeviceInfo* info);

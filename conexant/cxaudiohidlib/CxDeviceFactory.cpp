/*
 * Maps a chip type to its device class and constructs the object with the chip type, flags and
 * interface record passed through unchanged. A null result covers both an unknown chip type and
 * failed allocation, so callers cannot tell the two apart.
 */
#include "CxDeviceFactory.h"

#include "CxAudioHidDev20562.h"
#include "CxAudioHidDev20805.h"
#include "CxAudioHidDev2070x.h"
#include "CxAudioHidDev2076x.h"
#include "CxAudioHidDev2077x.h"
#include "CxAudioHidDev2085x.h"
#include "CxAudioHidDev2089x.h"

#include <new>

CxAudioHidDevice* CxCreateDevice(int32_t chipType, uint32_t flags, const CxHidDeviceInfo* info)
{
    switch (chipType) {
    case CX_CHIP_20562:
        // The nothrow form turns failed allocation into null; a plain new would throw through
        // callers that only test the pointer. A new chip class needs its own case here.
        return new (std::nothrow) CxAudioHidDev20562(uint32_t(chipType), flags, info);
    case CX_CHIP_2070X:
        return new (std::nothrow) CxAudioHidDev2070x(uint32_t(chipType), flags, info);
    case CX_CHIP_2077X:
        return new (std::nothrow) CxAudioHidDev2077x(uint32_t(chipType), flags, info);
    case CX_CHIP_2076X:
        return new (std::nothrow) CxAudioHidDev2076x(uint32_t(chipType), flags, info);
    case CX_CHIP_2085X:
        return new (std::nothrow) CxAudioHidDev2085x(uint32_t(chipType), flags, info);
    case CX_CHIP_2089X:
        return new (std::nothrow) CxAudioHidDev2089x(uint32_t(chipType), flags, info);
    case CX_CHIP_20805:
        return new (std::nothrow) CxAudioHidDev20805(uint32_t(chipType), flags, info);
    default:
        return nullptr;
    }
}

#include "CxDeviceFactory.h"

#include "CxAudioHidDev20562.h"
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
        // The CX20805 has a class of its own, made on its command protocol; until then it is the
        // common device, whose patch answers "Feature not implemented".
        return new (std::nothrow) CxAudioHidDevice(uint32_t(chipType), flags, info);
    default:
        return nullptr;
    }
}

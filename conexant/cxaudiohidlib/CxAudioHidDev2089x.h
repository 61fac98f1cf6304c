#pragma once
// CX2089x: as the CX2085x, with its own chip code.

#include "CxAudioHidDev2085x.h"

class CxAudioHidDev2089x : public CxAudioHidDev2085x {
public:
    CxAudioHidDev2089x();
    CxAudioHidDev2089x(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info);

    CxStatus DeviceGetChipCode(uint32_t* code) override;
};

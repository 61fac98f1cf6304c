#pragma once
// CX2085x: the CX2077x without its firmware-generation detection; chip code of its own.

#include "CxAudioHidDev2077x.h"

class CxAudioHidDev2085x : public CxAudioHidDev2077x {
public:
    CxAudioHidDev2085x();
    CxAudioHidDev2085x(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info);

    CxStatus DeviceGetChipCode(uint32_t* code) override;

protected:
    // The base detection; a chip whose firmware knows the EEPROM size then moves 32 bytes per report.
    CxStatus setUp();
};

#pragma once
// CX2077x: the CX2070x family's patch with its own detection, which decides from the firmware
// generation whether the EEPROM moves 32 bytes per report; chip code and version of its own.

#include "CxAudioHidDev2070x.h"

class CxAudioHidDev2077x : public CxAudioHidDev2070x {
public:
    CxAudioHidDev2077x();
    CxAudioHidDev2077x(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info);

    CxStatus DeviceGetChipVersionString(char* out, uint32_t size) override;
    CxStatus DeviceGetChipCodeString(char* out, uint32_t size) override;
    CxStatus DeviceGetChipVersion(uint8_t* version) override;
    CxStatus DeviceGetChipCode(uint32_t* code) override;

    CxStatus AutoConfigure();

protected:
    uint32_t firmware0007_ = 0;  // firmware 00.07 or later
    uint32_t firmware0015_ = 0;  // firmware 00.15 or later
};

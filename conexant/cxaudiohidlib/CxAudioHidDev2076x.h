#pragma once
// CX2076x: its EEPROM is writable from the start and is patched as the CX20562's, without the
// routine; chip code and version from its registers.

#include "CxAudioHidDevice.h"

class CxAudioHidDev2076x : public CxAudioHidDevice {
public:
    CxAudioHidDev2076x(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info);

    CxStatus EepromPatch(uint32_t mode, const wchar_t* path, void* result) override;
    CxStatus DeviceGetChipVersionString(char* out, uint32_t size) override;
    CxStatus DeviceGetChipCodeString(char* out, uint32_t size) override;
    CxStatus DeviceGetChipVersion(uint8_t* version) override;
    CxStatus DeviceGetChipCode(uint32_t* code) override;
};

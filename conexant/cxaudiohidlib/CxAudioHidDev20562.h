#pragma once
// CX20562: the EEPROM is reached through a routine that the library installs in the chip's RAM
// before patching; the reset goes through that routine too.

#include "CxAudioHidDevice.h"

class CxAudioHidDev20562 : public CxAudioHidDevice {
public:
    CxAudioHidDev20562();
    CxAudioHidDev20562(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info);

    CxStatus DeviceReset() override;
    CxStatus EepromPrepareForPatch() override;
    CxStatus EepromPatch(uint32_t mode, const wchar_t* path, void* result) override;
    CxStatus DeviceGetFirmwareVersionString(char* out, uint32_t size) override;
    CxStatus DeviceGetChipVersionString(char* out, uint32_t size) override;
    CxStatus DeviceGetChipCodeString(char* out, uint32_t size) override;
    CxStatus DeviceGetFirmwareVersion(uint32_t* version) override;
    CxStatus DeviceGetChipVersion(uint8_t* version) override;
    CxStatus DeviceGetChipCode(uint32_t* code) override;
};

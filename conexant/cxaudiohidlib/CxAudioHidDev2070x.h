#pragma once
// CX2070x and the base of its family (CX2077x, CX2085x, CX2089x): its own EEPROM detection, versions
// from chip registers, the family's EEPROM patch, the chip reset and I2C transfers through the chip.

#include "CxAudioHidDevice.h"
#include "ICxAudioHidDevI2C.h"
#include "ICxDevRegIO.h"

class CxAudioHidDev2070x : public CxAudioHidDevice, public ICxAudioHidDevI2C {
public:
    // The common part and both interfaces only (the family's subclasses, a chip without HID).
    CxAudioHidDev2070x();
    CxAudioHidDev2070x(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info);

    void* QueryInterface(const char* name) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    CxStatus DeviceReset() override;
    CxStatus EepromPrepareForPatch() override;
    CxStatus EepromPatch(uint32_t mode, const wchar_t* path, void* result) override;
    CxStatus DeviceGetChipVersionString(char* out, uint32_t size) override;
    CxStatus DeviceGetChipCodeString(char* out, uint32_t size) override;
    CxStatus DeviceGetChipVersion(uint8_t* version) override;
    CxStatus DeviceGetChipCode(uint32_t* code) override;

    CxStatus I2cSetConfig(uint32_t first, uint32_t second) override;
    CxStatus I2cWrite(uint32_t deviceAddress, uint32_t registerAddress, const uint8_t* data, uint32_t length) override;
    CxStatus I2cRead(uint32_t deviceAddress, uint32_t registerAddress, uint8_t* data, uint32_t length) override;
    CxStatus I2cReadByte(uint32_t deviceAddress, uint32_t registerAddress, uint8_t* value) override;
    CxStatus I2cWriteByte(uint32_t deviceAddress, uint32_t registerAddress, uint8_t value) override;

    CxStatus AutoConfigure();
    // One I2C transfer of 1 to 32 bytes: operation 0 read, 1 write.
    CxStatus I2cTransfer(uint32_t operation, uint32_t deviceAddress, uint32_t registerAddress, uint8_t* data,
                         uint32_t length);

    // The chip behind another one, reached through its registers: writes and/or verifies (mode bits 0
    // and 1) an S37 file or record lines in its memory of the given type (0, 1 or 3).
    CxStatus RegisterMemoryPatch(ICxDevRegIO* regIO, uint32_t memoryType, uint32_t mode, const wchar_t* path,
                                 const char* const* lines, uint32_t lineCount, CxPatchStatistics* statistics);
    // Moves a block of that memory through the register window: operation 0 read, 1 write.
    CxStatus RegisterMemoryTransfer(ICxDevRegIO* regIO, uint32_t operation, uint32_t memoryType, uint32_t mode,
                                    uint32_t address, uint32_t length, uint8_t* buffer, uint32_t bufferSize,
                                    CxPatchStatistics* statistics);

protected:
    // A device found with the CX20562 signature and taken as CX2070x keeps that chip's report format.
    void adoptRetypedFormat();

    uint32_t i2cFirstOption_ = 0;
    uint32_t i2cSecondOption_ = 0;
};

/*
 * Handles a chip whose EEPROM is opened for writing at construction and whose patching is left to
 * the base class's invalidatingPatch. Chip code and version come from registers, and the string
 * methods format those numbers.
 */
#include "CxAudioHidDev2076x.h"

#include "CxLog.h"
#include "CxText.h"

CxAudioHidDev2076x::CxAudioHidDev2076x(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info)
{
    InitializeDevice(chipType, flags, info);
    // Adds the write right to whatever access InitializeDevice set up.
    eepromRegion().access |= CX_ACCESS_WRITE;
    AutoConfigure();
}

CxStatus CxAudioHidDev2076x::EepromPatch(uint32_t mode, const wchar_t* path, void* result)
{
    return invalidatingPatch(mode, path, result, 3, false, false);
}

CxStatus CxAudioHidDev2076x::DeviceGetChipVersion(uint8_t* version)
{
    const CxStatus status = ClearOutputBuffer(version, 1, 1);
    if (status != CX_STATUS_OK)
        return status;
    uint8_t v = 0;
    // A failed read is not reported: the call succeeds and the version stays as cleared.
    if (RegisterReadByte(0x1002, &v) != CX_STATUS_OK)
        return CX_STATUS_OK;
    *version = v == 0 ? 0xA0 : v == 1 ? 0xB1 : v == 2 ? 0xB2 : 0xFF;
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDev2076x::DeviceGetChipCode(uint32_t* code)
{
    const CxStatus status = ClearOutputBuffer(code, 4, 4);
    if (status != CX_STATUS_OK)
        return status;
    *code = 20760;
    uint8_t v = 0;
    if (RegisterReadByte(0x1005, &v) != CX_STATUS_OK)
        return CX_STATUS_OK;
    // 0 gives 20765. 1 to 4 give 20762, or 20763 if bit 0 of register 7 is set. Larger values keep
    // 20760, as does a failed read.
    if (v == 0) {
        *code = 20765;
    } else if (v <= 4) {
        *code = 20762;
        uint8_t bits = 0;
        if (RegisterReadByte(7, &bits) == CX_STATUS_OK && (bits & 1))
            *code = 20763;
    }
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDev2076x::DeviceGetChipVersionString(char* out, uint32_t size)
{
    uint8_t version = 0;
    const CxStatus status = DeviceGetChipVersion(&version);
    if (status != CX_STATUS_OK)
        return status;
    return ConvertChipVersionToString(out, size, version);
}

CxStatus CxAudioHidDev2076x::DeviceGetChipCodeString(char* out, uint32_t size)
{
    uint32_t code = 0;
    const CxStatus status = DeviceGetChipCode(&code);
    if (status != CX_STATUS_OK)
        return status;
    return ConvertChipVersionToString(out, size, code, nullptr);
}

#include "CxAudioHidDev2085x.h"

#include "CxDeviceTables.h"
#include "CxLog.h"

CxAudioHidDev2085x::CxAudioHidDev2085x() = default;

CxAudioHidDev2085x::CxAudioHidDev2085x(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info)
{
    InitializeDevice(chipType, flags, info);
    setUp();
}

CxStatus CxAudioHidDev2085x::setUp()
{
    const CxStatus status = CxAudioHidDevice::AutoConfigure();
    // As on the CX2077x: not when the firmware does not know the EEPROM's size, nor when it is unknown.
    if (status == CX_STATUS_OK && GetParameter(CX_PARAM_WIDE_CHUNK) == 1 && EepromGetSize() != 0xFFFFFFFF)
        eepromRegion().chunk = 32;
    return status;
}

CxStatus CxAudioHidDev2085x::DeviceGetChipCode(uint32_t* code)
{
    const CxStatus status = ClearOutputBuffer(code, 4, 4);
    if (status != CX_STATUS_OK)
        return status;
    *code = 20850;
    uint8_t v = 0;
    if (RegisterReadByte(0x1005, &v) == CX_STATUS_OK)
        *code = 20850 + v;
    return CX_STATUS_OK;
}

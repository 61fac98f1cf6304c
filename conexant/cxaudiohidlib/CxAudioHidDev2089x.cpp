/*
 * Sets the device up through the inherited detection and derives its chip code from the register
 * byte at 0x1005.
 */
#include "CxAudioHidDev2089x.h"

#include "CxLog.h"

CxAudioHidDev2089x::CxAudioHidDev2089x() = default;

CxAudioHidDev2089x::CxAudioHidDev2089x(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info)
{
    InitializeDevice(chipType, flags, info);
    setUp();
}

CxStatus CxAudioHidDev2089x::DeviceGetChipCode(uint32_t* code)
{
    const CxStatus status = ClearOutputBuffer(code, 4, 4);
    if (status != CX_STATUS_OK)
        return status;
    *code = 20000;
    uint8_t v = 0;
    if (RegisterReadByte(0x1005, &v) == CX_STATUS_OK) {
        // Byte 0x12 gives 20612, 0x92 gives 20892 and 0x05 gives 20005; after a failed read the
        // code stays 20000.
        if (v >= 0x12 && v <= 0x18)
            *code = 20594 + v;
        else if (v >= 0x92 && v <= 0x99)
            *code = 20746 + v;
        else
            *code = 20000 + v;
    }
    return CX_STATUS_OK;
}

/*
 * Detects the firmware generation from its version string and lets that decide how much EEPROM
 * data goes into one report. The two generation flags set during detection also supply the chip
 * version, so AutoConfigure must run before that is asked for. Patching and I2C are inherited from
 * CxAudioHidDev2070x.
 */
#include "CxAudioHidDev2077x.h"

#include "CxDeviceTables.h"
#include "CxLog.h"
#include "CxText.h"

#include <cstring>

namespace {

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Byte-string order without regard to case.
int compareNoCase(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        // Compared as unsigned, so bytes above 0x7F sort after ASCII.
        const unsigned char x = uint8_t(lower(*a));
        const unsigned char y = uint8_t(lower(*b));
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
    }
}

} // namespace

CxAudioHidDev2077x::CxAudioHidDev2077x() = default;

CxAudioHidDev2077x::CxAudioHidDev2077x(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info)
{
    InitializeDevice(chipType, flags, info);
    firmware0007_ = 0;
    firmware0015_ = 0;
    AutoConfigure();
}

CxStatus CxAudioHidDev2077x::AutoConfigure()
{
    CxStatus failure = CX_STATUS_OK;
    char firmware[28];
    CxStatus status = DeviceGetFirmwareVersionString(firmware, sizeof firmware);
    if (status != CX_STATUS_OK) {
        failure = status;
    } else {
        // Text order equals numeric order here only because each field has two digits. The flags
        // exclude each other: firmware 00.15 or later sets firmware0015_ and leaves firmware0007_
        // at 0.
        if (compareNoCase(firmware, "00.15.00.00") >= 0) {
            firmware0015_ = 1;
        } else if (compareNoCase(firmware, "00.07.00.00") >= 0) {
            firmware0007_ = 1;
            SetParameter(CX_PARAM_PATCH_VERSION, 0x153A);
        }
        // Calls the common version directly, passing over the CX2070x one with its revision test
        // and delays.
        status = CxAudioHidDevice::AutoConfigure();
        if (status != CX_STATUS_OK) {
            failure = status;
        } else {
            bool wide = firmware0015_ != 0;
            // The middle generation needs proof of a loaded patch: a patch version above 00-00-00,
            // then 'P' at address 20 followed by a nonzero word. 'P', 0x34, 0x12 gives 0x1234 and
            // qualifies.
            if (!wide && firmware0007_) {
                char patch[9];
                status = DeviceGetPatchVersionString(patch, sizeof patch);
                uint8_t marker[3] = {0, 0, 0};
                if (status == CX_STATUS_OK && compareNoCase(patch, "00-00-00") > 0)
                    status = EepromRead(20, 3, marker, 3, nullptr);
                if (status != CX_STATUS_OK)
                    failure = status;
                else
                    wide = marker[0] == 'P' && (marker[1] | (marker[2] << 8)) != 0;
            }
            if (wide && GetParameter(CX_PARAM_WIDE_CHUNK) == 1)
                eepromRegion().chunk = 32;
        }
    }
    LogMessageNum(CX_LOG_CONNECTION, "CX2077x: EEPROM I/O maximal payload size", eepromRegion().chunk);
    // Makes the inherited DeviceReset answer that it is not implemented.
    resetSupported_ = 0;
    return failure;
}

CxStatus CxAudioHidDev2077x::DeviceGetChipVersion(uint8_t* version)
{
    const CxStatus status = ClearOutputBuffer(version, 1, 1);
    if (status != CX_STATUS_OK)
        return status;
    *version = firmware0015_ ? 0xB0 : firmware0007_ ? 0xA1 : 0x00;
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDev2077x::DeviceGetChipCode(uint32_t* code)
{
    const CxStatus status = ClearOutputBuffer(code, 4, 4);
    if (status != CX_STATUS_OK)
        return status;
    *code = 20770;
    uint8_t v = 0;
    if (RegisterReadByte(0x1005, &v) == CX_STATUS_OK) {
        // 3 gives 20773 and 8 gives 20778, while 0 and 7 have codes of their own. Values above 8
        // and a failed read keep 20770.
        if (v == 0)
            *code = 31021;
        else if ((v >= 1 && v <= 6) || v == 8)
            *code = 20770 + v;
        else if (v == 7)
            *code = 31022;
    }
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDev2077x::DeviceGetChipVersionString(char* out, uint32_t size)
{
    uint8_t version = 0;
    const CxStatus status = DeviceGetChipVersion(&version);
    if (status != CX_STATUS_OK)
        return status;
    return ConvertChipVersionToString(out, size, version);
}

CxStatus CxAudioHidDev2077x::DeviceGetChipCodeString(char* out, uint32_t size)
{
    uint32_t code = 0;
    const CxStatus status = DeviceGetChipCode(&code);
    if (status != CX_STATUS_OK)
        return status;
    return ConvertChipVersionToString(out, size, code, nullptr);
}

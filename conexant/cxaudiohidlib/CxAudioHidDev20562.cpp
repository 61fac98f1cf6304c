/*
 * Prepares a CX20562 audio chip for EEPROM patching and reports its identity.
 * EepromPrepareForPatch loads a routine into the chip's memory, checks that it runs, waits for its
 * report of the EEPROM size and then marks the EEPROM region writable. The same call enables
 * DeviceReset, which works through the routine's first byte. The firmware version, chip version
 * and chip code are fixed values, given without asking the device.
 */
#include "CxAudioHidDev20562.h"

#include "CxDeviceTables.h"
#include "CxLog.h"
#include "CxS37Patch.h"
#include "CxText.h"

#include <windows.h>

#include <cstring>

namespace {

// The EEPROM-access routine (0x1671 to 0x16FE) and its two hooks. List A writes and verifies the
// routine and the hooks, each hook operand first so that it becomes complete only with its opcode;
// list B reads back the routine and the filled area around the hooks.
const char kRoutine1[] = "S32500001671004C9C163200F271160117D201711620ECB878AD98148D7016A94C8D6E168D6F8E";
const char kRoutine2[] = "S325000016911658E27116800320721660A9B28D7316A9168D7416A90A8551A9008552C2023489";
const char kRoutine3[] = "S325000016B114E234140228C210010DC201010DA9D78D7316A9168D7416AD75168551AD761647";
const char kRoutine4[] = "S325000016D18552C2023414E2341402036CFEFF604B6FAEE61660AD9B14100EA5408542A54148";
const char kRoutine5[] = "S313000016F18543AD9E1420E5BC20EBBC4C82AEBA";
const char kHook1Operand[] = "S307000015E2771674";
const char kHook1Opcode[] = "S306000015E14CB7";
const char kHook2Operand[] = "S3070000166CE01680";
const char kHook2Opcode[] = "S3060000166B4C2C";
const char kFill1[] = "S325000015DB6060606060604C7716606060606060606060606060606060606060606060606031";
const char kFill2[] = "S325000015FB6060606060606060606060606060606060606060606060606060606060606060CA";
const char kFill3[] = "S3250000161B6060606060606060606060606060606060606060606060606060606060606060A9";
const char kFill4[] = "S3250000163B606060606060606060606060606060606060606060606060606060606060606089";
const char kFill5[] = "S3180000165B606060606060606060606060606060604CE01634";
const char kEnd[] = "S70500000000FA";

// Each string is an S-record that ends in a checksum over its length, address and data, so
// changing a data byte means changing the last byte too.
const char* const kListA[] = {kRoutine1, kRoutine2, kRoutine3, kRoutine4, kRoutine5,
                              kHook1Operand, kHook1Opcode, kHook2Operand, kHook2Opcode, kEnd};
const char* const kListB[] = {kRoutine1, kRoutine2, kRoutine3, kRoutine4, kRoutine5,
                              kFill1, kFill2, kFill3, kFill4, kFill5, kEnd};

enum : uint32_t {
    kRoutineStart = 0x1671,  // its first byte reads 1 once the routine runs; bit 7 resets the chip
    kReport = 0x166E,        // 'L', 'L' and the EEPROM size code once the routine has looked
    // 100 polls with 5 ms between them wait about half a second, plus the time the reads take.
    kPolls = 100,
    kPollPauseMs = 5,
};

// Fills registers with a value and reads them back: false when any byte did not take.
CxStatus fillAndCheck(CxAudioHidDevice& device, uint32_t address, uint32_t length, uint8_t value)
{
    CxStatus status = device.MemoryWriteByte(1, address, length, value);
    if (status != CX_STATUS_OK)
        return status;
    // The length must not exceed these 256 bytes; the callers here pass 147, 8 and 3.
    uint8_t back[256];
    // Starts as the complement, 0x9F for a value of 0x60, so a byte the read does not deliver
    // counts as a mismatch.
    std::memset(back, uint8_t(~value), sizeof back);
    status = device.MemoryRead(1, 0, address, length, back, length, nullptr);
    if (status != CX_STATUS_OK)
        return status;
    for (uint32_t i = 0; i < length; ++i)
        if (back[i] != value)
            return CX_STATUS_NOT_PATCHABLE;
    return CX_STATUS_OK;
}

} // namespace

CxAudioHidDev20562::CxAudioHidDev20562() = default;

CxAudioHidDev20562::CxAudioHidDev20562(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info)
{
    InitializeDevice(chipType, flags, info);
    // Neither the value nor the status of this read is looked at, so a failure does not keep
    // AutoConfigure from running.
    uint8_t ignored = 0;
    RegisterReadByte(0, &ignored);
    AutoConfigure();
}

// Memory that does not hold the fill values is refused before the routine is written. Each later
// step also returns on failure, so write access is granted only at the end. If the EEPROM is
// already writable, nothing is loaded again.
CxStatus CxAudioHidDev20562::EepromPrepareForPatch()
{
    if (IsMemoryWritable(0))
        return CX_STATUS_OK;
    // 147 bytes from 0x15DB end at 0x166D, just below the report bytes at 0x166E to 0x1670, which
    // are followed by the routine at 0x1671.
    CxStatus status = fillAndCheck(*this, 0x15DB, 147, 0x60);
    if (status == CX_STATUS_OK)
        status = fillAndCheck(*this, 0xF30, 8, 0x00);
    // The report bytes start as 0xFF, so an 'L', 'L' seen later was put there after this point,
    // and a size code still at 0xFF means no size yet.
    if (status == CX_STATUS_OK)
        status = fillAndCheck(*this, kReport, 3, 0xFF);
    if (status != CX_STATUS_OK)
        return status;
    status = ApplyPatch(1, CX_PATCH_WRITE | CX_PATCH_VERIFY, nullptr, kListA, sizeof kListA / sizeof kListA[0],
                        nullptr);
    if (status != CX_STATUS_OK)
        return status;

    // The routine marks that it runs by the 1 it puts at its first byte: exactly that one difference.
    CxPatchStatistics statistics;
    std::memset(&statistics, 0, sizeof statistics);
    statistics.size = sizeof statistics;
    status = ApplyPatch(1, CX_PATCH_VERIFY, nullptr, kListB, sizeof kListB / sizeof kListB[0], &statistics);
    if (status != CX_STATUS_OK)
        return status;
    const CxByteFailure& failure = statistics.failures[0];
    // No mismatch would mean that the routine was written but has not run; more than one, that
    // memory differs elsewhere too.
    if (!statistics.verified || statistics.mismatches != 1 || failure.address != kRoutineStart ||
        failure.expected != 0x00 || failure.read != 0x01) {
        LogMessageNum(CX_LOG_CONNECTION | CX_LOG_ERROR, "CxAudioHidDev20562::EepromPrepareForPatch(routine)",
                      statistics.mismatches);
        return CX_STATUS_NOT_PATCHABLE;
    }

    // The routine reports 'L', 'L' and the size code; a report without a size keeps the poll going,
    // and the poll's budget ends the wait.
    bool reported = false;
    for (uint32_t poll = 0; poll < kPolls && !reported; ++poll) {
        uint8_t bytes[3] = {0, 0, 0};
        // A failed read ends the wait at once instead of using up the polls.
        if (MemoryRead(1, 0, kReport, 3, bytes, 3, nullptr) != CX_STATUS_OK)
            return CX_STATUS_NOT_PATCHABLE;
        if (bytes[0] == 'L' && bytes[1] == 'L' && bytes[2] != 0xFF) {
            eepromSize_ = EepromCodeToSize(bytes[2]);
            reported = true;
        } else {
            if (bytes[0] == 'L' && bytes[1] == 'L')
                eepromSize_ = 0xFFFFFFFF;
            Sleep(kPollPauseMs);
        }
    }
    if (!reported) {
        LogMessage(CX_LOG_CONNECTION | CX_LOG_ERROR, "CxAudioHidDev20562::EepromPrepareForPatch(no report)");
        return CX_STATUS_NOT_PATCHABLE;
    }

    eepromRegion().access |= CX_ACCESS_WRITE;
    uint8_t bytes[2] = {0, 0};
    status = EepromRead(0, 2, bytes, 2, nullptr);
    if (status == CX_STATUS_OK) {
        magicByte_ = bytes[0];
        sizeCode_ = bytes[1];
        // 0x00 or 0xFF in either byte counts as no EEPROM, so a blank one reading 0xFF sets
        // neither parameter. A detected EEPROM is valid only if its first byte is also 'L'.
        if (bytes[0] >= 1 && bytes[0] <= 254 && bytes[1] >= 1 && bytes[1] <= 254) {
            SetParameter(CX_PARAM_EEPROM_DETECTED, 1);
            LogMessageStr(CX_LOG_CONNECTION, "CxAudioHidDev20562::EepromPrepareForPatch", "EEPROM is detected");
            if (bytes[0] == 'L') {
                LogMessageStr(CX_LOG_CONNECTION, "CxAudioHidDev20562::EepromPrepareForPatch", "EEPROM is valid");
                SetParameter(CX_PARAM_EEPROM_VALID, 1);
                LogMessageNum(CX_LOG_CONNECTION, "CxAudioHidDev20562::EepromPrepareForPatch: EEPROM size",
                              eepromSize_);
            }
        }
    }
    // Set even if the read above failed, since a reset needs only the running routine.
    resetSupported_ = 1;
    return status;
}

CxStatus CxAudioHidDev20562::EepromPatch(uint32_t mode, const wchar_t* path, void* result)
{
    return invalidatingPatch(mode, path, result, 0, true, true);
}

CxStatus CxAudioHidDev20562::DeviceReset()
{
    if (!resetSupported_)
        return CX_STATUS_NOT_IMPLEMENTED;
    return RegisterSetBit(kRoutineStart, 7);
}

CxStatus CxAudioHidDev20562::DeviceGetFirmwareVersionString(char* out, uint32_t size)
{
    return copyText(out, size, "00.33.00.00", "CxAudioHidDev20562::DeviceGetFirmwareVersionString");
}

CxStatus CxAudioHidDev20562::DeviceGetChipVersionString(char* out, uint32_t size)
{
    return copyText(out, size, "B0", "CxAudioHidDev20562::DeviceGetChipVersionString");
}

CxStatus CxAudioHidDev20562::DeviceGetChipCodeString(char* out, uint32_t size)
{
    return copyText(out, size, "CX20562", "CxAudioHidDev20562::DeviceGetChipCodeString");
}

CxStatus CxAudioHidDev20562::DeviceGetFirmwareVersion(uint32_t* version)
{
    // The caller's buffer must hold four 32-bit words, 16 bytes. The second becomes hexadecimal
    // 0x33, shown as 33 in the version string.
    const CxStatus status = ClearOutputBuffer(version, 16, 16);
    if (status == CX_STATUS_OK)
        version[1] = 0x33;
    return status;
}

CxStatus CxAudioHidDev20562::DeviceGetChipVersion(uint8_t* version)
{
    const CxStatus status = ClearOutputBuffer(version, 1, 1);
    if (status == CX_STATUS_OK)
        *version = 0xB0;
    return status;
}

CxStatus CxAudioHidDev20562::DeviceGetChipCode(uint32_t* code)
{
    const CxStatus status = ClearOutputBuffer(code, 4, 4);
    if (status == CX_STATUS_OK)
        *code = 20562;
    return status;
}

/*
 * Drives a chip of this family over HID, from set-up through EEPROM patching to I2C. The public
 * constructor prepares the base device and then detects the ROM generation, the EEPROM delays and
 * the EEPROM size. What detection stores (the old-ROM parameter, the size, the reset flag) later
 * decides which patch files are accepted, whether a reset is possible and how the chip code is
 * spelled. Patching checks the file against the device before the first write, and enables writes
 * only after that. I2C transfers travel as one output report and its input reports, using the
 * shared report buffers under the device lock.
 */
#include "CxAudioHidDev2070x.h"

#include "CxDeviceTables.h"
#include "CxLog.h"
#include "CxText.h"

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace {

enum : uint32_t {
    kRevisionRegister = 0x4B8,
    kResetRegister = 0x400,
    kControlRegister = 0x1000,  // bit 7 enables EEPROM writes
    kChipCodeRegister = 0x1005,
    kI2cOutputId = 6,
    kI2cInputId = 7,
};

} // namespace

// Runs no detection. CxAudioHidDev2077x builds on it and then calls its own AutoConfigure, and
// CxAudioHidDev20805 creates its companion object with it.
CxAudioHidDev2070x::CxAudioHidDev2070x() = default;

CxAudioHidDev2070x::CxAudioHidDev2070x(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info)
{
    InitializeDevice(chipType, flags, info);
    // Has to happen between the two calls around it: it overwrites parts of signature_ and
    // memoryMap_, and AutoConfigure already talks to the chip in the adopted format.
    if (flags & CX_DEVICE_FLAG_RETYPED)
        adoptRetypedFormat();
    i2cFirstOption_ = 0;
    i2cSecondOption_ = 0;
    AutoConfigure();
}

// Copies the CX20562 report lengths, command bits and memory limits over this device's own.
// signature_.chipType is not touched, so EepromPatch still picks the accepted file types by the
// chip the device was taken as.
void CxAudioHidDev2070x::adoptRetypedFormat()
{
    const CxDeviceSignature& cx20562 = *CxSignatureRow(CX_CHIP_20562);
    signature_.inputReportLength = cx20562.inputReportLength;
    signature_.outputReportLength = cx20562.outputReportLength;
    // The assignment replaces all the flags, so the retyped mark has to be put back in.
    signature_.protocolFlags = cx20562.protocolFlags | CX_DEVICE_FLAG_RETYPED;
    // The command bits go with the report layout the chip speaks.
    signature_.writeBit = cx20562.writeBit;
    signature_.type3Bit = cx20562.type3Bit;
    signature_.type0Bit = cx20562.type0Bit;
    // Copied field by field, because the other members of a row, such as access and the delays,
    // must keep this device's values.
    for (uint32_t type = 0; type < CX_MEMORY_TYPES; ++type) {
        const CxMemoryRegion& a = cx20562.memoryMap[type];
        CxMemoryRegion& row = memoryMap_[type];
        row.endLimit = a.endLimit;
        row.unit = a.unit;
        row.chunk = a.chunk;
        row.outputDataOffset = a.outputDataOffset;
        row.inputDataOffset = a.inputDataOffset;
    }
    eepromRegion().access = CX_ACCESS_READ | CX_ACCESS_WRITE;
}

// Each pointer handed out carries a reference that the caller must release. With two interface
// bases the casts can yield different addresses, so the returned pointer may only be cast back to
// the interface that was asked for. An unknown name gives null and takes no reference.
void* CxAudioHidDev2070x::QueryInterface(const char* name)
{
    if (CxNameEquals(name, "ICxAudioHidDev")) {
        AddRef();
        return static_cast<ICxAudioHidDev*>(this);
    }
    if (CxNameEquals(name, "ICxAudioHidDevI2C")) {
        AddRef();
        return static_cast<ICxAudioHidDevI2C*>(this);
    }
    return nullptr;
}

// Forwards to the count in CxAudioHidDevice, so both interfaces keep the same object alive.
uint32_t CxAudioHidDev2070x::AddRef()
{
    return CxAudioHidDevice::AddRef();
}

uint32_t CxAudioHidDev2070x::Release()
{
    return CxAudioHidDevice::Release();
}

// Works in stages: ROM generation from the revision register, the base detection, the EEPROM
// delays, then reset support and the real EEPROM size. The delays are settled even when an earlier
// stage failed; the last two stages need a good status.
CxStatus CxAudioHidDev2070x::AutoConfigure()
{
    uint8_t revision = 0;
    CxStatus status = RegisterReadByte(kRevisionRegister, &revision);
    if (status == CX_STATUS_OK) {
        // Must come before the base AutoConfigure call, so that these parameters are already in
        // place when it runs.
        if (revision < 3) {
            // Old ROM: no patch version and no size-code register.
            SetParameter(CX_PARAM_OLD_ROM, 1);
            SetParameter(12, -1);
            SetParameter(CX_PARAM_SIZE_CODE_REG, -1);
            SetParameter(CX_PARAM_PATCH_VERSION, -1);
        }
        status = CxAudioHidDevice::AutoConfigure();
    }
    // header_ starts at EEPROM address 32, so the indexes are written as address minus 32. Without
    // an 'S' layout of version 3 or later, or after a failure, the slower delays apply.
    if (status != CX_STATUS_OK || header_[41 - 32] != 'S' || header_[42 - 32] < 3) {
        eepromRegion().writeDelay = 20;
        eepromRegion().readDelay = 6;
    }
    // Can override the write delay set just above: with no 'S' header and a patch version starting
    // with 9, the delays end as 14 for writing and 6 for reading. An unreadable patch version is
    // treated like 9.
    if (GetParameter(CX_PARAM_OLD_ROM) == 0) {
        uint32_t patch[4] = {0, 0, 0, 0};
        if (DeviceGetPatchVersion(patch) != CX_STATUS_OK || patch[0] == 9) {
            LogMessageNum(CX_LOG_WARNING, "CxAudioHidDev2070x::AutoConfigure: forcing delay after write operation", 14);
            eepromRegion().writeDelay = 14;
        }
    }
    if (status != CX_STATUS_OK)
        return status;
    // DeviceReset depends on this flag; EEPROM layout versions 0 and 1 leave it off.
    resetSupported_ = header_[42 - 32] >= 2 ? 1 : 0;
    // 0x10000 may stand for a larger part. An old ROM is taken to have 128 KiB without a test;
    // otherwise the contents decide.
    if (eepromSize_ == 0x10000) {
        if (GetParameter(CX_PARAM_OLD_ROM) == 1) {
            eepromSize_ = 0x20000;
        } else {
            // A 128 KiB part answers its upper half; a 64 KiB one is blank there or wraps to its start.
            uint8_t high[32];
            uint8_t low[32];
            status = EepromRead(0x10000, 32, high, 32, nullptr);
            if (status != CX_STATUS_OK)
                return status;
            // The low block is read only if the high one is not blank. High bytes equal to the low
            // ones mean the address wrapped, and the size stays 0x10000; a difference makes it
            // 0x20000.
            if (std::any_of(high, high + 32, [](uint8_t b) { return b != 0xFF; })) {
                status = EepromRead(0, 32, low, 32, nullptr);
                if (status != CX_STATUS_OK)
                    return status;
                if (std::memcmp(high, low, 32) != 0)
                    eepromSize_ = 0x20000;
            }
        }
    }
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDev2070x::DeviceReset()
{
    if (!resetSupported_)
        return CX_STATUS_NOT_IMPLEMENTED;
    return RegisterWriteByte(kResetRegister, 0x42);
}

// Sets the write-enable bit that EepromPatch clears again once it has succeeded. The 10 ms pause
// follows a failed register write as well.
CxStatus CxAudioHidDev2070x::EepromPrepareForPatch()
{
    const CxStatus status = RegisterSetBit(kControlRegister, 7);
    Sleep(10);
    return status;
}

// Mode 0 only reports on the file, and result then receives the file information. With any other
// mode result is handed to ApplyPatch, so its meaning depends on mode. The checks run in order of
// cost: file type, size, then the EEPROM header.
CxStatus CxAudioHidDev2070x::EepromPatch(uint32_t mode, const wchar_t* path, void* result)
{
    const bool write = mode & CX_PATCH_WRITE;
    const bool verify = mode & CX_PATCH_VERIFY;
    CxPatchFileInfo info;
    std::memset(&info, 0, sizeof info);
    // Has to follow the memset, which would wipe it.
    info.size = sizeof info;
    CxStatus status = GetPatchFileInfo(path, &info);
    // Done before status is looked at, so a mode 0 caller gets whatever was filled in even if
    // reading the file failed.
    if (mode == 0)
        copyFileInfo(result, info);

    const bool oldRom = GetParameter(CX_PARAM_OLD_ROM) == 1;
    if (status == CX_STATUS_OK && mode != 0) {
        bool accepted = false;
        const char* text = "EepromPatch(Unknown): Unknown device type";
        switch (signature_.chipType) {
        case CX_CHIP_2070X:
            // An old ROM takes file types 1 and 2, a newer one type 2 alone.
            accepted = oldRom ? (info.fileType == 1 || info.fileType == 2) : info.fileType == 2;
            text = oldRom ? "EepromPatch(CX2070x): Incompatible patch file type"
                          : "EepromPatch(CX2070x-21Z): Incompatible patch file type";
            break;
        case CX_CHIP_2077X:
            accepted = info.fileType == 3;
            text = "EepromPatch(CX2077x): Incompatible patch file type";
            break;
        case CX_CHIP_2085X:
            accepted = info.fileType == 5;
            text = "EepromPatch(CX2085x): Incompatible patch file type";
            break;
        case CX_CHIP_2089X:
            accepted = info.fileType == 6;
            text = "EepromPatch(CX2089x): Incompatible patch file type";
            break;
        default:
            break;
        }
        if (!accepted) {
            LogMessageNum(CX_LOG_S37 | CX_LOG_ERROR, text, info.fileType);
            status = CX_STATUS_PATCH_WRONG_DEVICE;
        } else if (EepromGetSize() == 0xFFFFFFFF || info.highestAddress >= EepromGetSize() ||
                   info.highestAddress >= eepromRegion().endLimit) {
            // highestAddress is the last byte used, hence the >= tests: with a size of 0x10000,
            // 0xFFFF passes and 0x10000 is refused. A size of 0xFFFFFFFF is refused whatever the
            // file holds.
            LogMessageNum(CX_LOG_S37 | CX_LOG_ERROR, "EepromPatch(EEPROM size)", info.highestAddress);
            status = CX_STATUS_PATCH_SIZE_CONFLICT;
        }
    }
    uint8_t header[CX_EEPROM_HEADER_SIZE];
    // With mode 0 the header is never read, and the zeros make the layout version below come out
    // as 0.
    std::memset(header, 0, sizeof header);
    if (status == CX_STATUS_OK && (write || verify)) {
        status = EepromRead(32, sizeof header, header, sizeof header, nullptr);
        if (status == CX_STATUS_OK && oldRom && info.fileType == 2) {
            // A patch for the old ROM must fit below the limit its firmware image sets.
            uint16_t limit = 0;
            // The word at address 15 is used only with an 'S' layout of version 2 or later. The
            // limit is exclusive: for 0x2000, a highest address of 0x1FFF fits. Failing to read
            // the word counts as a size conflict.
            if (header[41 - 32] != 'S' || header[42 - 32] < 2)
                status = CX_STATUS_PATCH_WRONG_FIRMWARE;
            else if (EepromReadWord(15, &limit) != CX_STATUS_OK || info.highestAddress >= limit)
                status = CX_STATUS_PATCH_SIZE_CONFLICT;
        }
    }

    // Only 'S' gives the family a layout version.
    const uint32_t deviceVersion = header[41 - 32] == 'S' ? header[42 - 32] : 0;
    // Low byte first: 0x40 at address 56 and 0x01 at 57 give 0x140. Zero means no serial number is
    // recorded, which turns protection off.
    const uint32_t deviceSerialAt = header[56 - 32] | (header[57 - 32] << 8);
    const bool deviceLayout = deviceVersion >= 1;
    const bool fileLayout = (info.layoutSignature == 's' || info.layoutSignature == 'S') && info.layoutVersion >= 1;
    CxHidDeviceInfo first;
    std::memset(&first, 0, sizeof first);
    GetHidInterfaceInfo(&first);
    // The device's serial number is protected only if both sides have a layout, bit 0 of byte 43
    // is set and the file is for the same vendor and product ID. The outcome reaches ApplyPatch as
    // CX_PATCH_HONOUR_IGNORED.
    const bool protectSerial = (write || verify) && deviceLayout && fileLayout && (header[43 - 32] & 1) &&
                               deviceSerialAt != 0 && info.vendorId == first.vendorId &&
                               info.productId == first.productId;
    // A type 1 file without a layout version would leave the device's old 'S' and version standing
    // over contents they no longer describe, so both bytes are zeroed before patching.
    const bool initLayoutSignature = write && info.fileType == 1 && deviceLayout && info.layoutVersion == 0;
    LogMessageNum(CX_LOG_S37, "EepromPatch::eepromLayoutVersion", deviceVersion);
    LogMessageNum(CX_LOG_S37, "EepromPatch::shouldProtectSerialNumber", protectSerial);
    LogMessageNum(CX_LOG_S37, "EepromPatch::shouldInitializeLayoutSignature", initLayoutSignature);
    // Returned only here, so the three decisions are logged for a refused patch too.
    if (status != CX_STATUS_OK)
        return status;

    if (write) {
        status = EepromPrepareForPatch();
        if (status != CX_STATUS_OK)
            return status;
    }
    if (initLayoutSignature) {
        const uint8_t zero = 0;
        EepromWrite(41, 1, &zero, 1, nullptr);
        status = EepromWrite(42, 1, &zero, 1, nullptr);
        if (status != CX_STATUS_OK)
            return status;
    }
    if (mode != 0) {
        status = ApplyPatch(0, mode | (protectSerial ? uint32_t(CX_PATCH_HONOUR_IGNORED) : 0u), path, nullptr, 0,
                            result);
        if (status != CX_STATUS_OK)
            return status;
    }
    // After a type 1 file is written, a 'P' at address 20 still marks an earlier firmware patch.
    // CxAudioHidDev2077x looks for the same mark in its detection.
    if (write && info.fileType == 1) {
        uint8_t marker[3] = {0, 0, 0};
        status = EepromRead(20, 3, marker, 3, nullptr);
        if (status != CX_STATUS_OK)
            return status;
        if (marker[0] == 'P') {
            const uint8_t zero = 0;
            status = EepromWrite(20, 3, &zero, 1, nullptr);
            if (status != CX_STATUS_OK)
                return status;
            LogMessageStr(CX_LOG_S37, "EepromPatch", "Invalidated old FW patch for CX2070x (RAM) device");
        }
    }
    // The result of this register write becomes the result of the whole patch.
    return RegisterClearBit(kControlRegister, 7);
}

CxStatus CxAudioHidDev2070x::DeviceGetChipVersion(uint8_t* version)
{
    CxStatus status = ClearOutputBuffer(version, 1, 1);
    if (status != CX_STATUS_OK)
        return status;
    uint8_t value = 0;
    status = RegisterReadByte(kRevisionRegister, &value);
    if (status != CX_STATUS_OK)
        return status;
    // The subtraction wraps in eight bits to give a letter and digit in hex: 1 becomes 0xA0, 2
    // becomes 0xA1, 3 becomes 0xB0 and 9 becomes 0xB6. Other values pass through unchanged.
    if (value == 1 || value == 2)
        value = uint8_t(value - 0x61);
    else if (value >= 3 && value <= 9)
        value = uint8_t(value - 0x53);
    *version = value;
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDev2070x::DeviceGetChipCode(uint32_t* code)
{
    const CxStatus status = ClearOutputBuffer(code, 4, 4);
    if (status != CX_STATUS_OK)
        return status;
    *code = 20700;
    uint8_t value = 0;
    // A value of 3 gives 20703. A failed read or a value outside 1 to 9 keeps the general 20700,
    // and the call still succeeds.
    if (RegisterReadByte(kChipCodeRegister, &value) == CX_STATUS_OK && value >= 1 && value <= 9)
        *code = 20700 + value;
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDev2070x::DeviceGetChipVersionString(char* out, uint32_t size)
{
    uint8_t version = 0;
    const CxStatus status = DeviceGetChipVersion(&version);
    if (status != CX_STATUS_OK)
        return status;
    return ConvertChipVersionToString(out, size, version);
}

CxStatus CxAudioHidDev2070x::DeviceGetChipCodeString(char* out, uint32_t size)
{
    uint32_t code = 20700;
    const CxStatus status = DeviceGetChipCode(&code);
    if (status != CX_STATUS_OK)
        return status;
    return ConvertChipVersionToString(out, size, code, GetParameter(CX_PARAM_OLD_ROM) == 1 ? nullptr : "21Z");
}

// Only stores the options; I2cTransfer puts them into each later request. Any nonzero value
// switches an option on.
CxStatus CxAudioHidDev2070x::I2cSetConfig(uint32_t first, uint32_t second)
{
    i2cFirstOption_ = first;
    i2cSecondOption_ = second;
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDev2070x::I2cWrite(uint32_t deviceAddress, uint32_t registerAddress, const uint8_t* data,
                                      uint32_t length)
{
    // Dropping const is acceptable because operation 1 only reads from data.
    return I2cTransfer(1, deviceAddress, registerAddress, const_cast<uint8_t*>(data), length);
}

CxStatus CxAudioHidDev2070x::I2cRead(uint32_t deviceAddress, uint32_t registerAddress, uint8_t* data,
                                     uint32_t length)
{
    return I2cTransfer(0, deviceAddress, registerAddress, data, length);
}

CxStatus CxAudioHidDev2070x::I2cReadByte(uint32_t deviceAddress, uint32_t registerAddress, uint8_t* value)
{
    return I2cRead(deviceAddress, registerAddress, value, 1);
}

CxStatus CxAudioHidDev2070x::I2cWriteByte(uint32_t deviceAddress, uint32_t registerAddress, uint8_t value)
{
    return I2cWrite(deviceAddress, registerAddress, &value, 1);
}

CxStatus CxAudioHidDev2070x::I2cTransfer(uint32_t operation, uint32_t deviceAddress, uint32_t registerAddress,
                                         uint8_t* data, uint32_t length)
{
    if (operation > 1)
        return CX_STATUS_INVALID_OPERATION;
    if (!data)
        return CX_STATUS_NULL_BUFFER;
    // Zero and too long share one status. The limit of 32 also keeps the length clear of the
    // option bits 0x40 and 0x80 in the same byte.
    if (length == 0 || length > 32)
        return CX_STATUS_ZERO_BUFFER_SIZE;
    // The lock covers the shared report buffers as well as the exchange itself. From here on there
    // must be no early return, or the unlock at the end would be skipped.
    CxStatus status = LockDevice();
    if (status != CX_STATUS_OK)
        return status;
    const CxHidDeviceInfo& itf = interfaces_[0];
    const uint32_t outLength = std::min<uint32_t>(itf.outputReportLength, sizeof outputBuffer_);
    // Clears what an earlier report left, since the full report length is sent however short the
    // data is.
    std::memset(outputBuffer_, 0, sizeof outputBuffer_);
    outputBuffer_[0] = kI2cOutputId;
    // Four bytes with only the first option set give 0x84; with both options, 0xC4.
    outputBuffer_[1] = uint8_t(length | (i2cFirstOption_ ? 0x80 : 0) | (i2cSecondOption_ ? 0x40 : 0));
    // The usual I2C address byte, with the read flag in bit 0: address 0x14 becomes 0x28 for a
    // write and 0x29 for a read.
    outputBuffer_[2] = uint8_t(deviceAddress * 2 + (operation == 0 ? 1 : 0));
    outputBuffer_[3] = uint8_t(registerAddress >> 8);
    outputBuffer_[4] = uint8_t(registerAddress);
    if (operation == 1)
        std::memcpy(outputBuffer_ + 5, data, std::min<uint32_t>(length, sizeof outputBuffer_ - 5));
    uint32_t written = 0;
    status = WriteOutputReport(outputBuffer_, outLength, &written, 0);
    if (status == CX_STATUS_OK && written != outLength)
        status = CX_STATUS_WRITE_ERROR;
    if (status == CX_STATUS_OK && operation == 0) {
        // The chip may answer more than once; the last answer counts. A read that times out ends it.
        CxStatus firstFailure = CX_STATUS_OK;
        bool any = false;
        const uint32_t inLength = std::min<uint32_t>(itf.inputReportLength, sizeof inputBuffer_);
        // The <= allows one read more than the limit, so at least one is made even when the limit
        // is 0.
        for (uint32_t i = 0; i <= unexpectedReportLimit_; ++i) {
            std::memset(inputBuffer_, 0, sizeof inputBuffer_);
            inputBuffer_[0] = kI2cInputId;
            uint32_t got = 0;
            const CxStatus read = ReadInputReportDefault(kI2cInputId, inputBuffer_, inLength, &got);
            if (read != CX_STATUS_OK) {
                if (!any)
                    firstFailure = read;
                break;
            }
            any = true;
            // Only bytes the report holds, never past it.
            const uint32_t n = std::min<uint32_t>(length, got > 1 ? got - 1 : 0);
            std::memcpy(data, inputBuffer_ + 1, n);
        }
        status = any ? CX_STATUS_OK : firstFailure;
    }
    // An error from the transfer takes precedence over one from the unlock.
    const CxStatus unlocked = UnlockDevice();
    return status != CX_STATUS_OK ? status : unlocked;
}

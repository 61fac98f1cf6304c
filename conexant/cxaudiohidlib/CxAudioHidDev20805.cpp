// The CX20805 device frame: its interfaces, the set-up that finds out which firmware services exist,
// sizes the flash and looks for a companion chip, the versions, the reset and the companion's patch.
#include "CxAudioHidDev20805.h"

#include "CxLog.h"
#include "CxSfsImage.h"
#include "CxText.h"

#include <cstdio>
#include <cstring>
#include <new>

CxAudioHidDev20805::CxAudioHidDev20805(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info)
    : CxAudioHidDevice(chipType, flags, info)
{
    std::memset(i2cChannels_, 0, sizeof i2cChannels_);
    std::memset(&spimemInfoCache_, 0, sizeof spimemInfoCache_);
    // A command written again after a time-out may run twice (a second push of flash data overfills
    // the tunnel): a write is given a second before it counts as lost.
    writeTimeout_ = 1000;
    AutoConfigure();
}

// Files and the flash session are closed first, while the device beneath them still exists. The
// companion object belongs to this one.
CxAudioHidDev20805::~CxAudioHidDev20805()
{
    closeOpenFiles();
    SpimemClose();
    if (companionDevice_) {
        delete companionDevice_;
        companionDevice_ = nullptr;
    }
}

// The I2C, Spimem and Sfs interfaces are handed out only if AutoConfigure found their service;
// otherwise the answer is null, just as for an unknown name. A reference is taken only with a
// non-null result.
void* CxAudioHidDev20805::QueryInterface(const char* name)
{
    void* result = nullptr;
    if (CxNameEquals(name, "ICxAudioHidDev"))
        result = static_cast<ICxAudioHidDev*>(this);
    else if (CxNameEquals(name, "ICxAudioHidDevIO"))
        result = static_cast<ICxAudioHidDevIO*>(this);
    else if (CxNameEquals(name, "ICxAudioHidDevI2C"))
        result = i2cAvailable_ == 1 ? static_cast<ICxAudioHidDevI2C*>(this) : nullptr;
    else if (CxNameEquals(name, "ICxAudioHidDevSendCmd"))
        result = static_cast<ICxAudioHidDevSendCmd*>(this);
    else if (CxNameEquals(name, "ICxAudioHidDevSpimem"))
        result = spiAvailable_ == 1 ? static_cast<ICxAudioHidDevSpimem*>(this) : nullptr;
    else if (CxNameEquals(name, "ICxAudioHidDevSfs"))
        result = spiAvailable_ == 1 ? static_cast<ICxAudioHidDevSfs*>(this) : nullptr;
    if (result)
        AddRef();
    return result;
}

uint32_t CxAudioHidDev20805::AddRef()
{
    return CxAudioHidDevice::AddRef();
}

uint32_t CxAudioHidDev20805::Release()
{
    return CxAudioHidDevice::Release();
}

// Clears all earlier findings first, so it can run again on the same object. It then probes the
// services, sizes the flash and searches for the companion. The result is OK whatever was found;
// callers learn the outcome from the fields.
CxStatus CxAudioHidDev20805::AutoConfigure()
{
    std::memset(i2cChannels_, 0, sizeof i2cChannels_);
    spiTunnelSize_ = 0;
    spiTunnelOpen_ = 0;
    delete companionDevice_;
    companionDevice_ = nullptr;
    companionI2cAddress_ = 0;
    std::memset(&spimemInfoCache_, 0, sizeof spimemInfoCache_);
    spimemInfoCached_ = 0;
    i2cAvailable_ = 0;
    spiAvailable_ = 0;

    auto probe = [this](uint16_t id) -> uint32_t {
        int32_t error = 0;
        const CxStatus status = command(id, nullptr, 0, nullptr, &error);
        // An answer of CAPE_ERROR_NO_COMMAND also proves the service exists, since something
        // replied to the empty request. Any other firmware error or a transport failure counts as
        // absent.
        return status == CX_STATUS_OK || (status == CX_STATUS_FIRMWARE_ERROR && error == CAPE_ERROR_NO_COMMAND) ? 1 : 0;
    };
    i2cAvailable_ = probe(0x008);
    spiAvailable_ = probe(0x00C);

    if (spiAvailable_) {
        const uint32_t size = SpimemSize();
        if (size != 0xFFFFFFFF) {
            eepromSize_ = size;
        } else {
            // If the size query gives no answer, the size is taken from an image header at the
            // start of the first or second block. Its 16-bit block count at offset 6 is multiplied
            // by the block size, so a count of 256 means 256 blocks. If neither block has the tag,
            // eepromSize_ keeps its earlier value.
            for (uint32_t h = 0; h < 2; ++h) {
                uint8_t head[64];
                std::memset(head, 0, sizeof head);
                if (EepromRead(h * SFS_BLOCK_SIZE, sizeof head, head, sizeof head, nullptr) != CX_STATUS_OK)
                    break;
                if (SfsGet32(head) == SfsTag('E')) {
                    eepromSize_ = uint32_t(SfsGet16(head + 6)) * SFS_BLOCK_SIZE;
                    LogMessageNum(CX_LOG_CONNECTION, "CxAudioHidDev20805::AutoConfigure(sfssize)", eepromSize_);
                    break;
                }
            }
        }
        // Ends the flash session before the I2C search begins.
        SpimemClose();
    }
    SetParameter(32, 1);

    // The companion: a chip of the CX2070x family whose identification registers all read in range.
    const uint32_t candidates[2] = {0x14, 0x54};
    bool accepted = false;
    for (uint32_t candidate : candidates) {
        if (accepted)
            break;
        // Both channels are pointed at the candidate before anything is read. Once a candidate is
        // accepted the loop stops, so the channels stay set to its address.
        CxStatus status = I2cConfigureChannel(0, 0, 2, 1, candidate, 0, 2, 400000);
        if (status == CX_STATUS_OK)
            status = I2cConfigureChannel(1, 0, 3, 0, candidate, 0, 2, 400000);
        LogMessageNum(CX_LOG_CONNECTION, "CxAudioHidDev20805::AutoConfigure(I2C-address)", candidate);
        uint32_t matches = 0;
        if (status == CX_STATUS_OK) {
            struct Range {
                uint32_t reg;
                uint8_t low, high;
            };
            // Each row is a register with its lowest and highest accepted value. A value out of
            // range does not stop the reading, but all four must match; one failed read rejects
            // the candidate.
            const Range ranges[4] = {{0x1000, 1, 5}, {0x1001, 2, 2}, {0x1002, 5, 5}, {0x1005, 1, 9}};
            for (const Range& r : ranges) {
                uint8_t value = 0;
                status = I2cReadByte(0, r.reg, &value);
                if (status != CX_STATUS_OK)
                    break;
                LogMessageNum2(CX_LOG_CONNECTION, "CxAudioHidDev20805::AutoConfigure(I2C-register)", r.reg, value);
                if (value >= r.low && value <= r.high)
                    ++matches;
            }
        }
        if (status == CX_STATUS_OK && matches == 4) {
            accepted = true;
            companionI2cAddress_ = candidate;
            LogMessageNum(CX_LOG_CONNECTION, "CxAudioHidDev20805::AutoConfigure(I2C-address-final)", candidate);
        }
        // An address that does not answer (the firmware reports the bus error) leaves the next one
        // to try; a failing transport ends the search.
        if (status != CX_STATUS_OK && status != CX_STATUS_FIRMWARE_ERROR)
            break;
    }
    // If the allocation fails the pointer stays null, and HasCompanionDevice then reports none.
    if (accepted)
        companionDevice_ = new (std::nothrow) CxAudioHidDev2070x();
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDev20805::DeviceReset()
{
    if (!resetSupported_)
        return CX_STATUS_NOT_IMPLEMENTED;
    // Register and value pairs, written in exactly this order. The first failure stops the
    // sequence and leaves the earlier writes in effect.
    const uint32_t writes[7][2] = {{0x3F01C, 0xA}, {0x3F01C, 0x5}, {0x3F01E, 0x3}, {0x3F01E, 0xC},
                                   {0x3F012, 0xFFFF}, {0x3F01C, 0x0}, {0x3F01E, 0x0}};
    for (const auto& w : writes) {
        const CxStatus status = MemoryWriteDword(1, w[0], w[1], 0xFFFFFFFF);
        if (status != CX_STATUS_OK)
            return status;
    }
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDev20805::DeviceSetSerialNumber(const wchar_t*, uint32_t, const CxPatchFileInfo*)
{
    return CX_STATUS_SERIAL_NOT_SUPPORTED;
}

uint32_t CxAudioHidDev20805::HasCompanionDevice()
{
    return companionDevice_ != nullptr ? 1 : 0;
}

// Patches the companion's memory through this device's registers, since the companion object has
// no HID connection of its own. Writing and verifying must both be requested: mode 1 or 2 alone is
// refused.
CxStatus CxAudioHidDev20805::CompanionMemoryPatch(uint32_t mode, const wchar_t* path, CxPatchStatistics* statistics)
{
    // Pairs of a failing condition and the status that belongs to it, which is why six entries are
    // passed as a count of 3.
    const uint32_t checks[] = {HasCompanionDevice() == 0, CX_STATUS_DEVICE_NOT_FOUND,
                               (mode & 3) != 3,          CX_STATUS_INVALID_OPERATION,
                               path == nullptr,          CX_STATUS_INVALID_PATCH_FILE};
    CxStatus status = CheckConditions(checks, 3);
    if (status != CX_STATUS_OK)
        return status;
    status = EepromPrepareForPatch();
    if (status != CX_STATUS_OK)
        return status;
    // The companion borrows this device's progress callback for the patch. Its former callback is
    // put back whether the patch succeeded or not.
    const CxProgressCallback previous = companionDevice_->SetProgressCallback(callbackContext_, progressCallback_);
    status = companionDevice_->RegisterMemoryPatch(registerInterface(), 0, mode, path, nullptr, 0, statistics);
    companionDevice_->SetProgressCallback(callbackContext_, previous);
    return status;
}

CxStatus CxAudioHidDev20805::DeviceGetChipCode(uint32_t* code)
{
    const CxStatus status = ClearOutputBuffer(code, code ? 4 : 0, 4);
    if (status != CX_STATUS_OK)
        return status;
    *code = 20805;
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDev20805::DeviceGetChipCodeString(char* out, uint32_t size)
{
    uint32_t code = 0;
    CxStatus status = DeviceGetChipCode(&code);
    if (status != CX_STATUS_OK)
        return status;
    // Asks for 13 bytes, although the text and its terminator take only 8.
    status = ClearOutputBuffer(out, size, 13);
    if (status != CX_STATUS_OK)
        return status;
    if (std::snprintf(out, size, "%s", "CX208xx") < 0) {
        LogMessage(CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "CxAudioHidDev20805::ConvertChipVersionToString(sprintf_s)");
        return CX_STATUS_SYSTEM_ERROR;
    }
    return CX_STATUS_OK;
}

// The suffix is empty, so one byte for the terminator is enough.
CxStatus CxAudioHidDev20805::DeviceGetChipSuffixString(char* out, uint32_t size)
{
    return ClearOutputBuffer(out, size, 1);
}

// version must have room for four 32-bit numbers, 16 bytes in all. They are filled from the first
// four words of the reply.
CxStatus CxAudioHidDev20805::DeviceGetFirmwareVersion(uint32_t* version)
{
    CxStatus status = ClearOutputBuffer(version, version ? 16 : 0, 16);
    if (status != CX_STATUS_OK)
        return status;
    const uint32_t data[4] = {0, 0, 0, 0};
    CapeCommand reply;
    status = command(0x103, data, 4, &reply);
    if (status != CX_STATUS_OK)
        return status;
    for (int i = 0; i < 4; ++i)
        version[i] = reply.data[i];
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDev20805::DeviceGetFirmwareVersionString(char* out, uint32_t size)
{
    uint32_t version[4];
    const CxStatus status = DeviceGetFirmwareVersion(version);
    if (status != CX_STATUS_OK)
        return status;
    return ConvertFirmwareVersionToString(out, size, version, false);
}

CxStatus CxAudioHidDev20805::DeviceGetChipVersion(uint8_t* version)
{
    CxStatus status = ClearOutputBuffer(version, version ? 1 : 0, 1);
    if (status != CX_STATUS_OK)
        return status;
    uint32_t firmware[4];
    status = DeviceGetFirmwareVersion(firmware);
    if (status == CX_STATUS_OK) {
        // The chip version is derived from the first firmware number: 1 and 3 give 0xA0, 2 gives
        // 0xB0. Any other number succeeds with the cleared value.
        if (firmware[0] == 1 || firmware[0] == 3)
            *version = 0xA0;
        else if (firmware[0] == 2)
            *version = 0xB0;
    }
    return status;
}

CxStatus CxAudioHidDev20805::DeviceGetChipVersionString(char* out, uint32_t size)
{
    uint8_t version = 0;
    const CxStatus status = DeviceGetChipVersion(&version);
    if (status != CX_STATUS_OK)
        return status;
    return ConvertChipVersionToString(out, size, version);
}

// The device is not asked; the caller gets the cleared numbers.
CxStatus CxAudioHidDev20805::DeviceGetPatchVersion(uint32_t* version)
{
    return ClearOutputBuffer(version, version ? 16 : 0, 16);
}

CxStatus CxAudioHidDev20805::DeviceGetPatchVersionString(char* out, uint32_t size)
{
    return CxAudioHidDevice::DeviceGetPatchVersionString(out, size);
}

CxStatus CxAudioHidDev20805::DeviceGetVersionString(char* out, uint32_t size)
{
    uint32_t firmware[4];
    const CxStatus status = DeviceGetFirmwareVersion(firmware);
    if (status != CX_STATUS_OK)
        return status;
    const uint32_t version[4] = {firmware[0] > 2 ? 2 : firmware[0], 0, 0, 0};
    return ConvertFirmwareVersionToString(out, size, version, false);
}

// The EEPROM patch of the chips that invalidate the image first and make it valid last.
#include "CxAudioHidDevice.h"

#include "CxDeviceTables.h"
#include "CxLog.h"
#include "CxS37Patch.h"

#include <algorithm>
#include <cstring>

// Copies no more than the caller's structure holds, as given by the size in its first four bytes.
// This lets a caller with a shorter structure receive just the leading part.
void CxAudioHidDevice::copyFileInfo(void* result, const CxPatchFileInfo& info)
{
    if (!result)
        return;
    uint32_t callerSize = 0;
    std::memcpy(&callerSize, result, sizeof callerSize);
    const uint32_t n = std::min<uint32_t>(callerSize, sizeof info);
    std::memcpy(result, &info, n);
    // The copy has overwritten the caller's size field, so its own value is put back.
    if (n >= sizeof callerSize)
        std::memcpy(result, &callerSize, sizeof callerSize);
}

// Analyses the file, checks that it fits this device, and then writes or verifies as mode asks.
// Mode 0 stops at the analysis. When writing, byte 0 is erased first and set to 'L' last, so a
// failure in between leaves an image that does not count as valid.
CxStatus CxAudioHidDevice::invalidatingPatch(uint32_t mode, const wchar_t* path, void* result, uint32_t family,
                                             bool prepare, bool writeSizeCode)
{
    const bool write = mode & CX_PATCH_WRITE;
    const bool verify = mode & CX_PATCH_VERIFY;
    CxPatchFileInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    CxStatus status = GetPatchFileInfo(path, &info);
    // Copied before the status is looked at, so the caller also gets what a failed analysis has
    // filled in.
    if (mode == 0)
        copyFileInfo(result, info);

    if (status == CX_STATUS_OK && write && prepare) {
        // The routine's own patch lists must not drive the caller's progress.
        const CxProgressCallback previous = SetProgressCallback(nullptr, nullptr);
        status = EepromPrepareForPatch();
        // Done before the status is tested, so the callback returns after a failed preparation
        // too.
        SetProgressCallback(nullptr, previous);
    }
    if (status == CX_STATUS_OK && (write || verify)) {
        const uint32_t size = EepromGetSize();
        // The highest address must lie below both limits: with a size of 8192, address 8191 passes
        // and 8192 does not. This comes before the first byte is invalidated, so an unsuitable
        // file leaves the image valid.
        if (size == 0xFFFFFFFF || info.highestAddress >= size || info.highestAddress >= eepromRegion().endLimit) {
            LogMessageNum(CX_LOG_S37 | CX_LOG_ERROR, "EepromPatch(EEPROM size)", info.highestAddress);
            status = CX_STATUS_PATCH_SIZE_CONFLICT;
        } else if (info.chipFamily != family) {
            LogMessageNum(CX_LOG_S37 | CX_LOG_ERROR, "EepromPatch(chip family)", info.chipFamily);
            status = CX_STATUS_PATCH_WRONG_DEVICE;
        }
    }
    // Zeros mean no layout, so in mode 0 the device-side decisions below come out false.
    uint8_t header[CX_EEPROM_HEADER_SIZE];
    std::memset(header, 0, sizeof header);
    if (status == CX_STATUS_OK && (write || verify))
        status = EepromRead(32, sizeof header, header, sizeof header, nullptr);

    // Only 's' gives these chips a layout version.
    const uint8_t signature = header[41 - 32];
    // With 'S' the version becomes 0 and deviceLayout is false, although the file's layout is
    // accepted in either case.
    const uint32_t deviceVersion = signature == 's' ? header[42 - 32] : 0;
    const uint32_t deviceSerialAt = header[56 - 32] | (header[57 - 32] << 8);
    const bool deviceLayout = (signature == 's' || signature == 'S') && deviceVersion >= 1;
    const bool fileLayout = (info.layoutSignature == 's' || info.layoutSignature == 'S') && info.layoutVersion >= 1;
    CxHidDeviceInfo first;
    std::memset(&first, 0, sizeof first);
    GetHidInterfaceInfo(&first);
    // The serial number is kept only if both sides have a layout, bit 0 of the application status
    // marks it as set, its pointer is not 0, and the file is for the same vendor and product.
    const bool protectSerial = (write || verify) && deviceLayout && fileLayout && (header[43 - 32] & 1) &&
                               deviceSerialAt != 0 && info.vendorId == first.vendorId &&
                               info.productId == first.productId;
    const bool initApplicationStatus = write && !deviceLayout && fileLayout;
    const bool initLayoutSignature = write && deviceLayout && !fileLayout;
    const bool moveSerial = protectSerial && deviceSerialAt != info.serialStringAddress;
    LogMessageNum(CX_LOG_S37, "EepromPatch::eepromLayoutVersion", deviceVersion);
    LogMessageNum(CX_LOG_S37, "EepromPatch::shouldProtectSerialNumber", protectSerial);
    LogMessageNum(CX_LOG_S37, "EepromPatch::shouldInitializeApplicationStatus", initApplicationStatus);
    LogMessageNum(CX_LOG_S37, "EepromPatch::shouldInitializeLayoutSignature", initLayoutSignature);
    LogMessageNum(CX_LOG_S37, "EepromPatch::shouldMoveSerialNumber", moveSerial);
    // Last way out before this method's own writes. From the next write on, each early return
    // leaves byte 0 erased.
    if (status != CX_STATUS_OK)
        return status;

    const uint8_t zero = 0;
    if (write) {
        const uint8_t erased = 0xFF;
        status = EepromWrite(0, 1, &erased, 1, nullptr);
        if (status != CX_STATUS_OK)
            return status;
    }
    // The new image brings no layout, so the old signature and version are zeroed; left alone,
    // they would make the header look as if it still had one.
    if (initLayoutSignature) {
        EepromWrite(41, 1, &zero, 1, nullptr);
        status = EepromWrite(42, 1, &zero, 1, nullptr);
        if (status != CX_STATUS_OK)
            return status;
    }
    if (write || verify) {
        // A file that covers byte 0 would make the image valid with its first record; that byte is
        // left at 0xFF until the 'L' below.
        status = ApplyS37Patch(this, progressCallback_, callbackContext_, 0,
                               mode | (protectSerial ? uint32_t(CX_PATCH_HONOUR_IGNORED) : 0u), path, nullptr, 0,
                               result, true);
        if (status != CX_STATUS_OK)
            return status;
        // Written after the file's records, so the code for the actual size replaces any value the
        // file had at byte 1.
        if (write && writeSizeCode) {
            const uint8_t code = EepromSizeToCode(EepromGetSize());
            status = EepromWrite(1, 1, &code, 1, nullptr);
            if (status != CX_STATUS_OK)
                return status;
        }
    }
    // The device had no layout before, so byte 43 is given a defined start: with bit 0 clear, no
    // serial number counts as set.
    if (initApplicationStatus) {
        status = EepromWrite(43, 1, &zero, 1, nullptr);
        if (status != CX_STATUS_OK)
            return status;
    }
    if (write) {
        const uint8_t magic = 'L';
        return EepromWrite(0, 1, &magic, 1, nullptr);
    }
    return status;
}

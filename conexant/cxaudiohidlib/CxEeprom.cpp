// The EEPROM of the EEPROM-based chips: detection and sizing, strings, the serial number, and the
// saving, restoring and blanking of the whole contents.
#include "CxAudioHidDevice.h"

#include "CxDeviceTables.h"
#include "CxLog.h"
#include "CxS37Patch.h"

#include <windows.h>

#include <cstring>
#include <vector>

namespace {

// EEPROM offsets of the layout.
enum : uint32_t {
    // These are absolute EEPROM addresses. Those from kHeaderStart on are also used to index
    // header_, after subtracting kHeaderStart: the application status at 43 is header_[11], and
    // the serial pointer at 56 is header_[24] and header_[25].
    kMagicByte = 0,
    kSizeCode = 1,
    kStorageSize = 5,
    kHeaderStart = 32,
    kLayoutSignature = 41,
    kLayoutVersion = 42,
    kAppStatus = 43,
    kSerialPointer = 56,
};

// First byte of a valid image. Code that rewrites the whole image puts this byte in place last.
constexpr uint8_t kMagic = 'L';

// The signature counts in either case, but version 0 means no layout: 's' with 1 passes, 's' with
// 0 does not, and an erased 0xFF signature fails too.
bool hasLayout(uint8_t signature, uint8_t version)
{
    return (signature == 's' || signature == 'S') && version != 0;
}

} // namespace

// Works out the EEPROM state from its first two bytes, then loads what depends on it: size,
// storage area, header copy, transfer chunk and patch flag. The order matters, since the later
// steps test the detected and valid parameters set by the earlier ones.
CxStatus CxAudioHidDevice::AutoConfigure()
{
    // Cleared before the first read, so an early return does not leave the result of a previous
    // run behind.
    SetParameter(CX_PARAM_EEPROM_DETECTED, 0);
    SetParameter(CX_PARAM_EEPROM_VALID, 0);
    // 0xFFFFFFFF stands for an unknown size. It stays in place unless the magic byte is found, and
    // the string and contents methods refuse to work while EepromGetSize reports it.
    eepromSize_ = 0xFFFFFFFF;
    storageSize_ = 0xFFFFFFFF;

    uint8_t bytes[2] = {0, 0};
    CxStatus status = EepromRead(kMagicByte, 2, bytes, 2, nullptr);
    magicByte_ = bytes[0];
    sizeCode_ = bytes[1];
    LogMessageNum(CX_LOG_CONNECTION, "Base::AutoConfigure:Eeprom.MagicByte (initial)", magicByte_);
    LogMessageNum(CX_LOG_CONNECTION, "Base::AutoConfigure:Eeprom.EeepromSizeCode (initial)", sizeCode_);
    if (status != CX_STATUS_OK)
        return status;

    // An erased EEPROM is told from none by whether a byte can be written and read back.
    if (magicByte_ == 0xFF && sizeCode_ == 0xFF && IsMemoryWritable(0)) {
        // The probe overwrites the application status byte, so its value is kept for putting back.
        uint8_t saved = 0;
        status = EepromRead(kAppStatus, 1, &saved, 1, nullptr);
        if (status != CX_STATUS_OK)
            return status;
        const uint8_t test = 'T';
        status = EepromWrite(kAppStatus, 1, &test, 1, nullptr);
        if (status != CX_STATUS_OK)
            return status;
        uint8_t readBack = 0xFF;
        // With an erased byte, saved is 0xFF. If 'T' comes back, the EEPROM exists and 0xFF is
        // written again. If 0xFF comes back, the write had no effect, saved equals readBack and
        // nothing needs restoring.
        if (EepromRead(kAppStatus, 1, &readBack, 1, nullptr) == CX_STATUS_OK) {
            if (readBack == test) {
                SetParameter(CX_PARAM_EEPROM_DETECTED, 1);
                LogMessageStr(CX_LOG_CONNECTION, "Base::AutoConfigure", "EEPROM test succeeded");
            }
            if (saved != readBack)
                EepromWrite(kAppStatus, 1, &saved, 1, nullptr);
        }
        // Read again so that the decision below rests on what the device returns after the probe.
        status = EepromRead(kMagicByte, 2, bytes, 2, nullptr);
        if (status != CX_STATUS_OK)
            return status;
        magicByte_ = bytes[0];
        sizeCode_ = bytes[1];
    }
    LogMessageNum(CX_LOG_CONNECTION, "Base::AutoConfigure:Eeprom.MagicByte (final)", magicByte_);
    LogMessageNum(CX_LOG_CONNECTION, "Base::AutoConfigure:Eeprom.EeepromSizeCode (final)", sizeCode_);

    // These three pairs do not set the detected parameter, but neither do they clear it. An erased
    // EEPROM that passed the probe therefore ends up detected but not valid, with its size
    // unknown.
    if (magicByte_ == 0xFF && sizeCode_ == 0xFF) {
        LogMessageStr(CX_LOG_CONNECTION, "Base::AutoConfigure", "No EEPROM: FF FF");
    } else if (magicByte_ == 0xFF && sizeCode_ == 0x00) {
        LogMessageStr(CX_LOG_CONNECTION, "Base::AutoConfigure", "No EEPROM: FF 00");
    } else if (magicByte_ == 0x00 && sizeCode_ == 0x00) {
        LogMessageStr(CX_LOG_CONNECTION, "Base::AutoConfigure", "No EEPROM: 00 00");
    } else {
        // Any other pair counts as an EEPROM. Without 'L' in the first byte it is detected only,
        // and neither its size code nor its header is used.
        SetParameter(CX_PARAM_EEPROM_DETECTED, 1);
        LogMessageStr(CX_LOG_CONNECTION, "Base::AutoConfigure", "EEPROM is detected");
        if (magicByte_ == kMagic) {
            LogMessageStr(CX_LOG_CONNECTION, "Base::AutoConfigure", "EEPROM is valid");
            SetParameter(CX_PARAM_EEPROM_VALID, 1);
            eepromSize_ = EepromCodeToSize(sizeCode_);
            LogMessageNum(CX_LOG_CONNECTION, "Base::AutoConfigure: EEPROM size", eepromSize_);
            if (chipType_ == CX_CHIP_20562) {
                storageSize_ = 0;
            } else {
                uint16_t word = 0;
                // A failed read here is not an error for the whole method; the storage size just
                // stays at 0xFFFFFFFF.
                if (EepromReadWord(kStorageSize, &word) == CX_STATUS_OK) {
                    // The area ends four bytes before the end of the EEPROM. With a size of 8192
                    // and a word of 256 it starts at 8192 - 256 - 4 = 7932.
                    storageSize_ = word;
                    // Only an area that fits below the EEPROM's last four bytes; a size code that
                    // gives no size leaves it unset rather than wrapping below address 0.
                    if (uint64_t(word) + 4 < eepromSize_)
                        storageAddress_ = eepromSize_ - word - 4;
                }
                LogMessageNum(CX_LOG_CONNECTION, "Base::AutoConfigure: EEPROM storage size", storageSize_);
                LogMessageNum(CX_LOG_CONNECTION, "Base::AutoConfigure: EEPROM storage address", storageAddress_);
            }
        }
    }

    // The serial number methods take the layout bytes and the serial pointer from this copy
    // instead of reading the EEPROM again, so code that changes those bytes has to keep header_ in
    // step.
    if (GetParameter(CX_PARAM_EEPROM_VALID) == 1) {
        status = EepromRead(kHeaderStart, CX_EEPROM_HEADER_SIZE, header_, sizeof header_, nullptr);
        if (status != CX_STATUS_OK)
            return status;
    }

    // Chips whose table entry is -1 have no such register and skip the comparison, keeping their
    // chunk size.
    const int32_t sizeCodeRegister = GetParameter(CX_PARAM_SIZE_CODE_REG);
    if (GetParameter(CX_PARAM_EEPROM_DETECTED) == 1 && sizeCodeRegister != -1) {
        uint8_t firmwareCode = 0xFF;
        status = RegisterReadByte(uint32_t(sizeCodeRegister), &firmwareCode);
        if (status != CX_STATUS_OK)
            return status;
        // If the firmware works with another size code than the one stored, transfers fall back to
        // one byte each. Clearing the wide chunk parameter as well keeps the chunk from being
        // raised again later.
        if (firmwareCode != sizeCode_) {
            eepromRegion().chunk = 1;
            SetParameter(CX_PARAM_WIDE_CHUNK, 0);
            LogMessageStr(CX_LOG_CONNECTION, "Base::AutoConfigure",
                          "Changing EEPROM payload size to 1 (device is unaware about EEPROM size)");
        }
    }

    uint32_t patch[4] = {0, 0, 0, 0};
    status = DeviceGetPatchVersion(patch);
    if (status != CX_STATUS_OK)
        return status;
    // Only the first three numbers decide; the fourth is ignored. This step runs with or without
    // an EEPROM.
    SetParameter(CX_PARAM_PATCHED, (patch[0] || patch[1] || patch[2]) ? 1 : 0);
    return CX_STATUS_OK;
}

// The low byte comes first: 0x34 followed by 0x12 gives 0x1234. On a failed read the caller's
// value is left unchanged.
CxStatus CxAudioHidDevice::EepromReadWord(uint32_t address, uint16_t* value)
{
    if (!value)
        return CX_STATUS_NULL_BUFFER;
    uint8_t bytes[2] = {0, 0};
    const CxStatus status = EepromRead(address, 2, bytes, 2, nullptr);
    if (status == CX_STATUS_OK)
        *value = uint16_t(bytes[0] | (bytes[1] << 8));
    return status;
}

CxStatus CxAudioHidDevice::EepromReadAsciiString(uint32_t address, char* out, uint32_t outBytes)
{
    // The entries are pairs of a failure condition and its status, so the count passed on is the
    // number of pairs, 3 here, not the number of elements. All conditions are evaluated before the
    // check, so none of them may dereference out.
    const uint32_t checks[] = {
        out == nullptr, CX_STATUS_NULL_BUFFER,
        outBytes == 0, CX_STATUS_ZERO_BUFFER_SIZE,
        EepromGetSize() == 0xFFFFFFFF, CX_STATUS_EEPROM_SIZE_UNKNOWN,
    };
    const CxStatus checked = CheckConditions(checks, 3);
    if (checked != CX_STATUS_OK)
        return checked;
    // These are the values of an unset or erased pointer, and they give an empty string with a
    // good status rather than an error.
    if (address == 0 || address == 0xFF || address == 0xFFFF) {
        out[0] = '\0';
        return CX_STATUS_OK;
    }
    // The last byte is terminated up front and the loop stops short of it. With outBytes of 8 at
    // most 7 characters are read, and longer text is cut off without an error. With outBytes of 1
    // the loop does not run and the result is empty.
    out[outBytes - 1] = '\0';
    for (uint32_t i = 0; i + 1 < outBytes; ++i) {
        uint8_t byte = 0;
        // Reading byte by byte lets the loop stop at the terminator without touching what follows
        // the string, at the cost of one device access per character.
        const CxStatus status = EepromRead(address + i, 1, &byte, 1, nullptr);
        if (status != CX_STATUS_OK)
            return status;
        out[i] = char(byte);
        if (byte == 0)
            break;
    }
    return CX_STATUS_OK;
}

// Reads a USB string descriptor: a length byte that counts the whole descriptor, the type byte 3,
// then two bytes per character with the low byte first.
CxStatus CxAudioHidDevice::EepromReadUsbStringDescriptor(uint32_t address, wchar_t* out, uint32_t outBytes)
{
    const uint32_t checks[] = {
        out == nullptr, CX_STATUS_NULL_BUFFER,
        outBytes < sizeof(wchar_t), CX_STATUS_ZERO_BUFFER_SIZE,
        address == 0, CX_STATUS_INVALID_MEMORY_ADDRESS,
        EepromGetSize() == 0xFFFFFFFF, CX_STATUS_EEPROM_SIZE_UNKNOWN,
    };
    CxStatus status = CheckConditions(checks, 4);
    if (status != CX_STATUS_OK)
        return status;
    // Makes the result an empty string for the error returns below, apart from the one for a small
    // buffer.
    out[0] = 0;
    uint8_t head[2] = {0, 0};
    status = EepromRead(address, 2, head, 2, nullptr);
    if (status != CX_STATUS_OK)
        return status;
    const uint32_t length = head[0];
    if (head[1] != 3)
        return CX_STATUS_INVALID_STRING_DESCRIPTOR;
    // The length includes its own two head bytes and each character takes two more, so it must be
    // even and at least 2. Exactly 2 is an empty string.
    if (length < 2 || (length & 1))
        return CX_STATUS_INVALID_STRING_LENGTH;
    // The text and a terminating character; on Windows exactly bLength bytes.
    const uint32_t characters = (length - 2) / 2;
    // A length of 26 means 12 characters, so 13 are needed with the terminator. If they do not
    // fit, the first element carries the descriptor length, 26, so that the caller can tell how
    // large a buffer to bring.
    if (outBytes < (characters + 1) * sizeof(wchar_t)) {
        out[0] = wchar_t(length);
        return CX_STATUS_BUFFER_TOO_SMALL;
    }
    // Large enough for any descriptor: the greatest even length byte is 254, which leaves 252
    // bytes of text. It is zeroed because the copy below also runs after a failed read.
    uint8_t text[256];
    std::memset(text, 0, sizeof text);
    if (characters > 0)
        status = EepromRead(address + 2, length - 2, text, length - 2, nullptr);
    for (uint32_t i = 0; i < characters; ++i)
        out[i] = wchar_t(text[2 * i] | (text[2 * i + 1] << 8));
    out[characters] = 0;
    return status;
}

// Follows a two-byte pointer stored in the EEPROM. A pointer of 0 means that no string is set and
// gives an empty one with a good status.
CxStatus CxAudioHidDevice::EepromReadStringByPointer(uint32_t pointerAddress, wchar_t* out, uint32_t outBytes)
{
    if (!out)
        return CX_STATUS_NULL_BUFFER;
    if (outBytes < sizeof(wchar_t))
        return CX_STATUS_ZERO_BUFFER_SIZE;
    uint16_t pointer = 0;
    const CxStatus status = EepromReadWord(pointerAddress, &pointer);
    if (status != CX_STATUS_OK)
        return status;
    if (pointer == 0) {
        out[0] = 0;
        return CX_STATUS_OK;
    }
    return EepromReadUsbStringDescriptor(pointer, out, outBytes);
}

// Works from the header copy made by AutoConfigure and reads only the descriptor itself from the
// EEPROM. Callers can tell a layout that has no serial number from one whose pointer is still 0 by
// the status; out is checked in the descriptor read.
CxStatus CxAudioHidDevice::DeviceGetSerialNumber(wchar_t* out, uint32_t outBytes)
{
    const uint8_t signature = header_[kLayoutSignature - kHeaderStart];
    const uint8_t version = header_[kLayoutVersion - kHeaderStart];
    const uint32_t serialAt = header_[kSerialPointer - kHeaderStart] | (header_[kSerialPointer - kHeaderStart + 1] << 8);
    if (EepromGetSize() == 0xFFFFFFFF || !hasLayout(signature, version))
        return CX_STATUS_SERIAL_NOT_SUPPORTED;
    if (serialAt == 0)
        return CX_STATUS_SERIAL_NOT_PROGRAMMED;
    return EepromReadUsbStringDescriptor(serialAt, out, outBytes);
}

CxStatus CxAudioHidDevice::EepromWriteUsbString(uint32_t pointerAddress, uint32_t descriptorAddress,
                                                const wchar_t* text)
{
    // Address 0 holds the magic byte, which a pointer must not overwrite.
    if (pointerAddress == 0)
        return CX_STATUS_INVALID_MEMORY_ADDRESS;
    if (!text)
        return CX_STATUS_NULL_BUFFER;
    uint32_t n = 0;
    // Longer text is cut at 126 characters without an error. That gives a length byte of 2 * 127 =
    // 254; one more character would give 256, which does not fit in a byte.
    while (n < 126 && text[n] != 0)
        ++n;
    // The stored pointer has two bytes, so only the low 16 bits of the address are used, for the
    // descriptor as well as for the pointer.
    const uint16_t at = uint16_t(descriptorAddress);
    const uint8_t head[2] = {uint8_t(2 * (n + 1)), 3};
    CxStatus status = EepromWrite(at, 2, head, 2, nullptr);
    if (status != CX_STATUS_OK)
        return status;
    if (n > 0) {
        uint8_t bytes[252];
        for (uint32_t i = 0; i < n; ++i) {
            bytes[2 * i] = uint8_t(text[i]);
            bytes[2 * i + 1] = uint8_t(uint32_t(text[i]) >> 8);
        }
        status = EepromWrite(at + 2u, 2 * n, bytes, 2 * n, nullptr);
        if (status != CX_STATUS_OK)
            return status;
    }
    // The pointer last: an interrupted write leaves the old string in force.
    const uint8_t pointer[2] = {uint8_t(at), uint8_t(at >> 8)};
    return EepromWrite(pointerAddress, 2, pointer, 2, nullptr);
}

// Writes the text over an existing descriptor of exactly the same length. Without fileInfo the
// place comes from the device's header copy, with it from a patch file. descriptorLength counts
// the two head bytes, so 12 characters are passed as 26.
CxStatus CxAudioHidDevice::DeviceSetSerialNumber(const wchar_t* serial, uint32_t descriptorLength,
                                                 const CxPatchFileInfo* fileInfo)
{
    if (!serial || descriptorLength == 0 || !IsValidSerialTextW(serial, descriptorLength))
        return CX_STATUS_INVALID_SERIAL;
    if (GetParameter(CX_PARAM_EEPROM_DETECTED) != 1 || GetParameter(CX_PARAM_EEPROM_VALID) != 1)
        return CX_STATUS_EEPROM_NOT_DETECTED;
    uint32_t serialAt = 0;
    if (!fileInfo) {
        if (EepromGetSize() == 0xFFFFFFFF ||
            !hasLayout(header_[kLayoutSignature - kHeaderStart], header_[kLayoutVersion - kHeaderStart]))
            return CX_STATUS_SERIAL_NOT_SUPPORTED;
        serialAt = header_[kSerialPointer - kHeaderStart] | (header_[kSerialPointer - kHeaderStart + 1] << 8);
    } else {
        if (!hasLayout(fileInfo->layoutSignature, fileInfo->layoutVersion))
            return CX_STATUS_SERIAL_NOT_SUPPORTED;
        serialAt = fileInfo->serialStringAddress;
    }
    if (serialAt == 0)
        return CX_STATUS_SERIAL_TEMPLATE_UNDEFINED;

    uint8_t templateLength = 0;
    if (!fileInfo) {
        const CxStatus status = EepromRead(serialAt, 1, &templateLength, 1, nullptr);
        if (status != CX_STATUS_OK)
            return status;
    } else {
        // The analysed image keeps only its first 8192 bytes.
        if (serialAt >= CX_S37_IMAGE_MIRROR)
            return CX_STATUS_SERIAL_TEMPLATE_UNDEFINED;
        // The mirror is fetched without naming a file, so it must still hold the image that
        // fileInfo describes.
        templateLength = GetS37ImageMirror()[serialAt];
    }
    const uint8_t templateText = uint8_t(templateLength - 2);
    // The length must match exactly because the head is not rewritten: longer text would run into
    // the data behind it, and shorter text would leave the length byte wrong. A template length of
    // 26 accepts only a descriptorLength of 26.
    if (descriptorLength - 2 > templateText)
        return CX_STATUS_SERIAL_TOO_LONG;
    if (descriptorLength - 2 < templateText)
        return CX_STATUS_SERIAL_TOO_SHORT;

    // A reference into header_, so the copy follows each change of the byte, but only after the
    // EEPROM write has succeeded.
    uint8_t& appStatus = header_[kAppStatus - kHeaderStart];
    CxStatus status = CX_STATUS_OK;
    // Bit 0 is cleared before the text is touched and set again at the end. After an interruption
    // it stays clear, and invalidatingPatch then does not protect the half-written serial number.
    if (appStatus & 1) {
        const uint8_t cleared = uint8_t(appStatus & ~1);
        status = EepromWrite(kAppStatus, 1, &cleared, 1, nullptr);
        if (status != CX_STATUS_OK)
            return status;
        appStatus = cleared;
    }
    if (templateText > 0) {
        const uint8_t erased = 0xFF;
        status = EepromWrite(serialAt + 2, templateText, &erased, 1, nullptr);
        if (status != CX_STATUS_OK)
            return status;
        uint8_t bytes[256];
        std::memset(bytes, 0, sizeof bytes);
        // Adding 2 to the address skips the head. With 24 bytes of text the loop takes up to 12
        // characters, low byte first; after an earlier terminator the remaining bytes are written
        // as zeros.
        for (uint32_t i = 0; 2 * i + 1 < templateText && serial[i] != 0; ++i) {
            bytes[2 * i] = uint8_t(serial[i]);
            bytes[2 * i + 1] = uint8_t(uint32_t(serial[i]) >> 8);
        }
        status = EepromWrite(serialAt + 2, templateText, bytes, templateText, nullptr);
        if (status != CX_STATUS_OK)
            return status;
    }
    // Only the copy in header_ is changed here, so that later calls find the serial number at an
    // address taken from a patch file.
    header_[kSerialPointer - kHeaderStart] = uint8_t(serialAt);
    header_[kSerialPointer - kHeaderStart + 1] = uint8_t(serialAt >> 8);
    if (!(appStatus & 1)) {
        const uint8_t set = uint8_t(appStatus | 1);
        status = EepromWrite(kAppStatus, 1, &set, 1, nullptr);
        if (status != CX_STATUS_OK)
            return status;
        appStatus = set;
    }
    return CX_STATUS_OK;
}

// Checks everything that can be checked without the file, then leaves the work to contentsFile.
// The size must be known because each operation covers the whole EEPROM.
CxStatus CxAudioHidDevice::EepromContentsOperation(uint32_t operation, const wchar_t* path)
{
    const char* label = operation == CX_EEPROM_SAVE      ? "Saving EEPROM contents"
                        : operation == CX_EEPROM_RESTORE ? "Restoring EEPROM contents"
                        : operation == CX_EEPROM_BLANK   ? "Blanking EEPROM contents"
                                                         : "";
    // Blanking needs no path; if one is given, it is only logged.
    const bool withFile = operation == CX_EEPROM_SAVE || operation == CX_EEPROM_RESTORE;
    if (withFile && !path) {
        LogMessage(CX_LOG_EEPROM, "EepromContentsOperation: No EEPROM image file is specified");
        return CX_STATUS_INVALID_PARAMETER;
    }
    if (path)
        LogMessageStrW(CX_LOG_EEPROM, label, path);
    CxStatus status = EepromPrepareForPatch();
    if (status != CX_STATUS_OK)
        return status;
    if (GetParameter(CX_PARAM_EEPROM_DETECTED) != 1) {
        LogMessage(CX_LOG_ERROR, "EepromContentsOperation: No EEPROM detected or EEPROM is disabled");
        return CX_STATUS_EEPROM_NOT_DETECTED;
    }
    const uint32_t size = EepromGetSize();
    if (size == 0xFFFFFFFF) {
        LogMessage(CX_LOG_ERROR, "EepromContentsOperation: EEPROM size is unknown");
        return CX_STATUS_EEPROM_SIZE_UNKNOWN;
    }
    LogMessageNum(CX_LOG_EEPROM, "EepromContentsOperation: EEPROM size", size);
    return contentsFile(operation, path, size);
}

// A single status runs through the steps, each of which is skipped once an earlier one has failed,
// so control still reaches the CloseHandle at the end. The direct returns are taken only where
// opening failed and there is no handle to close.
CxStatus CxAudioHidDevice::contentsFile(uint32_t operation, const wchar_t* path, uint32_t size)
{
    CxStatus status = CX_STATUS_OK;
    HANDLE file = INVALID_HANDLE_VALUE;
    // The file to save to is made only once the contents have been read: a failed read leaves
    // whatever file was there as it was.
    auto openFile = [&](bool save) {
        file = CreateFileW(path, save ? GENERIC_WRITE : GENERIC_READ, save ? 0 : FILE_SHARE_READ, nullptr,
                           save ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            LogMessage(CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "EepromContentsOperation: Failed to open file");
            return false;
        }
        return true;
    };
    // Opened before anything else, so a missing image file ends the restore before the EEPROM is
    // written.
    if (operation == CX_EEPROM_RESTORE && !openFile(false))
        return CX_STATUS_FILE_OPEN_ERROR;
    if (operation == CX_EEPROM_RESTORE) {
        LARGE_INTEGER zero{};
        LARGE_INTEGER end{};
        uint64_t fileSize = 0;
        // Moving by zero from the end yields the file size in end. The position must then go back
        // to the start, or ReadFile would find no data.
        if (!SetFilePointerEx(file, zero, &end, FILE_END)) {
            LogMessage(CX_LOG_ERROR, "EepromContentsOperation: Failed to seek to the end of file");
            status = CX_STATUS_FILE_READ_ERROR;
        } else {
            fileSize = uint64_t(end.QuadPart);
            if (!SetFilePointerEx(file, zero, nullptr, FILE_BEGIN)) {
                LogMessage(CX_LOG_ERROR, "EepromContentsOperation: Failed to seek to the beginning of file");
                status = CX_STATUS_FILE_READ_ERROR;
            }
        }
        LogMessageNum(CX_LOG_EEPROM, "EepromContentsOperation: File size", uint32_t(fileSize));
        // An image of any other size is refused, since a shorter one would leave old bytes behind
        // it and a longer one would not fit.
        if (fileSize != size) {
            LogMessageNum2(CX_LOG_ERROR, "File size doesn't match EEPROM size", uint32_t(fileSize), size);
            status = CX_STATUS_INVALID_OPERATION;
        }
    }
    std::vector<uint8_t> buffer;
    if (status == CX_STATUS_OK) {
        if (size == 0) {
            LogMessage(CX_LOG_ERROR, "INTERNAL ERROR: buffer size is zero");
            status = CX_STATUS_ZERO_BUFFER_SIZE;
        } else {
            try {
                // For blanking, this fill is already the data to write. A failed allocation is
                // turned into a status here so that the exception does not leave the method.
                buffer.assign(size, 0xFF);
            } catch (...) {
                LogMessageNum(CX_LOG_ERROR, "Failed to allocate buffer", size);
                status = CX_STATUS_NULL_BUFFER;
            }
        }
    }
    if (status == CX_STATUS_OK && operation == CX_EEPROM_RESTORE) {
        DWORD got = 0;
        // ReadFile can succeed with fewer bytes than asked for, so the count is checked too.
        if (!ReadFile(file, buffer.data(), size, &got, nullptr) || got != size) {
            LogMessageNum2(CX_LOG_ERROR, "Read bytes, expected bytes)", got, size);
            status = CX_STATUS_FILE_READ_ERROR;
        }
    }
    if (status == CX_STATUS_OK && operation == CX_EEPROM_SAVE) {
        status = EepromRead(0, size, buffer.data(), size, nullptr);
        if (status == CX_STATUS_OK && !openFile(true))
            return CX_STATUS_FILE_OPEN_ERROR;
        DWORD put = 0;
        if (status == CX_STATUS_OK && (!WriteFile(file, buffer.data(), size, &put, nullptr) || put != size)) {
            LogMessageNum2(CX_LOG_ERROR, "Written bytes, expected bytes)", put, size);
            status = CX_STATUS_FILE_WRITE_ERROR;
        }
    }
    if (status == CX_STATUS_OK && (operation == CX_EEPROM_RESTORE || operation == CX_EEPROM_BLANK)) {
        // Every byte is read back; a difference fails the operation instead of passing unnoticed,
        // and a restored image becomes valid (its first byte) only once the rest is in place.
        CxPatchStatistics statistics;
        std::memset(&statistics, 0, sizeof statistics);
        statistics.size = sizeof statistics;
        // The real first byte is held back and 0xFF written in its place. If the restore breaks
        // off, the image lacks its 'L' and AutoConfigure does not take it as valid.
        const uint8_t first = buffer[0];
        if (operation == CX_EEPROM_RESTORE)
            buffer[0] = 0xFF;
        status = MemoryAccess(CX_MEMORY_WRITE, 0, CX_MEMORY_VERIFY, 0, size, buffer.data(), size, &statistics);
        if (status == CX_STATUS_OK && statistics.mismatches != 0)
            status = CX_STATUS_VERIFICATION_FAILED;
        if (status == CX_STATUS_OK && operation == CX_EEPROM_RESTORE) {
            uint8_t magic = first;
            // Cleared again so that the mismatch count covers only this one byte.
            std::memset(&statistics, 0, sizeof statistics);
            statistics.size = sizeof statistics;
            status = MemoryAccess(CX_MEMORY_WRITE, 0, CX_MEMORY_VERIFY, 0, 1, &magic, 1, &statistics);
            if (status == CX_STATUS_OK && statistics.mismatches != 0)
                status = CX_STATUS_VERIFICATION_FAILED;
        }
        if (status == CX_STATUS_VERIFICATION_FAILED)
            LogMessageNum(CX_LOG_ERROR, "EepromContentsOperation: verification failed", statistics.mismatches);
    }
    // The handle is closed after failures as well. A failed close replaces whatever status was
    // reached before.
    if (file != INVALID_HANDLE_VALUE && !CloseHandle(file)) {
        LogMessage(CX_LOG_ERROR, "EepromContentsOperation: Failed to close file");
        return CX_STATUS_FILE_CLOSE_ERROR;
    }
    return status;
}

// The common device operations over the memory-access protocol: register and memory shortcuts, bit
// fields, the storage area, HID strings, versions, callbacks and flags.
#include "CxAudioHidDevice.h"

#include "CxDeviceTables.h"
#include "CxLog.h"
#include "CxText.h"

#include "CxHidSdk.h"

#include <algorithm>
#include <cstring>

// Memory type 0 is the EEPROM. Nothing is checked here: address, length and size go on to
// MemoryAccess, whose status comes back as it is. That call is virtual, so a chip class that
// replaces MemoryAccess changes the EEPROM, register and storage shortcuts with it.
CxStatus CxAudioHidDevice::EepromRead(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t size,
                                      CxPatchStatistics* statistics)
{
    return MemoryAccess(CX_MEMORY_READ, 0, 0, address, length, buffer, size, statistics);
}

CxStatus CxAudioHidDevice::EepromWrite(uint32_t address, uint32_t length, const uint8_t* buffer, uint32_t size,
                                       CxPatchStatistics* statistics)
{
    // MemoryAccess has one buffer parameter for both directions, so the const of the source has to
    // be cast away for a write.
    return MemoryAccess(CX_MEMORY_WRITE, 0, 0, address, length, const_cast<uint8_t*>(buffer), size, statistics);
}

CxStatus CxAudioHidDevice::RegisterRead(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t size,
                                        CxPatchStatistics* statistics)
{
    // Memory type 1 is the register space; otherwise this is the same path as EepromRead.
    return MemoryAccess(CX_MEMORY_READ, 1, 0, address, length, buffer, size, statistics);
}

CxStatus CxAudioHidDevice::RegisterWrite(uint32_t address, uint32_t length, const uint8_t* buffer, uint32_t size,
                                         CxPatchStatistics* statistics)
{
    return MemoryAccess(CX_MEMORY_WRITE, 1, 0, address, length, const_cast<uint8_t*>(buffer), size, statistics);
}

CxStatus CxAudioHidDevice::RegisterReadByte(uint32_t address, uint8_t* value)
{
    // The value pointer is handed on as a buffer of one byte and is not tested for null here,
    // unlike in RegisterReadWord.
    return RegisterRead(address, 1, value, 1, nullptr);
}

CxStatus CxAudioHidDevice::RegisterWriteByte(uint32_t address, uint8_t value)
{
    return RegisterWrite(address, 1, &value, 1, nullptr);
}

CxStatus CxAudioHidDevice::RegisterReadWord(uint32_t address, uint16_t* value)
{
    if (!value)
        return CX_STATUS_NULL_BUFFER;
    uint8_t bytes[2] = {0, 0};
    // The register pair is little-endian: bytes 34 12 (hex) give 0x1234. The value is stored even
    // when the read fails, so it means something only with an OK status.
    const CxStatus status = RegisterRead(address, 2, bytes, 2, nullptr);
    *value = uint16_t(bytes[0] | (bytes[1] << 8));
    return status;
}

CxStatus CxAudioHidDevice::RegisterWriteWord(uint32_t address, uint16_t value)
{
    // Low byte first, to match RegisterReadWord: 0x1234 is written as 34 12 (hex).
    const uint8_t bytes[2] = {uint8_t(value), uint8_t(value >> 8)};
    return RegisterWrite(address, 2, bytes, 2, nullptr);
}

CxStatus CxAudioHidDevice::MemoryRead(uint32_t memoryType, uint32_t flags, uint32_t address, uint32_t length,
                                      void* buffer, uint32_t size, CxPatchStatistics* statistics)
{
    return MemoryAccess(CX_MEMORY_READ, memoryType, flags, address, length, static_cast<uint8_t*>(buffer), size,
                        statistics);
}

CxStatus CxAudioHidDevice::MemoryWrite(uint32_t memoryType, uint32_t flags, uint32_t address, uint32_t length,
                                       const void* buffer, uint32_t size, CxPatchStatistics* statistics)
{
    return MemoryAccess(CX_MEMORY_WRITE, memoryType, flags, address, length,
                        static_cast<uint8_t*>(const_cast<void*>(buffer)), size, statistics);
}

CxStatus CxAudioHidDevice::MemoryWriteByte(uint32_t memoryType, uint32_t address, uint32_t length, uint8_t value)
{
    return MemoryAccess(CX_MEMORY_WRITE, memoryType, 0, address, length, &value, 1, nullptr);
}

// Operation 0 reads a field of a register that is 1, 2 or 4 bytes wide, and 1 writes it. Bits
// count from 0, the lowest bit of the byte at the address, and lastBit belongs to the field. A
// write reads the register first so that the neighbouring bits survive, which makes it two
// register accesses, with no lock taken here between them.
CxStatus CxAudioHidDevice::BitFieldAccess(uint32_t operation, uint32_t address, uint32_t width, uint32_t firstBit,
                                          uint32_t lastBit, uint32_t* value)
{
    if (operation > 1)
        return CX_STATUS_INVALID_OPERATION;
    // These limits also keep the shift counts of the mask below within 0 to 31.
    if ((width != 1 && width != 2 && width != 4) || firstBit >= width * 8 || lastBit >= width * 8 || firstBit > lastBit)
        return CX_STATUS_INVALID_BIT_FIELD;
    if (!value)
        return CX_STATUS_NULL_BUFFER;
    const uint32_t fieldBits = lastBit - firstBit + 1;
    // A value too large for its field is refused, not cut: bits 4 to 6 hold up to 7, and 8 >> 3
    // leaves 1. The test for 32 comes first because shifting a 32-bit value by 32 is undefined.
    if (operation == 1 && fieldBits < 32 && (*value >> fieldBits) != 0)
        return CX_STATUS_INVALID_BIT_FIELD_VALUE;
    // For bits 4 to 6 this is 0x7F & 0xFFFFFFF0 = 0x70.
    const uint32_t mask = (0xFFFFFFFFu >> (31 - lastBit)) & (0xFFFFFFFFu << firstBit);
    uint8_t bytes[4] = {0, 0, 0, 0};
    CxStatus status = RegisterRead(address, width, bytes, width, nullptr);
    // Stopping here keeps a write from being built on register contents that were not read.
    if (status != CX_STATUS_OK)
        return status;
    // For widths 1 and 2 the upper bytes stay zero from the initialisation, so the same arithmetic
    // serves every width.
    uint32_t word = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    if (operation == 0) {
        *value = (word & mask) >> firstBit;
        return CX_STATUS_OK;
    }
    // Writing 5 to bits 4 to 6 of 0xAB: 0x50 from the value, 0x8B kept from the register, together
    // 0xDB.
    word = ((*value << firstBit) & mask) | (word & ~mask);
    for (uint32_t i = 0; i < 4; ++i)
        bytes[i] = uint8_t(word >> (8 * i));
    // Only the first width bytes go out, although the loop filled four.
    return RegisterWrite(address, width, bytes, width, nullptr);
}

CxStatus CxAudioHidDevice::RegisterReadBitField(uint32_t address, uint32_t firstBit, uint32_t lastBit, uint8_t* value)
{
    if (!value)
        return CX_STATUS_NULL_BUFFER;
    uint32_t field = 0;
    const CxStatus status = BitFieldAccess(0, address, 1, firstBit, lastBit, &field);
    // On failure the caller's value stays untouched. The cast loses nothing, since a field in a
    // one-byte register has at most eight bits.
    if (status == CX_STATUS_OK)
        *value = uint8_t(field);
    return status;
}

CxStatus CxAudioHidDevice::RegisterWriteBitField(uint32_t address, uint32_t firstBit, uint32_t lastBit, uint8_t value)
{
    uint32_t field = value;
    // The width is fixed at 1, so bits above 7 are refused by BitFieldAccess, as is a value too
    // large for the field.
    return BitFieldAccess(1, address, 1, firstBit, lastBit, &field);
}

CxStatus CxAudioHidDevice::RegisterReadBit(uint32_t address, uint32_t bit, uint8_t* value)
{
    return RegisterReadBitField(address, bit, bit, value);
}

CxStatus CxAudioHidDevice::RegisterWriteBit(uint32_t address, uint32_t bit, uint8_t value)
{
    // A one-bit field accepts 0 or 1; a value such as 2 is an error and is not taken as "set".
    return RegisterWriteBitField(address, bit, bit, value);
}

CxStatus CxAudioHidDevice::RegisterSetBit(uint32_t address, uint32_t bit)
{
    return RegisterWriteBit(address, bit, 1);
}

CxStatus CxAudioHidDevice::RegisterClearBit(uint32_t address, uint32_t bit)
{
    return RegisterWriteBit(address, bit, 0);
}

uint32_t CxAudioHidDevice::StorageGetSize()
{
    return storageSize_;
}

uint32_t CxAudioHidDevice::StorageGetAddress()
{
    return storageAddress_;
}

namespace {

CxStatus storageChecks(uint32_t storageSize, uint32_t storageAddress, uint32_t offset, uint32_t length)
{
    // Pairs of a condition and the status it stands for. The sum is made in 64 bits because offset
    // 0x10 with length 0xFFFFFFF8 would wrap to 8 in 32 bits and pass. An offset equal to the size
    // is refused even for length 0.
    const uint32_t checks[] = {
        storageSize == 0xFFFFFFFF, CX_STATUS_EEPROM_SIZE_UNKNOWN,
        storageSize == 0, CX_STATUS_STORAGE_NOT_SUPPORTED,
        offset >= storageSize, CX_STATUS_INVALID_MEMORY_ADDRESS,
        uint64_t(offset) + length > storageSize, CX_STATUS_INVALID_MEMORY_ACCESS,
        // A size word that leaves no room for the area sets no address: nothing to reach.
        storageAddress == 0xFFFFFFFF, CX_STATUS_STORAGE_NOT_SUPPORTED,
    };
    // The count is in pairs, not array elements, so it must grow with each check added above.
    return CheckConditions(checks, 5);
}

} // namespace

CxStatus CxAudioHidDevice::StorageRead(uint32_t offset, uint32_t length, uint8_t* buffer, uint32_t size,
                                       CxPatchStatistics* statistics)
{
    const CxStatus status = storageChecks(storageSize_, storageAddress_, offset, length);
    if (status != CX_STATUS_OK)
        return status;
    // Storage is a window in the EEPROM: with the area at 0x1F00, offset 0x10 reads from 0x1F10.
    // The checks come first, since an unset address of 0xFFFFFFFF would wrap in this sum.
    return EepromRead(storageAddress_ + offset, length, buffer, size, statistics);
}

CxStatus CxAudioHidDevice::StorageWrite(uint32_t offset, uint32_t length, const uint8_t* buffer, uint32_t size,
                                        CxPatchStatistics* statistics)
{
    const CxStatus status = storageChecks(storageSize_, storageAddress_, offset, length);
    if (status != CX_STATUS_OK)
        return status;
    return EepromWrite(storageAddress_ + offset, length, buffer, size, statistics);
}

// HID strings are asked for into a buffer of 254 bytes' worth of UTF-16 characters.
CxStatus CxAudioHidDevice::readHidString(int kind, uint32_t index, wchar_t* out, uint32_t outBytes)
{
    CxStatus status = ClearOutputBuffer(out, outBytes, 2);
    if (status != CX_STATUS_OK)
        return status;
    const uint32_t outChars = outBytes / uint32_t(sizeof(wchar_t));
    // A buffer of one byte holds no character, and outChars - 1 at the end would then wrap to a
    // huge index.
    if (outChars == 0)
        return CX_STATUS_BUFFER_TOO_SMALL;
    wchar_t text[127];
    std::memset(text, 0, sizeof text);
    // Without an interface the request is made on an invalid handle, so that case ends in the
    // error path below instead of having a status of its own.
    HANDLE h = interfaceCount_ > 0 ? interfaces_[0].deviceHandle : INVALID_HANDLE_VALUE;
    BOOLEAN ok = FALSE;
    const char* name = "";
    switch (kind) {
    case 1:
        name = "HidD_GetManufacturerString";
        ok = HidD_GetManufacturerString(h, text, sizeof text);
        break;
    case 2:
        name = "HidD_GetProductString";
        ok = HidD_GetProductString(h, text, sizeof text);
        break;
    case 3:
        name = "HidD_GetSerialNumberString";
        ok = HidD_GetSerialNumberString(h, text, sizeof text);
        break;
    default:
        name = "HidD_GetIndexedString";
        ok = HidD_GetIndexedString(h, index, text, sizeof text);
        break;
    }
    if (!ok) {
        LogMessage(CX_LOG_ERROR | CX_LOG_KEEP_ERROR, name);
        return CX_STATUS_SYSTEM_ERROR;
    }
    // A device that answers the serial-number request with its language id has no serial number.
    if (kind == 3 && text[0] == 0x0409)
        text[0] = 0;
    // The copy is bounded by both buffers: by the caller's characters and by the 127 of the local
    // one.
    const uint32_t n = std::min<uint32_t>(outChars, 127);
    std::memcpy(out, text, n * sizeof(wchar_t));
    // A text that is too long is cut without an error: 8 bytes of output hold four characters, so
    // "ABCDEF" comes back as "ABC".
    out[outChars - 1] = 0;
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDevice::DeviceGetManufacturerString(wchar_t* out, uint32_t outBytes)
{
    return readHidString(1, 0, out, outBytes);
}

CxStatus CxAudioHidDevice::DeviceGetProductString(wchar_t* out, uint32_t outBytes)
{
    return readHidString(2, 0, out, outBytes);
}

CxStatus CxAudioHidDevice::DeviceGetSerialNumberString(wchar_t* out, uint32_t outBytes)
{
    return readHidString(3, 0, out, outBytes);
}

CxStatus CxAudioHidDevice::DeviceGetIndexedString(uint32_t index, wchar_t* out, uint32_t outBytes)
{
    return readHidString(4, index, out, outBytes);
}

CxStatus CxAudioHidDevice::DeviceGetFirmwareVersion(uint32_t* version)
{
    // The caller must supply four 32-bit values; the size is fixed at 16 bytes because the method
    // has no size parameter.
    CxStatus status = ClearOutputBuffer(version, 16, 16);
    if (status != CX_STATUS_OK)
        return status;
    const int32_t at = GetParameter(CX_PARAM_FW_VERSION);
    // A chip without this register address is no error; the caller gets OK without any register
    // access.
    if (at == -1)
        return CX_STATUS_OK;
    uint8_t bytes[16];
    std::memset(bytes, 0, sizeof bytes);
    status = RegisterRead(uint32_t(at), 16, bytes, 16, nullptr);
    if (status != CX_STATUS_OK)
        return status;
    // Each pair of bytes is stored low part first, so it is swapped: 01 02 03 04 becomes 2, 1, 4,
    // 3. The other twelve bytes read are not used.
    version[0] = bytes[1];
    version[1] = bytes[0];
    version[2] = bytes[3];
    version[3] = bytes[2];
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDevice::DeviceGetPatchVersion(uint32_t* version)
{
    CxStatus status = ClearOutputBuffer(version, 16, 16);
    if (status != CX_STATUS_OK)
        return status;
    const int32_t at = GetParameter(CX_PARAM_PATCH_VERSION);
    if (at == -1)
        return CX_STATUS_OK;
    uint8_t bytes[3] = {0, 0, 0};
    status = RegisterRead(uint32_t(at), 3, bytes, 3, nullptr);
    if (status != CX_STATUS_OK)
        return status;
    // Unlike the firmware version, these three bytes are taken in the order they are read; the
    // fourth part is filled with 0 to keep the four-part layout.
    version[0] = bytes[0];
    version[1] = bytes[1];
    version[2] = bytes[2];
    version[3] = 0;
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDevice::DeviceGetChipVersion(uint8_t* version)
{
    // The common device reads no chip version, only prepares the output. A chip class that
    // replaces this method also changes DeviceGetChipVersionString, which calls it virtually.
    return ClearOutputBuffer(version, 1, 1);
}

CxStatus CxAudioHidDevice::DeviceGetChipCode(uint32_t* code)
{
    return ClearOutputBuffer(code, 4, 4);
}

CxStatus CxAudioHidDevice::DeviceGetConfigByte(uint8_t* value)
{
    const CxStatus status = ClearOutputBuffer(value, 1, 1);
    if (status != CX_STATUS_OK)
        return status;
    const int32_t at = GetParameter(CX_PARAM_CONFIG_BYTE);
    // A failed read is reported as value 0 with an OK status, so a caller cannot tell it from a
    // register that really holds 0.
    if (at != -1 && RegisterReadByte(uint32_t(at), value) != CX_STATUS_OK)
        *value = 0;
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDevice::DeviceGetVersionString(char* out, uint32_t size)
{
    return DeviceGetFirmwareVersionString(out, size);
}

CxStatus CxAudioHidDevice::DeviceGetFirmwareVersionString(char* out, uint32_t size)
{
    uint32_t version[4];
    const CxStatus status = DeviceGetFirmwareVersion(version);
    // The text buffer has not been touched at this point, so after an error its contents are
    // whatever the caller had there.
    if (status != CX_STATUS_OK)
        return status;
    return ConvertFirmwareVersionToString(out, size, version, true);
}

CxStatus CxAudioHidDevice::DeviceGetPatchVersionString(char* out, uint32_t size)
{
    uint32_t version[4];
    const CxStatus status = DeviceGetPatchVersion(version);
    if (status != CX_STATUS_OK)
        return status;
    return ConvertPatchVersionToString(out, size, version);
}

CxStatus CxAudioHidDevice::DeviceGetChipVersionString(char* out, uint32_t size)
{
    uint8_t version = 0;
    const CxStatus status = DeviceGetChipVersion(&version);
    if (status != CX_STATUS_OK)
        return status;
    return ConvertChipVersionToString(out, size, version);
}

CxStatus CxAudioHidDevice::DeviceGetChipCodeString(char* out, uint32_t size)
{
    uint32_t code = 0;
    const CxStatus status = DeviceGetChipCode(&code);
    if (status != CX_STATUS_OK)
        return status;
    return ConvertChipVersionToString(out, size, code, nullptr);
}

CxStatus CxAudioHidDevice::DeviceGetChipSuffixString(char* out, uint32_t size)
{
    CxStatus status = ClearOutputBuffer(out, size, 1);
    if (status != CX_STATUS_OK)
        return status;
    const int32_t pointerAt = GetParameter(CX_PARAM_STRING_POINTER);
    // The suffix is looked up only when the patched parameter is 1 and a pointer address is known;
    // otherwise the method returns OK without reading the EEPROM.
    if (GetParameter(CX_PARAM_PATCHED) != 1 || pointerAt == -1)
        return CX_STATUS_OK;
    uint16_t word = 0;
    // Two steps: the word at pointerAt is itself an EEPROM address. If it holds 0x0150, the text
    // is read from 0x0150.
    status = EepromReadWord(uint32_t(pointerAt), &word);
    if (status != CX_STATUS_OK)
        return status;
    return EepromReadAsciiString(word, out, size);
}

CxStatus CxAudioHidDevice::copyText(char* out, uint32_t size, const char* text, const char* name)
{
    return DeviceCopyString(out, size, text, name);
}

CxProgressCallback CxAudioHidDevice::SetProgressCallback(void* context, CxProgressCallback callback)
{
    const CxProgressCallback previous = progressCallback_;
    progressCallback_ = callback;
    // Both callbacks share one context, so a context given here also replaces the one set with
    // SetIoCallback. Null keeps the present context, which lets a callback be changed or removed
    // alone.
    if (context)
        callbackContext_ = context;
    return previous;
}

CxIoCallback CxAudioHidDevice::SetIoCallback(void* context, CxIoCallback callback)
{
    const CxIoCallback previous = ioCallback_;
    ioCallback_ = callback;
    // The same shared context as in SetProgressCallback: the last one that is not null serves
    // both.
    if (context)
        callbackContext_ = context;
    return previous;
}

CxStatus CxAudioHidDevice::EepromGetHeader(uint8_t* header)
{
    if (!header)
        return CX_STATUS_NULL_BUFFER;
    // Copies the stored header without device access. There is no size parameter, so the caller's
    // buffer must hold CX_EEPROM_HEADER_SIZE bytes.
    std::memcpy(header, header_, sizeof header_);
    return CX_STATUS_OK;
}

uintptr_t CxAudioHidDevice::GetAuxiliaryValue()
{
    // The value is the address of interface 0's path, or 0 without an interface. The record keeps
    // ownership, so it must not be freed by the caller or used after the record is released.
    return reinterpret_cast<uintptr_t>(interfaceCount_ > 0 ? interfaces_[0].path : nullptr);
}

CxStatus CxAudioHidDevice::DeviceReset()
{
    return CX_STATUS_NOT_IMPLEMENTED;
}

uint32_t CxAudioHidDevice::EepromGetSize()
{
    return eepromSize_;
}

CxStatus CxAudioHidDevice::EepromPrepareForPatch()
{
    // Having nothing to prepare counts as success, so a patch run that calls this step can go on
    // for chips that do not replace it.
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDevice::EepromPatch(uint32_t, const wchar_t*, void*)
{
    return CX_STATUS_NOT_IMPLEMENTED;
}

CxStatus CxAudioHidDevice::CompanionMemoryPatch(uint32_t, const wchar_t*, CxPatchStatistics*)
{
    return CX_STATUS_NOT_IMPLEMENTED;
}

uint32_t CxAudioHidDevice::IsMemoryWritable(uint32_t memoryType)
{
    // The chip type stays CX_CHIP_NONE until a device is initialised, and the memory map describes
    // nothing before then. The test of memoryType also keeps the array index in range.
    if (chipType_ < 0 || chipType_ >= CX_CHIP_TYPES || memoryType >= CX_MEMORY_TYPES)
        return 0;
    return (memoryMap_[memoryType].access & CX_ACCESS_WRITE) ? 1 : 0;
}

uint32_t CxAudioHidDevice::HasCompanionDevice()
{
    return 0;
}

uint32_t CxAudioHidDevice::IsResetSupported()
{
    // Starts as 0, in step with the DeviceReset above that is not implemented; a chip class that
    // adds a reset has to set this flag as well.
    return resetSupported_;
}

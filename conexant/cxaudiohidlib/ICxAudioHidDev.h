#pragma once
// The device interface of the library: every chip class implements these operations in this order.

#include "CxHidTypes.h"
#include "CxPatchTypes.h"
#include "CxStatus.h"
#include "ICxAudioBase.h"

#include <windows.h>

#include <cstdint>

// Patch options of ApplyPatch.
enum : uint32_t {
    CX_PATCH_WRITE = 0x01,
    CX_PATCH_VERIFY = 0x02,
    CX_PATCH_RESET_TABLES = 0x08,
    CX_PATCH_ANALYSE = 0x10,
    CX_PATCH_HONOUR_IGNORED = 0x20,
};

// Memory flag of MemoryWrite and MemoryAccess: verify each report after writing it.
enum : uint32_t { CX_MEMORY_VERIFY = 0x10 };

// Memory-access operations.
enum : uint32_t {
    CX_MEMORY_READ = 0,
    CX_MEMORY_WRITE = 1,
};

// Operations of EepromContentsOperation.
enum : uint32_t {
    CX_EEPROM_SAVE = 1,
    CX_EEPROM_RESTORE = 2,
    CX_EEPROM_BLANK = 3,
};

enum : uint32_t {
    CX_EEPROM_HEADER_SIZE = 26,  // EEPROM bytes 32 to 57 kept by the device
    CX_DEVICE_PARAMETERS = 36,
    CX_MAX_INTERFACES = 4,
};

// Called after every report of a memory transfer; non-zero stops the transfer (status 1).
typedef uint32_t (*CxIoCallback)(void* context, uint32_t bytesDone, const CxPatchStatistics* statistics);

class ICxAudioHidDev : public ICxAudioBase {
public:
    // HID interfaces of the device; interface 0 is the one the device was found by.
    virtual CxStatus GetHidInterfaceInfo(CxHidDeviceInfo* info) = 0;
    virtual CxStatus GetHidInterfaceInfoByIndex(int32_t index, CxHidDeviceInfo* info) = 0;
    virtual CxStatus AddHidInterface(const CxHidDeviceInfo* info) = 0;
    virtual CxStatus EepromGetHeader(uint8_t* header) = 0;
    // The path pointer of interface 0.
    virtual uintptr_t GetAuxiliaryValue() = 0;
    virtual CxStatus DeviceReset() = 0;
    // Return the callback set before.
    virtual CxProgressCallback SetProgressCallback(void* context, CxProgressCallback callback) = 0;
    virtual CxIoCallback SetIoCallback(void* context, CxIoCallback callback) = 0;

    // The patchable memory (memory type 0).
    virtual CxStatus EepromRead(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t size,
                                CxPatchStatistics* statistics) = 0;
    virtual CxStatus EepromWrite(uint32_t address, uint32_t length, const uint8_t* buffer, uint32_t size,
                                 CxPatchStatistics* statistics) = 0;
    // 0xFFFFFFFF while unknown.
    virtual uint32_t EepromGetSize() = 0;
    virtual CxStatus EepromPrepareForPatch() = 0;
    virtual CxStatus EepromReadWord(uint32_t address, uint16_t* value) = 0;
    // Sizes of wide buffers are in bytes.
    virtual CxStatus EepromReadUsbStringDescriptor(uint32_t address, wchar_t* out, uint32_t outBytes) = 0;
    virtual CxStatus EepromReadAsciiString(uint32_t address, char* out, uint32_t outBytes) = 0;
    virtual CxStatus EepromReadStringByPointer(uint32_t pointerAddress, wchar_t* out, uint32_t outBytes) = 0;
    virtual CxStatus EepromWriteUsbString(uint32_t pointerAddress, uint32_t descriptorAddress,
                                          const wchar_t* text) = 0;
    virtual CxStatus DeviceGetSerialNumber(wchar_t* out, uint32_t outBytes) = 0;
    virtual CxStatus DeviceSetSerialNumber(const wchar_t* serial, uint32_t descriptorLength,
                                           const CxPatchFileInfo* fileInfo) = 0;
    // Save (1), restore (2) or blank (3) the whole patchable memory to or from a raw image file.
    virtual CxStatus EepromContentsOperation(uint32_t operation, const wchar_t* path) = 0;

    // The storage area at the end of the patchable memory.
    virtual uint32_t StorageGetSize() = 0;
    virtual uint32_t StorageGetAddress() = 0;
    virtual CxStatus StorageRead(uint32_t offset, uint32_t length, uint8_t* buffer, uint32_t size,
                                 CxPatchStatistics* statistics) = 0;
    virtual CxStatus StorageWrite(uint32_t offset, uint32_t length, const uint8_t* buffer, uint32_t size,
                                  CxPatchStatistics* statistics) = 0;

    // Chip registers (memory type 1).
    virtual CxStatus RegisterRead(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t size,
                                  CxPatchStatistics* statistics) = 0;
    virtual CxStatus RegisterWrite(uint32_t address, uint32_t length, const uint8_t* buffer, uint32_t size,
                                   CxPatchStatistics* statistics) = 0;
    virtual CxStatus RegisterReadByte(uint32_t address, uint8_t* value) = 0;
    virtual CxStatus RegisterWriteByte(uint32_t address, uint8_t value) = 0;
    virtual CxStatus RegisterReadWord(uint32_t address, uint16_t* value) = 0;
    virtual CxStatus RegisterWriteWord(uint32_t address, uint16_t value) = 0;
    // Operation 0 read, 1 write; width 1, 2 or 4 bytes; bits first to last.
    virtual CxStatus BitFieldAccess(uint32_t operation, uint32_t address, uint32_t width, uint32_t firstBit,
                                    uint32_t lastBit, uint32_t* value) = 0;
    virtual CxStatus RegisterReadBitField(uint32_t address, uint32_t firstBit, uint32_t lastBit,
                                          uint8_t* value) = 0;
    virtual CxStatus RegisterWriteBitField(uint32_t address, uint32_t firstBit, uint32_t lastBit,
                                           uint8_t value) = 0;
    virtual CxStatus RegisterReadBit(uint32_t address, uint32_t bit, uint8_t* value) = 0;
    virtual CxStatus RegisterWriteBit(uint32_t address, uint32_t bit, uint8_t value) = 0;
    virtual CxStatus RegisterSetBit(uint32_t address, uint32_t bit) = 0;
    virtual CxStatus RegisterClearBit(uint32_t address, uint32_t bit) = 0;

    // Any memory type.
    virtual CxStatus MemoryRead(uint32_t memoryType, uint32_t flags, uint32_t address, uint32_t length,
                                void* buffer, uint32_t size, CxPatchStatistics* statistics) = 0;
    virtual CxStatus MemoryWrite(uint32_t memoryType, uint32_t flags, uint32_t address, uint32_t length,
                                 const void* buffer, uint32_t size, CxPatchStatistics* statistics) = 0;
    virtual CxStatus MemoryWriteByte(uint32_t memoryType, uint32_t address, uint32_t length, uint8_t value) = 0;
    // The HID memory-access protocol. A write takes its data from the buffer cyclically.
    virtual CxStatus MemoryAccess(uint32_t operation, uint32_t memoryType, uint32_t flags, uint32_t address,
                                  uint32_t length, uint8_t* buffer, uint32_t size,
                                  CxPatchStatistics* statistics) = 0;

    // Analyses, writes or verifies an S37 patch given as a file or as lines.
    virtual CxStatus ApplyPatch(uint32_t memoryType, uint32_t options, const wchar_t* path,
                                const char* const* lines, uint32_t lineCount, void* result) = 0;
    // Mode bit 0 write, bit 1 verify; mode 0 analyses into a CxPatchFileInfo, otherwise `result` is the
    // CxPatchStatistics of the run (may be null).
    virtual CxStatus EepromPatch(uint32_t mode, const wchar_t* path, void* result) = 0;
    virtual CxStatus CompanionMemoryPatch(uint32_t mode, const wchar_t* path, CxPatchStatistics* statistics) = 0;
    virtual CxStatus GetPatchFileInfo(const wchar_t* path, CxPatchFileInfo* info) = 0;

    // HID strings of interface 0; sizes in bytes.
    virtual CxStatus DeviceGetManufacturerString(wchar_t* out, uint32_t outBytes) = 0;
    virtual CxStatus DeviceGetProductString(wchar_t* out, uint32_t outBytes) = 0;
    virtual CxStatus DeviceGetSerialNumberString(wchar_t* out, uint32_t outBytes) = 0;
    virtual CxStatus DeviceGetIndexedString(uint32_t index, wchar_t* out, uint32_t outBytes) = 0;

    // Versions and chip identity.
    virtual CxStatus DeviceGetVersionString(char* out, uint32_t size) = 0;
    virtual CxStatus DeviceGetFirmwareVersionString(char* out, uint32_t size) = 0;
    virtual CxStatus DeviceGetPatchVersionString(char* out, uint32_t size) = 0;
    virtual CxStatus DeviceGetChipVersionString(char* out, uint32_t size) = 0;
    virtual CxStatus DeviceGetChipCodeString(char* out, uint32_t size) = 0;
    virtual CxStatus DeviceGetChipSuffixString(char* out, uint32_t size) = 0;
    virtual CxStatus DeviceGetFirmwareVersion(uint32_t* version) = 0;  // 4 words
    virtual CxStatus DeviceGetPatchVersion(uint32_t* version) = 0;     // 4 words, the last 0
    virtual CxStatus DeviceGetChipVersion(uint8_t* version) = 0;
    virtual CxStatus DeviceGetChipCode(uint32_t* code) = 0;
    virtual CxStatus DeviceGetConfigByte(uint8_t* value) = 0;

    virtual uint32_t IsMemoryWritable(uint32_t memoryType) = 0;
    virtual uint32_t HasCompanionDevice() = 0;
    virtual uint32_t IsResetSupported() = 0;
    // One of the 36 device parameters; -1 for none.
    virtual int32_t GetParameter(uint32_t index) = 0;

    // Report transfers on the device's HID interfaces.
    virtual CxStatus WriteOutputReport(const uint8_t* report, uint32_t length, uint32_t* written,
                                       uint32_t delayMs) = 0;
    virtual CxStatus ReadInputReport(uint32_t interfaceIndex, uint8_t reportId, uint8_t* buffer, uint32_t length,
                                     uint32_t* read) = 0;
    virtual CxStatus ReadInputReportDefault(uint8_t reportId, uint8_t* buffer, uint32_t length,
                                            uint32_t* read) = 0;
    // Reads an input report through the HID control path, with the report id in the buffer's first byte.
    virtual CxStatus GetInputReport(HANDLE handle, void* buffer, uint32_t length) = 0;

protected:
    ~ICxAudioHidDev() = default;
};

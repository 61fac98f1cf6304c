#pragma once
// The common device: every operation of ICxAudioHidDev with the behaviour all chips share. The chip
// classes derive from it and replace what their chip does differently.

#include "ICxAudioHidDev.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

// Receives the input reports that the listener thread reads: the id, the bytes after it, the bytes read.
typedef void (*CxInputReportHandler)(uint8_t reportId, const uint8_t* data, uint32_t length);

class CxAudioHidDevice : public ICxAudioHidDev {
public:
    // The common part only, without any interface (patch-file analysis, a companion chip).
    CxAudioHidDevice();
    // The common part and InitializeDevice.
    CxAudioHidDevice(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info);
    // Closes the handles and frees the interface records.
    virtual ~CxAudioHidDevice();
    CxAudioHidDevice(const CxAudioHidDevice&) = delete;
    CxAudioHidDevice& operator=(const CxAudioHidDevice&) = delete;

    void* QueryInterface(const char* name) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    CxStatus GetHidInterfaceInfo(CxHidDeviceInfo* info) override;
    CxStatus GetHidInterfaceInfoByIndex(int32_t index, CxHidDeviceInfo* info) override;
    CxStatus AddHidInterface(const CxHidDeviceInfo* info) override;
    CxStatus EepromGetHeader(uint8_t* header) override;
    uintptr_t GetAuxiliaryValue() override;
    CxStatus DeviceReset() override;
    CxProgressCallback SetProgressCallback(void* context, CxProgressCallback callback) override;
    CxIoCallback SetIoCallback(void* context, CxIoCallback callback) override;

    CxStatus EepromRead(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t size,
                        CxPatchStatistics* statistics) override;
    CxStatus EepromWrite(uint32_t address, uint32_t length, const uint8_t* buffer, uint32_t size,
                         CxPatchStatistics* statistics) override;
    uint32_t EepromGetSize() override;
    CxStatus EepromPrepareForPatch() override;
    CxStatus EepromReadWord(uint32_t address, uint16_t* value) override;
    CxStatus EepromReadUsbStringDescriptor(uint32_t address, wchar_t* out, uint32_t outBytes) override;
    CxStatus EepromReadAsciiString(uint32_t address, char* out, uint32_t outBytes) override;
    CxStatus EepromReadStringByPointer(uint32_t pointerAddress, wchar_t* out, uint32_t outBytes) override;
    CxStatus EepromWriteUsbString(uint32_t pointerAddress, uint32_t descriptorAddress, const wchar_t* text) override;
    CxStatus DeviceGetSerialNumber(wchar_t* out, uint32_t outBytes) override;
    CxStatus DeviceSetSerialNumber(const wchar_t* serial, uint32_t descriptorLength,
                                   const CxPatchFileInfo* fileInfo) override;
    CxStatus EepromContentsOperation(uint32_t operation, const wchar_t* path) override;

    uint32_t StorageGetSize() override;
    uint32_t StorageGetAddress() override;
    CxStatus StorageRead(uint32_t offset, uint32_t length, uint8_t* buffer, uint32_t size,
                         CxPatchStatistics* statistics) override;
    CxStatus StorageWrite(uint32_t offset, uint32_t length, const uint8_t* buffer, uint32_t size,
                          CxPatchStatistics* statistics) override;

    CxStatus RegisterRead(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t size,
                          CxPatchStatistics* statistics) override;
    CxStatus RegisterWrite(uint32_t address, uint32_t length, const uint8_t* buffer, uint32_t size,
                           CxPatchStatistics* statistics) override;
    CxStatus RegisterReadByte(uint32_t address, uint8_t* value) override;
    CxStatus RegisterWriteByte(uint32_t address, uint8_t value) override;
    CxStatus RegisterReadWord(uint32_t address, uint16_t* value) override;
    CxStatus RegisterWriteWord(uint32_t address, uint16_t value) override;
    CxStatus BitFieldAccess(uint32_t operation, uint32_t address, uint32_t width, uint32_t firstBit,
                            uint32_t lastBit, uint32_t* value) override;
    CxStatus RegisterReadBitField(uint32_t address, uint32_t firstBit, uint32_t lastBit, uint8_t* value) override;
    CxStatus RegisterWriteBitField(uint32_t address, uint32_t firstBit, uint32_t lastBit, uint8_t value) override;
    CxStatus RegisterReadBit(uint32_t address, uint32_t bit, uint8_t* value) override;
    CxStatus RegisterWriteBit(uint32_t address, uint32_t bit, uint8_t value) override;
    CxStatus RegisterSetBit(uint32_t address, uint32_t bit) override;
    CxStatus RegisterClearBit(uint32_t address, uint32_t bit) override;

    CxStatus MemoryRead(uint32_t memoryType, uint32_t flags, uint32_t address, uint32_t length, void* buffer,
                        uint32_t size, CxPatchStatistics* statistics) override;
    CxStatus MemoryWrite(uint32_t memoryType, uint32_t flags, uint32_t address, uint32_t length,
                         const void* buffer, uint32_t size, CxPatchStatistics* statistics) override;
    CxStatus MemoryWriteByte(uint32_t memoryType, uint32_t address, uint32_t length, uint8_t value) override;
    CxStatus MemoryAccess(uint32_t operation, uint32_t memoryType, uint32_t flags, uint32_t address,
                          uint32_t length, uint8_t* buffer, uint32_t size, CxPatchStatistics* statistics) override;

    CxStatus ApplyPatch(uint32_t memoryType, uint32_t options, const wchar_t* path, const char* const* lines,
                        uint32_t lineCount, void* result) override;
    CxStatus EepromPatch(uint32_t mode, const wchar_t* path, void* result) override;
    CxStatus CompanionMemoryPatch(uint32_t mode, const wchar_t* path, CxPatchStatistics* statistics) override;
    CxStatus GetPatchFileInfo(const wchar_t* path, CxPatchFileInfo* info) override;

    CxStatus DeviceGetManufacturerString(wchar_t* out, uint32_t outBytes) override;
    CxStatus DeviceGetProductString(wchar_t* out, uint32_t outBytes) override;
    CxStatus DeviceGetSerialNumberString(wchar_t* out, uint32_t outBytes) override;
    CxStatus DeviceGetIndexedString(uint32_t index, wchar_t* out, uint32_t outBytes) override;

    CxStatus DeviceGetVersionString(char* out, uint32_t size) override;
    CxStatus DeviceGetFirmwareVersionString(char* out, uint32_t size) override;
    CxStatus DeviceGetPatchVersionString(char* out, uint32_t size) override;
    CxStatus DeviceGetChipVersionString(char* out, uint32_t size) override;
    CxStatus DeviceGetChipCodeString(char* out, uint32_t size) override;
    CxStatus DeviceGetChipSuffixString(char* out, uint32_t size) override;
    CxStatus DeviceGetFirmwareVersion(uint32_t* version) override;
    CxStatus DeviceGetPatchVersion(uint32_t* version) override;
    CxStatus DeviceGetChipVersion(uint8_t* version) override;
    CxStatus DeviceGetChipCode(uint32_t* code) override;
    CxStatus DeviceGetConfigByte(uint8_t* value) override;

    uint32_t IsMemoryWritable(uint32_t memoryType) override;
    uint32_t HasCompanionDevice() override;
    uint32_t IsResetSupported() override;
    int32_t GetParameter(uint32_t index) override;

    CxStatus WriteOutputReport(const uint8_t* report, uint32_t length, uint32_t* written, uint32_t delayMs) override;
    CxStatus ReadInputReport(uint32_t interfaceIndex, uint8_t reportId, uint8_t* buffer, uint32_t length,
                             uint32_t* read) override;
    CxStatus ReadInputReportDefault(uint8_t reportId, uint8_t* buffer, uint32_t length, uint32_t* read) override;
    CxStatus GetInputReport(HANDLE handle, void* buffer, uint32_t length) override;

    // Device operations outside the interface.

    // Adds interface 0 and takes over the chip type's signature row, memory map and parameters.
    CxStatus InitializeDevice(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info);
    // Stores the value and returns the old one; -1 (nothing stored) above index 35.
    int32_t SetParameter(uint32_t index, int32_t value);
    static int32_t GetDefaultParameter(uint32_t chipType, uint32_t index);
    // The device mutex of interface 0, waited for up to 5000 ms.
    CxStatus LockDevice();
    CxStatus UnlockDevice();
    // The twin of GetInputReport for output reports (HidD_SetOutputReport).
    CxStatus SetOutputReport(HANDLE handle, const void* buffer, uint32_t length);
    // Detection and sizing of the EEPROM; the chip classes run it from their constructors.
    CxStatus AutoConfigure();
    // Closes what a record owns (path, handles, event, mutex) and marks it unused.
    static void ReleaseInterfaceRecord(CxHidDeviceInfo& info);

    // The input-report listener: reads interface 0 and hands each report to the handler of its id.
    static CxStatus StartInputReportThread(CxAudioHidDevice* device, HANDLE* thread, uint32_t* threadId);
    // False (nothing stored) for an id of 16 or more.
    static bool SetInputReportHandler(uint8_t reportId, CxInputReportHandler handler);
    // Stops the listener and closes its handle; 8 for a null handle.
    static CxStatus StopInputReportThread(HANDLE thread, uint32_t exitCode);

protected:
    // The EEPROM row of the memory map (memory type 0).
    CxMemoryRegion& eepromRegion() { return memoryMap_[0]; }
    int32_t chipType() const { return chipType_; }
    // The patch of the chips that invalidate the image first and validate it last (CX20562, CX2076x):
    // the file must be of `family`; `prepare` runs EepromPrepareForPatch before writing and
    // `writeSizeCode` writes the EEPROM's size code after the records.
    CxStatus invalidatingPatch(uint32_t mode, const wchar_t* path, void* result, uint32_t family, bool prepare,
                               bool writeSizeCode);
    // Copies an analysis record into a caller's record, as far as its size field allows.
    static void copyFileInfo(void* result, const CxPatchFileInfo& info);
    // Writes the 8-bit text with DeviceCopyString, logging failures under `name`.
    static CxStatus copyText(char* out, uint32_t size, const char* text, const char* name);

    std::atomic<uint32_t> refCount_{1};
    uint32_t eepromSize_ = 0xFFFFFFFF;   // patchable memory size; 0xFFFFFFFF unknown
    uint32_t storageSize_ = 0xFFFFFFFF;
    uint32_t storageAddress_ = 0xFFFFFFFF;
    uint32_t resetSupported_ = 0;
    CxHidDeviceInfo interfaces_[CX_MAX_INTERFACES];
    CxMemoryRegion memoryMap_[CX_MEMORY_TYPES];
    CxDeviceSignature signature_;
    uint8_t header_[CX_EEPROM_HEADER_SIZE];  // EEPROM bytes 32 to 57
    uint8_t magicByte_ = 0;                  // EEPROM bytes 0 and 1 as the detection read them
    uint8_t sizeCode_ = 0;
    uint32_t unexpectedReportLimit_ = 1000;
    uint32_t readTimeout_ = 100;
    uint32_t writeTimeout_ = 100;
    uint32_t writeRetries_ = 5;
    uint32_t writeRetryPause_ = 1;
    uint8_t outputBuffer_[62];   // report buffers of the I2C transfers
    uint8_t inputBuffer_[62];
    CxProgressCallback progressCallback_ = nullptr;
    CxIoCallback ioCallback_ = nullptr;
    void* callbackContext_ = nullptr;
    int32_t parameters_[CX_DEVICE_PARAMETERS];
    int32_t chipType_ = CX_CHIP_NONE;
    HANDLE inputReportThread_ = INVALID_HANDLE_VALUE;
    int32_t interfaceCount_ = 0;

private:
    CxStatus readHidString(int kind, uint32_t index, wchar_t* out, uint32_t outBytes);
    // The EEPROM-contents file operations after the device checks.
    CxStatus contentsFile(uint32_t operation, const wchar_t* path, uint32_t size);
};

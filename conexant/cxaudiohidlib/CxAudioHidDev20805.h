#pragma once
// CX20805: a chip running the command firmware. Every service is a firmware command: the raw report
// transport, command round trips, the SPI flash that holds its SFS file system, files in it, the I2C
// bus with a companion chip of the CX2070x family, and register access to that companion.

#include "CxAudioHidDev2070x.h"
#include "CxAudioHidDevice.h"
#include "CxSfsTypes.h"
#include "ICxAudioHidDevI2C.h"
#include "ICxAudioHidDevIO.h"
#include "ICxAudioHidDevSendCmd.h"
#include "ICxAudioHidDevSfs.h"
#include "ICxAudioHidDevSpimem.h"
#include "ICxDevRegIO.h"

#include <cstdint>

// Firmware modules.
enum : uint32_t {
    CAPE_MODULE_CONTROL = 0xB32D2300,
    CAPE_MODULE_STREAMER = 0xB72D3300,
    CAPE_MODULE_0x024 = 0x033BF300,
};

// Firmware errors that callers look at.
enum : int32_t {
    CAPE_ERROR_NO_COMMAND = -1058,  // the probes take it as proof that the command exists
    CAPE_ERROR_TUNNEL_SIZE = -1049,
    CAPE_ERROR_ERASE = -62,
};

enum : uint32_t {
    CAPE_POLL_READS = 1000,
    CAPE_POLL_MS = 1000,  // the poll's time limit, whatever one pause lasts on the host
    CAPE_REPORT_LENGTH = 62,
    CAPE_PACKET_LENGTH = 60,
    CAPE_DATA_WORDS = 13,
};

// One I2C transaction channel: channel 0 reads a register, channel 1 writes one.
struct CapeI2cChannel {
    uint32_t channel;
    uint32_t word1;
    uint32_t writeLength;
    uint32_t readLength;
    uint32_t address;
    uint32_t word5;
    uint32_t registerWidth;
    uint32_t clock;
    uint32_t configured;
};

class CxAudioHidDev20805 : public CxAudioHidDevice,
                           public ICxAudioHidDevIO,
                           public ICxAudioHidDevI2C,
                           public ICxAudioHidDevSendCmd,
                           public ICxAudioHidDevSpimem,
                           public ICxAudioHidDevSfs,
                           public ICxDevRegIO {
public:
    CxAudioHidDev20805(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info);
    ~CxAudioHidDev20805() override;

    void* QueryInterface(const char* name) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // Replaced operations of the common device.
    CxStatus DeviceReset() override;
    CxStatus DeviceSetSerialNumber(const wchar_t* serial, uint32_t descriptorLength,
                                   const CxPatchFileInfo* fileInfo) override;
    CxStatus CompanionMemoryPatch(uint32_t mode, const wchar_t* path, CxPatchStatistics* statistics) override;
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
    uint32_t HasCompanionDevice() override;
    CxStatus EepromRead(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t size,
                        CxPatchStatistics* statistics) override;
    CxStatus EepromWrite(uint32_t address, uint32_t length, const uint8_t* buffer, uint32_t size,
                         CxPatchStatistics* statistics) override;
    uint32_t EepromGetSize() override;
    uint32_t IsMemoryWritable(uint32_t memoryType) override;
    CxStatus EepromPrepareForPatch() override;
    CxStatus EepromPatch(uint32_t mode, const wchar_t* path, void* result) override;

    // ICxAudioHidDevIO
    CxStatus IoWrite(const uint8_t* data, uint32_t length) override;
    CxStatus IoRead(uint8_t* buffer, uint32_t size) override;

    // ICxAudioHidDevI2C
    CxStatus I2cSetConfig(uint32_t first, uint32_t second) override;
    CxStatus I2cWrite(uint32_t deviceAddress, uint32_t registerAddress, const uint8_t* data, uint32_t length) override;
    CxStatus I2cRead(uint32_t deviceAddress, uint32_t registerAddress, uint8_t* data, uint32_t length) override;
    CxStatus I2cReadByte(uint32_t deviceAddress, uint32_t registerAddress, uint8_t* value) override;
    CxStatus I2cWriteByte(uint32_t deviceAddress, uint32_t registerAddress, uint8_t value) override;

    // ICxAudioHidDevSendCmd
    CxStatus SendCommand(const CapeCommand* command, CapeCommand* reply, int32_t* firmwareError) override;

    // ICxAudioHidDevSpimem
    CxStatus SpimemOpen(uint32_t* bufferSize, uint32_t step) override;
    CxStatus SpimemClose() override;
    CxStatus SpimemRead(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t size,
                        CxPatchStatistics* statistics) override;
    CxStatus SpimemWrite(uint32_t address, uint32_t length, const uint8_t* buffer, uint32_t size,
                         CxPatchStatistics* statistics) override;
    CxStatus SpimemWriteBlock(uint32_t block, const uint8_t* buffer, uint32_t size,
                              CxPatchStatistics* statistics) override;
    CxStatus SpimemEraseBlock(uint32_t block) override;
    CxStatus SpimemProtect(uint32_t protect) override;
    uint32_t SpimemSize() override;
    CxStatus SpimemInfo(CxSpimemInfo* info) override;

    // ICxAudioHidDevSfs
    CxStatus SfsCreateFile(uint32_t flags, uint32_t fileId, uint32_t sizeBlocks, uint32_t* index) override;
    CxStatus SfsOpenFile(uint32_t flags, uint32_t fileId, uint32_t* index) override;
    CxStatus SfsWriteFile(uint32_t index, const uint8_t* buffer, uint32_t length, uint32_t* count) override;
    CxStatus SfsReadFile(uint32_t index, uint8_t* buffer, uint32_t length, uint32_t* count) override;
    CxStatus SfsUnsupported1(uint32_t first, uint32_t second) override;
    CxStatus SfsCloseFile(uint32_t index) override;
    CxStatus SfsUnsupported2(uint32_t first, uint32_t second) override;
    CxStatus SfsUnsupported3(uint32_t value) override;

    // ICxDevRegIO
    CxStatus RegReadByte(uint32_t registerAddress, uint8_t* value) override;
    CxStatus RegWriteByte(uint32_t registerAddress, uint8_t value) override;
    CxStatus RegReadBlock(uint32_t registerAddress, uint32_t count, uint8_t* buffer) override;
    CxStatus RegWriteBlock(uint32_t registerAddress, uint32_t count, const uint8_t* buffer) override;

    // Device operations outside the interfaces.
    CxStatus MemoryReadDword(uint32_t memoryType, uint32_t address, uint32_t* value);
    CxStatus MemoryWriteDword(uint32_t memoryType, uint32_t address, uint32_t value, uint32_t mask);
    // Command 0x024 of its own module with the two values.
    CxStatus SendModuleCommand024(uint32_t first, uint32_t second);
    CxStatus SpimemReadBlock(uint32_t block, uint8_t* buffer, uint32_t size, CxPatchStatistics* statistics);
    CxStatus I2cConfigureChannel(uint32_t channel, uint32_t word1, uint32_t writeLength, uint32_t readLength,
                                 uint32_t address, uint32_t word5, uint32_t registerWidth, uint32_t clock);
    CxStatus I2cTransfer(uint32_t direction, uint32_t registerAddress, uint8_t* buffer, uint32_t length);
    CxStatus AutoConfigure();
    // The register interface handed to the companion's patch code.
    ICxDevRegIO* registerInterface() { return this; }
    uint32_t companionAddress() const { return companionI2cAddress_; }
    // Closes the open-file entries of this device (also run at destruction).
    void closeOpenFiles();

    // A command packet: its id, module and data words; the word count is the number of data words
    // unless given.
    static CapeCommand makeCommand(uint16_t id, uint32_t module, const uint32_t* data, uint32_t count,
                                   int32_t words = -1);

private:
    CxStatus command(uint16_t id, const uint32_t* data, uint32_t count, CapeCommand* reply = nullptr,
                     int32_t* firmwareError = nullptr, int32_t words = -1);
    CxStatus spimemTransfer(uint32_t direction, uint32_t address, uint32_t length, uint8_t* buffer, uint32_t size);
    // The flash changed: the next SpimemInfo reads it again.
    void flashChanged() { spimemInfoCached_ = 0; }
    CxStatus regByte(uint32_t direction, uint32_t registerAddress, uint8_t* value);
    CxStatus invalidateHeader(uint32_t h, uint32_t tag, uint8_t* buffer, HANDLE file, CxPatchStatistics* statistics);
    CxStatus sfsWalkHeader(uint32_t block, uint8_t* header12);

    CapeI2cChannel i2cChannels_[2];
    uint32_t spiTunnelSize_ = 0;
    uint32_t spiTunnelOpen_ = 0;
    CxAudioHidDev2070x* companionDevice_ = nullptr;  // owned; null without a companion
    uint32_t companionI2cAddress_ = 0;
    CxSpimemInfo spimemInfoCache_;
    uint32_t spimemInfoCached_ = 0;
    uint32_t i2cAvailable_ = 0;
    uint32_t spiAvailable_ = 0;
};

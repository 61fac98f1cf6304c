#pragma once
// The SPI flash behind a chip's firmware: a tunnel for reading and programming bytes, block erase,
// write protection, the flash size and a summary of the flash file system's header.

#include "CxPatchTypes.h"
#include "CxStatus.h"
#include "ICxAudioBase.h"

#include <cstdint>

// Summary of the file-system header found in the flash; block numbers are 16-bit.
struct CxSpimemInfo {
    uint32_t version;
    uint32_t partitionsV3;     // the partition count from version 0x30000 on, else 0
    uint32_t partitionCount;
    uint16_t partitionSize;    // blocks of one partition
    uint16_t sfsSize;          // blocks of the whole file system
    uint32_t activePartition;
    uint16_t populatedStart;
    uint16_t populatedSize;
    uint16_t filesStart;
    uint16_t filesSize;
    uint16_t storageStart;     // 0xFFFF: none
    uint16_t storageSize;
};
static_assert(sizeof(CxSpimemInfo) == 32, "CxSpimemInfo is a 32-byte record");

class ICxAudioHidDevSpimem : public ICxAudioBase {
public:
    virtual CxStatus SpimemOpen(uint32_t* bufferSize, uint32_t step) = 0;
    virtual CxStatus SpimemClose() = 0;
    virtual CxStatus SpimemRead(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t size,
                                CxPatchStatistics* statistics) = 0;
    virtual CxStatus SpimemWrite(uint32_t address, uint32_t length, const uint8_t* buffer, uint32_t size,
                                 CxPatchStatistics* statistics) = 0;
    virtual CxStatus SpimemWriteBlock(uint32_t block, const uint8_t* buffer, uint32_t size,
                                      CxPatchStatistics* statistics) = 0;
    virtual CxStatus SpimemEraseBlock(uint32_t block) = 0;
    // 0 removes the write protection, 1 sets it.
    virtual CxStatus SpimemProtect(uint32_t protect) = 0;
    // Bytes; 0xFFFFFFFF unknown.
    virtual uint32_t SpimemSize() = 0;
    virtual CxStatus SpimemInfo(CxSpimemInfo* info) = 0;

protected:
    ~ICxAudioHidDevSpimem() = default;
};

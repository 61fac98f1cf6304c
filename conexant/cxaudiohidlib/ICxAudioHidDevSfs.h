#pragma once
// Files inside the flash file system of a chip with an SPI flash.

#include "CxStatus.h"
#include "ICxAudioBase.h"

#include <cstdint>

// Flags of create and open: exactly one area.
enum : uint32_t {
    CX_SFS_FILE_AREA = 0x1,
    CX_SFS_STORAGE_AREA = 0x2,
};

class ICxAudioHidDevSfs : public ICxAudioBase {
public:
    virtual CxStatus SfsCreateFile(uint32_t flags, uint32_t fileId, uint32_t sizeBlocks, uint32_t* index) = 0;
    virtual CxStatus SfsOpenFile(uint32_t flags, uint32_t fileId, uint32_t* index) = 0;
    virtual CxStatus SfsWriteFile(uint32_t index, const uint8_t* buffer, uint32_t length, uint32_t* count) = 0;
    virtual CxStatus SfsReadFile(uint32_t index, uint8_t* buffer, uint32_t length, uint32_t* count) = 0;
    // Slots kept for the interface's layout; they answer 6.
    virtual CxStatus SfsUnsupported1(uint32_t first, uint32_t second) = 0;
    virtual CxStatus SfsCloseFile(uint32_t index) = 0;
    virtual CxStatus SfsUnsupported2(uint32_t first, uint32_t second) = 0;
    virtual CxStatus SfsUnsupported3(uint32_t value) = 0;

protected:
    ~ICxAudioHidDevSfs() = default;
};

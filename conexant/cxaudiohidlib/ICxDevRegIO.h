#pragma once
// Register access to a chip reached through another one; handed out directly, not by name.

#include "CxStatus.h"
#include "ICxAudioBase.h"

#include <cstdint>

class ICxDevRegIO : public ICxAudioBase {
public:
    virtual CxStatus RegReadByte(uint32_t registerAddress, uint8_t* value) = 0;
    virtual CxStatus RegWriteByte(uint32_t registerAddress, uint8_t value) = 0;
    virtual CxStatus RegReadBlock(uint32_t registerAddress, uint32_t count, uint8_t* buffer) = 0;
    virtual CxStatus RegWriteBlock(uint32_t registerAddress, uint32_t count, const uint8_t* buffer) = 0;

protected:
    ~ICxDevRegIO() = default;
};

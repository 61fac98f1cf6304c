/*
 * Pure virtual interface whose transfers, as a block or a single byte, name their target by device
 * and register address; read data comes back through a pointer because the return value carries
 * the status.
 */
#pragma once
// I2C transfers through the chip to a device on its I2C bus.

#include "CxStatus.h"
#include "ICxAudioBase.h"

#include <cstdint>

class ICxAudioHidDevI2C : public ICxAudioBase {
public:
    virtual CxStatus I2cSetConfig(uint32_t first, uint32_t second) = 0;
    virtual CxStatus I2cWrite(uint32_t deviceAddress, uint32_t registerAddress, const uint8_t* data,
                              uint32_t length) = 0;
    virtual CxStatus I2cRead(uint32_t deviceAddress, uint32_t registerAddress, uint8_t* data, uint32_t length) = 0;
    virtual CxStatus I2cReadByte(uint32_t deviceAddress, uint32_t registerAddress, uint8_t* value) = 0;
    virtual CxStatus I2cWriteByte(uint32_t deviceAddress, uint32_t registerAddress, uint8_t value) = 0;

protected:
    // Protected, so outside code cannot delete an implementation through a pointer to this
    // interface.
    ~ICxAudioHidDevI2C() = default;
};

// The CX20805's I2C path: two transaction channels of the firmware (0 reads a register byte, 1 writes
// one), the I2C interface over them, and the register interface of the chip behind it.
#include "CxAudioHidDev20805.h"

#include "CxLog.h"

#include <cstring>

// Sets up one of the two channels in the firmware and remembers the settings for I2cTransfer(),
// which refuses a channel that was never configured.
CxStatus CxAudioHidDev20805::I2cConfigureChannel(uint32_t channel, uint32_t word1, uint32_t writeLength,
                                                 uint32_t readLength, uint32_t address, uint32_t word5,
                                                 uint32_t registerWidth, uint32_t clock)
{
    // The channel check also guards the index into i2cChannels_ below, and the width limit of 3
    // leaves room for a data byte in the single 32-bit word that I2cTransfer() sends.
    const uint32_t checks[] = {i2cAvailable_ == 0, CX_STATUS_NOT_IMPLEMENTED,
                               channel > 1, CX_STATUS_INVALID_PARAMETER,
                               address == 0, CX_STATUS_INVALID_CONFIGURATION,
                               word5 > 1, CX_STATUS_INVALID_CONFIGURATION,
                               registerWidth < 1 || registerWidth > 3, CX_STATUS_INVALID_CONFIGURATION,
                               clock == 0, CX_STATUS_INVALID_CONFIGURATION};
    CxStatus status = CheckConditions(checks, 6);
    if (status != CX_STATUS_OK)
        return status;
    const uint32_t data[8] = {channel, word1, writeLength, readLength, address, word5, registerWidth, clock};
    status = command(0x008, data, 8);
    if (status != CX_STATUS_OK)
        return status;
    // Recorded only once the firmware has accepted the command, so a refused change leaves the
    // previous record in force.
    i2cChannels_[channel] = {channel, word1, writeLength, readLength, address, word5, registerWidth, clock, 1};
    return CX_STATUS_OK;
}

// Moves one byte, buffer[0], in three steps: load the transmit word, run the transaction and, for
// a read, fetch the result. The direction is also the channel number, 0 for read and 1 for write.
CxStatus CxAudioHidDev20805::I2cTransfer(uint32_t direction, uint32_t registerAddress, uint8_t* buffer,
                                         uint32_t length)
{
    const CapeI2cChannel& rd = i2cChannels_[0];
    const CapeI2cChannel& wr = i2cChannels_[1];
    const bool read = direction == 0;
    const bool write = direction == 1;
    // The write side of a channel must hold the register bytes, and for a write one data byte
    // more: a register width of 2 needs a writeLength of at least 2 to read and 3 to write.
    const uint32_t checks[] = {i2cAvailable_ == 0, CX_STATUS_NOT_IMPLEMENTED,
                               !read && !write, CX_STATUS_INVALID_OPERATION,
                               read && !rd.configured, CX_STATUS_INVALID_CONFIGURATION,
                               write && !wr.configured, CX_STATUS_INVALID_CONFIGURATION,
                               read && rd.writeLength < rd.registerWidth, CX_STATUS_INVALID_CONFIGURATION,
                               read && rd.readLength == 0, CX_STATUS_INVALID_CONFIGURATION,
                               write && wr.writeLength < wr.registerWidth + 1, CX_STATUS_INVALID_CONFIGURATION,
                               buffer == nullptr, CX_STATUS_NULL_BUFFER,
                               length == 0, CX_STATUS_ZERO_BUFFER_SIZE};
    CxStatus status = CheckConditions(checks, 9);
    if (status != CX_STATUS_OK)
        return status;
    // The lock keeps the commands of one transfer together. From here on there is no early return,
    // so the unlock at the end is always reached.
    status = LockDevice();
    if (status != CX_STATUS_OK)
        return status;
    const CapeI2cChannel& ch = i2cChannels_[direction];
    // The register goes on the bus high byte first whatever its width; bits above the width are dropped.
    uint32_t transmit = 0;
    // Byte 0 of the word is the first on the bus. Register 0x1234 with width 2 gives 0x12 in byte
    // 0 and 0x34 in byte 1, so transmit is 0x3412.
    for (uint32_t i = 0; i < ch.registerWidth; ++i)
        transmit |= ((registerAddress >> (8 * (ch.registerWidth - 1 - i))) & 0xFF) << (8 * i);
    // The data byte follows the register: 0x56 after the register 0x1234 makes the word 0x563412.
    // At width 4 the shift would be 32 bits, which is undefined for this type.
    if (write && ch.registerWidth < 4)
        transmit |= uint32_t(buffer[0]) << (8 * ch.registerWidth);
    const uint32_t load[4] = {direction, 0, 1, transmit};
    status = command(0x009, load, 4);
    if (status == CX_STATUS_OK) {
        const uint32_t run[1] = {direction};
        status = command(0x00A, run, 1);
    }
    // Fetched only after the transaction ran without error; otherwise the caller's buffer is left
    // as it was.
    if (status == CX_STATUS_OK && read) {
        const uint32_t fetch[3] = {direction, 0, 1};
        CapeCommand reply;
        status = command(0x109, fetch, 3, &reply);
        if (status == CX_STATUS_OK)
            buffer[0] = uint8_t(reply.data[0]);
    }
    UnlockDevice();
    return status;
}

// Accepts any setting and does nothing; the channels take their settings from
// I2cConfigureChannel().
CxStatus CxAudioHidDev20805::I2cSetConfig(uint32_t, uint32_t)
{
    return CX_STATUS_OK;
}

// The device address is ignored, as the one configured for the channel applies. Casting away const
// is harmless because a transfer in direction 1 only reads the buffer.
CxStatus CxAudioHidDev20805::I2cWrite(uint32_t, uint32_t registerAddress, const uint8_t* data, uint32_t length)
{
    return I2cTransfer(1, registerAddress, const_cast<uint8_t*>(data), length);
}

CxStatus CxAudioHidDev20805::I2cRead(uint32_t, uint32_t registerAddress, uint8_t* data, uint32_t length)
{
    return I2cTransfer(0, registerAddress, data, length);
}

CxStatus CxAudioHidDev20805::I2cReadByte(uint32_t deviceAddress, uint32_t registerAddress, uint8_t* value)
{
    return I2cRead(deviceAddress, registerAddress, value, 1);
}

CxStatus CxAudioHidDev20805::I2cWriteByte(uint32_t deviceAddress, uint32_t registerAddress, uint8_t value)
{
    return I2cWrite(deviceAddress, registerAddress, &value, 1);
}

// Common path of register reads and writes, which tells the I/O callback about each access, failed
// ones included. A nonzero answer from the callback replaces the status with CX_STATUS_ABORTED,
// but the byte has already been transferred by then.
CxStatus CxAudioHidDev20805::regByte(uint32_t direction, uint32_t registerAddress, uint8_t* value)
{
    CxStatus status = direction == 0 ? I2cReadByte(0, registerAddress, value)
                                     : I2cWriteByte(0, registerAddress, value ? *value : 0);
    if (ioCallback_) {
        CxPatchStatistics record;
        std::memset(&record, 0, sizeof record);
        record.size = sizeof record;
        record.operation = direction;
        record.memoryType = 1;
        // After a failure the counts, addresses and data in the record stay zero; only size,
        // operation and memory type are filled.
        if (status == CX_STATUS_OK) {
            record.requestedBytes = 1;
            record.bytesDone = 1;
            record.lastLength = 1;
            record.firstAddress = registerAddress;
            // The end address is exclusive: an access to register 0x10 is reported as 0x10 to
            // 0x11.
            record.lastAddress = registerAddress + 1;
            record.lastData[0] = value ? *value : 0;
        }
        if (ioCallback_(callbackContext_, 1, &record) != 0)
            status = CX_STATUS_ABORTED;
    }
    return status;
}

CxStatus CxAudioHidDev20805::RegReadByte(uint32_t registerAddress, uint8_t* value)
{
    return regByte(0, registerAddress, value);
}

CxStatus CxAudioHidDev20805::RegWriteByte(uint32_t registerAddress, uint8_t value)
{
    return regByte(1, registerAddress, &value);
}

// Reads register by register and stops at the first error or abort, with the bytes read so far
// left in the buffer. A count of 0 returns OK without touching the bus.
CxStatus CxAudioHidDev20805::RegReadBlock(uint32_t registerAddress, uint32_t count, uint8_t* buffer)
{
    CxStatus status = CX_STATUS_OK;
    for (uint32_t i = 0; i < count && status == CX_STATUS_OK; ++i)
        status = RegReadByte(registerAddress + i, buffer + i);
    return status;
}

// There is no rollback: if the third register fails, the first two keep their new values.
CxStatus CxAudioHidDev20805::RegWriteBlock(uint32_t registerAddress, uint32_t count, const uint8_t* buffer)
{
    CxStatus status = CX_STATUS_OK;
    for (uint32_t i = 0; i < count && status == CX_STATUS_OK; ++i)
        status = RegWriteByte(registerAddress + i, buffer[i]);
    return status;
}

// The CX20805's SPI flash: the firmware's tunnel for reading and programming flash bytes, block
// erase, write protection, the flash chip's size, and the summary of the SFS header in the flash.
#include "CxAudioHidDev20805.h"

#include "CxLog.h"
#include "CxSfsImage.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

struct FlashChip {
    uint32_t id;
    uint32_t size;
};

// A chip missing here makes SpimemSize return 0xFFFFFFFF, but reads, writes and erases do not
// consult the table.
const FlashChip kFlashChips[] = {
    {0x00481F, 0x800000}, {0x00861F, 0x200000}, {0x00871F, 0x400000}, {0x01441F, 0x80000},
    {0x01471F, 0x400000}, {0x1320C2, 0x80000},  {0x1440C8, 0x100000}, {0x150201, 0x400000},
    {0x1620C2, 0x400000}, {0x1640C8, 0x400000}, {0x1720C2, 0x800000}, {0x4125BF, 0x200000},
};

} // namespace

// Asks the firmware for a tunnel buffer and retries with a smaller size as long as it answers
// CAPE_ERROR_TUNNEL_SIZE; another failure ends the attempts. The size obtained goes back through
// bufferSize and becomes the chunk limit of spimemTransfer. On failure that size is 0, the tunnel
// counts as closed, and the result is CX_STATUS_FIRMWARE_ERROR whatever the cause.
CxStatus CxAudioHidDev20805::SpimemOpen(uint32_t* bufferSize, uint32_t step)
{
    uint32_t size = bufferSize ? *bufferSize : 64;
    uint32_t decrement = step < size ? step : size;
    // With the default size of 64 and step 0 the decrement is 16, so 64, 48, 32 and 16 are tried
    // before the size reaches 0.
    if (step == 0)
        decrement = size / 4;
    // A size below 4 with a step of 0 would give no decrement and retry for ever.
    if (decrement == 0)
        decrement = 1;
    bool opened = false;
    if (spiAvailable_) {
        while (size != 0) {
            LogMessageNum(CX_LOG_CONNECTION, "CxAudioHidDev20805::SpimemOpen(bufferSize)", size);
            const uint32_t data[5] = {0, 1, size, size, 0};
            int32_t error = 0;
            const CxStatus status = command(0x00C, data, 5, nullptr, &error);
            if (status == CX_STATUS_OK) {
                opened = true;
                break;
            }
            if (status != CX_STATUS_FIRMWARE_ERROR || error != CAPE_ERROR_TUNNEL_SIZE)
                break;
            // The cut is capped at what is left, so size lands on 0 instead of wrapping round: 10
            // with a step of 4 tries 10, 6 and 2.
            size -= decrement < size ? decrement : size;
        }
    }
    spiTunnelOpen_ = opened ? 1 : 0;
    spiTunnelSize_ = opened ? size : 0;
    if (bufferSize)
        *bufferSize = spiTunnelSize_;
    return opened ? CX_STATUS_OK : CX_STATUS_FIRMWARE_ERROR;
}

// Sends the command of SpimemOpen with both sizes 0. A failed close leaves the tunnel marked open
// with its size.
CxStatus CxAudioHidDev20805::SpimemClose()
{
    if (!spiAvailable_)
        return CX_STATUS_INVALID_OPERATION;
    const uint32_t data[5] = {0, 1, 0, 0, 0};
    const CxStatus status = command(0x00C, data, 5);
    if (status == CX_STATUS_OK) {
        LogMessage(CX_LOG_CONNECTION, "CxAudioHidDev20805::SpimemClose()");
        spiTunnelOpen_ = 0;
        spiTunnelSize_ = 0;
    }
    return status;
}

// Moves bytes in chunks of at most the tunnel size, opening the tunnel first if needed. Direction
// 0 reads: command 0x10E names address and length, then 0x10D pulls the words. Direction 1 writes:
// 0x00D sends the words, then 0x00E programs them. With a tunnel of 64, 100 bytes go as 64 and 36.
// An error returns at once, with the earlier chunks already moved.
CxStatus CxAudioHidDev20805::spimemTransfer(uint32_t direction, uint32_t address, uint32_t length, uint8_t* buffer,
                                            uint32_t size)
{
    if (!spiAvailable_ || direction > 1)
        return CX_STATUS_INVALID_OPERATION;
    if (!buffer)
        return CX_STATUS_NULL_BUFFER;
    if (!spiTunnelOpen_) {
        const CxStatus status = SpimemOpen(nullptr, 0);
        if (status != CX_STATUS_OK)
            return status;
    }
    // Called before the first data command, so that it has also run for a write that fails half
    // way.
    if (direction == 1)
        flashChanged();
    // The smaller of request and buffer size counts; 0 is a success that transfers nothing.
    uint32_t left = length < size ? length : size;
    uint32_t offset = 0;
    while (left) {
        const uint32_t chunk = spiTunnelSize_ < left ? spiTunnelSize_ : left;
        // A tail that is not a whole word travels in a word of its own: padded with 0xFF, which
        // programming leaves as it is, and cut to the chunk when read.
        const uint32_t words = (chunk + 3) / 4;
        CxStatus status = CX_STATUS_OK;
        if (direction == 0) {
            const uint32_t start[3] = {0, address, chunk};
            status = command(0x10E, start, 3);
            uint32_t got = 0;
            while (status == CX_STATUS_OK && got < words) {
                const uint32_t pull[2] = {0, 52};
                CapeCommand reply;
                status = command(0x10D, pull, 2, &reply, nullptr, CAPE_DATA_WORDS);
                if (status != CX_STATUS_OK)
                    break;
                uint32_t n = reply.num_32b_words;
                // The firmware's word count is held to the reply array and to the words still due,
                // so the copy stays within the chunk.
                if (n > CAPE_DATA_WORDS)
                    n = CAPE_DATA_WORDS;
                if (n > words - got)
                    n = words - got;
                if (n == 0) {
                    // Nothing more comes for this chunk: the bytes asked for were not all read.
                    LogMessageNum(CX_LOG_IO | CX_LOG_ERROR, "CxAudioHidDev20805::SpimemRead(no data)", address);
                    status = CX_STATUS_READ_ERROR;
                    break;
                }
                for (uint32_t w = 0; w < n; ++w) {
                    const uint32_t at = (got + w) * 4;
                    // A chunk of 10 bytes has 3 words, and the last one, at offset 8, gives only 2
                    // bytes.
                    const uint32_t bytes = chunk - at < 4 ? chunk - at : 4;
                    uint8_t word[4];
                    SfsPut32(word, reply.data[w]);
                    std::memcpy(buffer + offset + at, word, bytes);
                }
                got += n;
            }
        } else {
            uint32_t sent = 0;
            while (status == CX_STATUS_OK && sent < words) {
                // Up to 12 words follow the leading 0 in a command of 13; a chunk of 64 bytes is
                // 16 words and goes as 12 and 4.
                const uint32_t n = words - sent < 12 ? words - sent : 12;
                uint32_t data[13];
                data[0] = 0;
                for (uint32_t w = 0; w < n; ++w) {
                    uint8_t word[4] = {0xFF, 0xFF, 0xFF, 0xFF};
                    const uint32_t at = (sent + w) * 4;
                    std::memcpy(word, buffer + offset + at, chunk - at < 4 ? chunk - at : 4);
                    data[1 + w] = SfsGet32(word);
                }
                status = command(0x00D, data, n + 1);
                sent += n;
            }
            if (status == CX_STATUS_OK) {
                const uint32_t program[3] = {0, address, chunk};
                status = command(0x00E, program, 3);
            }
        }
        if (status != CX_STATUS_OK)
            return status;
        address += chunk;
        offset += chunk;
        left -= chunk;
    }
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDev20805::SpimemRead(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t size,
                                        CxPatchStatistics*)
{
    return spimemTransfer(0, address, length, buffer, size);
}

CxStatus CxAudioHidDev20805::SpimemWrite(uint32_t address, uint32_t length, const uint8_t* buffer, uint32_t size,
                                         CxPatchStatistics*)
{
    // Direction 1 only copies out of the buffer, so dropping const here changes nothing for the
    // caller.
    return spimemTransfer(1, address, length, const_cast<uint8_t*>(buffer), size);
}

CxStatus CxAudioHidDev20805::SpimemReadBlock(uint32_t block, uint8_t* buffer, uint32_t size,
                                             CxPatchStatistics* statistics)
{
    if (!spiAvailable_)
        return CX_STATUS_INVALID_OPERATION;
    return SpimemRead(block * SFS_BLOCK_SIZE, SFS_BLOCK_SIZE, buffer, size, statistics);
}

// The whole block is erased first, so with a buffer shorter than a block the rest is left erased.
// Write protection is not lifted here; that is up to the caller.
CxStatus CxAudioHidDev20805::SpimemWriteBlock(uint32_t block, const uint8_t* buffer, uint32_t size,
                                              CxPatchStatistics* statistics)
{
    if (!spiAvailable_)
        return CX_STATUS_INVALID_OPERATION;
    const CxStatus status = SpimemEraseBlock(block);
    if (status != CX_STATUS_OK)
        return status;
    return SpimemWrite(block * SFS_BLOCK_SIZE, SFS_BLOCK_SIZE, buffer, size, statistics);
}

// An erase the firmware reports as failed still counts as done when reading the block back shows
// it erased. Only CAPE_ERROR_ERASE gets this second look.
CxStatus CxAudioHidDev20805::SpimemEraseBlock(uint32_t block)
{
    if (!spiAvailable_)
        return CX_STATUS_INVALID_OPERATION;
    flashChanged();
    const uint32_t data[2] = {0, block * SFS_BLOCK_SIZE};
    CapeCommand reply;
    const CxStatus status = command(0x00F, data, 2, &reply);
    if (status == CX_STATUS_OK)
        return CX_STATUS_OK;
    // For a firmware error the reply's word count field carries the error code: its low 16 bits
    // are taken as a signed number, so 0xFFFE would read as -2.
    if (status != CX_STATUS_FIRMWARE_ERROR || int16_t(uint16_t(reply.num_32b_words)) != CAPE_ERROR_ERASE)
        return status;
    LogMessageNum(CX_LOG_CONNECTION, "CxAudioHidDev20805::SpimemEraseBlock() failed, trying to recover",
                  uint32_t(CAPE_ERROR_ERASE));
    std::unique_ptr<uint8_t[]> check(new (std::nothrow) uint8_t[SFS_BLOCK_SIZE]);
    if (!check)
        return status;
    // Bytes a read did not deliver must not pass as erased.
    std::memset(check.get(), 0, SFS_BLOCK_SIZE);
    if (SpimemReadBlock(block, check.get(), SFS_BLOCK_SIZE, nullptr) == CX_STATUS_OK &&
        IsErasedRange(check.get(), 0, SFS_BLOCK_SIZE))
        return CX_STATUS_OK;
    return status;
}

// 1 protects and 0 lifts the protection. The SFS functions lift it, write, and ask for it again
// even after an error.
CxStatus CxAudioHidDev20805::SpimemProtect(uint32_t protect)
{
    if (!spiAvailable_)
        return CX_STATUS_INVALID_OPERATION;
    if (!spiTunnelOpen_) {
        const CxStatus status = SpimemOpen(nullptr, 0);
        if (status != CX_STATUS_OK)
            return status;
    }
    const uint32_t data[2] = {0, protect};
    return command(0x010, data, 2);
}

// Looks up the chip id that the firmware returns in its first data word. Every failure gives
// 0xFFFFFFFF, so a caller must test for that before calculating with the result.
uint32_t CxAudioHidDev20805::SpimemSize()
{
    if (!spiAvailable_)
        return 0xFFFFFFFF;
    if (!spiTunnelOpen_ && SpimemOpen(nullptr, 0) != CX_STATUS_OK)
        return 0xFFFFFFFF;
    const uint32_t data[2] = {0, 0};
    CapeCommand reply;
    if (command(0x10B, data, 2, &reply) != CX_STATUS_OK)
        return 0xFFFFFFFF;
    const uint32_t id = reply.data[0];
    LogMessageNum(CX_LOG_CONNECTION, "CxAudioHidDev20805::SpimemSize(spimemId)", id);
    for (const FlashChip& chip : kFlashChips)
        if (chip.id == id)
            return chip.size;
    LogMessage(CX_LOG_SFS | CX_LOG_ERROR, "CxAudioHidDev20805::SpimemSize: unsupported flash");
    return 0xFFFFFFFF;
}

// Works out the flash layout from the SFS header, and answers from the cache while
// spimemInfoCached_ is set. Only a run that succeeds to the end fills the cache and out, so a
// failure leaves out untouched and the next call tries again. The out pointer may be null.
CxStatus CxAudioHidDev20805::SpimemInfo(CxSpimemInfo* out)
{
    CxStatus status = CX_STATUS_OK;
    if (!spiAvailable_) {
        status = CX_STATUS_INVALID_OPERATION;
    } else if (spimemInfoCached_) {
        if (out)
            *out = spimemInfoCache_;
    } else {
        uint8_t blocks[2][64];
        std::memset(blocks, 0, sizeof blocks);
        for (uint32_t h = 0; h < 2 && status == CX_STATUS_OK; ++h)
            status = SpimemRead(h * SFS_BLOCK_SIZE, 64, blocks[h], 64, nullptr);
        uint32_t active = 0;
        if (status == CX_STATUS_OK) {
            // Block 0 wins when both headers carry the 'E' tag; block 1 serves only when block 0
            // does not have it.
            if (SfsGet32(blocks[0]) == SfsTag('E'))
                active = 0;
            else if (SfsGet32(blocks[1]) == SfsTag('E'))
                active = 1;
            else
                status = CX_STATUS_CORRUPTED_FILE_SYSTEM;
        }
        // Runs whether or not the reads worked, and its status is dropped. Once closed, the tunnel
        // is opened again by the read of the region header below.
        SpimemClose();
        SfsHeaderInfo parsed;
        const uint8_t* header = blocks[active];
        if (status == CX_STATUS_OK)
            status = ParseSfsHeader(header, &parsed);
        CxSpimemInfo info;
        std::memset(&info, 0, sizeof info);
        if (status == CX_STATUS_OK) {
            info.version = parsed.version;
            info.sfsSize = SfsGet16(header + 6);
            info.activePartition = active;
            // The count comes from the valid header: a two-partition flash whose block 0 was erased
            // is still one of two partitions.
            info.partitionCount = SfsGet16(header + 8) == 1 ? 2 : 1;
            if (info.version >= SFS_VERSION_3) {
                // Example with a last populated block of 101, two partitions and 256 blocks in
                // all: blocks 2 to 101 are 100 blocks, so 50 per partition, and storage starts at
                // 102 with 154 blocks.
                const uint16_t a = SfsGet16(header + 0x2C);
                const uint16_t b = SfsGet16(header + 0x2E);
                // One partition's size computed alike whichever header is valid: the populated area
                // from block 2 (after the header blocks) to its last block, split into the partitions.
                // Header 0 spans both partitions and header 1 often only its own, so the header's
                // first block cannot serve.
                info.partitionSize = uint16_t(uint16_t(b - 1) / info.partitionCount);
                info.partitionsV3 = info.partitionCount;
                info.populatedStart = a;
                // The storage area begins after the populated area's last block.
                info.storageStart = uint16_t(b + 1);
                info.storageSize = uint16_t(info.sfsSize - b - 1);
            } else {
                info.partitionSize = info.sfsSize;
                info.partitionsV3 = 0;
                info.populatedStart = 2;
                // Headers before version 3 describe no storage area; this value makes
                // SfsCreateFile and SfsOpenFile refuse it.
                info.storageStart = 0xFFFF;
                info.storageSize = 0;
            }
            info.populatedSize = 0xFFFF;
            // Files begin behind the last region the header lists. The highest location is found,
            // leaving out 0 and 0xFFFF, and the length in that region's own header is added:
            // locations 2, 40 and 90 with a region of 12 blocks at 90 give 102.
            info.filesStart = info.populatedStart;
            for (uint16_t location : parsed.locations)
                if (location != 0 && location != 0xFFFF && location > info.filesStart)
                    info.filesStart = location;
            uint8_t region[8];
            std::memset(region, 0, sizeof region);
            status = SpimemRead(uint32_t(info.filesStart) * SFS_BLOCK_SIZE, 8, region, 8, nullptr);
            if (status == CX_STATUS_OK) {
                info.filesStart = uint16_t(info.filesStart + SfsGet16(region + 4));
                info.filesSize = 0xFFFF;
                spimemInfoCache_ = info;
                spimemInfoCached_ = 1;
                if (out)
                    *out = info;
            }
        }
    }
    const CxSpimemInfo& c = spimemInfoCache_;
    LogMessageNum(CX_LOG_SFS, "SpimemInfo: version", c.version);
    LogMessageNum(CX_LOG_SFS, "SpimemInfo: SFS size", c.sfsSize);
    LogMessageNum(CX_LOG_SFS, "SpimemInfo: # of partitions", c.partitionCount);
    LogMessageNum(CX_LOG_SFS, "SpimemInfo: active partition", c.activePartition);
    LogMessageNum(CX_LOG_SFS, "SpimemInfo: partition size", c.partitionSize);
    LogMessageNum(CX_LOG_SFS, "SpimemInfo: Populated start", c.populatedStart);
    LogMessageNum(CX_LOG_SFS, "SpimemInfo: Populated size", c.populatedSize);
    LogMessageNum(CX_LOG_SFS, "SpimemInfo: Files start", c.filesStart);
    LogMessageNum(CX_LOG_SFS, "SpimemInfo: Files size", c.filesSize);
    LogMessageNum(CX_LOG_SFS, "SpimemInfo: Storage start", c.storageStart);
    LogMessageNum(CX_LOG_SFS, "SpimemInfo: Storage size", c.storageSize);
    return status;
}

CxStatus CxAudioHidDev20805::EepromRead(uint32_t address, uint32_t length, uint8_t* buffer, uint32_t size,
                                        CxPatchStatistics* statistics)
{
    return SpimemRead(address, length, buffer, size, statistics);
}

// Works on the same flash as SpimemWrite and does not erase. Programming only clears bits, so a
// range that held other data must be erased beforehand with SpimemEraseBlock.
CxStatus CxAudioHidDev20805::EepromWrite(uint32_t address, uint32_t length, const uint8_t* buffer, uint32_t size,
                                         CxPatchStatistics* statistics)
{
    return SpimemWrite(address, length, buffer, size, statistics);
}

uint32_t CxAudioHidDev20805::EepromGetSize()
{
    return eepromSize_;
}

// Gives 1 only for memory type 0 with spiAvailable_ equal to 1.
uint32_t CxAudioHidDev20805::IsMemoryWritable(uint32_t memoryType)
{
    return memoryType == 0 && spiAvailable_ == 1 ? 1 : 0;
}

// A CX2070x reached only through its registers (a companion behind another chip): its memory is moved
// through the register window at 0x2FC-0x400 in chunks of at most 256 bytes, and patched from S37
// records joined into memory chunks.
#include "CxAudioHidDev2070x.h"
#include "CxMemoryChunks.h"

#include "CxLog.h"
#include "CxS37Patch.h"

#include <windows.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

// Both values carry the same group bit, so errors and plain progress of the S37 code are filtered
// together in the log.
enum : uint32_t { LOG_S37 = CX_LOG_S37, LOG_S37_ERROR = CX_LOG_S37 | CX_LOG_ERROR };

// The registers lie back to back: three address bytes at 0x2FC to 0x2FE, the count byte at 0x2FF,
// the 256 data bytes at 0x300 to 0x3FF, then the control byte at 0x400. The transfer code relies
// on this when it adds an index to REG_ADDRESS.
enum : uint32_t {
    REG_ADDRESS = 0x2FC,
    REG_COUNT = 0x2FF,
    REG_WINDOW = 0x300,
    REG_CONTROL = 0x400,
    WINDOW_SIZE = 256,
    BUSY_POLLS = 100,
};

// The lines of a file read as text (a carriage return before a line feed dropped, input ending at a
// CTRL+Z); a line longer than the limit is taken in pieces of the limit, as a bounded line reader
// hands them out.
bool readFileLines(const wchar_t* path, std::vector<std::string>& lines, bool& openFailed)
{
    // Tells the two failures apart: both return false, but only a failed open sets this, and the
    // caller turns it into a different status.
    openFailed = false;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        openFailed = true;
        return false;
    }
    std::string text;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            ok = false;
            break;
        }
        if (got == 0)
            break;
        text.append(buffer, got);
    }
    CloseHandle(file);
    if (!ok)
        return false;
    // The whole file is read first, so a CTRL+Z is found wherever it lies, and everything behind
    // it is dropped before lines are cut.
    const size_t eof = text.find('\x1A');
    if (eof != std::string::npos)
        text.resize(eof);
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        const bool last = end == std::string::npos;
        if (last)
            end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The `p == 0` test lets an empty line through once, so it is still handed on as an entry,
        // which parseRecord then refuses. A line of 1000 characters gives two entries, of 524 and
        // 476.
        for (size_t p = 0; p < line.size() || p == 0; p += CX_S37_RECORD_MAX_LINE) {
            lines.push_back(line.substr(p, CX_S37_RECORD_MAX_LINE));
            if (line.size() <= p + CX_S37_RECORD_MAX_LINE)
                break;
        }
        // After a last line without a line feed this equals the text size and ends the loop. A
        // file that ends in a line feed gets there too, so no extra empty line is added for it.
        at = last ? end : end + 1;
    }
    return true;
}

// Lays chunks one behind another in a block it does not own. The order is open, any number of
// appends, close, and then either the next open or, at the end, fill. Space for the closing
// padding and marker is reserved by append, which is why close can write without a check of its
// own.
class ChunkWriter {
public:
    // The block may be null when no chunks are wanted; then only the constructor may run, since
    // the writing methods use the pointer unchecked.
    explicit ChunkWriter(uint8_t* block) : block_(block) {}

    // Starts a chunk at `address`; false when the block has no room for its record and marker.
    bool open(uint32_t address)
    {
        // The record is kept aligned for its pointer.
        while (free_ % alignof(CxMemoryChunk) && free_ < CX_CHUNK_BLOCK_SIZE)
            block_[free_++] = 0;
        // The 4 is the marker, so a chunk that gets its record can also be closed while it is
        // still empty.
        if (free_ + sizeof(CxMemoryChunk) + 4 > CX_CHUNK_BLOCK_SIZE)
            return false;
        CxMemoryChunk* c = reinterpret_cast<CxMemoryChunk*>(block_ + free_);
        c->next = nullptr;
        c->address = address;
        c->count = 0;
        // The previous chunk learns its successor only here, so the chain ends in a null pointer
        // at each moment. The first chunk starts at offset 0, which lets the block pointer serve
        // as the list head.
        if (current_)
            current_->next = c;
        current_ = c;
        free_ += sizeof(CxMemoryChunk);
        ++chunks_;
        LogMessageNum(LOG_S37, "HandleS37Records::Opening new memory chunk", address);
        return true;
    }
    // False when the data, the padding and the marker would not fit.
    bool append(const uint8_t* data, uint32_t n)
    {
        // Keeps back the worst case of 3 padding bytes and 4 marker bytes. A record brings at most
        // 250 bytes, so the sum cannot overflow.
        if (free_ + n + 3 + 4 > CX_CHUNK_BLOCK_SIZE)
            return false;
        std::memcpy(block_ + free_, data, n);
        free_ += n;
        current_->count += n;
        return true;
    }
    void close(bool final)
    {
        if (!current_)
            return;
        // Pads the data to a multiple of 4: a count of 5 needs 3 bytes, a count of 8 none. The
        // chunk's count is left alone, so readers never take padding or marker for data.
        for (uint32_t pad = (4 - current_->count % 4) % 4; pad; --pad)
            block_[free_++] = 0;
        const uint8_t marker[4] = {0xDE, 0xAD, 0xBE, 0xEF};
        std::memcpy(block_ + free_, marker, 4);
        free_ += 4;
        LogMessageNum(LOG_S37, final ? "HandleS37Records::Closing final memory chunk"
                                     : "HandleS37Records::Closing memory chunk",
                      current_->count);
    }
    bool hasChunk() const { return current_ != nullptr; }
    // To be called after the final close, as nextFree then points behind the last marker.
    // Ownership of the block does not move here.
    void fill(CxChunkList& list, uint32_t nextAddress) const
    {
        list.block = block_;
        list.nextFree = block_ + free_;
        list.capacity = CX_CHUNK_BLOCK_SIZE;
        list.nextAddress = nextAddress;
        list.chunks = chunks_;
        list.last = current_;
    }

private:
    uint8_t* block_;
    uint32_t free_ = 0;
    uint32_t chunks_ = 0;
    CxMemoryChunk* current_ = nullptr;
};

// Checks one line completely and, when chunks are wanted, adds its data to the open chunk.
// `nextAddress` carries over from call to call, so the records must be passed in file order.
// Without chunks the writer is never touched.
CxStatus parseRecord(const std::string& line, bool chunks, ChunkWriter* writer, uint32_t& nextAddress)
{
    if (line.size() < 2 || (line[0] != 'S' && line[0] != 's'))
        goto invalidS;
    // An end record is accepted on its first two characters; the rest of the line is not read, and
    // records behind it are still processed.
    if (line[1] == '7')
        return CX_STATUS_OK;
    if (line[1] != '3')
        goto invalidS;
    {
        uint32_t count = 0;
        if (line.size() < 4 || !ParseHex(line.c_str() + 2, 2, &count)) {
            LogMessage(LOG_S37_ERROR, "HandleS37Records(invalid size part)");
            return CX_STATUS_INVALID_PATCH_FILE;
        }
        // The count covers 4 address bytes, the data and 1 checksum byte, so 5 means a record
        // without data. Letting less through would make `count - 5` wrap to a huge number.
        if (count < 5) {
            LogMessage(LOG_S37_ERROR, "HandleS37Records(size is too small)");
            return CX_STATUS_INVALID_PATCH_FILE;
        }
        uint32_t address = 0;
        if (line.size() < 12 || !ParseHex(line.c_str() + 4, 8, &address)) {
            LogMessage(LOG_S37_ERROR, "HandleS37Records(invalid Address part)");
            return CX_STATUS_INVALID_PATCH_FILE;
        }
        // A record at 0x100 with 16 bytes sets nextAddress to 0x110; one at 0x110 then extends the
        // chunk, while one at 0x120, or one going back to 0x100, closes it and opens another.
        // Chunks therefore keep the file's order and are not sorted.
        if (chunks && (!writer->hasChunk() || address != nextAddress)) {
            writer->close(false);
            if (!writer->open(address)) {
                LogMessage(LOG_S37_ERROR, "HandleS37Records(memory chunks full)");
                return CX_STATUS_INSUFFICIENT_MEMORY;
            }
            nextAddress = address;
        }
        const uint32_t n = count - 5;
        uint8_t data[255];
        // The checksum covers the count, the four address bytes and the data, so the sum starts
        // with the first two and the loop adds the rest.
        uint32_t sum = count + (address & 0xFF) + ((address >> 8) & 0xFF) + ((address >> 16) & 0xFF) + (address >> 24);
        size_t at = 12;
        for (uint32_t i = 0; i < n; ++i, at += 2) {
            uint32_t v = 0;
            if (line.size() < at + 2 || !ParseHex(line.c_str() + at, 2, &v)) {
                LogMessage(LOG_S37_ERROR, "HandleS37Records(invalid Payload part)");
                return CX_STATUS_INVALID_PATCH_FILE;
            }
            data[i] = uint8_t(v);
            sum += v;
        }
        uint32_t checksum = 0;
        if (line.size() < at + 2 || !ParseHex(line.c_str() + at, 2, &checksum)) {
            LogMessage(LOG_S37_ERROR, "HandleS37Records(invalid Checksum part)");
            return CX_STATUS_INVALID_PATCH_FILE;
        }
        at += 2;
        // Sum and checksum together must end in 0xFF. For S30500000000FA the sum is 5, and 5 +
        // 0xFA = 0xFF.
        if (((sum + checksum) & 0xFF) != 0xFF) {
            LogMessageNum2(LOG_S37_ERROR, "HandleS37Records(Bad Checksum)", checksum, (~sum) & 0xFF);
            return CX_STATUS_INVALID_PATCH_FILE;
        }
        // One line end is tolerated, because lines passed in by a caller may still carry it; a
        // second character counts as a tail.
        if (at < line.size() && (line[at] == '\r' || line[at] == '\n'))
            ++at;
        if (at < line.size()) {
            LogMessage(LOG_S37_ERROR, "HandleS37Records(tail detected)");
            return CX_STATUS_INVALID_PATCH_FILE;
        }
        // The data joins the chunk only after checksum and tail have passed, so a chunk never
        // holds bytes of a refused record.
        if (chunks) {
            if (!writer->append(data, n)) {
                LogMessage(LOG_S37_ERROR, "HandleS37Records(memory chunks full)");
                return CX_STATUS_INSUFFICIENT_MEMORY;
            }
            nextAddress += n;
        }
        return CX_STATUS_OK;
    }
invalidS:
    LogMessage(LOG_S37_ERROR, "HandleS37Records(invalid 'S')");
    return CX_STATUS_INVALID_PATCH_FILE;
}

} // namespace

// The list is zeroed at the start and filled only on success, so a caller that asked for chunks
// sees a null block after a failure. The first bad record ends the work.
CxStatus HandleS37Records(uint32_t options, const wchar_t* path, const char* const* lines, uint32_t lineCount,
                          CxChunkList* result, uint32_t resultSize)
{
    LogMessageNum(LOG_S37, "HandleS37Records(options)", options);
    const bool chunks = options & CX_S37_OPTION_CHUNKS;
    CxChunkList list;
    std::memset(&list, 0, sizeof list);
    CxStatus status = CX_STATUS_OK;
    // Owns the block until the list has been handed over; on each other way out the block is freed
    // on return.
    std::unique_ptr<uint8_t[]> block;
    if (!path && (!lines || lineCount == 0)) {
        status = CX_STATUS_INVALID_OPERATION;
    } else if (chunks) {
        block.reset(new (std::nothrow) uint8_t[CX_CHUNK_BLOCK_SIZE]);
        if (!block)
            status = CX_STATUS_NULL_BUFFER;
    }
    ChunkWriter writer(block.get());
    uint32_t nextAddress = 0;
    if (status == CX_STATUS_OK) {
        std::vector<std::string> fileLines;
        if (path) {
            bool openFailed = false;
            if (!readFileLines(path, fileLines, openFailed)) {
                LogMessage(LOG_S37_ERROR | CX_LOG_KEEP_ERROR,
                           openFailed ? "HandleS37Records::fopen" : "HandleS37Records::fgets");
                status = openFailed ? CX_STATUS_FILE_OPEN_ERROR : CX_STATUS_FILE_READ_ERROR;
            }
            for (size_t i = 0; status == CX_STATUS_OK && i < fileLines.size(); ++i)
                status = parseRecord(fileLines[i], chunks, &writer, nextAddress);
        } else {
            for (uint32_t i = 0; status == CX_STATUS_OK && i < lineCount; ++i) {
                // A null entry is read as an empty line, which parseRecord refuses, so it fails
                // the whole call.
                const char* line = lines[i] ? lines[i] : "";
                // An entry longer than a record line can be is refused as it stands, nothing copied.
                const size_t length = strnlen(line, CX_S37_RECORD_MAX_LINE + 1);
                if (length > CX_S37_RECORD_MAX_LINE) {
                    LogMessage(LOG_S37_ERROR, "HandleS37Records(line too long)");
                    status = CX_STATUS_INVALID_PATCH_FILE;
                    break;
                }
                status = parseRecord(std::string(line, length), chunks, &writer, nextAddress);
            }
        }
    }
    if (status == CX_STATUS_OK && chunks) {
        // The last chunk has no following record that would close it. If there were no data
        // records nothing is open and nothing is written: the list then has a block but zero
        // chunks, and the block's content must not be read.
        writer.close(true);
        writer.fill(list, nextAddress);
        if (result && resultSize) {
            std::memcpy(result, &list, resultSize < sizeof list ? resultSize : sizeof list);
            // From here the caller owns the block. Without a result the pointer keeps it, and the
            // records have merely been checked.
            block.release();
        }
    } else if (chunks && result && resultSize) {
        std::memcpy(result, &list, resultSize < sizeof list ? resultSize : sizeof list);
    }
    LogMessage(LOG_S37, "HandleS37Records(end)");
    return status;
}

// Moves memory in steps of up to 256 bytes. A step sets address and count, fills the window when
// writing, starts the transfer through the control register, waits for bit 7 to clear and, when
// reading, empties the window.
CxStatus CxAudioHidDev2070x::RegisterMemoryTransfer(ICxDevRegIO* regIO, uint32_t operation, uint32_t memoryType,
                                                    uint32_t, uint32_t address, uint32_t length, uint8_t* buffer,
                                                    uint32_t bufferSize, CxPatchStatistics*)
{
    // Pairs of a condition and its status, 6 pairs in all; the number passed below must follow
    // when a pair is added.
    const uint32_t checks[] = {regIO == nullptr, CX_STATUS_INVALID_INTERFACE,
                               operation > 1, CX_STATUS_INVALID_OPERATION,
                               memoryType != 0 && memoryType != 1 && memoryType != 3, CX_STATUS_INVALID_MEMORY_TYPE,
                               length == 0, CX_STATUS_INVALID_MEMORY_ADDRESS,
                               buffer == nullptr, CX_STATUS_NULL_BUFFER,
                               bufferSize == 0, CX_STATUS_ZERO_BUFFER_SIZE};
    CxStatus status = CheckConditions(checks, 6);
    if (status != CX_STATUS_OK)
        return status;
    uint32_t left = length < bufferSize ? length : bufferSize;
    // Bit 7 starts the transfer and reads back as busy. Bit 0 marks a write, bit 1 memory type 0
    // and bit 2 memory type 3; type 1 sets neither. A write to type 3 thus starts with 0x85.
    uint8_t control = 0x80;
    if (operation == 1)
        control |= 0x01;
    if (memoryType == 0)
        control |= 0x02;
    else if (memoryType == 3)
        control |= 0x04;
    bool firstChunk = true;
    while (left && status == CX_STATUS_OK) {
        const uint32_t n = left < WINDOW_SIZE ? left : WINDOW_SIZE;
        // For memory type 3 the address is sent for the first step only. Later steps set bit 3
        // instead, giving 0x8D for a write, and rely on the device to continue where the last one
        // ended.
        if (memoryType == 3 && !firstChunk) {
            control |= 0x08;
        } else {
            // Low byte first: 0x012345 goes out as 0x45, 0x23, 0x01. Bits 24 to 31 are not sent.
            for (uint32_t i = 0; i < 3 && status == CX_STATUS_OK; ++i)
                status = regIO->RegWriteByte(REG_ADDRESS + i, uint8_t(address >> (8 * i)));
        }
        // The register takes the count less one, so that 256 fits a byte as 0xFF. The loop
        // condition keeps n at 1 or more.
        if (status == CX_STATUS_OK)
            status = regIO->RegWriteByte(REG_COUNT, uint8_t(n - 1));
        // The data has to be in the window before the control byte starts the transfer.
        if (status == CX_STATUS_OK && operation == 1)
            status = regIO->RegWriteBlock(REG_WINDOW, n, buffer);
        if (status == CX_STATUS_OK)
            status = regIO->RegWriteByte(REG_CONTROL, control);
        if (status == CX_STATUS_OK) {
            // Starts as busy so that the register is read at least once. After 100 reads that all
            // showed bit 7 the device is given up as not ready.
            uint8_t busy = 0x80;
            uint32_t polls = 0;
            while (status == CX_STATUS_OK && (busy & 0x80)) {
                if (polls == BUSY_POLLS) {
                    status = CX_STATUS_DEVICE_NOT_READY;
                    break;
                }
                status = regIO->RegReadByte(REG_CONTROL, &busy);
                ++polls;
                if (status == CX_STATUS_OK && (busy & 0x80))
                    Sleep(1);
            }
        }
        if (status == CX_STATUS_OK && operation == 0)
            status = regIO->RegReadBlock(REG_WINDOW, n, buffer);
        if (status == CX_STATUS_OK) {
            address += n;
            buffer += n;
            left -= n;
        }
        firstChunk = false;
        // The callback gets the size of this step, not a running total, and a null statistics
        // pointer, so it must cope with both.
        if (progressCallback_ && progressCallback_(callbackContext_, n, nullptr) != 0)
            status = CX_STATUS_ABORTED;
    }
    return status;
}

// The whole patch is parsed before the device is touched, so a bad record leaves the memory
// unchanged. Bit 0 of the mode writes and bit 1 reads back and compares; with both, each chunk is
// verified before the next is written.
CxStatus CxAudioHidDev2070x::RegisterMemoryPatch(ICxDevRegIO* regIO, uint32_t memoryType, uint32_t mode,
                                                 const wchar_t* path, const char* const* lines, uint32_t lineCount,
                                                 CxPatchStatistics* statistics)
{
    const uint32_t checks[] = {regIO == nullptr, CX_STATUS_INVALID_INTERFACE,
                               memoryType != 0 && memoryType != 1 && memoryType != 3, CX_STATUS_INVALID_MEMORY_TYPE,
                               (mode & 3) == 0, CX_STATUS_INVALID_OPERATION,
                               !path && !lines, CX_STATUS_INVALID_PATCH_FILE,
                               !path && lines && lineCount == 0, CX_STATUS_INVALID_PATCH_FILE,
                               !path && !lines && lineCount != 0, CX_STATUS_INVALID_PATCH_FILE};
    CxStatus status = CheckConditions(checks, 6);
    if (status != CX_STATUS_OK)
        return status;
    CxChunkList list;
    std::memset(&list, 0, sizeof list);
    status = HandleS37Records(CX_S37_OPTION_CHUNKS, path, lines, lineCount, &list, sizeof list);
    if (status != CX_STATUS_OK)
        return status;
    // Frees all chunks at once, since they lie inside this block; a chunk must never be deleted by
    // itself.
    std::unique_ptr<uint8_t[]> block(list.block);
    // The count is asked first because a patch without data records yields a block whose content
    // was never set.
    for (CxMemoryChunk* c = list.chunks ? reinterpret_cast<CxMemoryChunk*>(list.block) : nullptr;
         c && status == CX_STATUS_OK; c = c->next) {
        LogMessageNum(LOG_S37, "RegisterMemoryPatch(Memory Address)", c->address);
        LogMessageNum(LOG_S37, "Payload size(RegisterMemoryPatch)", c->count);
        // A record without data can leave an empty chunk, and the transfer would refuse its zero
        // length and fail the patch.
        if (c->count == 0)
            continue;
        if (mode & 1)
            status = RegisterMemoryTransfer(regIO, 1, memoryType, mode, c->address, c->count, c->data(), c->count,
                                            statistics);
        if (status == CX_STATUS_OK && (mode & 2)) {
            std::unique_ptr<uint8_t[]> check(new (std::nothrow) uint8_t[c->count]);
            if (!check) {
                status = CX_STATUS_INSUFFICIENT_MEMORY;
                break;
            }
            status = RegisterMemoryTransfer(regIO, 0, memoryType, mode, c->address, c->count, check.get(), c->count,
                                            statistics);
            // Compares the data bytes only. The first chunk that differs ends the loop, and later
            // chunks are neither written nor read.
            if (status == CX_STATUS_OK && std::memcmp(check.get(), c->data(), c->count) != 0)
                status = CX_STATUS_VERIFICATION_FAILED;
        }
    }
    return status;
}

/*
 * Reads SFS image files, without changing them, and maps which blocks hold headers, bootloaders,
 * padding and files. HandleImageFile does the full analysis: it checks the size, collects the
 * headers from blocks 0 and 1, lets ParseSfsHeader tell the layout and version, sets the flags,
 * and then runs walkRegions over the remaining blocks. The walk depends on the flags, version and
 * header count already in the SfsImageInfo, so that order must stay. One block-sized buffer serves
 * all the reads, each of which overwrites the last. IsSfsImageFile is a quick tag test that needs
 * none of this.
 */
#include "CxSfsImage.h"

#include "CxLog.h"
#include "CxS37Patch.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

enum : uint32_t {
    LOG_SFS = CX_LOG_SFS,
    LOG_SFS_WARNING = CX_LOG_SFS | CX_LOG_ERROR,
    LOG_SFS_FILE_ERROR = CX_LOG_SFS | CX_LOG_ERROR | CX_LOG_KEEP_ERROR,
};

bool hasTag(const uint8_t* block, char letter)
{
    return SfsGet32(block) == SfsTag(letter);
}

// Owns one file handle for a scope, so every return path closes it. It can't be copied, because
// two owners would close the same handle twice.
class ImageFile {
public:
    explicit ImageFile(const wchar_t* path) : handle_(OpenImageFile(path)) {}
    ~ImageFile() { close(); }
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;
    bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE handle() const { return handle_; }
    // Returns whether CloseHandle succeeded, which the destructor has to discard. The handle is
    // reset afterwards, so a second call, or the destructor after an explicit close, does nothing
    // and reports true.
    bool close()
    {
        if (!isOpen())
            return true;
        const BOOL closed = CloseHandle(handle_);
        handle_ = INVALID_HANDLE_VALUE;
        return closed != FALSE;
    }

private:
    HANDLE handle_;
};

// The walk over the regions of blocks 2 onward.
CxStatus walkRegions(HANDLE file, uint8_t* block, SfsImageInfo& info)
{
    const bool partial = info.flags & SFS_IMAGE_PARTIAL;
    const bool full = info.flags & SFS_IMAGE_FULL;
    const uint8_t* header0 = info.partitions[0].header;
    // Blocks 0 and 1 are the header slots, which HandleImageFile has already read.
    uint32_t b = 2;
    uint32_t p = 0;
    while (b < info.fileBlocks) {
        CxStatus status = ReadImageFileBlock(file, uint16_t(b), block, SFS_BLOCK_SIZE);
        if (status != CX_STATUS_OK)
            return status;
        const uint32_t tag = SfsGet32(block);
        const uint16_t length = SfsGet16(block + 4);
        SfsPartitionInfo& part = info.partitions[p];
        // 0: the region is skipped by its length; otherwise the number of blocks to advance.
        uint32_t advance = 0;
        bool region = true;
        char magic[5] = {char(block[0]), char(block[1]), char(block[2]), char(block[3]), 0};
        if (tag == SfsTag('E')) {
            LogMessage(LOG_SFS, "HandleImageFile: HEADER block");
            LogMessageNum(LOG_SFS_WARNING, "HandleImageFile: More than 2 headers found", length);
        } else if (tag == SfsTag('@') || tag == SfsTag('A') || tag == SfsTag('G') || tag == SfsTag('N')) {
            LogMessageNum(LOG_SFS_WARNING, "HandleImageFile: Unexpected header found", length);
            LogMessageStr(LOG_SFS, "  HandleImageFile: MAGIC", magic);
        } else if (tag == SfsTag('J')) {
            LogMessageNum(LOG_SFS, "  HandleImageFile: IMAGE block", length);
            part.image = {uint16_t(b), length};
        } else if (tag == SfsTag('H')) {
            LogMessageNum(LOG_SFS, "  HandleImageFile: CHUNK block", length);
            part.chunk = {uint16_t(b), length};
        } else if (tag == SfsTag('M')) {
            LogMessageNum(LOG_SFS, "  HandleImageFile: ENCAPSULATION block", length);
            part.encapsulation = {uint16_t(b), length};
            part.fileCount = 0;
            // Steps into the encapsulation instead of over it, so that the files inside are
            // visited and counted. The count restarts at 0 here.
            advance = 1;
        } else if (tag == SfsTag('K')) {
            LogMessageNum(LOG_SFS, "  HandleImageFile: PADDING block", length);
            part.padding = {uint16_t(b), length};
            // Padding closes the first partition, so later regions are recorded in partition 1. A
            // second padding region is therefore stored there, and the index never goes beyond 1.
            p = 1;
            // In a partial image the blocks after this one are examined one by one, and the
            // padding's length is neither used nor checked.
            if (partial)
                advance = 1;
        } else if (tag == SfsTag('L')) {
            LogMessageNum(LOG_SFS, "  HandleImageFile: BOOT block", length);
            const SfsRegion r{uint16_t(b), length};
            // The two layouts keep the I2C and UART bootloaders' blocks at different offsets.
            const bool hudson = info.flags & SFS_IMAGE_HUDSON;
            // The tag is the same for each bootloader, so the kind is told by comparing this
            // block's number with the locations in the first header.
            if (b == SfsGet16(header0 + (hudson ? 0x1A : 0x12))) {
                LogMessage(LOG_SFS, "  HandleImageFile: I2C bootloader");
                part.i2cBootloader = r;
            } else if (b == SfsGet16(header0 + (hudson ? 0x18 : 0x10))) {
                LogMessage(LOG_SFS, "  HandleImageFile: UART bootloader");
                part.uartBootloader = r;
            } else if (hudson) {
                LogMessage(LOG_SFS, "  HandleImageFile: ROM bootloader");
                part.romBootloader = r;
            } else {
                LogMessage(LOG_SFS, "  HandleImageFile: Other Reno bootloader");
            }
        } else if (tag == SfsTag('F')) {
            if (info.version < SFS_VERSION_3) {
                LogMessageNum(LOG_SFS, "  HandleImageFile: FILE block", length);
                ++part.fileCount;
            } else {
                // Files from version 3 on count as protected once the padding of the last
                // partition has been seen. In a full image with two headers q is 1, so files
                // between the first and the second padding still count as encapsulated; with one
                // header, or when not full, the first padding is enough.
                const uint32_t q = full ? info.headersFound - 1 : 0;
                if (q < 2 && info.partitions[q].padding.start != 0) {
                    LogMessageNum(LOG_SFS, "  HandleImageFile: Protected FILE block", length);
                    ++info.protectedFiles;
                    info.protectedBlocks = uint16_t(info.protectedBlocks + length);
                    // 0 can mean "none yet" because the walk starts at block 2. Only the first
                    // protected file sets the start.
                    if (info.protectedStart == 0)
                        info.protectedStart = uint16_t(b);
                } else {
                    LogMessageNum(LOG_SFS, "  HandleImageFile: Encapsulated FILE block", length);
                    ++part.fileCount;
                }
            }
            const uint32_t id = SfsGet32(block + 8);
            char name[5];
            // The name is packed as four 6-bit characters from bit 8 up, lowest first, each offset
            // by 0x20. An id of 0x2100 gives 0x21 + 0x20 = 'A', followed by three spaces.
            for (int i = 0; i < 4; ++i)
                name[i] = char(((id >> (8 + 6 * i)) & 0x3F) + 0x20);
            name[4] = 0;
            LogMessageStr(LOG_SFS, "  HandleImageFile: FILE ID", name);
        } else if (tag == SfsTag('O')) {
            LogMessage(LOG_SFS, "  HandleImageFile: END block");
            part.end = {uint16_t(b), 1};
            // Past the first padding, both partitions share this end block.
            if (p == 1)
                info.partitions[0].end = {uint16_t(b), 1};
            advance = 1;
        } else {
            // An unknown tag has no usable length, so the search for the next region goes on one
            // block further.
            region = false;
            advance = 1;
        }
        if (region && advance == 0) {
            // A region of length 0 or one that carries the block number past 65535 would make the
            // walk read the same blocks again.
            if (length == 0 || b + length > 0xFFFF) {
                LogMessageNum(LOG_SFS_WARNING, "HandleImageFile: invalid region length", length);
                return CX_STATUS_INVALID_IMAGE_FILE;
            }
            // A region that runs past the image's end ends the walk, as its next block cannot be read.
            if (b + length > info.fileBlocks) {
                // With 100 blocks in the file, a region at block 90 may have length 10, which ends
                // the loop normally, but not 11.
                LogMessageNum(LOG_SFS_WARNING, "HandleImageFile: region beyond the image", b);
                return CX_STATUS_FILE_READ_ERROR;
            }
            advance = length;
        }
        b += advance;
    }
    return CX_STATUS_OK;
}

} // namespace

// Returns INVALID_HANDLE_VALUE for a null path as well as for a failed open, so callers have one
// value to test. Sharing allows other handles to have the file open for writing.
HANDLE OpenImageFile(const wchar_t* path)
{
    if (!path)
        return INVALID_HANDLE_VALUE;
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool IsSfsImageFile(const wchar_t* path)
{
    ImageFile file(path);
    if (!file.isOpen())
        return false;
    uint8_t head[4] = {0, 0, 0, 0};
    DWORD got = 0;
    // ReadFile also succeeds at the end of a file with fewer bytes, so the count is checked to
    // reject files shorter than the tag.
    return ReadFile(file.handle(), head, sizeof head, &got, nullptr) && got == sizeof head &&
           hasTag(head, 'E');
}

// Tells the two layouts apart by which pair of words is programmed, meaning not 0xFFFFFFFF; the
// Reno pair is tested first and wins if both are. The output is zeroed before the tag check, so a
// refused header leaves it empty. At least 36 bytes must be readable.
CxStatus ParseSfsHeader(const uint8_t* header, SfsHeaderInfo* out)
{
    if (!header || !out)
        return CX_STATUS_INVALID_PARAMETER;
    std::memset(out, 0, sizeof *out);
    if (!hasTag(header, 'E'))
        return CX_STATUS_INVALID_IMAGE_FILE;
    if (SfsGet32(header + 0x1C) != 0xFFFFFFFF && SfsGet32(header + 0x20) != 0xFFFFFFFF) {
        LogMessage(LOG_SFS, "  HandleImageFile: Reno SFS");
        out->reno = 1;
        out->version = SfsGet32(header + 0x1C);
        for (int i = 0; i < 8; ++i)
            out->locations[i] = SfsGet16(header + 0x0C + 2 * i);
        return CX_STATUS_OK;
    }
    if (SfsGet32(header + 0x10) != 0xFFFFFFFF && SfsGet32(header + 0x14) != 0xFFFFFFFF) {
        LogMessage(LOG_SFS, "  HandleImageFile: Hudson SFS");
        out->hudson = 1;
        out->version = SfsGet32(header + 0x10);
        // The order matches the Reno array where the walk needs it: in both layouts entry 2 is the
        // UART bootloader's block and entry 3 the I2C one's. Entries 4 to 7 stay 0.
        out->locations[0] = SfsGet16(header + 0x0C);
        out->locations[1] = SfsGet16(header + 0x0A);
        out->locations[2] = SfsGet16(header + 0x18);
        out->locations[3] = SfsGet16(header + 0x1A);
        return CX_STATUS_OK;
    }
    return CX_STATUS_INVALID_IMAGE_FILE;
}

// Seeks to an absolute position, so blocks can be read in any order. The buffer must hold a whole
// block, and after a read error it may be partly overwritten.
CxStatus ReadImageFileBlock(HANDLE file, uint16_t block, uint8_t* buffer, uint32_t size)
{
    if (file == INVALID_HANDLE_VALUE || !file || block > SFS_MAX_IMAGE_BLOCK || !buffer || size < SFS_BLOCK_SIZE)
        return CX_STATUS_INVALID_PARAMETER;
    LogMessageNum2(LOG_SFS, "Reading block at offset", block, uint32_t(block) * SFS_BLOCK_SIZE);
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(block) * SFS_BLOCK_SIZE;
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) {
        LogMessage(LOG_SFS_FILE_ERROR, "ReadImageFileBlock::fseek");
        return CX_STATUS_FILE_READ_ERROR;
    }
    DWORD total = 0;
    // A read may deliver less than was asked for, so it is repeated until the block is full; 0
    // bytes means the end of the file.
    while (total < SFS_BLOCK_SIZE) {
        DWORD got = 0;
        if (!ReadFile(file, buffer + total, SFS_BLOCK_SIZE - total, &got, nullptr) || got == 0)
            break;
        total += got;
    }
    if (total < SFS_BLOCK_SIZE) {
        LogMessageNum(LOG_SFS_FILE_ERROR, "ReadImageFileBlock::fread bytes read", total);
        return CX_STATUS_FILE_READ_ERROR;
    }
    return CX_STATUS_OK;
}

// Returns 1 if all bytes are 0xFF. The addresses give only the length, end excluded, and buffer[0]
// is the byte at start. For 0x100 to 0x10A that is 10 bytes: two words, then two single bytes. An
// empty range counts as erased; a null buffer or reversed range does not.
uint32_t IsErasedRange(const uint8_t* buffer, uint32_t start, uint32_t end)
{
    if (!buffer || start > end)
        return 0;
    const uint32_t n = end - start;
    uint32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        uint32_t word;
        std::memcpy(&word, buffer + i, 4);
        if (word != 0xFFFFFFFF)
            return 0;
    }
    for (; i < n; ++i)
        if (buffer[i] != 0xFF)
            return 0;
    return 1;
}

// Analyses the image at path. The result is copied to out on failure too, holding whatever was
// found, so callers must check the status first; a null out just yields the status.
CxStatus HandleImageFile(const wchar_t* path, SfsImageInfo* out)
{
    SfsImageInfo info;
    std::memset(&info, 0, sizeof info);
    CxStatus status = CX_STATUS_OK;

    const uint32_t size = GetFileSizeW(path);
    // Rounds up, so a file one byte longer than 3 blocks is logged as 4 before the check below
    // refuses it.
    info.fileBlocks = uint16_t((uint64_t(size) + SFS_BLOCK_SIZE - 1) / SFS_BLOCK_SIZE);
    LogMessageNum(LOG_SFS, "HandleImageFile: file size", size);
    LogMessageNum(LOG_SFS, "HandleImageFile: # of blocks", info.fileBlocks);
    if (size == 0 || size % SFS_BLOCK_SIZE != 0) {
        status = CX_STATUS_PATCH_SIZE_CONFLICT;
    } else {
        LogMessage(LOG_SFS, "HandleImageFile: ====== opening file =========");
        ImageFile file(path);
        std::unique_ptr<uint8_t[]> block(file.isOpen() ? new (std::nothrow) uint8_t[SFS_BLOCK_SIZE] : nullptr);
        if (!file.isOpen()) {
            LogMessage(LOG_SFS_FILE_ERROR, "HandleImageFile::fopen");
            status = CX_STATUS_FILE_OPEN_ERROR;
        } else if (!block) {
            LogMessage(LOG_SFS_FILE_ERROR, "HandleImageFile::malloc(SFS_BLOCKSIZE)");
            status = CX_STATUS_INSUFFICIENT_MEMORY;
        } else {
            // Both slots are read even when there is one header, so a file of a single block fails
            // with a read error. A second block without the tag just leaves the count at 1.
            for (uint16_t h = 0; h < 2 && status == CX_STATUS_OK; ++h) {
                status = ReadImageFileBlock(file.handle(), h, block.get(), SFS_BLOCK_SIZE);
                if (status == CX_STATUS_OK && hasTag(block.get(), 'E')) {
                    LogMessage(LOG_SFS, "HandleImageFile: HEADER block");
                    std::memcpy(info.partitions[h].header, block.get(), sizeof info.partitions[h].header);
                    ++info.headersFound;
                }
            }
            // If block 0 had no tag, its header copy is still zero and is refused here. Past this
            // point headersFound is therefore at least 1, which the division below relies on.
            if (status == CX_STATUS_OK)
                status = ParseSfsHeader(info.partitions[0].header, &info.header);
            if (status == CX_STATUS_OK) {
                const uint8_t* h0 = info.partitions[0].header;
                if (info.header.hudson)
                    info.flags |= SFS_IMAGE_HUDSON;
                if (info.header.reno)
                    info.flags |= SFS_IMAGE_RENO;
                info.version = info.header.version;
                info.sfsSize = SfsGet16(h0 + 6);
                // Exactly one of the three flags gets set: full when the header's size equals the
                // file's, otherwise complete before version 3 and partial from it on.
                if (info.sfsSize == info.fileBlocks)
                    info.flags |= SFS_IMAGE_FULL;
                else
                    info.flags |= info.version < SFS_VERSION_3 ? SFS_IMAGE_COMPLETE : SFS_IMAGE_PARTIAL;
                if (info.version < SFS_VERSION_3) {
                    info.partitionSize = info.sfsSize;
                } else {
                    // Both block numbers are inclusive, hence the + 1: 2 and 101 span 100 blocks,
                    // which two headers split into partitions of 50.
                    const uint16_t span = uint16_t(SfsGet16(h0 + 0x2E) - SfsGet16(h0 + 0x2C) + 1);
                    info.partitionSize = uint16_t(span / info.headersFound);
                    info.partitionsV3 = info.headersFound;
                }
                LogMessageNum(LOG_SFS, "HandleImageFile: version", info.version);
                LogMessageNum(LOG_SFS, "HandleImageFile: SFS size", info.sfsSize);
                LogMessageNum(LOG_SFS, "HandleImageFile: # of partitions", info.headersFound);
                LogMessageNum(LOG_SFS, "HandleImageFile: partition size", info.partitionSize);
                LogMessageNum(LOG_SFS, "HandleImageFile: is full", (info.flags & SFS_IMAGE_FULL) ? 1 : 0);
                LogMessageNum(LOG_SFS, "HandleImageFile: is complete", (info.flags & SFS_IMAGE_COMPLETE) ? 1 : 0);
                LogMessageNum(LOG_SFS, "HandleImageFile: is partial", (info.flags & SFS_IMAGE_PARTIAL) ? 1 : 0);
                status = walkRegions(file.handle(), block.get(), info);
            }
        }
        block.reset();
        // Closed explicitly so that a failure can be reported; it replaces any earlier status.
        if (file.isOpen() && !file.close()) {
            LogMessage(LOG_SFS_FILE_ERROR, "HandleImageFile::fclose");
            status = CX_STATUS_FILE_CLOSE_ERROR;
        }
    }

    // When two headers are present but the image is not full, partition 1 is derived from
    // partition 0 by moving each region up one partition size: a start of 4 with a size of 50
    // becomes 54. This replaces what the walk recorded there, except for the end block, which is
    // kept.
    if (info.headersFound == 2 && !(info.flags & SFS_IMAGE_FULL)) {
        const SfsPartitionInfo& p0 = info.partitions[0];
        SfsPartitionInfo& p1 = info.partitions[1];
        auto shifted = [&](const SfsRegion& r) { return SfsRegion{uint16_t(r.start + info.partitionSize), r.length}; };
        p1.romBootloader = shifted(p0.romBootloader);
        p1.image = shifted(p0.image);
        p1.chunk = shifted(p0.chunk);
        p1.uartBootloader = shifted(p0.uartBootloader);
        p1.i2cBootloader = shifted(p0.i2cBootloader);
        p1.encapsulation = shifted(p0.encapsulation);
        p1.padding = shifted(p0.padding);
        p1.fileCount = p0.fileCount;
    }
    if (out)
        *out = info;
    return status;
}

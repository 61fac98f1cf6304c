// Files in the SFS file system of a CX20805's flash. A file is a region whose header carries its id;
// its data begins in the region's second block, so a write never erases the header block. A new
// file is "SFSN" until it is closed: close marks it final ("SFSF") and only then retires the file
// it replaces ("SFS@"); both marks only clear bits, so neither needs an erase.
#include "CxAudioHidDev20805.h"

#include "CxLog.h"
#include "CxSfsFiles.h"
#include "CxSfsImage.h"

#include <cstring>

namespace {

// One table serves all device objects. SfsCreateFile and SfsOpenFile hand a slot's index out as
// the file's handle, and the device field ties the slot to the object that opened it, so
// entryChecks refuses the index to another.
SfsFileEntry g_files[SFS_OPEN_FILES];

SfsFileEntry* freeEntry()
{
    for (uint32_t i = 0; i < SFS_OPEN_FILES; ++i)
        if (!g_files[i].inUse)
            return &g_files[i];
    return nullptr;
}

bool isTag(uint32_t tag, const char* letters)
{
    for (const char* l = letters; *l; ++l)
        if (tag == SfsTag(*l))
            return true;
    return false;
}

} // namespace

// Compares the id alone, not the device or the area: an id open on one device counts as open for
// all of them.
bool IsFileOpen(uint32_t fileId)
{
    for (const SfsFileEntry& e : g_files)
        if (e.inUse && e.fileId == fileId)
            return true;
    return false;
}

bool IsFileTableFull()
{
    for (const SfsFileEntry& e : g_files)
        if (!e.inUse)
            return false;
    return true;
}

SfsFileEntry* SfsFileTableEntry(uint32_t index)
{
    return index < SFS_OPEN_FILES ? &g_files[index] : nullptr;
}

// Forgets this device's files without touching the flash. A created file that was not closed keeps
// its SFSN mark, and the file it was to replace stays in force.
void CxAudioHidDev20805::closeOpenFiles()
{
    for (uint32_t i = 0; i < SFS_OPEN_FILES; ++i)
        if (g_files[i].inUse && g_files[i].device == this) {
            std::memset(&g_files[i], 0, sizeof g_files[i]);
            g_files[i].index = i;
        }
}

CxStatus CxAudioHidDev20805::sfsWalkHeader(uint32_t block, uint8_t* header12)
{
    // Zeroes match no tag, so a header that was not read cannot pass for the previous one in the
    // caller's reused buffer.
    std::memset(header12, 0, SFS_FILE_HEADER);
    return SpimemRead(block * SFS_BLOCK_SIZE, SFS_FILE_HEADER, header12, SFS_FILE_HEADER, nullptr);
}

namespace {

CxStatus commonChecks(uint32_t spiAvailable, uint32_t flags, uint32_t fileId, bool create, uint32_t size,
                      const uint32_t* index)
{
    const uint32_t area = flags & 3;
    // Condition and status alternate, and the count given to CheckConditions is in pairs: 9 for
    // these 18 elements. Of the area bits exactly one must be set, so 1 and 2 pass. A size must
    // fit the 16-bit length field of a region header; SfsOpenFile passes create as false, which
    // turns both size checks off.
    const uint32_t checks[] = {spiAvailable == 0, CX_STATUS_INVALID_OPERATION,
                               area == 0, CX_STATUS_INVALID_FILE_LOCATION,
                               area == 3, CX_STATUS_INVALID_FILE_LOCATION,
                               fileId == 0, CX_STATUS_INVALID_FILE_NAME,
                               create && size == 0, CX_STATUS_INVALID_FILE_SIZE,
                               create && size > 0xFFFF, CX_STATUS_INVALID_FILE_SIZE,
                               index == nullptr, CX_STATUS_INVALID_FILE_INDEX,
                               IsFileOpen(fileId), CX_STATUS_FILE_ALREADY_OPEN,
                               IsFileTableFull(), CX_STATUS_FILE_TABLE_FULL};
    return CheckConditions(checks, 9);
}

} // namespace

// The size counts blocks and includes the header block, so 3 gives two blocks of data. One walk
// finds the file to replace, a free region that fits and the end marker; the region is then
// claimed in flash and entered in g_files. The old file is only remembered here, and SfsCloseFile
// retires it.
CxStatus CxAudioHidDev20805::SfsCreateFile(uint32_t flags, uint32_t fileId, uint32_t size, uint32_t* index)
{
    CxStatus status = commonChecks(spiAvailable_, flags, fileId, true, size, index);
    if (status != CX_STATUS_OK)
        return status;
    CxSpimemInfo info;
    status = SpimemInfo(&info);
    if (status != CX_STATUS_OK)
        return status;
    if ((flags & CX_SFS_STORAGE_AREA) && info.storageStart == 0xFFFF)
        return CX_STATUS_INVALID_FILE_LOCATION;

    uint32_t b = (flags & CX_SFS_STORAGE_AREA) ? info.storageStart : info.filesStart;
    uint32_t replaceBlock = 0, replaceLength = 0;
    uint32_t freeBlock = 0, freeLength = 0;
    uint32_t marker = 0, markerBlock = 0, markerLength = 0;
    uint8_t h[SFS_FILE_HEADER];
    while (b < info.sfsSize) {
        status = sfsWalkHeader(b, h);
        if (status != CX_STATUS_OK)
            return status;
        const uint32_t tag = SfsGet32(h);
        const uint16_t length = SfsGet16(h + 4);
        if (tag == SfsTag('K') || tag == SfsTag('O')) {
            marker = tag;
            markerBlock = b;
            markerLength = length;
            break;
        }
        if (!isTag(tag, "FN@JHLEAG")) {
            ++b;
            continue;
        }
        // A length of 0 would hold the walk at this block for ever, and block numbers past 0xFFFF
        // do not fit the 16-bit fields of SfsFileEntry.
        if (length == 0 || b + length > 0xFFFF) {
            LogMessageNum(CX_LOG_SFS | CX_LOG_ERROR, "SfsCreateFile: region of no length", b);
            return CX_STATUS_CORRUPTED_FILE_SYSTEM;
        }
        if (tag == SfsTag('F') && SfsGet32(h + 8) == fileId) {
            replaceBlock = b;
            replaceLength = length;
        } else if ((tag == SfsTag('@') || tag == SfsTag('N')) && length >= size) {
            // The first region large enough is kept, and only an exact fit displaces a larger one.
            // For size 3 and free regions of 5, 4 and 3 blocks in that order, 5 is taken, 4 is
            // passed over and 3 wins.
            if (freeLength == 0 || (length == size && freeLength > size)) {
                freeBlock = b;
                freeLength = length;
            }
        }
        b += length;
    }

    // A free region is preferred and leaves the end marker where it is. Otherwise the file takes
    // the marker's place, and both comparisons are strict so that a block remains behind the file
    // for the moved marker.
    uint32_t fileBlock = 0, regionLength = 0;
    if (freeLength) {
        fileBlock = freeBlock;
        regionLength = freeLength;
    } else if (marker == SfsTag('O') && markerBlock + size < info.sfsSize) {
        fileBlock = markerBlock;
        regionLength = size;
    } else if (marker == SfsTag('K') && size < markerLength) {
        fileBlock = markerBlock;
        regionLength = size;
    } else {
        // No free region, and no room before the end of the file system.
        return CX_STATUS_FILE_SYSTEM_FULL;
    }

    status = SpimemProtect(0);
    if (status == CX_STATUS_OK && !freeLength) {
        // The end marker moves behind the new file first: until the file's header is written the
        // old marker still ends the walk where it did.
        uint8_t m[8];
        SfsPut32(m, marker);
        // With 'K' at block 40 and length 10, a file of 3 blocks takes 40 to 42 and the marker
        // moves to 43 with length 7. For 'O' only the four tag bytes are written, as the walk
        // stops on the tag before it looks at a length.
        SfsPut16(m + 4, uint16_t(marker == SfsTag('K') ? markerLength - size : 1));
        SfsPut16(m + 6, 0);
        status = SpimemEraseBlock(fileBlock + size);
        if (status == CX_STATUS_OK)
            status = SpimemWrite((fileBlock + size) * SFS_BLOCK_SIZE, marker == SfsTag('K') ? 8 : 4, m,
                                 sizeof m, nullptr);
    }
    if (status == CX_STATUS_OK) {
        SfsPut32(h, SfsTag('N'));
        // The whole region is recorded, not the size asked for: 3 blocks placed in a region of 5
        // keep length 5, so the next walk still lands on the following header.
        SfsPut16(h + 4, uint16_t(regionLength));
        SfsPut16(h + 6, 0);
        SfsPut32(h + 8, fileId);
        // Only the header block is erased here; SfsWriteFile erases data blocks as it reaches
        // them.
        status = SpimemEraseBlock(fileBlock);
        if (status == CX_STATUS_OK)
            status = SpimemWrite(fileBlock * SFS_BLOCK_SIZE, SFS_FILE_HEADER, h, sizeof h, nullptr);
    }
    if (status == CX_STATUS_OK) {
        // Not null here: commonChecks refused a full table, and nothing since then in this
        // function has taken a slot.
        SfsFileEntry* e = freeEntry();
        const uint32_t i = uint32_t(e - g_files);
        *e = SfsFileEntry{};
        e->index = i;
        e->fileId = fileId;
        e->inUse = 1;
        e->position = 0;
        e->sizeLimit = (regionLength - 1) * SFS_BLOCK_SIZE;
        e->startBlock = uint16_t(fileBlock);
        e->length = uint16_t(regionLength);
        // 0 stands for no file to replace, which works because block 0 belongs to the SFS header.
        e->replacedBlock = uint16_t(replaceBlock);
        e->replacedLength = uint16_t(replaceLength);
        e->created = 1;
        e->device = this;
        *index = i;
    }
    const CxStatus protect = SpimemProtect(1);
    return status != CX_STATUS_OK ? status : protect;
}

// Takes the first final file with this id before the end marker. The fields created and
// replacedBlock stay 0, so closing the file writes nothing to flash. A header that cannot be read
// is reported as file not found.
CxStatus CxAudioHidDev20805::SfsOpenFile(uint32_t flags, uint32_t fileId, uint32_t* index)
{
    CxStatus status = commonChecks(spiAvailable_, flags, fileId, false, 0, index);
    if (status != CX_STATUS_OK)
        return status;
    CxSpimemInfo info;
    if (SpimemInfo(&info) != CX_STATUS_OK)
        return CX_STATUS_FILE_NOT_FOUND;
    if ((flags & CX_SFS_STORAGE_AREA) && info.storageStart == 0xFFFF)
        return CX_STATUS_FILE_NOT_FOUND;
    uint32_t b = (flags & CX_SFS_STORAGE_AREA) ? info.storageStart : info.filesStart;
    uint8_t h[SFS_FILE_HEADER];
    while (b < info.sfsSize) {
        if (sfsWalkHeader(b, h) != CX_STATUS_OK)
            return CX_STATUS_FILE_NOT_FOUND;
        const uint32_t tag = SfsGet32(h);
        const uint16_t length = SfsGet16(h + 4);
        if (tag == SfsTag('K') || tag == SfsTag('O'))
            break;
        if (!isTag(tag, "FJHLEA@GN")) {
            ++b;
            continue;
        }
        if (length == 0 || b + length > 0xFFFF) {
            LogMessageNum(CX_LOG_SFS | CX_LOG_ERROR, "SfsOpenFile: region of no length", b);
            return CX_STATUS_CORRUPTED_FILE_SYSTEM;
        }
        if (tag == SfsTag('F') && SfsGet32(h + 8) == fileId) {
            SfsFileEntry* e = freeEntry();
            const uint32_t i = uint32_t(e - g_files);
            *e = SfsFileEntry{};
            e->index = i;
            e->fileId = fileId;
            e->inUse = 1;
            // The first block is the header, so a region of 5 blocks gives 4 blocks of data; a
            // region of 1 gives none, and transfers then return CX_STATUS_BEYOND_FILE.
            e->sizeLimit = (uint32_t(length) - 1) * SFS_BLOCK_SIZE;
            e->startBlock = uint16_t(b);
            e->length = length;
            e->device = this;
            *index = i;
            return CX_STATUS_OK;
        }
        b += length;
    }
    return CX_STATUS_FILE_NOT_FOUND;
}

namespace {

CxStatus entryChecks(uint32_t spiAvailable, uint32_t index, const CxAudioHidDev20805* device)
{
    const SfsFileEntry* e = SfsFileTableEntry(index);
    // All conditions are evaluated while the array is built, even for an index out of range, so
    // the last one must test e before using it.
    const uint32_t checks[] = {spiAvailable == 0, CX_STATUS_INVALID_OPERATION,
                               e == nullptr, CX_STATUS_INVALID_FILE_INDEX,
                               e && (!e->inUse || e->device != device), CX_STATUS_INVALID_FILE_INDEX};
    return CheckConditions(checks, 3);
}

// What a read and a write check first: the entry, then the caller's buffer and count.
CxStatus transferChecks(uint32_t spiAvailable, uint32_t index, const CxAudioHidDev20805* device, const void* buffer,
                        uint32_t length, const uint32_t* count)
{
    const CxStatus status = entryChecks(spiAvailable, index, device);
    if (status != CX_STATUS_OK)
        return status;
    const uint32_t checks[] = {buffer == nullptr, CX_STATUS_NULL_BUFFER, length == 0, CX_STATUS_ZERO_BUFFER_SIZE,
                               count == nullptr, CX_STATUS_INVALID_PARAMETER};
    return CheckConditions(checks, 3);
}

} // namespace

// Continues at the position that earlier transfers left. A request longer than the room left is
// cut rather than refused, so the caller must compare count with length.
CxStatus CxAudioHidDev20805::SfsWriteFile(uint32_t index, const uint8_t* buffer, uint32_t length, uint32_t* count)
{
    CxStatus status = transferChecks(spiAvailable_, index, this, buffer, length, count);
    if (status != CX_STATUS_OK)
        return status;
    SfsFileEntry& e = g_files[index];
    *count = 0;
    // The limit is known before anything is erased.
    const uint32_t n = length < e.sizeLimit ? length : e.sizeLimit;
    if (n == 0)
        return CX_STATUS_BEYOND_FILE;
    const uint32_t dataBlock = e.startBlock + 1u;
    status = SpimemProtect(0);
    // A block is erased when the write reaches its first byte; one begun by an earlier write was
    // erased then.
    const uint32_t first = (e.position + SFS_BLOCK_SIZE - 1) / SFS_BLOCK_SIZE;
    // Rounding first up skips a block already begun. From the middle of data block 0, a write of
    // one block's length has first 1 and last 1 and erases only block 1; a write of a quarter
    // block has first 1 and last 0 and erases nothing.
    const uint32_t last = (e.position + n - 1) / SFS_BLOCK_SIZE;
    for (uint32_t blk = first; status == CX_STATUS_OK && blk <= last; ++blk)
        status = SpimemEraseBlock(dataBlock + blk);
    if (status == CX_STATUS_OK)
        status = SpimemWrite(dataBlock * SFS_BLOCK_SIZE + e.position, n, buffer, n, nullptr);
    // Position and limit move together, so their sum stays the data size of the region; a failure
    // changes neither.
    if (status == CX_STATUS_OK) {
        e.position += n;
        e.sizeLimit -= n;
        *count = n;
    }
    const CxStatus protect = SpimemProtect(1);
    return status != CX_STATUS_OK ? status : protect;
}

// Shares position and sizeLimit with SfsWriteFile. The limit is the region's room in whole blocks,
// as the header keeps no byte count, so a read can run past the last byte that was written.
CxStatus CxAudioHidDev20805::SfsReadFile(uint32_t index, uint8_t* buffer, uint32_t length, uint32_t* count)
{
    CxStatus status = transferChecks(spiAvailable_, index, this, buffer, length, count);
    if (status != CX_STATUS_OK)
        return status;
    SfsFileEntry& e = g_files[index];
    *count = 0;
    const uint32_t n = length < e.sizeLimit ? length : e.sizeLimit;
    if (n == 0)
        return CX_STATUS_BEYOND_FILE;
    status = SpimemRead((e.startBlock + 1u) * SFS_BLOCK_SIZE + e.position, n, buffer, n, nullptr);
    if (status == CX_STATUS_OK) {
        e.position += n;
        e.sizeLimit -= n;
        *count = n;
    }
    return status;
}

CxStatus CxAudioHidDev20805::SfsCloseFile(uint32_t index)
{
    CxStatus status = entryChecks(spiAvailable_, index, this);
    if (status != CX_STATUS_OK)
        return status;
    SfsFileEntry& e = g_files[index];
    if (e.created || e.replacedBlock) {
        status = SpimemProtect(0);
        // The new file is final before the one it replaces is retired: a power loss between the two
        // leaves both complete, never neither.
        if (status == CX_STATUS_OK && e.created) {
            uint8_t tag[4];
            // Going from 'N' (0x4E) to 'F' (0x46) clears one bit, and from 'F' to '@' (0x40) below
            // clears two more.
            SfsPut32(tag, SfsTag('F'));
            status = SpimemWrite(uint32_t(e.startBlock) * SFS_BLOCK_SIZE, 4, tag, 4, nullptr);
        }
        if (status == CX_STATUS_OK && e.replacedBlock) {
            uint8_t tag[4];
            SfsPut32(tag, SfsTag('@'));
            status = SpimemWrite(uint32_t(e.replacedBlock) * SFS_BLOCK_SIZE, 4, tag, 4, nullptr);
        }
        const CxStatus protect = SpimemProtect(1);
        if (status == CX_STATUS_OK)
            status = protect;
        // After a failure the slot stays in use with its fields intact, so the close can be
        // repeated; writing the same tag again changes no bits.
        if (status != CX_STATUS_OK)
            return status;
    }
    std::memset(&e, 0, sizeof e);
    e.index = index;
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDev20805::SfsUnsupported1(uint32_t, uint32_t)
{
    return CX_STATUS_NOT_IMPLEMENTED;
}

CxStatus CxAudioHidDev20805::SfsUnsupported2(uint32_t, uint32_t)
{
    return CX_STATUS_NOT_IMPLEMENTED;
}

CxStatus CxAudioHidDev20805::SfsUnsupported3(uint32_t)
{
    return CX_STATUS_NOT_IMPLEMENTED;
}

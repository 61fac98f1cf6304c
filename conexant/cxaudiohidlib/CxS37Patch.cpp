/*
 * Reads S37 records from a file or an array of lines and analyses them, writes them to a device or
 * verifies them against it. ApplyS37Patch takes one line at a time from LineSource and gives it to
 * PatchRun, which checks the record and transfers it at once, so records before a bad one have
 * already reached the device. The image mirror and the ignore table outlast a call: an analysing
 * run clears and refills them, and a later write or verify run can honour the ranges it found.
 * Analysis therefore has to come before such a run. The remaining functions are helpers for files,
 * hexadecimal text, EEPROM sizes and serial texts.
 */
#include "CxS37Patch.h"

#include "CxLog.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

// A range with both ends included, so a single address has `first` equal to `last` and a range may
// end at 0xFFFFFFFF.
struct IgnoreEntry {
    uint32_t unused;
    uint32_t first;
    uint32_t last;
    uint32_t flag;
};

// Process-wide state of the patch code; the library is used from one thread.
uint8_t g_imageMirror[CX_S37_IMAGE_MIRROR];
// Only the first g_ignoreCount entries count. Ranges may overlap or repeat, as lookups just search
// for a hit.
IgnoreEntry g_ignoreTable[CX_IGNORE_TABLE_SIZE];
uint32_t g_ignoreCount = 0;

const char kConexantText[] = "(C) CONEXANT";

// Image offsets of the EEPROM layout values.
enum : uint32_t {
    // The 16-bit values at 44, 46, 48 and 56 take two bytes each, low byte first.
    kImageTextOffset = 2,
    kImagePatchMarker = 20,
    kImageLayoutSignature = 41,
    kImageLayoutVersion = 42,
    kImageAppStatus = 43,
    kImageVendorId = 44,
    kImageProductId = 46,
    kImageRevision = 48,
    kImageSerialPointer = 56,
    kImageVersionB = 0x411,
    kImageVersionA = 0x412,
};

// Values of hexadecimal digits, 0xFF for any other character.
struct HexTable {
    uint8_t value[256];
    // Runs at compile time, so the table is ready before any other static object needs it. Digit
    // values end at 15, which leaves 0xFF free as the mark for other characters, the terminating
    // zero among them.
    constexpr HexTable() : value()
    {
        for (int c = 0; c < 256; ++c)
            value[c] = 0xFF;
        for (int c = '0'; c <= '9'; ++c)
            value[c] = uint8_t(c - '0');
        for (int c = 'a'; c <= 'f'; ++c)
            value[c] = uint8_t(c - 'a' + 10);
        for (int c = 'A'; c <= 'F'; ++c)
            value[c] = uint8_t(c - 'A' + 10);
    }
};
constexpr HexTable kHex;

// Two digits; the second is looked at only when the first is one (the text may end there).
inline bool hexByte(const char* text, uint32_t* value)
{
    // The cast matters: a plain char above 0x7F may be negative and would index before the table.
    const uint8_t hi = kHex.value[uint8_t(text[0])];
    if (hi == 0xFF)
        return false;
    const uint8_t lo = kHex.value[uint8_t(text[1])];
    if (lo == 0xFF)
        return false;
    *value = uint32_t(hi << 4 | lo);
    return true;
}

uint16_t mirrorU16(uint32_t offset)
{
    return uint16_t(g_imageMirror[offset] | (g_imageMirror[offset + 1] << 8));
}

// Last address of a range of length bytes (length >= 1), kept inside the 32-bit space.
uint32_t lastOf(uint32_t address, uint32_t length)
{
    // Computed in 64 bits so that the sum cannot wrap: 0xFFFFFFF0 with length 0x20 gives
    // 0x10000000F, which is cut to 0xFFFFFFFF instead of becoming 0xF.
    const uint64_t last = uint64_t(address) + length - 1;
    return last > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(last);
}

// The count byte of a line is at most 255 and includes 5 bytes that are not data, so at most 250
// data bytes are used. Bytes from `count` on are not initialised.
struct S37Record {
    uint32_t address = 0;
    uint32_t count = 0;
    uint8_t data[255];
};

// A patch file opened for reading through the Windows API, which takes the wide path as it is.
class PatchFile {
public:
    explicit PatchFile(const wchar_t* path)
        : handle_(CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    ~PatchFile() { close(); }
    // A copy would close the same handle a second time.
    PatchFile(const PatchFile&) = delete;
    PatchFile& operator=(const PatchFile&) = delete;

    bool isOpen() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE handle() const { return handle_; }
    // Closing by hand lets the caller see a failure, which the destructor cannot report. The
    // handle is invalidated either way, so a second call does nothing and returns true.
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

// One line of input, with the source it came from. A file is read as text: a carriage return
// and line feed pair reads as one line feed, and the input ends at a CTRL+Z. A line holds at
// most CX_S37_MAX_LINE characters with its line feed; of a longer one only that many are taken.
class LineSource {
public:
    LineSource(HANDLE file, const char* const* lines, uint32_t count)
        : file_(file), lines_(lines), count_(count)
    {
    }

    // TooLong still delivers the characters that were taken; End and ReadError deliver no complete
    // line.
    enum Result { Line, End, ReadError, TooLong };

    Result next(std::string& line)
    {
        line.clear();
        // An invalid handle selects the array of lines, so a file that failed to open must not get
        // this far.
        if (file_ == INVALID_HANDLE_VALUE) {
            if (index_ >= count_)
                return End;
            const char* text = lines_[index_++];
            if (!text)
                return Line;  // an empty line: not a record
            // Looks one character past the limit, enough to tell a longer line from one that just
            // fits without scanning all of it.
            const size_t length = strnlen(text, CX_S37_MAX_LINE + 1);
            line.assign(text, std::min<size_t>(length, CX_S37_MAX_LINE));
            return length > CX_S37_MAX_LINE ? TooLong : Line;
        }
        while (line.size() < CX_S37_MAX_LINE) {
            const int c = get();
            if (c == kError)
                return ReadError;
            // A last line without a line feed is still a line. End is reported only when nothing
            // was collected.
            if (c == kEnd)
                return line.empty() ? End : Line;
            // The line feed stays in the line, and parse accepts it as the one allowed trailing
            // character.
            line.push_back(char(c));
            if (c == '\n')
                return Line;
        }
        // As many characters as a line may hold and no line feed among them: the line is longer
        // unless the input ends here.
        const int c = peekRaw();
        if (c == kError)
            return ReadError;
        return c == kEnd ? Line : TooLong;
    }

private:
    static constexpr int kEnd = -1;
    static constexpr int kError = -2;

    // The next character as text-mode reading gives it.
    int get()
    {
        const int c = raw();
        if (c != '\r')
            return c;
        // Peeking may refill the buffer, so a pair split between two reads is still joined. A
        // carriage return without a line feed behind it is handed on unchanged.
        const int n = peekRaw();
        if (n == '\n') {
            ++pos_;
            return '\n';
        }
        return n == kError ? kError : c;
    }

    // Moves on only for a real character, so end and error are reported again on the next call.
    int raw()
    {
        const int c = peekRaw();
        if (c >= 0)
            ++pos_;
        return c;
    }

    int peekRaw()
    {
        if (pos_ == len_ && !fill())
            return kError;
        // The cast keeps bytes from 0x80 up positive; a negative char could be taken for kEnd or
        // kError.
        return pos_ == len_ ? kEnd : uint8_t(buffer_[pos_]);
    }

    bool fill()
    {
        pos_ = 0;
        len_ = 0;
        // Once the end was seen the file is not read again; otherwise text behind a CTRL+Z would
        // come in with the next block.
        if (ended_)
            return true;
        DWORD got = 0;
        if (!ReadFile(file_, buffer_, sizeof buffer_, &got, nullptr))
            return false;
        len_ = got;
        if (got == 0)
            ended_ = true;
        // Text-mode reading ends the input at a CTRL+Z, which some tools append to the file.
        if (const void* eof = std::memchr(buffer_, 0x1A, len_)) {
            // Characters before the CTRL+Z are still handed out; only the rest of the block is
            // cut.
            len_ = size_t(static_cast<const char*>(eof) - buffer_);
            ended_ = true;
        }
        return true;
    }

    HANDLE file_;
    char buffer_[16384];
    size_t pos_ = 0;
    size_t len_ = 0;
    bool ended_ = false;
    const char* const* lines_;
    uint32_t count_;
    uint32_t index_ = 0;
};

// Adds the counters of one device call to the total. The last address and the verified mark are
// replaced, not added, and the first address, memory type, data and failure lists are not taken
// over.
void accumulate(CxPatchStatistics& total, const CxPatchStatistics& part)
{
    total.requestedBytes += part.requestedBytes;
    total.bytesDone += part.bytesDone;
    total.bytesLeft += part.bytesLeft;
    total.mismatches += part.mismatches;
    total.ignoredBytes += part.ignoredBytes;
    total.lastLength += part.lastLength;
    total.failedBytes += part.failedBytes;
    total.ignoredBytes2 += part.ignoredBytes2;
    total.lastAddress = part.lastAddress;
    total.verified = part.verified;
}

void resetStatistics(CxPatchStatistics& statistics)
{
    std::memset(&statistics, 0, sizeof statistics);
    // Has to follow the clearing, which also wipes the size word.
    statistics.size = sizeof statistics;
}

// Copies back at most the record's own size and the size the caller set in its first word.
void copyResult(void* result, const void* record, uint32_t recordSize)
{
    if (!result)
        return;
    // The size is read before the record is copied over it and put back afterwards, so the
    // caller's word survives. With a caller size of 20 and a record of 56, 20 bytes are copied;
    // with 0, none. memcpy avoids any demand on the alignment of `result`.
    uint32_t callerSize;
    std::memcpy(&callerSize, result, sizeof callerSize);
    const uint32_t n = std::min(callerSize, recordSize);
    if (n == 0)
        return;
    std::memcpy(result, record, n);
    if (n >= sizeof callerSize)
        std::memcpy(result, &callerSize, sizeof callerSize);
}

// The first three data bytes of a record; `valid` stays false for a record with fewer.
struct Signature {
    bool valid = false;
    uint8_t bytes[3] = {0, 0, 0};
};

bool hasDeviceSignature(const Signature& s)
{
    return s.valid && s.bytes[0] == 'C' && s.bytes[1] == 'X';
}

// The patch operation in one place: its counters and the records seen.
class PatchRun {
public:
    PatchRun(ICxAudioHidDev* device, CxProgressCallback callback, void* context, uint32_t memoryType,
             uint32_t options, bool holdFirstByte)
        : device_(device), callback_(callback), context_(context), memoryType_(memoryType), options_(options),
          holdFirstByte_(holdFirstByte)
    {
        std::memset(&info_, 0, sizeof info_);
        info_.size = sizeof info_;
        resetStatistics(running_);
    }

    // Follows from the options alone: a run that neither writes nor verifies analyses, and then
    // needs no device.
    bool analysing() const { return !(options_ & (CX_PATCH_WRITE | CX_PATCH_VERIFY)); }

    CxStatus processLine(const std::string& line);
    void analyse(CxStatus& status);
    void copyBack(void* result) const;

private:
    CxStatus parse(const std::string& line, S37Record& record);
    CxStatus write(const S37Record& record);
    CxStatus verify(const S37Record& record);
    CxStatus progress(const CxPatchStatistics* statistics);

    ICxAudioHidDev* device_;
    CxProgressCallback callback_;
    void* context_;
    uint32_t memoryType_;
    uint32_t options_;
    bool holdFirstByte_;  // address 0 is not written: the caller writes it once everything else is in place
    CxPatchFileInfo info_;
    // Counted for every run but passed to info_ only by analyse, and there only for chip family 0.
    uint32_t unsafeBytes_ = 0;
    // Separates "no data yet" from a highest address of 0.
    bool anyData_ = false;
    // The two latest data records, since the device signature may stand in either.
    Signature last_, preLast_;
    CxPatchStatistics running_;  // counters of the whole operation
    // Number of used entries in running_.failures, at most 60; the failure counters may go higher.
    uint32_t failureCount_ = 0;
};

// Decodes and checks one S3 line. Counters and image mirror are updated while the data is decoded,
// before the checksum is known, so they also reflect a record that is refused. No length test is
// needed for the hexadecimal fields, because the terminating zero is no digit and stops the
// reading.
CxStatus PatchRun::parse(const std::string& line, S37Record& record)
{
    const char* text = line.c_str();
    uint32_t value = 0;
    if (!hexByte(text + 2, &value)) {
        LogMessage(33, "ApplyPatch(invalid size part)");
        return CX_STATUS_INVALID_PATCH_FILE;
    }
    if (value < 5) {
        LogMessage(33, "ApplyPatch(size is too small)");
        return CX_STATUS_INVALID_PATCH_FILE;
    }
    record.count = value - 5;
    info_.payloadBytes += record.count;
    if (!ParseHex(text + 4, 8, &record.address)) {
        LogMessage(33, "ApplyPatch(invalid Address part)");
        return CX_STATUS_INVALID_PATCH_FILE;
    }
    // A record without data bytes covers no address.
    if (record.count > 0) {
        const uint32_t last = lastOf(record.address, record.count);
        if (!anyData_ || last > info_.highestAddress)
            info_.highestAddress = last;
        anyData_ = true;
    }

    uint32_t sum = value + (record.address >> 24) + ((record.address >> 16) & 0xFF) +
                   ((record.address >> 8) & 0xFF) + (record.address & 0xFF);
    for (uint32_t i = 0; i < record.count; ++i) {
        uint32_t byte = 0;
        if (!hexByte(text + 12 + 2 * i, &byte)) {
            LogMessage(33, "ApplyPatch(invalid Payload part)");
            return CX_STATUS_INVALID_PATCH_FILE;
        }
        record.data[i] = uint8_t(byte);
        sum += byte;
        const uint64_t address = uint64_t(record.address) + i;
        // The address is 64 bits wide, so a record running past 0xFFFFFFFF does not wrap round
        // into the start of the mirror.
        if (address < CX_S37_IMAGE_MIRROR)
            g_imageMirror[address] = uint8_t(byte);
        // For memory type 0 this counts 0x4C at addresses such as 1, 33 and 65, that is offset 1
        // of each 32 bytes, and also at address 32. The transfer goes on; only analyse acts on the
        // count.
        if (memoryType_ == 0 && byte == 0x4C && ((address & 0x1F) == 1 || address == 32)) {
            ++unsafeBytes_;
            LogMessageNum(160, "ApplyPatch(Magic byte [0x4C])", uint32_t(address));
        }
    }

    const size_t checksumAt = 12 + 2 * size_t(record.count);
    uint32_t checksum = 0;
    if (!hexByte(text + checksumAt, &checksum)) {
        LogMessage(33, "ApplyPatch(invalid Checksum part)");
        return CX_STATUS_INVALID_PATCH_FILE;
    }
    // The checksum is the complement of the sum's low byte. In S306000000104C9D the sum is 6 +
    // 0x10 + 0x4C = 0x62, so 0x9D is expected.
    const uint32_t expected = ~sum & 0xFF;
    if (checksum != expected) {
        LogMessageNum2(33, "ApplyPatch(Bad Checksum)", checksum, expected);
        return CX_STATUS_INVALID_PATCH_FILE;
    }
    // Cannot go below zero, as both checksum digits were just read. One trailing carriage return
    // or line feed is allowed and nothing else.
    const size_t tail = line.size() - (checksumAt + 2);
    if (tail > 1 || (tail == 1 && line.back() != '\r' && line.back() != '\n')) {
        LogMessage(33, "ApplyPatch(tail detected)");
        return CX_STATUS_INVALID_PATCH_FILE;
    }
    return CX_STATUS_OK;
}

// The byte count is the total of the run, whereas the statistics are the caller's choice: write
// passes the running totals, verify those of the current record.
CxStatus PatchRun::progress(const CxPatchStatistics* statistics)
{
    if (callback_ && callback_(context_, running_.bytesDone, statistics) != 0)
        return CX_STATUS_ABORTED;
    return CX_STATUS_OK;
}

CxStatus PatchRun::write(const S37Record& record)
{
    const uint32_t flags = (options_ & CX_PATCH_VERIFY) ? uint32_t(CX_MEMORY_VERIFY) : 0u;
    // A record that touches an ignored range is written byte by byte so that single bytes can be
    // left out. Others go to the device in one call.
    const bool split = (options_ & CX_PATCH_HONOUR_IGNORED) && IsRangeIgnored(record.address, record.count);
    if (split)
        LogMessageNum(32, "ApplyPatch(should split)", record.address);
    // A held-back first byte counts as done; it is written after the last record.
    const uint32_t held = holdFirstByte_ && record.address == 0 ? 1 : 0;

    CxPatchStatistics part;
    CxStatus status = CX_STATUS_OK;
    uint32_t mismatches = 0;
    if (!split) {
        running_.requestedBytes += held;
        running_.bytesDone += held;
        // With a held-back byte a 16-byte record at address 0 is written as 15 bytes from address
        // 1. A record of just that byte needs no device call.
        if (record.count > held) {
            resetStatistics(part);
            status = device_->MemoryWrite(memoryType_, flags, record.address + held, record.count - held,
                                          record.data + held, record.count - held, &part);
            accumulate(running_, part);
            mismatches += part.mismatches;
        }
    } else {
        for (uint32_t i = 0; i < record.count && status == CX_STATUS_OK; ++i) {
            const uint32_t address = record.address + i;
            if (held && i == 0) {
                ++running_.requestedBytes;
                ++running_.bytesDone;
                continue;
            }
            // Left-out bytes count as requested and done, so the bytes left can still reach zero
            // at the end.
            if (IsAddressIgnored(address)) {
                LogMessageNum(32, "ApplyPatch(ignoring)", address);
                ++running_.requestedBytes;
                ++running_.bytesDone;
                ++running_.ignoredBytes;
                ++running_.ignoredBytes2;
                continue;
            }
            // The same record is used for each byte; without the reset, counters of the previous
            // call could be added twice.
            resetStatistics(part);
            status = device_->MemoryWrite(memoryType_, flags, address, 1, &record.data[i], 1, &part);
            accumulate(running_, part);
            mismatches += part.mismatches;
        }
    }
    // The device compares when the verify flag is set. Mismatches of this record alone decide, and
    // the first record with one fails the run.
    if (status == CX_STATUS_OK && (options_ & CX_PATCH_VERIFY) && mismatches > 0) {
        LogMessage(33, "Patch verification failed");
        status = CX_STATUS_VERIFICATION_FAILED;
    }
    if (status == CX_STATUS_OK)
        status = progress(&running_);
    return status;
}

// Reads a record's range back and compares it. Differences do not change the status: they are
// counted, the run continues, and the caller has to look at the counters that copyBack returns.
CxStatus PatchRun::verify(const S37Record& record)
{
    uint8_t buffer[255];
    // Gives bytes that the read does not return a defined value, since they are copied into the
    // statistics below.
    std::memset(buffer, 0, sizeof buffer);
    CxPatchStatistics readStats;
    resetStatistics(readStats);
    const CxStatus status =
        device_->MemoryRead(memoryType_, 0, record.address, record.count, buffer, sizeof buffer, &readStats);
    if (status != CX_STATUS_OK)
        return status;
    // Bounded by the record size, so `bytesLeft` below cannot wrap.
    const uint32_t got = std::min(readStats.bytesDone, record.count);
    if (got < record.count)
        LogMessageNum2(33, "ApplyPatch(verification failed - number of bytes)", got, record.count);

    CxPatchStatistics own;
    resetStatistics(own);
    own.memoryType = memoryType_;
    own.requestedBytes = record.count;
    own.bytesDone = got;
    own.bytesLeft = record.count - got;
    own.lastLength = record.count;
    own.firstAddress = record.address;
    own.lastAddress = lastOf(record.address, record.count);
    own.verified = 1;
    std::memcpy(own.lastData, buffer, std::min<uint32_t>(record.count, CX_STATISTICS_BYTES));

    const bool honour = options_ & CX_PATCH_HONOUR_IGNORED;
    for (uint32_t i = 0; i < record.count; ++i) {
        const uint32_t address = record.address + i;
        const uint8_t wanted = record.data[i];
        const uint8_t read = buffer[i];
        // A byte the read did not return is a difference whatever the buffer holds there.
        const bool differs = i >= got || wanted != read;
        if (i < CX_STATISTICS_BYTES)
            own.comparisons[i] = CxByteComparison{differs, address, wanted, read, {0, 0}};
        if (!differs) {
            // A later record may set a byte again: an earlier failure there is then resolved.
            for (uint32_t j = 0; j < failureCount_; ++j) {
                const CxByteFailure& failure = running_.failures[j];
                // Say one record wants 0x11 at an address, a later one 0x22, and the device holds
                // 0x22. The first is noted as a failure with 0x22 read; the second matches, finds
                // that entry and removes it.
                if (failure.address == address && failure.read == read) {
                    LogMessageNum(32, "ApplyPatch(corrected - byte)", address);
                    // Closes the gap so that used entries stay together and in order; the slot
                    // freed at the end is cleared.
                    std::memmove(&running_.failures[j], &running_.failures[j + 1],
                                 (failureCount_ - j - 1) * sizeof(CxByteFailure));
                    --failureCount_;
                    std::memset(&running_.failures[failureCount_], 0, sizeof(CxByteFailure));
                    if (running_.mismatches)
                        --running_.mismatches;
                    if (running_.failedBytes)
                        --running_.failedBytes;
                    break;
                }
            }
        } else if (honour && IsAddressIgnored(address)) {
            LogMessageNum(32, "ApplyPatch(verification failed - byte - ignored)", address);
            // A difference at an ignored address is counted apart and does not appear as a
            // mismatch or in the failure list.
            ++own.ignoredBytes2;
            ++running_.ignoredBytes;
            ++running_.ignoredBytes2;
        } else {
            LogMessageAddrNum2(33, "ApplyPatch(verification failed - byte)", address, wanted, read);
            ++own.mismatches;
            ++own.failedBytes;
            ++running_.mismatches;
            ++running_.failedBytes;
            // Only the first 60 failures are kept in detail; the counters above go on.
            if (failureCount_ < CX_STATISTICS_BYTES)
                running_.failures[failureCount_++] = CxByteFailure{address, wanted, read, {0, 0}};
        }
    }
    running_.bytesDone += got;
    running_.verified = 1;
    return progress(&own);
}

CxStatus PatchRun::processLine(const std::string& line)
{
    if (line.size() >= 2 && (line[0] == 'S' || line[0] == 's') && line[1] == '7') {
        // An end record is counted but does not end the run, so data records behind it are still
        // handled.
        ++info_.endRecords;
        return CX_STATUS_OK;
    }
    if (line.size() < 2 || !(line[0] == 'S' || line[0] == 's') || line[1] != '3') {
        LogMessage(33, "ApplyPatch(invalid 'S')");
        return CX_STATUS_INVALID_PATCH_FILE;
    }
    ++info_.dataRecords;
    S37Record record;
    CxStatus status = parse(line, record);
    if (status != CX_STATUS_OK)
        return status;

    // Shifted only after the record passed its checks. A record with fewer than three data bytes
    // takes a place too, with an invalid signature.
    preLast_ = last_;
    last_ = Signature{};
    // Only bytes the record holds take part in the device-type signature.
    if (record.count >= 3) {
        last_.valid = true;
        std::memcpy(last_.bytes, record.data, 3);
    }

    // An empty record has nothing to transfer.
    if (record.count == 0 || analysing())
        return CX_STATUS_OK;
    if (!device_)
        return CX_STATUS_NULL_POINTER;
    // Writing goes first: with both options set, the check happens inside write through the
    // device's verify flag, and no separate read follows.
    if (options_ & CX_PATCH_WRITE)
        return write(record);
    return verify(record);
}

// Works on the finished image mirror, so it must run after the last line. It first classifies the
// image by its content, then lets a device signature overrule that, and last reads the layout
// values and notes the ranges to ignore. It also runs when the status is already an error, but
// then adds no ranges.
void PatchRun::analyse(CxStatus& status)
{
    const uint8_t* image = g_imageMirror;
    uint32_t layoutVersion;
    // sizeof includes the terminating zero, so 13 bytes from offset 2 must match. The tests are
    // tried in order and the first hit decides.
    if (std::memcmp(image + kImageTextOffset, kConexantText, sizeof kConexantText) == 0) {
        info_.chipFamily = 1;
        info_.fileType = 1;
        layoutVersion = image[kImageLayoutVersion];
    } else if (image[kImagePatchMarker] == 'P') {
        info_.chipFamily = 1;
        info_.fileType = 2;
        layoutVersion = 0;
    } else if (image[kImageLayoutSignature] == 's' && image[kImageLayoutVersion] != 0) {
        info_.chipFamily = 0;
        info_.fileType = 0;
        layoutVersion = image[kImageLayoutVersion];
    } else {
        info_.chipFamily = 0;
        info_.fileType = 0;
        // Version 0 means no known layout, and the layout values below then stay zero.
        layoutVersion = 0;
    }

    int digit = -1;
    // The last record goes before the one ahead of it when both carry a signature.
    if (hasDeviceSignature(last_)) {
        LogMessage(32, "ApplyPatch::S37File.DeviceType signature suspected in last record");
        digit = last_.bytes[2];
    } else if (hasDeviceSignature(preLast_)) {
        LogMessage(32, "ApplyPatch::S37File.DeviceType signature suspected in pre-last record");
        digit = preLast_.bytes[2];
    }
    if (digit < 0 || digit == 0xFF) {
        LogMessage(32, "ApplyPatch::S37File.DeviceType signature not found");
    } else {
        static const struct {
            char digit;
            uint32_t family;
            uint32_t fileType;
        } kDigits[] = {{'1', 0, 0}, {'2', 1, 2}, {'4', 1, 2}, {'6', 1, 2},
                       {'3', 2, 3}, {'5', 3, 4}, {'7', 4, 5}, {'8', 5, 6}};
        bool known = false;
        for (const auto& entry : kDigits) {
            if (entry.digit == digit) {
                // A signature of CX7, for example, gives family 4 and file type 5. The layout
                // version is read again, because the choice above may have set it to 0.
                info_.chipFamily = entry.family;
                info_.fileType = entry.fileType;
                layoutVersion = image[kImageLayoutVersion];
                known = true;
            }
        }
        // An unknown third byte leaves the result taken from the image content in place.
        if (!known)
            LogMessage(160, "ApplyPatch::S37File.DeviceType signature contains unknown device");
    }
    info_.layoutVersion = uint8_t(layoutVersion);

    if (layoutVersion != 0) {
        info_.layoutSignature = image[kImageLayoutSignature];
        info_.vendorId = mirrorU16(kImageVendorId);
        info_.productId = mirrorU16(kImageProductId);
        info_.revision = mirrorU16(kImageRevision);
        info_.serialStringAddress = mirrorU16(kImageSerialPointer);
        const uint32_t serialAt = info_.serialStringAddress;
        // Address 0 stands for no string, and an address outside the mirror cannot be looked up,
        // so the length stays zero in both cases.
        if (serialAt >= 1 && serialAt < CX_S37_IMAGE_MIRROR)
            info_.serialStringLength = image[serialAt];
        info_.versionA = image[kImageVersionA];
        info_.versionB = image[kImageVersionB];
        if (status == CX_STATUS_OK && (options_ & CX_PATCH_ANALYSE)) {
            LogMessage(32, "ApplyPatch(Ignore Application status)");
            // These ranges stay in the table after the call and take effect in later runs that
            // honour ignored ranges.
            IgnoreRange(kImageAppStatus, 1, 0);
            if (serialAt != 0) {
                LogMessage(32, "ApplyPatch(Ignore serial number string pointer)");
                IgnoreRange(kImageSerialPointer, 2, 0);
                if (serialAt < CX_S37_IMAGE_MIRROR) {
                    LogMessage(32, "ApplyPatch(Ignore serial number string)");
                    // The string's first byte is its length and belongs to the range. A string at
                    // 0x60 with length 0x1A covers 0x60 to 0x79; a length of 0 adds nothing.
                    IgnoreRange(serialAt, image[serialAt], 0);
                }
            }
        }
    }

    if (info_.chipFamily == 0 && unsafeBytes_ > 0) {
        info_.unsafeBytes = unsafeBytes_;
        // An earlier error is kept, since it says more about why the file failed.
        if (status == CX_STATUS_OK) {
            LogMessage(33, "Incompatible patch file (unsafe contents)");
            status = CX_STATUS_UNSAFE_PATCH_FILE;
        }
    }
}

// The kind of run decides what `result` must point to: a CxPatchFileInfo when analysing, otherwise
// a CxPatchStatistics.
void PatchRun::copyBack(void* result) const
{
    if (analysing()) {
        copyResult(result, &info_, sizeof info_);
        return;
    }
    CxPatchStatistics out;
    resetStatistics(out);
    out.requestedBytes = info_.payloadBytes;
    out.bytesDone = running_.bytesDone;
    // Measured against the data bytes of the records parsed so far, not of the whole file, and
    // held at zero if more was done.
    out.bytesLeft = info_.payloadBytes > running_.bytesDone ? info_.payloadBytes - running_.bytesDone : 0;
    out.verified = running_.verified;
    out.ignoredBytes = running_.ignoredBytes;
    out.ignoredBytes2 = running_.ignoredBytes2;
    // Mismatch details are returned for runs that only verify; a writing run reports a mismatch
    // through its status.
    if (!(options_ & CX_PATCH_WRITE)) {
        out.mismatches = running_.mismatches;
        out.failedBytes = running_.failedBytes;
        std::memcpy(out.failures, running_.failures, sizeof out.failures);
    }
    copyResult(result, &out, sizeof out);
}

} // namespace

// Runs the whole operation: checks the arguments, opens the file, feeds the lines to PatchRun
// until the end or the first error, and copies the result back in either case. With
// `holdFirstByte` a writing run leaves address 0 out, and the caller has to write it afterwards.
CxStatus ApplyS37Patch(ICxAudioHidDev* device, CxProgressCallback callback, void* context, uint32_t memoryType,
                       uint32_t options, const wchar_t* path, const char* const* lines, uint32_t lineCount,
                       void* result, bool holdFirstByte)
{
    if (!(options & (CX_PATCH_WRITE | CX_PATCH_VERIFY)))
        options |= CX_PATCH_ANALYSE;
    PatchRun run(device, callback, context, memoryType, options, holdFirstByte && (options & CX_PATCH_WRITE));
    CxStatus status = CX_STATUS_OK;
    std::string line;

    if (!path && !lines) {
        status = CX_STATUS_INVALID_OPERATION;
    } else if (lines && lineCount == 0) {
        status = CX_STATUS_INVALID_OPERATION;
    } else if (!run.analysing() && !device) {
        status = CX_STATUS_NULL_POINTER;
    }

    std::unique_ptr<PatchFile> file;
    if (status == CX_STATUS_OK && path) {
        file = std::make_unique<PatchFile>(path);
        if (!file->isOpen()) {
            LogMessageStrW(33, "ApplyPatch::fopen", path);
            status = CX_STATUS_FILE_OPEN_ERROR;
        }
    }

    if (status == CX_STATUS_OK) {
        // An analysis starts from an empty table and mirror. Other runs keep both unless told to
        // reset, which is how ranges found earlier reach them.
        if (options & (CX_PATCH_RESET_TABLES | CX_PATCH_ANALYSE)) {
            ClearIgnoreTable();
            std::memset(g_imageMirror, 0, sizeof g_imageMirror);
        }
        // With a path the handle is valid, so the file is read even if lines were given too.
        LineSource source(file ? file->handle() : INVALID_HANDLE_VALUE, lines, lineCount);
        while (status == CX_STATUS_OK) {
            const LineSource::Result got = source.next(line);
            if (got == LineSource::End)
                break;
            if (got == LineSource::ReadError) {
                LogMessage(33, "ApplyPatch::fgets");
                status = CX_STATUS_FILE_READ_ERROR;
                continue;
            }
            // The characters a line may hold are taken as a record (counted and mirrored as any);
            // the line still fails, whatever they hold.
            status = run.processLine(line);
            if (got == LineSource::TooLong) {
                LogMessage(33, "ApplyPatch(line too long)");
                status = CX_STATUS_INVALID_PATCH_FILE;
            }
        }
        // Reported only when all else went well, so a close failure does not hide the real error.
        if (file && !file->close() && status == CX_STATUS_OK) {
            LogMessage(33, "ApplyPatch::fclose");
            status = CX_STATUS_FILE_CLOSE_ERROR;
        }
    }

    // Also done after a failure, so the caller gets what was found up to there.
    if (run.analysing())
        run.analyse(status);
    run.copyBack(result);

    if (status != CX_STATUS_OK) {
        // Still holds the line that failed, or is empty when the run ended before one was read.
        LogMessageStr(33, "ApplyPatch(line)", line.c_str());
        LogMessageNum(33, "Failed to program S37 record", status);
    }
    LogMessage(32, "ApplyPatch(end)");
    return status;
}

// Passing no options makes this an analysis, which replaces the image mirror and the ignore table
// as a side effect. The caller must have set info->size, as it limits what is copied back.
CxStatus GetPatchFileInfo(const wchar_t* path, CxPatchFileInfo* info)
{
    if (!info)
        return CX_STATUS_NULL_POINTER;
    return ApplyS37Patch(nullptr, nullptr, nullptr, 0, 0, path, nullptr, 0, info);
}

// Points to the live buffer, not a copy, so the next run can change what it shows.
const uint8_t* GetS37ImageMirror()
{
    return g_imageMirror;
}

void IgnoreRange(uint32_t address, uint32_t length, uint32_t flag)
{
    // An empty range would wrap its last address below the first.
    if (length == 0)
        return;
    // A full table drops the range with only a log entry, so its bytes would then be written like
    // any others.
    if (g_ignoreCount >= CX_IGNORE_TABLE_SIZE) {
        LogMessageNum(160, "ApplyPatch::IgnoreRange (overflow)", address);
        return;
    }
    g_ignoreTable[g_ignoreCount++] = IgnoreEntry{0, address, lastOf(address, length), flag};
}

bool IsRangeIgnored(uint32_t address, uint32_t length)
{
    if (length == 0)
        return false;
    const uint32_t last = lastOf(address, length);
    for (uint32_t i = 0; i < g_ignoreCount; ++i) {
        // Two ranges overlap when each starts no later than the other ends. A record from 0x20 to
        // 0x2F meets an entry for 0x2B alone: 0x20 <= 0x2B and 0x2F >= 0x2B.
        if (address <= g_ignoreTable[i].last && last >= g_ignoreTable[i].first)
            return true;
    }
    return false;
}

bool IsAddressIgnored(uint32_t address)
{
    return IsRangeIgnored(address, 1);
}

uint32_t GetIgnoredRangeCount()
{
    return g_ignoreCount;
}

void ClearIgnoreTable()
{
    g_ignoreCount = 0;
    std::memset(g_ignoreTable, 0, sizeof g_ignoreTable);
}

// Gives 0 for a missing file as well as for an empty one, and 0xFFFFFFFF for a size that 32 bits
// cannot hold.
uint32_t GetFileSizeW(const wchar_t* path)
{
    if (!path)
        return 0;
    PatchFile file(path);
    LARGE_INTEGER size;
    if (!file.isOpen() || !GetFileSizeEx(file.handle(), &size) || size.QuadPart < 0)
        return 0;
    return size.QuadPart > 0xFFFFFFFF ? 0xFFFFFFFFu : uint32_t(size.QuadPart);
}

bool FileExists(const wchar_t* path)
{
    // The temporary object closes the file again at the end of the expression. A file that exists
    // but cannot be opened for reading counts as absent.
    return path && PatchFile(path).isOpen();
}

// Finds the largest code whose size, 256 shifted left by the code, still fits: 32768 gives 7, and
// 1000 gives 1 because 512 fits and 1024 does not. Sizes below 512 give 0, and the result never
// exceeds 23.
uint8_t EepromSizeToCode(uint32_t size)
{
    uint8_t code = 0;
    while (code < 23 && (uint64_t(256) << (code + 1)) <= size)
        ++code;
    return code;
}

uint32_t EepromCodeToSize(uint8_t code)
{
    // Code 23 gives 0x80000000, the largest power of two in 32 bits; higher codes return 0.
    return code < 24 ? (uint32_t(256) << code) : 0;
}

// Each digit shifts the result by 4 bits, so "1F4" passes through 0x1 and 0x1F to 0x1F4. The
// output is written only when all digits were valid, and a text that ends early fails at its
// terminating zero.
bool ParseHex(const char* text, uint32_t digits, uint32_t* value)
{
    if (!text || !value || digits > 9)
        return false;
    uint32_t result = 0;
    for (uint32_t i = 0; i < digits; ++i) {
        const uint8_t v = kHex.value[uint8_t(text[i])];
        if (v == 0xFF)
            return false;
        result = (result << 4) | v;
    }
    *value = result;
    return true;
}

namespace {

// Shared by both character widths. Reading stops at the first zero or after `max` characters, so
// the text need not be terminated. Characters from 32 to 127 except the comma are accepted, up to
// 126 of them, and an empty text passes.
template <typename Char>
bool validSerial(const Char* text, uint32_t max)
{
    if (!text || max == 0)
        return false;
    uint32_t count = 0;
    for (uint32_t i = 0; i < max && text[i] != 0; ++i) {
        const uint32_t c = uint32_t(text[i]);
        if (c < 32 || c > 127 || c == ',')
            return false;
        ++count;
    }
    return count <= 126;
}

} // namespace

bool IsValidSerialText(const char* text, uint32_t max)
{
    // Read as unsigned so that bytes above 0x7F keep their own value in the range check.
    return validSerial(reinterpret_cast<const unsigned char*>(text), max);
}

bool IsValidSerialTextW(const wchar_t* text, uint32_t max)
{
    return validSerial(text, max);
}

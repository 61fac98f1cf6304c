// S37 patch files: analysis, record validation, write and verify against an in-memory device.
#include "memory_device.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

namespace {

std::string hex2(uint32_t v)
{
    char text[3];
    std::snprintf(text, sizeof text, "%02X", v & 0xFF);
    return text;
}

// One S3 record with its checksum.
std::string s3(uint32_t address, const std::vector<uint8_t>& data)
{
    const uint32_t count = uint32_t(data.size()) + 5;
    uint32_t sum = count;
    std::string line = "S3" + hex2(count);
    for (int shift = 24; shift >= 0; shift -= 8) {
        line += hex2(address >> shift);
        sum += (address >> shift) & 0xFF;
    }
    for (uint8_t b : data) {
        line += hex2(b);
        sum += b;
    }
    return line + hex2(~sum);
}

const std::string kEnd = "S70500000000FA";

// A patch image below 8192 cut into records of 16 bytes, with an end record.
std::vector<std::string> recordsOf(const std::vector<uint8_t>& image, uint32_t base = 0)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < image.size(); at += 16) {
        const size_t n = std::min<size_t>(16, image.size() - at);
        lines.push_back(s3(base + uint32_t(at), std::vector<uint8_t>(image.begin() + at, image.begin() + at + n)));
    }
    lines.push_back(kEnd);
    return lines;
}

// An EEPROM image of a CX20562-style layout: signature 's', version 1, ids, serial string.
std::vector<uint8_t> layoutImage()
{
    std::vector<uint8_t> image(0x420, 0);
    image[41] = 's';
    image[42] = 1;
    image[43] = 0x5A;               // application status
    image[44] = 0x72, image[45] = 0x05;  // vendor 0x0572
    image[46] = 0x34, image[47] = 0x12;  // product 0x1234
    image[48] = 0x02, image[49] = 0x01;  // revision 0x0102
    image[56] = 0x00, image[57] = 0x01;  // serial string at 0x100
    image[0x100] = 6;
    image[0x411] = 5;                    // version byte B
    image[0x412] = 2;                    // version byte A
    return image;
}

struct Lines {
    explicit Lines(std::vector<std::string> l) : text(std::move(l))
    {
        for (const std::string& s : text)
            pointers.push_back(s.c_str());
    }
    std::vector<std::string> text;
    std::vector<const char*> pointers;
};

CxStatus analyse(const std::vector<std::string>& lines, CxPatchFileInfo& info)
{
    MemoryDevice device;
    const Lines l(lines);
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    info.chipFamily = 0xFFFFFFFF;
    return device.ApplyPatch(0, 0, nullptr, l.pointers.data(), uint32_t(l.pointers.size()), &info);
}

CxPatchStatistics newStatistics()
{
    CxPatchStatistics s;
    std::memset(&s, 0, sizeof s);
    s.size = sizeof s;
    return s;
}

class TempDir {
public:
    TempDir()
    {
        // A fresh folder of our own under the system's temporary folder.
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
            const auto candidate = base / ("cx_s37_" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate))
                path = candidate.string();
        }
        if (path.empty())
            throw std::runtime_error("no temporary folder");
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string file(const std::string& name, const std::string& content) const
    {
        const std::string p = path + "/" + name;
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }
    std::string path;
};

std::wstring wide(const std::string& s)
{
    return std::filesystem::path(s).wstring();
}

// Writes a file under a wide name through the Windows API, as a user's tool would on either host.
bool writeWide(const std::wstring& path, const std::string& content)
{
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                    nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, content.data(), DWORD(content.size()), &written, nullptr) &&
                    written == content.size();
    return CloseHandle(file) && ok;
}

CxPatchFileInfo newInfo()
{
    CxPatchFileInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    info.chipFamily = 0xFFFFFFFF;
    return info;
}

} // namespace

TEST(S37Analysis, FileTypesAndLayoutValues)
{
    std::vector<uint8_t> firmware(64, 0);
    std::memcpy(&firmware[2], "(C) CONEXANT", 13);
    firmware[42] = 3;
    std::vector<uint8_t> patch(64, 0);
    patch[20] = 'P';
    patch[42] = 7;  // a patch without signature reads no layout version

    struct Case {
        const char* name;
        std::vector<std::string> lines;
        uint32_t family, fileType, layout;
    };
    std::vector<std::string> signed3 = recordsOf(layoutImage());
    signed3.insert(signed3.end() - 1, s3(0x2000, {'C', 'X', '3'}));
    std::vector<std::string> preLast = recordsOf(layoutImage());
    preLast.insert(preLast.end() - 1, s3(0x2000, {'C', 'X', '7', 0}));
    preLast.insert(preLast.end() - 1, s3(0x2010, {1, 2, 3}));
    // The last record holds only 'C' and 'X': its third byte is not part of it.
    std::vector<std::string> shortLast = recordsOf(layoutImage());
    shortLast.insert(shortLast.end() - 1, s3(0x2000, {'C', 'X', '5'}));
    shortLast.insert(shortLast.end() - 1, s3(0x2010, {'C', 'X'}));
    std::vector<std::string> unknown = recordsOf(layoutImage());
    unknown.insert(unknown.end() - 1, s3(0x2000, {'C', 'X', '9'}));

    const Case cases[] = {
        {"CX2070x firmware", recordsOf(firmware), 1, 1, 3},
        {"CX2070x patch", recordsOf(patch), 1, 2, 0},
        {"CX20562 layout", recordsOf(layoutImage()), 0, 0, 1},
        {"nothing known", recordsOf(std::vector<uint8_t>(32, 0)), 0, 0, 0},
        {"signature in the last record", signed3, 2, 3, 1},
        {"signature in the record before", preLast, 4, 5, 1},
        {"short last record", shortLast, 3, 4, 1},
        {"unknown digit keeps the image's type", unknown, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CxPatchFileInfo info;
        EXPECT_EQ(analyse(c.lines, info), CX_STATUS_OK);
        EXPECT_EQ(info.chipFamily, c.family);
        EXPECT_EQ(info.fileType, c.fileType);
        EXPECT_EQ(info.layoutVersion, c.layout);
        if (c.layout == 0) {
            EXPECT_EQ(info.vendorId | info.productId | info.serialStringAddress | info.versionA, 0);
        }
    }

    CxPatchFileInfo info;
    ASSERT_EQ(analyse(recordsOf(layoutImage()), info), CX_STATUS_OK);
    EXPECT_EQ(info.size, 56u);
    EXPECT_EQ(info.dataRecords, 0x420u / 16);
    EXPECT_EQ(info.endRecords, 1u);
    EXPECT_EQ(info.payloadBytes, 0x420u);
    EXPECT_EQ(info.highestAddress, 0x41Fu);
    EXPECT_EQ(info.layoutSignature, 's');
    EXPECT_EQ(info.vendorId, 0x0572);
    EXPECT_EQ(info.productId, 0x1234);
    EXPECT_EQ(info.revision, 0x0102);
    EXPECT_EQ(info.serialStringAddress, 0x100);
    EXPECT_EQ(info.serialStringLength, 6);
    EXPECT_EQ(info.versionA, 2);
    EXPECT_EQ(info.versionB, 5);
    // The analysis left the application status, the serial pointer and the string alone.
    EXPECT_EQ(GetIgnoredRangeCount(), 3u);
    EXPECT_TRUE(IsAddressIgnored(43));
    EXPECT_TRUE(IsRangeIgnored(57, 1));
    EXPECT_TRUE(IsRangeIgnored(0x105, 10));
    EXPECT_FALSE(IsRangeIgnored(0x106, 10));
}

TEST(S37Analysis, CountsAndAddresses)
{
    CxPatchFileInfo info;
    // An empty record far up, a data record low, lower-case 's', an end record in the middle.
    const std::vector<std::string> lines = {s3(0x90000, {}), "s30900000010AABBCCDD" + hex2(~(9 + 0x10 + 0xAA + 0xBB + 0xCC + 0xDD)),
                                            kEnd, s3(0x20, {1})};
    ASSERT_EQ(analyse(lines, info), CX_STATUS_OK);
    EXPECT_EQ(info.dataRecords, 3u);
    EXPECT_EQ(info.endRecords, 1u);
    EXPECT_EQ(info.payloadBytes, 5u);
    EXPECT_EQ(info.highestAddress, 0x20u);  // the empty record covers no address

    // Records beyond the mirror and at the top of the address space are kept apart from it.
    ASSERT_EQ(analyse({s3(8190, {1, 2, 3, 4}), s3(0xFFFFFFFE, {5, 6, 7})}, info), CX_STATUS_OK);
    EXPECT_EQ(GetS37ImageMirror()[8191], 2);
    EXPECT_EQ(info.highestAddress, 0xFFFFFFFFu);
}

TEST(S37Analysis, UnsafeMagicBytes)
{
    for (uint32_t address : {1u, 32u, 33u}) {
        SCOPED_TRACE(address);
        CxPatchFileInfo info;
        EXPECT_EQ(analyse({s3(address, {'L'})}, info), CX_STATUS_UNSAFE_PATCH_FILE);
        EXPECT_EQ(info.unsafeBytes, 1u);
    }
    CxPatchFileInfo info;
    EXPECT_EQ(analyse({s3(2, {'L'})}, info), CX_STATUS_OK);
    // Not the CX20562 family: the same byte is no concern.
    std::vector<uint8_t> patch(64, 0);
    patch[20] = 'P';
    patch[33] = 'L';
    EXPECT_EQ(analyse(recordsOf(patch), info), CX_STATUS_OK);
}

TEST(S37Records, InvalidLinesFailTheFile)
{
    const std::string good = s3(0x10, {1, 2, 3});
    std::string badSum = good;
    badSum.back() = badSum.back() == '0' ? '1' : '0';
    const struct {
        const char* name;
        std::string line;
    } cases[] = {
        {"other record type", "S1050010AA40"},
        {"blank line", ""},
        {"trailing character", good + "x"},
        {"carriage return and line feed in a line array", good + "\r\n"},
        {"bad checksum", badSum},
        {"count below 5", "S3040000001000"},
        {"not hexadecimal", "S305000000G0AA"},
        {"cut short", good.substr(0, good.size() - 3)},
        {"longer than a line may be", good + std::string(600, '0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CxPatchFileInfo info;
        EXPECT_EQ(analyse({good, c.line, good}, info), CX_STATUS_INVALID_PATCH_FILE);
    }
    CxPatchFileInfo info;
    EXPECT_EQ(analyse({good + "\n", good + "\r", good}, info), CX_STATUS_OK);

    MemoryDevice device;
    const char* one[] = {good.c_str()};
    EXPECT_EQ(device.ApplyPatch(0, 0, nullptr, nullptr, 0, nullptr), CX_STATUS_INVALID_OPERATION);
    EXPECT_EQ(device.ApplyPatch(0, 0, nullptr, one, 0, nullptr), CX_STATUS_INVALID_OPERATION);
    // Lines with a count of 0 are refused before any file is looked at.
    EXPECT_EQ(device.ApplyPatch(0, 0, L"missing.s37", one, 0, nullptr), CX_STATUS_INVALID_OPERATION);
    const char* withNull[] = {good.c_str(), nullptr};
    EXPECT_EQ(device.ApplyPatch(0, 0, nullptr, withNull, 2, nullptr), CX_STATUS_INVALID_PATCH_FILE);
}

TEST(S37Files, ReadFromDisk)
{
    const TempDir dir;
    std::string crlf;
    for (const std::string& l : recordsOf(layoutImage()))
        crlf += l + "\r\n";
    CxPatchFileInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    EXPECT_EQ(GetPatchFileInfo(wide(dir.file("crlf.s37", crlf)).c_str(), &info), CX_STATUS_OK);
    EXPECT_EQ(info.productId, 0x1234);
    // Read as text, the file ends at a CTRL+Z: what follows it is not read.
    EXPECT_EQ(GetPatchFileInfo(wide(dir.file("ctrlz.s37", crlf + "\x1A" + "trailing junk\r\n")).c_str(), &info),
              CX_STATUS_OK);
    EXPECT_EQ(info.dataRecords, 0x420u / 16);
    EXPECT_EQ(GetPatchFileInfo(wide(dir.path + "/missing.s37").c_str(), &info), CX_STATUS_FILE_OPEN_ERROR);
    EXPECT_EQ(GetPatchFileInfo(wide(dir.file("x.s37", kEnd)).c_str(), nullptr), CX_STATUS_NULL_POINTER);
    // An SFS image or any other binary is not a patch file.
    EXPECT_EQ(GetPatchFileInfo(wide(dir.file("bin.sfs", std::string("SFS\0\x01\x02", 6))).c_str(), &info),
              CX_STATUS_INVALID_PATCH_FILE);

    // The result record is copied back only as far as its size field allows.
    CxPatchFileInfo small;
    std::memset(&small, 0xAB, sizeof small);
    small.size = 8;
    EXPECT_EQ(GetPatchFileInfo(wide(dir.file("crlf2.s37", crlf)).c_str(), &small), CX_STATUS_OK);
    EXPECT_EQ(small.size, 8u);
    EXPECT_EQ(small.dataRecords, 0x420u / 16);
    EXPECT_EQ(small.endRecords, 0xABABABABu);

    EXPECT_EQ(GetFileSizeW(wide(dir.file("five", "12345")).c_str()), 5u);
    EXPECT_EQ(GetFileSizeW(wide(dir.path + "/none").c_str()), 0u);
    EXPECT_TRUE(FileExists(wide(dir.path + "/five").c_str()));
}

TEST(S37Files, NamesOutsideAsciiOpen)
{
    const TempDir dir;
    // Cyrillic, a Latin letter with a diacritic, and a character outside the 16-bit range.
    const std::wstring path = wide(dir.path) + L"/\u041F\u0440\u043E\u0448\u0438\u0432\u043A\u0430 \u00FC \U0001F50A.s37";
    std::string text;
    for (const std::string& l : recordsOf(layoutImage()))
        text += l + "\n";
    ASSERT_TRUE(writeWide(path, text));

    CxPatchFileInfo info = newInfo();
    EXPECT_EQ(GetPatchFileInfo(path.c_str(), &info), CX_STATUS_OK);
    EXPECT_EQ(info.productId, 0x1234);
    EXPECT_EQ(GetFileSizeW(path.c_str()), text.size());
    EXPECT_TRUE(FileExists(path.c_str()));
    const std::wstring other = wide(dir.path) + L"/\u041F.s37";
    EXPECT_FALSE(FileExists(other.c_str()));
    EXPECT_EQ(GetPatchFileInfo(other.c_str(), &info), CX_STATUS_FILE_OPEN_ERROR);
}

// A line holds at most 524 characters with its line feed. Of a longer one the first 524 are taken
// as a record, and the line fails whatever they hold: the rest is never read as a record of its own.
TEST(S37Files, LineLengthLimit)
{
    const TempDir dir;
    auto endRecord = [](size_t characters) { return "S7" + std::string(characters - 2, '0'); };
    const std::string next = s3(0x20, {0xAB});
    const struct {
        const char* name;
        std::string text;
        CxStatus status;
        uint32_t endRecords, dataRecords;
    } cases[] = {
        {"523 characters and a line feed", endRecord(523) + "\n" + next + "\n", CX_STATUS_OK, 1, 1},
        {"523 characters, carriage return and line feed", endRecord(523) + "\r\n" + next + "\n", CX_STATUS_OK, 1, 1},
        {"524 characters at the end of the file", next + "\n" + endRecord(524), CX_STATUS_OK, 1, 1},
        {"524 characters and a line feed", endRecord(524) + "\n" + next + "\n", CX_STATUS_INVALID_PATCH_FILE, 1, 0},
        {"a record after 524 characters in the same line", endRecord(524) + next + "\n",
         CX_STATUS_INVALID_PATCH_FILE, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CxPatchFileInfo info = newInfo();
        EXPECT_EQ(GetPatchFileInfo(wide(dir.file("long.s37", c.text)).c_str(), &info), c.status);
        EXPECT_EQ(info.endRecords, c.endRecords);
        EXPECT_EQ(info.dataRecords, c.dataRecords);
    }

    // The first 524 characters of a long data line are counted and mirrored before it fails.
    const std::string data = s3(0x10, {0x11, 0x22, 0x33});
    CxPatchFileInfo info = newInfo();
    EXPECT_EQ(GetPatchFileInfo(wide(dir.file("data.s37", data + std::string(600, '0') + "\n")).c_str(), &info),
              CX_STATUS_INVALID_PATCH_FILE);
    EXPECT_EQ(info.dataRecords, 1u);
    EXPECT_EQ(info.payloadBytes, 3u);
    EXPECT_EQ(info.highestAddress, 0x12u);
    EXPECT_EQ(GetS37ImageMirror()[0x12], 0x33);

    // Lines given as an array hold the same number of characters.
    EXPECT_EQ(analyse({endRecord(524), next}, info), CX_STATUS_OK);
    EXPECT_EQ(analyse({endRecord(525), next}, info), CX_STATUS_INVALID_PATCH_FILE);
    EXPECT_EQ(info.endRecords, 1u);
    EXPECT_EQ(info.dataRecords, 0u);

    // Writing: nothing of a long line reaches the device.
    MemoryDevice device(0x100, 0);
    const std::string longData = data + std::string(600, '0');
    const char* lines[] = {longData.c_str()};
    EXPECT_EQ(device.ApplyPatch(0, CX_PATCH_WRITE, nullptr, lines, 1, nullptr), CX_STATUS_INVALID_PATCH_FILE);
    EXPECT_TRUE(device.writes.empty());
}

// Where binutils are at hand (the build host), a file that another tool wrote.
#ifdef OBJCOPY_PROGRAM
TEST(S37Files, ObjcopyOutputWritesTheSameBytes)
{
    const TempDir dir;
    std::string payload;
    for (int i = 0; i < 3000; ++i)
        payload.push_back(char((i * 7 + 3) & 0xFF));
    const std::string bin = dir.file("image.bin", payload);
    const std::string srec = dir.path + "/image.s37";
    const std::string command = std::string(OBJCOPY_PROGRAM) + " -I binary -O srec --srec-forceS3 " + bin + " " +
                                srec + " && sed -i '/^S0/d' " + srec;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;

    MemoryDevice device(0x2000, 0);
    CxPatchFileInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    ASSERT_EQ(device.GetPatchFileInfo(wide(srec).c_str(), &info), CX_STATUS_OK);
    EXPECT_EQ(info.payloadBytes, payload.size());
    EXPECT_EQ(info.highestAddress, payload.size() - 1);
    EXPECT_EQ(info.endRecords, 1u);

    CxPatchStatistics stats = newStatistics();
    ASSERT_EQ(device.ApplyPatch(0, CX_PATCH_WRITE | CX_PATCH_VERIFY, wide(srec).c_str(), nullptr, 0, &stats),
              CX_STATUS_OK);
    EXPECT_EQ(std::string(device.memory.begin(), device.memory.begin() + payload.size()), payload);
    EXPECT_EQ(stats.requestedBytes, payload.size());
    EXPECT_EQ(stats.bytesDone, payload.size());
    EXPECT_EQ(stats.bytesLeft, 0u);
    EXPECT_EQ(stats.verified, 1u);
}

#endif

namespace {

struct ProgressLog {
    std::vector<uint32_t> done;
    uint32_t stopAt = 0;  // stop when this many calls were made (0: never)
};

uint32_t recordProgress(void* context, uint32_t bytesDone, const CxPatchStatistics*)
{
    auto* log = static_cast<ProgressLog*>(context);
    log->done.push_back(bytesDone);
    return log->stopAt != 0 && log->done.size() >= log->stopAt ? 1 : 0;
}

} // namespace

TEST(S37Write, ProgressStopAndEmptyRecords)
{
    MemoryDevice device(0x100, 0);
    ProgressLog log;
    device.SetProgressCallback(&log, recordProgress);
    const Lines lines({s3(0x10, {1, 2}), s3(0x80, {}), s3(0x20, {3, 4, 5}), kEnd});
    CxPatchStatistics stats = newStatistics();
    ASSERT_EQ(device.ApplyPatch(0, CX_PATCH_WRITE, nullptr, lines.pointers.data(), 4, &stats), CX_STATUS_OK);
    // The empty record wrote nothing.
    ASSERT_EQ(device.writes.size(), 2u);
    EXPECT_EQ(device.writes[1].address, 0x20u);
    EXPECT_EQ(log.done, (std::vector<uint32_t>{2, 5}));
    EXPECT_EQ(device.memory[0x22], 5);
    EXPECT_EQ(stats.verified, 0u);

    // A callback that asks to stop ends the patch after that record.
    MemoryDevice stopped(0x100, 0);
    ProgressLog stopLog;
    stopLog.stopAt = 1;
    stopped.SetProgressCallback(&stopLog, recordProgress);
    EXPECT_EQ(stopped.ApplyPatch(0, CX_PATCH_WRITE, nullptr, lines.pointers.data(), 4, nullptr), CX_STATUS_ABORTED);
    EXPECT_EQ(stopped.writes.size(), 1u);

    // A failing transfer ends the patch with the device's status.
    MemoryDevice tiny(0x18, 0);
    EXPECT_EQ(tiny.ApplyPatch(0, CX_PATCH_WRITE, nullptr, lines.pointers.data(), 4, nullptr), 16u);
    EXPECT_EQ(tiny.memory[0x11], 2);
}

TEST(S37Write, VerificationAndIgnoredRanges)
{
    const std::vector<uint8_t> image = layoutImage();
    const Lines lines(recordsOf(image));
    const uint32_t count = uint32_t(lines.pointers.size());

    // A byte that does not take the write fails the verification.
    MemoryDevice stuck(0x1000, 0);
    stuck.stuck.insert(0x30);
    EXPECT_EQ(stuck.ApplyPatch(0, CX_PATCH_WRITE | CX_PATCH_VERIFY, nullptr, lines.pointers.data(), count, nullptr),
              CX_STATUS_VERIFICATION_FAILED);

    // Analysis first, then a write that honours the ignore table: status and serial number stay.
    MemoryDevice device(0x1000, 0xEE);
    CxPatchFileInfo info;
    std::memset(&info, 0, sizeof info);
    info.size = sizeof info;
    ASSERT_EQ(device.ApplyPatch(0, 0, nullptr, lines.pointers.data(), count, &info), CX_STATUS_OK);
    CxPatchStatistics stats = newStatistics();
    ASSERT_EQ(device.ApplyPatch(0, CX_PATCH_WRITE | CX_PATCH_VERIFY | CX_PATCH_HONOUR_IGNORED, nullptr,
                                lines.pointers.data(), count, &stats),
              CX_STATUS_OK);
    EXPECT_EQ(device.memory[43], 0xEE);
    EXPECT_EQ(device.memory[56], 0xEE);
    EXPECT_EQ(device.memory[57], 0xEE);
    for (uint32_t a = 0x100; a < 0x106; ++a)
        EXPECT_EQ(device.memory[a], 0xEE) << a;
    EXPECT_EQ(device.memory[0x106], image[0x106]);
    EXPECT_EQ(device.memory[42], image[42]);
    EXPECT_EQ(stats.ignoredBytes, 9u);
    EXPECT_EQ(stats.bytesDone, image.size());
}

TEST(S37Verify, ListsDifferencesAndClearsCorrectedOnes)
{
    MemoryDevice device(0x100, 0);
    for (uint32_t a = 0; a < 8; ++a)
        device.memory[0x10 + a] = uint8_t(a);
    device.memory[0x12] = 0x77;
    device.memory[0x15] = 0x55;
    // The second record sets 0x15 again to what the device holds: that difference is resolved.
    const Lines lines({s3(0x10, {0, 1, 2, 3, 4, 5, 6, 7}), s3(0x15, {0x55})});
    CxPatchStatistics stats = newStatistics();
    ASSERT_EQ(device.ApplyPatch(0, CX_PATCH_VERIFY, nullptr, lines.pointers.data(), 2, &stats), CX_STATUS_OK);
    EXPECT_TRUE(device.writes.empty());
    EXPECT_EQ(stats.verified, 1u);
    EXPECT_EQ(stats.mismatches, 1u);
    EXPECT_EQ(stats.failures[0].address, 0x12u);
    EXPECT_EQ(stats.failures[0].expected, 2);
    EXPECT_EQ(stats.failures[0].read, 0x77);
    EXPECT_EQ(stats.failures[1].address, 0u);

    // Fewer bytes than asked for: the missing ones count as differences.
    device.shortReadLimit = 6;
    device.memory[0x12] = 2;
    stats = newStatistics();
    ASSERT_EQ(device.ApplyPatch(0, CX_PATCH_VERIFY, nullptr, lines.pointers.data(), 1, &stats), CX_STATUS_OK);
    EXPECT_EQ(stats.bytesDone, 6u);
    EXPECT_EQ(stats.bytesLeft, 2u);
    EXPECT_EQ(stats.mismatches, 3u);  // 0x15 differs; 0x16 and 0x17 were not read

    // Bytes not read differ also where the record expects what an unread buffer would hold.
    MemoryDevice zeros(0x100, 0);
    zeros.memory[0x40] = 1;
    zeros.shortReadLimit = 2;
    const Lines zeroTail({s3(0x40, {1, 0, 0, 0})});
    CxPatchStatistics last = newStatistics();
    zeros.SetProgressCallback(&last, [](void* context, uint32_t, const CxPatchStatistics* s) -> uint32_t {
        std::memcpy(context, s, sizeof *s);
        return 0;
    });
    stats = newStatistics();
    ASSERT_EQ(zeros.ApplyPatch(0, CX_PATCH_VERIFY, nullptr, zeroTail.pointers.data(), 1, &stats), CX_STATUS_OK);
    EXPECT_EQ(stats.bytesDone, 2u);
    EXPECT_EQ(stats.mismatches, 2u);
    EXPECT_EQ(stats.failedBytes, 2u);
    EXPECT_EQ(stats.failures[0].address, 0x42u);
    EXPECT_EQ(stats.failures[1].address, 0x43u);
    const uint32_t differs[] = {0, 0, 1, 1};
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(last.comparisons[i].differs, differs[i]) << i;
}

TEST(S37IgnoreTable, HoldsTenRanges)
{
    ClearIgnoreTable();
    for (uint32_t i = 0; i < 11; ++i)
        IgnoreRange(0x1000 + 0x10 * i, 4, 0);
    EXPECT_EQ(GetIgnoredRangeCount(), 10u);
    EXPECT_TRUE(IsRangeIgnored(0x1090, 1));
    EXPECT_FALSE(IsRangeIgnored(0x10A0, 4));
    EXPECT_TRUE(IsRangeIgnored(0x0FF0, 0x11));
    EXPECT_FALSE(IsRangeIgnored(0x0FF0, 0x10));
    // An empty range is no range: it must not cover what lies below it.
    ClearIgnoreTable();
    IgnoreRange(0x200, 0, 0);
    EXPECT_EQ(GetIgnoredRangeCount(), 0u);
    EXPECT_FALSE(IsRangeIgnored(0x100, 0x200));
    ClearIgnoreTable();
}

TEST(S37Helpers, SizesHexAndSerialTexts)
{
    const struct {
        uint32_t size;
        uint8_t code;
    } sizes[] = {{0, 0}, {511, 0}, {512, 1}, {1023, 1}, {1024, 2}, {0x8000, 7}, {0xFFFFFFFF, 23}};
    for (const auto& c : sizes)
        EXPECT_EQ(EepromSizeToCode(c.size), c.code) << c.size;
    EXPECT_EQ(EepromCodeToSize(0), 256u);
    EXPECT_EQ(EepromCodeToSize(7), 0x8000u);
    EXPECT_EQ(EepromCodeToSize(24), 0u);

    uint32_t value = 0;
    EXPECT_TRUE(ParseHex("aBc9", 4, &value));
    EXPECT_EQ(value, 0xABC9u);
    EXPECT_FALSE(ParseHex("12G4", 4, &value));
    EXPECT_FALSE(ParseHex("1", 2, &value));

    EXPECT_TRUE(IsValidSerialText("SN-0001", 32));
    EXPECT_FALSE(IsValidSerialText("SN,1", 32));
    EXPECT_FALSE(IsValidSerialText(nullptr, 32));
    EXPECT_FALSE(IsValidSerialText("x", 0));
    EXPECT_TRUE(IsValidSerialText("SN\x01", 2));  // only up to max characters are looked at
    EXPECT_FALSE(IsValidSerialText(std::string(127, 'a').c_str(), 200));
    EXPECT_TRUE(IsValidSerialTextW(L"SN-0001", 32));
    EXPECT_FALSE(IsValidSerialTextW(L"SN\u20AC", 32));
}

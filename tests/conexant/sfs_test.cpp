// SFS flash images and upgrade plans without a device: the analysis of images the simulator's builder
// makes (valid and broken), the plans of every upgrade type over (image, flash) pairs with the checks
// made before anything is erased, and the register-window patch of a chip behind another one over an
// in-memory register space. Portable: also run under Wine.
#include "CxAudioHidDev2070x.h"
#include "CxMemoryChunks.h"
#include "CxSfsImage.h"
#include "CxSfsPlan.h"

#include "devices/cx20805/sfs_image_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using sim::SfsImageBuilder;
using sim::SfsLayout;

// Holds the image files of one test run in a directory of its own under the system's temporary
// path. The directory belongs to the object: the destructor deletes it with everything in it, so
// paths returned by file() are good only while the object lives.
class TempDir {
public:
    TempDir()
    {
        std::random_device random;
        const auto base = std::filesystem::temp_directory_path();
        // create_directory returns true only for a directory it has just made, so a name that is
        // already taken leads to another attempt and its contents are not adopted. path stays
        // empty until one attempt succeeds, which is also what ends the loop.
        for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
            const auto candidate = base / ("cx_sfs_" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate))
                path = candidate;
        }
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::wstring file(const std::string& name, const std::vector<uint8_t>& bytes) const
    {
        const auto p = path / name;
        // The stream is a temporary, so it is flushed and closed at the end of this statement. The
        // path returned below therefore names a complete file that the analysis can open at once.
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p.wstring();
    }
    std::filesystem::path path;
};

// Writes the bytes to a file and runs the library's own file analysis on it, as HandleImageFile
// takes a path and not a buffer. The directory is static and shared by the calls, and the counter
// gives each image its own file name.
SfsImageInfo analyse(const std::vector<uint8_t>& bytes, CxStatus* status)
{
    static TempDir dir;
    static int n = 0;
    SfsImageInfo info;
    // The record starts as 0xA5 bytes and not as zeros, so a field the analysis leaves unset does
    // not pass for an expected 0 in the comparisons.
    std::memset(&info, 0xA5, sizeof info);
    *status = HandleImageFile(dir.file("image" + std::to_string(n++) + ".sfs", bytes).c_str(), &info);
    return info;
}

// Takes the builder by value, so the poke changes a copy and a builder the caller keeps is left as
// it was.
std::vector<uint8_t> poked(SfsImageBuilder b, size_t offset, std::vector<uint8_t> bytes)
{
    return b.poke(offset, bytes).build();
}

} // namespace

TEST(SfsImage, Analysis)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        CxStatus status;
        uint32_t flags, headers;
        uint16_t partitionSize;
        uint16_t pad, end, enc, enc1;  // partition 0's PADDING, END, ENCAPSULATION; partition 1's ENCAPSULATION
    };
    // Three builders of 8 blocks share the region start 2 and differ in its length. Length 0 would
    // not move a walk forward, 2 + 0xFFFF = 65537 does not fit a 16-bit block number, and 2 + 9 =
    // 11 fits one but lies past the 8 blocks. The first two are expected as an invalid image, the
    // last as a read error.
    SfsImageBuilder zeroLength(8);
    zeroLength.header(0, sim::SfsHeader()).region(2, 'J', 0);
    SfsImageBuilder wraps(8);
    wraps.header(0, sim::SfsHeader()).region(2, 'J', 0xFFFF);
    SfsImageBuilder pastEnd(8);
    pastEnd.header(0, sim::SfsHeader()).region(2, 'J', 9);
    // Only the tag of block 0 is spoiled; the header in block 1 stays, so the case expects one
    // header found and still an invalid image.
    SfsImageBuilder blankHeader0 = SfsImageBuilder::twoHeaders();
    blankHeader0.tag(0, "SFS@");
    const Case cases[] = {
        {"old format, complete", SfsImageBuilder::oldFormat().build(), 0, SFS_IMAGE_COMPLETE | SFS_IMAGE_RENO, 1, 32, 0,
         12, 0, 0},
        {"old format, Hudson", SfsImageBuilder::oldFormat(SfsLayout::Hudson).build(), 0,
         SFS_IMAGE_COMPLETE | SFS_IMAGE_HUDSON, 1, 32, 0, 12, 0, 0},
        {"one header, partial", SfsImageBuilder::oneHeader().build(), 0, SFS_IMAGE_PARTIAL | SFS_IMAGE_RENO, 1, 40, 40,
         41, 2, 0},
        {"two headers, Hudson", SfsImageBuilder::twoHeaders(SfsLayout::Hudson).build(), 0,
         SFS_IMAGE_PARTIAL | SFS_IMAGE_HUDSON, 2, 100, 49, 50, 2, 102},
        {"old format, full (SFS size = blocks)", poked(SfsImageBuilder::oldFormat(), 6, {16, 0}), 0,
         SFS_IMAGE_FULL | SFS_IMAGE_RENO, 1, 16, 0, 12, 0, 0},
        // A full image walks PADDING by its length: one that runs past the end ends the walk.
        {"two headers, full, padding past the end", poked(SfsImageBuilder::twoHeaders(), 6, {51, 0}),
         CX_STATUS_FILE_READ_ERROR, SFS_IMAGE_FULL | SFS_IMAGE_RENO, 2, 0, 0, 0, 0, 0},
        {"one block: block 1 cannot be read", SfsImageBuilder(1).header(0, sim::SfsHeader()).build(),
         CX_STATUS_FILE_READ_ERROR, 0, 1, 0, 0, 0, 0, 0},
        {"size not a multiple of 4096", std::vector<uint8_t>(4097, 0xFF), CX_STATUS_PATCH_SIZE_CONFLICT, 0, 0, 0, 0, 0,
         0, 0},
        {"block 0 not a header, block 1 one", blankHeader0.build(), CX_STATUS_INVALID_IMAGE_FILE, 0, 1, 0, 0, 0, 0, 0},
        {"header of neither layout", poked(SfsImageBuilder::oneHeader(), 0x10,
                                           std::vector<uint8_t>(0x14, 0xFF)),
         CX_STATUS_INVALID_IMAGE_FILE, 0, 1, 0, 0, 0, 0, 0},
        {"region of length 0", zeroLength.build(), CX_STATUS_INVALID_IMAGE_FILE, SFS_IMAGE_PARTIAL | SFS_IMAGE_RENO,
         1, 0, 0, 0, 0, 0},
        {"region length past block 65535", wraps.build(), CX_STATUS_INVALID_IMAGE_FILE,
         SFS_IMAGE_PARTIAL | SFS_IMAGE_RENO, 1, 0, 0, 0, 0, 0},
        {"region past the image's end", pastEnd.build(), CX_STATUS_FILE_READ_ERROR,
         SFS_IMAGE_PARTIAL | SFS_IMAGE_RENO, 1, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CxStatus status = 0;
        const SfsImageInfo info = analyse(c.image, &status);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(info.headersFound, c.headers);
        // Flags are compared for each valid image, and for a broken one only where the table names
        // some, that is where the failure comes after the image was classified. A broken case with
        // flags 0 leaves them unchecked.
        if (c.status == 0 || c.flags) {
            EXPECT_EQ(info.flags, c.flags);
        }
        // The region fields are compared for successful analyses only; the zeros in the rows of
        // broken images are fillers, not expectations.
        if (c.status != 0)
            continue;
        EXPECT_EQ(info.partitionSize, c.partitionSize);
        EXPECT_EQ(info.partitions[0].padding.start, c.pad);
        EXPECT_EQ(info.partitions[0].end.start, c.end);
        EXPECT_EQ(info.partitions[0].encapsulation.start, c.enc);
        EXPECT_EQ(info.partitions[1].encapsulation.start, c.enc1);
    }
}

TEST(SfsImage, RegionsAndFiles)
{
    CxStatus status = 0;
    const SfsImageInfo two = analyse(SfsImageBuilder::twoHeaders().build(), &status);
    ASSERT_EQ(status, 0u);
    const SfsPartitionInfo& p0 = two.partitions[0];
    // The regions follow one another: the bootloader takes blocks 3 to 6, so the image region
    // starts at 3 + 4 = 7.
    EXPECT_EQ(p0.uartBootloader.start, 3);
    EXPECT_EQ(p0.uartBootloader.length, 4);
    EXPECT_EQ(p0.image.start, 7);
    EXPECT_EQ(p0.image.length, 40);
    EXPECT_EQ(p0.fileCount, 1u);  // "CFG1", inside the encapsulation
    EXPECT_EQ(two.protectedFiles, 0u);
    // Partition 1 is partition 0 moved by a partition.
    EXPECT_EQ(two.partitions[1].image.start, 107);
    // With partitions of 100 blocks, 7 becomes 107 and 49 becomes 149. Both lie beyond the file's
    // 51 blocks, so partition 1's numbers are positions in the flash and cannot be used to read
    // the file.
    EXPECT_EQ(two.partitions[1].padding.start, 149);
    EXPECT_EQ(two.version, 0x30000u);
    EXPECT_EQ(two.sfsSize, 1024);
    EXPECT_EQ(two.fileBlocks, 51);

    const SfsImageInfo old = analyse(SfsImageBuilder::oldFormat().build(), &status);
    ASSERT_EQ(status, 0u);
    EXPECT_EQ(old.partitions[0].fileCount, 1u);
    EXPECT_EQ(old.partitionsV3, 0u);
    EXPECT_EQ(old.partitionSize, 32);
}

// A BOOT region is the I2C or the UART bootloader by the blocks the header names for them, at the
// offsets of its layout; any other is the ROM bootloader of a Hudson image and nothing of a Reno one.
TEST(SfsImage, BootloadersByLayout)
{
    for (SfsLayout layout : {SfsLayout::Reno, SfsLayout::Hudson}) {
        SCOPED_TRACE(layout == SfsLayout::Reno ? "Reno" : "Hudson");
        sim::SfsHeader h;
        h.layout = layout;
        h.populatedFirst = 2;
        h.populatedLast = 9;
        h.locations[2] = 4;  // the UART bootloader
        h.locations[3] = 6;  // the I2C bootloader
        // The regions are chained without gaps over the populated blocks 2 to 9: 2 + 2 = 4, 4 + 2
        // = 6, 6 + 2 = 8, 8 + 1 = 9. The three 'L' regions look alike, so only their start blocks
        // can tell them apart: 4 and 6 match the header's locations, 2 matches neither.
        SfsImageBuilder b(10);
        b.header(0, h).region(2, 'L', 2).region(4, 'L', 2).region(6, 'L', 2).region(8, 'K', 1).region(9, 'O', 1);
        CxStatus status = 0;
        const SfsImageInfo info = analyse(b.build(), &status);
        ASSERT_EQ(status, 0u);
        const SfsPartitionInfo& p = info.partitions[0];
        EXPECT_EQ(p.uartBootloader.start, 4);
        EXPECT_EQ(p.i2cBootloader.start, 6);
        EXPECT_EQ(p.i2cBootloader.length, 2);
        EXPECT_EQ(p.romBootloader.start, layout == SfsLayout::Hudson ? 2 : 0);
    }
}

namespace {

// Makes the flash summary that a plan is computed from, with fields not set here left 0.
// Partitions start at block 2, after the two header blocks, so two of 100 blocks put the storage
// at 2 + 2 * 100 = 202, and partition 1 running puts the populated start at 102.
CxSpimemInfo flashOf(uint32_t version, uint32_t partitions, uint16_t partitionSize, uint32_t active = 0)
{
    CxSpimemInfo f;
    std::memset(&f, 0, sizeof f);
    f.version = version;
    f.partitionCount = partitions;
    f.partitionSize = partitionSize;
    f.sfsSize = 1024;
    f.activePartition = active;
    f.populatedStart = active ? uint16_t(2 + partitionSize) : uint16_t(2);
    f.storageStart = uint16_t(2 + partitions * partitionSize);
    return f;
}

// Analyses an image that has to be valid. The check is EXPECT because gtest's ASSERT macros return
// without a value and cannot be used in a function that returns one; a failure is reported and the
// caller goes on.
SfsImageInfo imageOf(const std::vector<uint8_t>& bytes)
{
    CxStatus status = 0;
    SfsImageInfo i = analyse(bytes, &status);
    EXPECT_EQ(status, 0u);
    return i;
}

// A comparable copy of one plan step: source blocks in the file, then destination A and
// destination B in the flash. A destination is unused when its length is 0; its start says
// nothing, since start 0 is also the block of header 0.
struct Step {
    uint16_t source, length, a, aLength, b, bLength;
    bool operator==(const Step& o) const
    {
        return source == o.source && length == o.length && a == o.a && aLength == o.aLength && b == o.b &&
               bLength == o.bLength;
    }
};

// Copies only the first stepCount entries, so the rest of the plan's fixed array does not take
// part in the comparison.
std::vector<Step> stepsOf(const SfsUpgradePlan& p)
{
    std::vector<Step> s;
    for (uint32_t i = 0; i < p.stepCount; ++i)
        s.push_back({p.steps[i].sourceStart, p.steps[i].sourceLength, p.steps[i].destAStart, p.steps[i].destALength,
                     p.steps[i].destBStart, p.steps[i].destBLength});
    return s;
}

std::vector<uint32_t> opsOf(const SfsUpgradePlan& p)
{
    return std::vector<uint32_t>(p.operations, p.operations + p.operationCount);
}

} // namespace

// Plans each (image, flash) pair and compares type, operations, steps and block total. In the
// table, types 1 to 3 go onto an old flash, 4 to 6 onto one partition and 7 to 9 onto two. Two
// headers onto two partitions give 9 when the partition sizes agree, and 10 when they differ, here
// 90 against 100.
TEST(SfsPlan, EveryUpgradeType)
{
    const SfsImageInfo old = imageOf(SfsImageBuilder::oldFormat().build());
    const SfsImageInfo one = imageOf(SfsImageBuilder::oneHeader().build());
    const SfsImageInfo two = imageOf(SfsImageBuilder::twoHeaders().build());
    SfsImageBuilder narrow = SfsImageBuilder::twoHeaders();
    // Blocks 2 to 181 are 180 blocks, halved over two partitions. The END block then goes to 2 + 2
    // * 90 = 182 even though the flash's storage starts at 202: its destination follows the
    // image's partition size, not the flash's.
    narrow.poke(0x2E, {181, 0});  // populated 2 to 181: partitions of 90 blocks
    const SfsImageInfo two90 = imageOf(narrow.build());
    const CxSpimemInfo oldFlash = flashOf(0x20000, 1, 1024);
    const CxSpimemInfo oneFlash = flashOf(0x30000, 1, 40);
    const CxSpimemInfo twoFlash = flashOf(0x30000, 2, 100);
    const CxSpimemInfo twoFlash1 = flashOf(0x30000, 2, 100, 1);
    const CxSpimemInfo oneFlash1 = flashOf(0x30000, 1, 40, 1);

    using V = std::vector<uint32_t>;
    using S = std::vector<Step>;
    // total counts a block once for writing and once for verifying. Two headers onto one partition
    // take 1 + 48 + 1 + 48 + 1 = 99 blocks in mode 1 and 198 would be the mode 3 figure, as in
    // type 3. The verify-only row, mode 2, has 1 + 48 = 49.
    struct Case {
        const char* what;
        const SfsImageInfo* image;
        const CxSpimemInfo* flash;
        uint32_t mode, type;
        V ops;
        S steps;
        uint16_t total;
    };
    // The operation lists that the cases share: a goes with destination A, b with destination B,
    // and o with an old-format image. Mode 1 leaves a 0 in the third place, where mode 3 has the
    // verify operation, and mode 2 keeps that one alone.
    const V a = {0x400, 0x200, 0x100, 0x300}, b = {0x410, 0x210, 0x110, 0x310}, o = {0x400, 0x220, 0x120, 0x300};
    auto cat = [](V x, const V& y) { x.insert(x.end(), y.begin(), y.end()); return x; };
    const Case cases[] = {
        {"1: old onto old", &old, &oldFlash, 3, 1, o, {{0, 13, 0, 13, 0, 0}}, 26},
        {"4: old onto one partition", &old, &oneFlash, 3, 4, o, {{0, 13, 0, 13, 0, 0}}, 26},
        // Block 1 (partition 1's header) is rewritten only after header 0 is valid again.
        {"7: old onto two partitions", &old, &twoFlash, 3, 7, cat(o, {0x210, 0x110}),
         {{0, 1, 0, 1, 0, 0}, {2, 11, 2, 11, 0, 0}, {1, 1, 0, 0, 1, 1}}, 26},
        {"2: one header onto old", &one, &oldFlash, 1, 2, {0x400, 0x200, 0, 0x300},
         {{0, 41, 0, 41, 0, 0}, {41, 1, 42, 1, 0, 0}}, 42},
        {"5: one header onto one partition", &one, &oneFlash, 3, 5, a, {{0, 41, 0, 41, 0, 0}, {41, 1, 42, 1, 0, 0}}, 84},
        {"5: the flash's header only in block 1", &one, &oneFlash1, 3, 5, cat(a, {0x210, 0x110}),
         {{0, 1, 0, 1, 0, 0}, {2, 39, 2, 39, 0, 0}, {41, 1, 42, 1, 0, 0}, {1, 1, 0, 0, 1, 1}}, 84},
        {"8: one header onto two partitions", &one, &twoFlash, 3, 8, cat(a, {0x210, 0x110}),
         {{0, 1, 0, 1, 0, 0}, {2, 39, 2, 39, 0, 0}, {41, 1, 42, 1, 0, 0}, {1, 1, 0, 0, 1, 1}}, 84},
        {"3: two headers onto old", &two, &oldFlash, 3, 3, cat(b, a),
         {{1, 1, 0, 0, 1, 1}, {2, 48, 0, 0, 102, 48}, {0, 1, 0, 1, 0, 0}, {2, 48, 2, 48, 0, 0}, {50, 1, 202, 1, 0, 0}},
         198},
        {"6: two headers onto one partition", &two, &oneFlash, 1, 6, {0x410, 0x210, 0, 0x310, 0x400, 0x200, 0, 0x300},
         {{1, 1, 0, 0, 1, 1}, {2, 48, 0, 0, 102, 48}, {0, 1, 0, 1, 0, 0}, {2, 48, 2, 48, 0, 0}, {50, 1, 202, 1, 0, 0}},
         99},
        {"9: partition 0 running, partition 1 written", &two, &twoFlash, 3, 9, cat(b, {0x400}),
         {{1, 1, 0, 0, 1, 1}, {2, 48, 0, 0, 102, 48}}, 98},
        {"9: partition 1 running, partition 0 written", &two, &twoFlash1, 3, 9, cat(a, {0x410}),
         {{0, 1, 0, 1, 0, 0}, {2, 48, 2, 48, 0, 0}}, 98},
        {"9: verify only checks the running partition", &two, &twoFlash1, 2, 9, {0, 0, 0x110, 0},
         {{1, 1, 0, 0, 1, 1}, {2, 48, 0, 0, 102, 48}}, 49},
        {"10: partition 0 running: partition 1 first", &two90, &twoFlash, 3, 10, cat(b, a),
         {{1, 1, 0, 0, 1, 1}, {2, 48, 0, 0, 92, 48}, {0, 1, 0, 1, 0, 0}, {2, 48, 2, 48, 0, 0}, {50, 1, 182, 1, 0, 0}},
         198},
        // The running partition's header is the only valid one: partition 0 goes first, and the END
        // block with partition 1.
        {"10: partition 1 running: partition 0 first", &two90, &twoFlash1, 3, 10, cat(a, b),
         {{0, 1, 0, 1, 0, 0}, {2, 48, 2, 48, 0, 0}, {1, 1, 0, 0, 1, 1}, {2, 48, 0, 0, 92, 48}, {50, 1, 0, 0, 182, 1}},
         198},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SfsUpgradePlan plan;
        std::memset(&plan, 0, sizeof plan);
        ASSERT_EQ(PlanSfsUpgrade(c.mode, c.image, c.flash, &plan), 0u);
        EXPECT_EQ(plan.upgradeType, c.type);
        EXPECT_EQ(opsOf(plan), c.ops);
        EXPECT_EQ(stepsOf(plan), c.steps);
        EXPECT_EQ(plan.totalBlocks, c.total);
        // Type 9 is the only one that leaves a partition alone, so it alone may carry this flag.
        // SfsCheckPlan is later shown refusing such a plan when its target is the running
        // partition.
        EXPECT_EQ(plan.flags & SFS_PLAN_ONE_PARTITION, c.type == 9 ? 1u : 0u);
        uint32_t block = 0;
        // Each expected plan must also pass the check made before erasing, on a flash of 1024
        // blocks. If it does not, the block number it reports is printed.
        EXPECT_EQ(SfsCheckPlan(plan, *c.image, *c.flash, 1024, &block), 0u) << block;
    }
}

TEST(SfsPlan, RefusedBeforeAnythingIsErased)
{
    const SfsImageInfo two = imageOf(SfsImageBuilder::twoHeaders().build());
    const CxSpimemInfo twoFlash = flashOf(0x30000, 2, 100);
    SfsUpgradePlan plan;

    // Records that give no type, and regions the plan needs missing or out of order.
    EXPECT_EQ(PlanSfsUpgrade(3, nullptr, &twoFlash, nullptr), CX_STATUS_INVALID_UPGRADE_TYPE);
    CxSpimemInfo threePartitions = flashOf(0x30000, 3, 100);
    EXPECT_EQ(PlanSfsUpgrade(3, &two, &threePartitions, nullptr), CX_STATUS_INVALID_UPGRADE_TYPE);
    // The unchanged pair succeeds with a null plan, so the output is optional and the refusals
    // around this line come from the records and not from the missing plan.
    EXPECT_EQ(PlanSfsUpgrade(3, &two, &twoFlash, nullptr), 0u);
    SfsImageInfo noPadding = two;
    // A start of 0 stands for a region that was not found, as block 0 holds a header.
    noPadding.partitions[0].padding.start = 0;
    EXPECT_EQ(PlanSfsUpgrade(3, &noPadding, &twoFlash, nullptr), CX_STATUS_INVALID_UPGRADE_TYPE);
    SfsImageInfo endFirst = two;
    // END is moved from block 50 to block 10, in front of PADDING at 49, so the order of regions
    // that the plan relies on no longer holds.
    endFirst.partitions[0].end.start = 10;
    EXPECT_EQ(PlanSfsUpgrade(3, &endFirst, &twoFlash, nullptr), CX_STATUS_INVALID_UPGRADE_TYPE);

    // A destination past the flash: ending at the flash's last block passes, one further fails.
    const SfsImageInfo one = imageOf(SfsImageBuilder::oneHeader().build());
    const CxSpimemInfo oneFlash = flashOf(0x30000, 1, 40);
    std::memset(&plan, 0, sizeof plan);
    // The last step puts the END block at 2 + 40 = 42. Blocks count from 0, so a flash of 43
    // blocks just holds it, while one of 42 fails and reports block 42 as the one that does not
    // fit.
    ASSERT_EQ(PlanSfsUpgrade(3, &one, &oneFlash, &plan), 0u);
    uint32_t block = 0;
    EXPECT_EQ(SfsCheckPlan(plan, one, oneFlash, 43, &block), 0u);
    EXPECT_EQ(SfsCheckPlan(plan, one, oneFlash, 42, &block), CX_STATUS_PATCH_SIZE_CONFLICT);
    EXPECT_EQ(block, 42u);

    // A source past the image file, and a one-partition upgrade aimed at the running partition
    // (planned from a summary that no longer holds).
    SfsImageInfo shortFile = one;
    // The plan's first step reads file blocks 0 to 40, more than the 30 now recorded for the file.
    shortFile.fileBlocks = 30;
    EXPECT_EQ(SfsCheckPlan(plan, shortFile, oneFlash, 1024, &block), CX_STATUS_PATCH_SIZE_CONFLICT);
    std::memset(&plan, 0, sizeof plan);
    ASSERT_EQ(PlanSfsUpgrade(3, &two, &twoFlash, &plan), 0u);
    EXPECT_EQ(SfsCheckPlan(plan, two, twoFlash, 1024, &block), 0u);
    // The plan was made while partition 0 ran and so writes blocks 102 to 149. With partition 1
    // running, the same steps would overwrite the running firmware, which is why the check takes
    // the current flash summary and does not rely on the plan.
    const CxSpimemInfo nowPartition1 = flashOf(0x30000, 2, 100, 1);
    EXPECT_EQ(SfsCheckPlan(plan, two, nowPartition1, 1024, &block), CX_STATUS_PATCH_SIZE_CONFLICT);
}

namespace {

// A chip's register space with the memory window of the CX2070x family behind it.
class WindowChip : public ICxDevRegIO {
public:
    void* QueryInterface(const char*) override { return nullptr; }
    // The tests keep the chip on the stack, so the reference count is a constant and Release
    // deletes nothing.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    CxStatus RegReadByte(uint32_t r, uint8_t* v) override
    {
        ++reads;
        // Reading the control register is a poll: 0x80 means busy, 0 means done. A positive
        // busyPolls is used up by one each time, a negative one keeps the window busy for good.
        // Other registers return what was last written, or 0.
        if (r == 0x400) {
            *v = busyPolls < 0 ? 0x80 : busyPolls > 0 ? 0x80 : 0x00;
            if (busyPolls > 0)
                --busyPolls;
            return 0;
        }
        *v = regs[r];
        return 0;
    }
    // Stores the byte and, for the control register, carries out the whole transfer at once.
    // Address, count and, for a write, the window's data must therefore be in place before
    // register 0x400 is written.
    CxStatus RegWriteByte(uint32_t r, uint8_t v) override
    {
        regs[r] = v;
        if (r == 0x400) {
            controls.push_back(v);
            counts.push_back(regs[0x2FF]);
            const uint32_t address = regs[0x2FC] | regs[0x2FD] << 8 | regs[0x2FE] << 16;
            addresses.push_back(address);
            // The count register holds the length less one, so that a single byte can express a
            // full window: 255 means 256 bytes and 0 means one.
            const uint32_t n = regs[0x2FF] + 1u;
            for (uint32_t i = 0; i < n; ++i) {
                // Bit 0 of the control byte gives the direction: set, the window at 0x300 goes to
                // memory; clear, memory comes back into the window. Memory that was not written
                // before reads as 0xFF.
                if (v & 1)
                    memory[address + i] = regs[0x300 + i];
                else
                    regs[0x300 + i] = memory.count(address + i) ? memory[address + i] : 0xFF;
            }
            // The address moves on past the bytes transferred, as a 24-bit value with the low byte
            // first. After 256 bytes from 0x20 it is 0x120, which is what lets a continuation
            // chunk go out without a new address.
            regs[0x2FC] = uint8_t(address + n);
            regs[0x2FD] = uint8_t((address + n) >> 8);
            regs[0x2FE] = uint8_t((address + n) >> 16);
        }
        return 0;
    }
    // Goes through RegReadByte, so each byte of a block adds to reads and a block that includes
    // 0x400 counts as a poll.
    CxStatus RegReadBlock(uint32_t r, uint32_t n, uint8_t* b) override
    {
        for (uint32_t i = 0; i < n; ++i)
            RegReadByte(r + i, b + i);
        return 0;
    }
    // Writes in ascending order through RegWriteByte, so lower registers of the same block are
    // already stored when 0x400 starts a transfer.
    CxStatus RegWriteBlock(uint32_t r, uint32_t n, const uint8_t* b) override
    {
        for (uint32_t i = 0; i < n; ++i)
            RegWriteByte(r + i, b[i]);
        return 0;
    }
    std::map<uint32_t, uint8_t> regs, memory;
    // controls, counts and addresses grow together, one entry for each write to 0x400, so equal
    // indexes describe the same transfer. The address is the one before it moves on.
    std::vector<uint8_t> controls, counts;
    std::vector<uint32_t> addresses;
    int busyPolls = 0;
    uint32_t reads = 0;
};

// Builds one S3 record. The count byte covers 4 address bytes, the data and the checksum, hence
// size + 5; it is one byte, so 250 data bytes are the most a record can hold. The checksum is the
// inverted low byte of the sum of count, address and data. For {1, 2, 3} at 0x100: 8 + 1 + 6 =
// 0x0F, so the record ends in F0.
std::string s3(uint32_t address, const std::vector<uint8_t>& data)
{
    char buf[16];
    uint32_t sum = uint32_t(data.size() + 5);
    std::string line = "S3";
    std::snprintf(buf, sizeof buf, "%02X%08X", unsigned(data.size() + 5), unsigned(address));
    line += buf;
    for (int i = 0; i < 4; ++i)
        sum += (address >> (8 * i)) & 0xFF;
    for (uint8_t b : data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        line += buf;
        sum += b;
    }
    std::snprintf(buf, sizeof buf, "%02X", unsigned(~sum & 0xFF));
    return line + buf;
}

} // namespace

TEST(RegisterMemory, TransferInWindowChunks)
{
    CxAudioHidDev2070x chip;
    WindowChip regs;
    std::vector<uint8_t> data(600);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 3);
    ASSERT_EQ(chip.RegisterMemoryTransfer(&regs, 1, 0, 3, 0x1000, 600, data.data(), 600, nullptr), 0u);
    // 600 bytes are 256 + 256 + 88, and each count is one less than its chunk.
    EXPECT_EQ(regs.counts, (std::vector<uint8_t>{255, 255, 87}));
    EXPECT_EQ(regs.controls, (std::vector<uint8_t>{0x83, 0x83, 0x83}));
    // The last byte lands at 0x1257 only if the address advanced through all three chunks. Its
    // value is the low byte of 599 * 3 = 1797, which is 5, while an address that was missed would
    // give the map's default 0.
    EXPECT_EQ(regs.memory[0x1000 + 599], data[599]);

    // Memory type 3: the address goes out for the first chunk only, the next carries the continuation.
    WindowChip t3;
    std::vector<uint8_t> back(300);
    // A stale low address byte is left in the register, so the 0x20 expected below shows that the
    // first chunk really sent its address.
    t3.regs[0x2FC] = 0xEE;
    ASSERT_EQ(chip.RegisterMemoryTransfer(&t3, 0, 3, 3, 0x20, 300, back.data(), 300, nullptr), 0u);
    EXPECT_EQ(t3.controls, (std::vector<uint8_t>{0x84, 0x8C}));
    EXPECT_EQ(t3.addresses[0], 0x20u);

    // A window that stays busy: 4 after 100 polls.
    WindowChip stuck;
    stuck.busyPolls = -1;
    EXPECT_EQ(chip.RegisterMemoryTransfer(&stuck, 1, 0, 3, 0, 4, data.data(), 4, nullptr), CX_STATUS_DEVICE_NOT_READY);
    // The poll limit is seen through the total number of register reads, so this also shows that
    // nothing else is read before giving up.
    EXPECT_EQ(stuck.reads, 100u);
}

TEST(RegisterMemory, PatchFromRecords)
{
    CxAudioHidDev2070x chip;
    // Two contiguous records make one chunk, a gap starts another; the patch writes and verifies both.
    const std::string l1 = s3(0x100, {1, 2, 3}), l2 = s3(0x103, {4, 5}), l3 = s3(0x200, {9});
    const char* lines[] = {l1.c_str(), l2.c_str(), l3.c_str(), "S70500000000FA"};
    CxChunkList list;
    ASSERT_EQ(HandleS37Records(CX_S37_OPTION_CHUNKS, nullptr, lines, 4, &list, sizeof list), 0u);
    ASSERT_NE(list.block, nullptr);
    EXPECT_EQ(list.chunks, 2u);
    const CxMemoryChunk* first = reinterpret_cast<const CxMemoryChunk*>(list.block);
    // The records cover 0x100 to 0x102 and 0x103 to 0x104, joined to 3 + 2 = 5 bytes.
    EXPECT_EQ(first->count, 5u);
    EXPECT_EQ(first->next->address, 0x200u);
    // The caller owns the block and frees it as one array. The chunks are reached through it, so
    // first and its successor are invalid from here on.
    delete[] list.block;

    WindowChip regs;
    ASSERT_EQ(chip.RegisterMemoryPatch(&regs, 0, 3, nullptr, lines, 4, nullptr), 0u);
    EXPECT_EQ(regs.memory[0x104], 5);
    EXPECT_EQ(regs.memory[0x200], 9);
    // The same lines with operation 0 ask for neither writing nor verifying, which is refused and
    // not treated as an empty success.
    EXPECT_EQ(chip.RegisterMemoryPatch(&regs, 0, 0, nullptr, lines, 4, nullptr), CX_STATUS_INVALID_OPERATION);

    // A bad checksum leaves no block; a line longer than a record line is refused as it stands.
    std::string bad = l1;
    // Changes the last checksum digit to a different one, here F0 to F1, so the record stays well
    // formed and only its sum is wrong.
    bad.back() = bad.back() == '0' ? '1' : '0';
    const char* badLines[] = {bad.c_str()};
    ASSERT_EQ(HandleS37Records(CX_S37_OPTION_CHUNKS, nullptr, badLines, 1, &list, sizeof list),
              CX_STATUS_INVALID_PATCH_FILE);
    // list still held the pointer freed above, so a null here shows that the failed call reset it
    // and left the caller nothing to free.
    EXPECT_EQ(list.block, nullptr);
    const std::string longLine = l1 + std::string(600, '0');
    const char* longLines[] = {longLine.c_str()};
    EXPECT_EQ(HandleS37Records(CX_S37_OPTION_CHUNKS, nullptr, longLines, 1, &list, sizeof list),
              CX_STATUS_INVALID_PATCH_FILE);

    // Records that need more than the chunk block: refused, never written past it.
    std::vector<std::string> many;
    // The addresses are 0x1000 apart and each record has 250 bytes, so no two of them join: 1100
    // separate chunks with 275,000 data bytes in all, plus what each chunk needs for itself.
    for (uint32_t i = 0; i < 1100; ++i)
        many.push_back(s3(i * 0x1000, std::vector<uint8_t>(250, uint8_t(i))));
    // These pointers borrow the text of the strings in many, so they are collected only once that
    // vector has stopped growing.
    std::vector<const char*> manyLines;
    for (const std::string& l : many)
        manyLines.push_back(l.c_str());
    EXPECT_EQ(HandleS37Records(CX_S37_OPTION_CHUNKS, nullptr, manyLines.data(), uint32_t(manyLines.size()), &list,
                               sizeof list),
              CX_STATUS_INSUFFICIENT_MEMORY);
    EXPECT_EQ(list.block, nullptr);
}

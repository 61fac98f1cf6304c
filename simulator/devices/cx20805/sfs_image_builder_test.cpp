// The SFS image builder's images against the format: header fields at their
// offsets in both layouts, region headers where the recipes put them and
// nowhere else, file ids, data that tells images apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "devices/cx20805/sfs_image_builder.h"

namespace {

using sim::SfsImageBuilder;
using sim::SfsLayout;
using Bytes = std::vector<uint8_t>;

// Little-endian, matching the builder's put16: the byte at the lower address is the low one. at()
// throws on an offset past the image, so a short image fails the test instead of yielding stray
// bytes.
uint16_t u16(const Bytes &b, size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }
uint32_t u32(const Bytes &b, size_t at) { return u16(b, at) | static_cast<uint32_t>(u16(b, at + 2)) << 16; }
// The iterator arithmetic is not bounds-checked as at() is, so the block must lie inside the
// image.
std::string tagAt(const Bytes &b, uint32_t block) {
  return std::string(b.begin() + block * 4096, b.begin() + block * 4096 + 4);
}

struct Region {
  uint32_t block;
  std::string tag;
  uint16_t length;
};

// Every block whose first three bytes are "SFS", with its tag and length.
std::vector<Region> regionsOf(const Bytes &image) {
  std::vector<Region> out;
  // Looks at each block on its own and does not skip ahead by region lengths, so a tag inside
  // another region's span is found too. Pattern data cannot match by accident: its bytes have bit
  // 7 set and 'S' is 0x53.
  for (uint32_t b = 0; b < image.size() / 4096; ++b)
    if (tagAt(image, b).compare(0, 3, "SFS") == 0) out.push_back({b, tagAt(image, b), u16(image, b * 4096 + 4)});
  return out;
}

void expectRegions(const Bytes &image, const std::vector<Region> &want) {
  const auto got = regionsOf(image);
  // A fatal failure here leaves only this helper, which keeps the loop from indexing past the end
  // of got; the calling test goes on with its next recipe.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].block, want[i].block) << i;
    EXPECT_EQ(got[i].tag, want[i].tag) << "block " << want[i].block;
    EXPECT_EQ(got[i].length, want[i].length) << "block " << want[i].block;
  }
}

} // namespace

TEST(SfsImageBuilder, HeaderFieldsSitWhereEachLayoutHasThem) {
  for (SfsLayout layout : {SfsLayout::Reno, SfsLayout::Hudson}) {
    const bool reno = layout == SfsLayout::Reno;
    SCOPED_TRACE(reno ? "Reno" : "Hudson");
    const Bytes img = SfsImageBuilder::twoHeaders(layout).build();
    // Fatal, because the reads below rely on both header blocks being there.
    ASSERT_EQ(img.size(), 51u * 4096);
    EXPECT_EQ(tagAt(img, 0), "SFSE");
    EXPECT_EQ(tagAt(img, 1), "SFSE");
    EXPECT_EQ(u16(img, 6), 1024);
    EXPECT_EQ(u16(img, 8), 1) << "two partitions";
    EXPECT_EQ(u16(img, 0x2C), 2);
    EXPECT_EQ(u16(img, 0x2E), 201);
    EXPECT_EQ(u16(img, 4096 + 0x2C), 102) << "header 1 describes partition 1";
    EXPECT_EQ(u16(img, 4096 + 0x2E), 201);
    if (reno) {
      EXPECT_EQ(u32(img, 0x1C), 0x30000u);
      // The builder writes 0 here for Reno, while the Hudson branch below expects these same four
      // bytes still erased.
      EXPECT_NE(u32(img, 0x20), 0xFFFFFFFFu);
      EXPECT_EQ(u16(img, 0x0C), 7) << "location 1";
      EXPECT_EQ(u16(img, 0x10), 3) << "UART bootloader";
    } else {
      EXPECT_EQ(u32(img, 0x10), 0x30000u);
      EXPECT_NE(u32(img, 0x14), 0xFFFFFFFFu);
      // Location 1 is at 0x0C in both layouts; location 3, the UART bootloader, moves from 0x10 to
      // 0x18.
      EXPECT_EQ(u16(img, 0x0C), 7) << "location 1";
      EXPECT_EQ(u16(img, 0x18), 3) << "UART bootloader";
      // What keeps it from reading as Reno.
      EXPECT_EQ(u32(img, 0x1C), 0xFFFFFFFFu);
      EXPECT_EQ(u32(img, 0x20), 0xFFFFFFFFu);
    }
    // The first 64 bytes are the header; the rest of the block is erased.
    EXPECT_EQ(Bytes(img.begin() + 64, img.begin() + 4096), Bytes(4096 - 64, 0xFF));
  }
  const Bytes old = SfsImageBuilder::oldFormat().build();
  EXPECT_EQ(u32(old, 0x1C), 0x20000u);
  EXPECT_EQ(u16(old, 6), 32);
  EXPECT_EQ(u16(old, 8), 0);
  // Version 0x20000 is below 0x30000, so header() skips both populated fields and the block's 0xFF
  // fill shows through.
  EXPECT_EQ(u32(old, 0x2C), 0xFFFFFFFFu) << "no populated area below version 3";
}

TEST(SfsImageBuilder, RecipesPutTheirRegionsAndNothingElseLooksLikeOne) {
  expectRegions(SfsImageBuilder::oldFormat().build(),
                {{0, "SFSE", 1}, {2, "SFSL", 2}, {4, "SFSJ", 6}, {10, "SFSF", 2}, {12, "SFSO", 1}});
  expectRegions(SfsImageBuilder::oneHeader().build(),
                {{0, "SFSE", 1}, {2, "SFSM", 1}, {3, "SFSJ", 37}, {40, "SFSK", 2}, {41, "SFSO", 1}});
  // The padding at 49 claims 53 blocks although the image has only 51: the length runs up to block
  // 102, where partition 1 would start. END at 50 therefore sits inside that span and must still
  // be listed.
  expectRegions(SfsImageBuilder::twoHeaders(SfsLayout::Hudson).build(), {{0, "SFSE", 1},
                                                                         {1, "SFSE", 1},
                                                                         {2, "SFSM", 1},
                                                                         {3, "SFSL", 4},
                                                                         {7, "SFSJ", 40},
                                                                         {47, "SFSF", 2},
                                                                         {49, "SFSK", 53},
                                                                         {50, "SFSO", 1}});
  // Marking header 0 temporary changes only its four tag bytes, so its length stays 1. Partition 1
  // repeats partition 0's regions 100 blocks further on, such as IMAGE at 7 and 107.
  expectRegions(SfsImageBuilder::twoPartitionFlash(SfsLayout::Reno, 1).build(), {{0, "SFSA", 1},
                                                                                 {1, "SFSE", 1},
                                                                                 {2, "SFSM", 1},
                                                                                 {3, "SFSL", 4},
                                                                                 {7, "SFSJ", 40},
                                                                                 {47, "SFSF", 2},
                                                                                 {49, "SFSK", 53},
                                                                                 {102, "SFSM", 1},
                                                                                 {103, "SFSL", 4},
                                                                                 {107, "SFSJ", 40},
                                                                                 {147, "SFSF", 2},
                                                                                 {149, "SFSK", 53},
                                                                                 {202, "SFSO", 1}});
  EXPECT_EQ(tagAt(SfsImageBuilder::twoPartitionFlash(SfsLayout::Hudson, 1).build(), 0), "SFS@");
  // This picture has 1024 blocks, so the list also shows that nothing after END at 42 looks like a
  // region.
  expectRegions(SfsImageBuilder::onePartitionFlash().build(),
                {{0, "SFSE", 1}, {2, "SFSM", 1}, {3, "SFSJ", 37}, {40, "SFSK", 2}, {42, "SFSO", 1}});
}

TEST(SfsImageBuilder, FileIdsPackFourCharactersAboveTheLowByte) {
  // Each character less 0x20 gives six bits: 'C' is 0x43 and becomes 0x23, '1' is 0x31 and becomes
  // 0x11. The shifts 8, 14, 20 and 26 fill the word exactly up to bit 31.
  EXPECT_EQ(SfsImageBuilder::fileId("CFG1"), (0x23u << 8) | (0x26u << 14) | (0x27u << 20) | (0x11u << 26));
  EXPECT_EQ(SfsImageBuilder::fileId("    "), 0u);
  EXPECT_EQ(SfsImageBuilder::fileId("CFG1", 0x5A) & 0xFF, 0x5Au);
  const Bytes img = SfsImageBuilder::oldFormat().build();
  // The FILE region's header is in block 10, with the id 8 bytes in.
  EXPECT_EQ(u32(img, 10 * 4096 + 8), SfsImageBuilder::fileId("CFG1"));
  EXPECT_EQ(u16(img, 10 * 4096 + 6), 0);
}

TEST(SfsImageBuilder, DataFillsTheRegionsAndDiffersBySeed) {
  const Bytes a = SfsImageBuilder::oneHeader(SfsLayout::Reno, 1).build();
  const Bytes b = SfsImageBuilder::oneHeader(SfsLayout::Reno, 2).build();
  // The IMAGE region's blocks hold data past their header; padding and END do not.
  EXPECT_NE(a[4 * 4096 + 100], 0xFF);
  // Block 4 is the second block of the IMAGE region at 3, so it holds pure pattern with no region
  // header. Seeds 1 and 2 shift the pattern by 29 modulo 128, which changes each byte.
  EXPECT_NE(Bytes(a.begin() + 4 * 4096, a.begin() + 5 * 4096), Bytes(b.begin() + 4 * 4096, b.begin() + 5 * 4096));
  EXPECT_NE(Bytes(a.begin() + 4 * 4096, a.begin() + 5 * 4096), Bytes(a.begin() + 5 * 4096, a.begin() + 6 * 4096))
      << "blocks differ from each other";
  // Skips the 12 bytes region() writes at the start of the padding block: tag, length, zero and
  // file id.
  EXPECT_EQ(Bytes(a.begin() + 40 * 4096 + 12, a.begin() + 41 * 4096), Bytes(4096 - 12, 0xFF));
}

TEST(SfsImageBuilder, MakesInvalidImagesOnRequest) {
  SfsImageBuilder b(8);
  sim::SfsHeader h;
  h.sfsSize = 8;
  // The poke has to follow header(), which refills the whole block. It wipes the Reno version,
  // leaving 0x1C as a Hudson header would have it.
  b.header(0, h).region(2, 'J', 0).region(3, 'O', 1).poke(0x1C, {0xFF, 0xFF, 0xFF, 0xFF});
  b.resize(9);
  const Bytes img = b.build();
  EXPECT_EQ(img.size(), 9u * 4096);
  EXPECT_EQ(u16(img, 2 * 4096 + 4), 0) << "a region of length 0";
  EXPECT_EQ(u32(img, 0x1C), 0xFFFFFFFFu) << "neither layout now";
  // In the Reno layout these bytes are locations 3 and 4, left unused here, so they do not pass
  // for a Hudson version either.
  EXPECT_EQ(u32(img, 0x10), 0xFFFFFFFFu);
  // After the resize the last block is 8, so 9 is the first one refused.
  EXPECT_THROW(b.region(9, 'O', 1), std::out_of_range);
  // A region that runs past the image gets data only up to its end.
  SfsImageBuilder c(4);
  // Length 10 from block 2 would reach block 11; the fill stops after block 3 instead of throwing,
  // and the header still records 10.
  c.region(2, 'J', 10);
  EXPECT_EQ(c.blocks(), 4u);
}

// Builds SFS images and flash pictures for tests: 4096-byte blocks, "SFSE"
// header blocks in the Reno or the Hudson layout, region headers ("SFS" and a
// letter, the length in blocks, a file id) and recognisable data in the
// regions' blocks. Header-only, for the simulated CX20805 and for the tests of
// the code that reads and writes such images; invalid images are made by
// leaving things out, giving odd values or poking bytes.
//
//   auto image = sim::SfsImageBuilder::twoHeaders(sim::SfsLayout::Hudson).build();
//   sim::SfsImageBuilder b(8);
//   b.header(0, sim::SfsHeader()).region(2, 'O', 1);
//   b.region(3, 'J', 0);                        // a region of length 0
//   std::vector<uint8_t> bad = b.build();
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace sim {

enum class SfsLayout { Reno, Hudson };

// The fields of an "SFSE" header block. Block numbers of 0xFFFF are unused.
struct SfsHeader {
  SfsLayout layout = SfsLayout::Reno;
  uint32_t version = 0x30000;
  uint16_t sfsSize = 1024;          // blocks of the whole file system (byte 6)
  bool twoPartitions = false;       // byte 8 = 1
  uint16_t populatedFirst = 0xFFFF; // 0x2C, versions 0x30000 and above
  uint16_t populatedLast = 0xFFFF;  // 0x2E
  // Location fields 1 to 8 (Reno: 0x0C, 0x0E, 0x10, ..., 0x1A; Hudson keeps
  // fields 1 to 4 at 0x0C, 0x0A, 0x18, 0x1A). Field 3 is the UART and field 4
  // the I2C bootloader's block.
  std::array<uint16_t, 8> locations{{0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF}};
};

class SfsImageBuilder {
public:
  static constexpr uint32_t kBlockSize = 4096;

  // An image of `blocks` blocks, all 0xFF; `seed` varies the data pattern so
  // that two images' data differ.
  explicit SfsImageBuilder(uint32_t blocks, uint8_t seed = 0)
      : bytes_(size_t(blocks) * kBlockSize, 0xFF), seed_(seed) {}

  uint32_t blocks() const { return static_cast<uint32_t>(bytes_.size() / kBlockSize); }
  // Grows (new blocks 0xFF) or cuts the image.
  SfsImageBuilder &resize(uint32_t blocks) {
    bytes_.resize(size_t(blocks) * kBlockSize, 0xFF);
    return *this;
  }

  // An "SFSE" header block (region length 1); the rest of the block is 0xFF.
  SfsImageBuilder &header(uint32_t block, const SfsHeader &h) {
    uint8_t *p = blockAt(block);
    std::fill(p, p + kBlockSize, 0xFF);
    put(p, "SFSE");
    put16(p + 4, 1);
    put16(p + 6, h.sfsSize);
    put16(p + 8, h.twoPartitions ? 1 : 0);
    if (h.layout == SfsLayout::Reno) {
      for (size_t i = 0; i < 8; ++i) put16(p + 0x0C + 2 * i, h.locations[i]);
      put32(p + 0x1C, h.version);
      put32(p + 0x20, 0);
    } else {
      put16(p + 0x0C, h.locations[0]);
      put16(p + 0x0A, h.locations[1]);
      put32(p + 0x10, h.version);
      put32(p + 0x14, 0);
      put16(p + 0x18, h.locations[2]);
      put16(p + 0x1A, h.locations[3]);
      // 0x1C to 0x23 stay 0xFF: that is what makes the layout Hudson.
    }
    if (h.version >= 0x30000) {
      put16(p + 0x2C, h.populatedFirst);
      put16(p + 0x2E, h.populatedLast);
    }
    return *this;
  }

  // A region whose header is in `block`: "SFS" + letter, u16 length at 4,
  // u16 0 at 6, u32 file id at 8. IMAGE, CHUNK, BOOT and FILE regions get
  // data in all their blocks (cut at the image's end); the others stay 0xFF.
  SfsImageBuilder &region(uint32_t block, char letter, uint16_t length, uint32_t fileId = 0) {
    const bool withData = letter == 'J' || letter == 'H' || letter == 'L' || letter == 'F';
    for (uint32_t b = block; withData && b < uint64_t(block) + length && b < blocks(); ++b) fillBlock(b);
    uint8_t *p = blockAt(block);
    const char tag[5] = {'S', 'F', 'S', letter, 0};
    put(p, tag);
    put16(p + 4, length);
    put16(p + 6, 0);
    put32(p + 8, fileId);
    return *this;
  }

  // Data without a region header (the first byte is never 'S').
  SfsImageBuilder &data(uint32_t block, uint32_t count = 1) {
    for (uint32_t b = block; b < uint64_t(block) + count; ++b) fillBlock(b);
    return *this;
  }
  SfsImageBuilder &poke(size_t offset, const std::vector<uint8_t> &bytes) {
    if (offset > bytes_.size() || bytes.size() > bytes_.size() - offset) throw std::out_of_range("poke past the image");
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    return *this;
  }
  SfsImageBuilder &tag(uint32_t block, const char *fourChars) {
    put(blockAt(block), fourChars);
    return *this;
  }

  const std::vector<uint8_t> &bytes() const { return bytes_; }
  std::vector<uint8_t> build() const { return bytes_; }

  // A file id: four characters of 0x20 to 0x5F, 6 bits each from bit 8 on.
  static uint32_t fileId(const char *name, uint8_t low = 0) {
    uint32_t id = low;
    for (int i = 0; i < 4; ++i)
      id |= static_cast<uint32_t>((static_cast<uint8_t>(name[i]) - 0x20) & 0x3F) << (8 + 6 * i);
    return id;
  }
  // The data byte the builder puts at `offset` of `block`.
  static uint8_t pattern(uint32_t block, uint32_t offset, uint8_t seed) {
    return static_cast<uint8_t>(((block * 13u + offset * 7u + seed * 29u) & 0x7F) | 0x80);
  }

  // ---- images ----
  // Old format (version 0x20000), complete: 16 blocks of a 32-block file
  // system. BOOT at 2 (2, the UART bootloader), IMAGE at 4 (6), FILE "CFG1"
  // at 10 (2), END at 12.
  static SfsImageBuilder oldFormat(SfsLayout layout = SfsLayout::Reno, uint8_t seed = 1) {
    SfsImageBuilder b(16, seed);
    SfsHeader h;
    h.layout = layout;
    h.version = 0x20000;
    h.sfsSize = 32;
    h.locations[0] = 4;
    h.locations[2] = 2;
    b.header(0, h).region(2, 'L', 2).region(4, 'J', 6).region(10, 'F', 2, fileId("CFG1")).region(12, 'O', 1);
    return b;
  }
  // Version 3 with one header, partial: 42 blocks of a 1024-block file
  // system, populated 2 to 41. ENCAPSULATION at 2, IMAGE at 3 (37), PADDING
  // at 40 (2), END at 41.
  static SfsImageBuilder oneHeader(SfsLayout layout = SfsLayout::Reno, uint8_t seed = 2) {
    SfsImageBuilder b(42, seed);
    b.header(0, v3Header(layout, false, 2, 41, 3, 0xFFFF));
    b.region(2, 'M', 1).region(3, 'J', 37).region(40, 'K', 2).region(41, 'O', 1);
    return b;
  }
  // Version 3 with two headers, partial: 51 blocks of a 1024-block file
  // system with two partitions of 100 blocks (populated 2 to 201). Partition
  // 0: ENCAPSULATION at 2, BOOT at 3 (4, the UART bootloader), IMAGE at 7 (40),
  // FILE "CFG1" at 47 (2), PADDING at 49 (53); END at 50. Header 1 describes
  // partition 1, its blocks 100 further on (populated 102 to 201).
  static SfsImageBuilder twoHeaders(SfsLayout layout = SfsLayout::Reno, uint8_t seed = 3) {
    SfsImageBuilder b(51, seed);
    b.header(0, v3Header(layout, true, 2, 201, 7, 3));
    b.header(1, v3Header(layout, true, 102, 201, 107, 103));
    partition(b, 2);
    b.region(50, 'O', 1);
    return b;
  }

  // ---- flash pictures (1024 blocks, 4 MiB) as a device holds them ----
  static SfsImageBuilder oldFormatFlash(SfsLayout layout = SfsLayout::Reno, uint8_t seed = 11) {
    SfsImageBuilder b(1024, seed);
    SfsHeader h;
    h.layout = layout;
    h.version = 0x20000;
    h.sfsSize = 1024;
    h.locations[0] = 4;
    h.locations[2] = 2;
    b.header(0, h).region(2, 'L', 2).region(4, 'J', 6).region(10, 'F', 2, fileId("CFG1")).region(12, 'O', 1);
    return b;
  }
  // One partition: populated 2 to 41, END at 42.
  static SfsImageBuilder onePartitionFlash(SfsLayout layout = SfsLayout::Reno, uint8_t seed = 12) {
    SfsImageBuilder b(1024, seed);
    b.header(0, v3Header(layout, false, 2, 41, 3, 0xFFFF));
    b.region(2, 'M', 1).region(3, 'J', 37).region(40, 'K', 2).region(42, 'O', 1);
    return b;
  }
  // Two partitions of 100 blocks (2 to 101 and 102 to 201), END at 202.
  // With `active` 1, header 0 is marked temporary (as an interrupted or
  // finished upgrade of partition 1 leaves it) and partition 1 runs.
  static SfsImageBuilder twoPartitionFlash(SfsLayout layout = SfsLayout::Reno, int active = 0, uint8_t seed = 13) {
    SfsImageBuilder b(1024, seed);
    b.header(0, v3Header(layout, true, 2, 201, 7, 3));
    b.header(1, v3Header(layout, true, 102, 201, 107, 103));
    partition(b, 2);
    partition(b, 102);
    b.region(202, 'O', 1);
    if (active == 1) b.tag(0, layout == SfsLayout::Reno ? "SFSA" : "SFS@");
    return b;
  }

private:
  static SfsHeader v3Header(SfsLayout layout, bool two, uint16_t first, uint16_t last, uint16_t image, uint16_t uart) {
    SfsHeader h;
    h.layout = layout;
    h.twoPartitions = two;
    h.populatedFirst = first;
    h.populatedLast = last;
    h.locations[0] = image;
    h.locations[2] = uart;
    return h;
  }
  // One partition's contents from `at`: ENCAPSULATION, BOOT (4), IMAGE (40),
  // FILE (2), PADDING (53) up to the next partition.
  static void partition(SfsImageBuilder &b, uint32_t at) {
    b.region(at, 'M', 1).region(at + 1, 'L', 4).region(at + 5, 'J', 40).region(at + 45, 'F', 2, fileId("CFG1"));
    b.region(at + 47, 'K', 53);
  }

  uint8_t *blockAt(uint32_t block) {
    if (block >= blocks()) throw std::out_of_range("block past the image");
    return bytes_.data() + size_t(block) * kBlockSize;
  }
  void fillBlock(uint32_t block) {
    uint8_t *p = blockAt(block);
    for (uint32_t i = 0; i < kBlockSize; ++i) p[i] = pattern(block, i, seed_);
  }
  static void put(uint8_t *p, const char *four) { std::copy(four, four + 4, p); }
  static void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
  }
  static void put32(uint8_t *p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
  }

  std::vector<uint8_t> bytes_;
  uint8_t seed_;
};

} // namespace sim

#pragma once
// Records of SFS flash images and of the upgrade plans made from them. Block numbers are 16-bit; a
// block is 4096 bytes.

#include <cstdint>

enum : uint32_t {
    SFS_BLOCK_SIZE = 4096,
    SFS_MAX_IMAGE_BLOCK = 4095,  // blocks above it cannot be read from an image file
    SFS_VERSION_3 = 0x30000,
};

// The first four bytes of a region's first block, as a little-endian word.
constexpr uint32_t SfsTag(char letter)
{
    return uint32_t('S') | uint32_t('F') << 8 | uint32_t('S') << 16 | uint32_t(uint8_t(letter)) << 24;
}

// An "SFSE" header block decoded in either layout.
struct SfsHeaderInfo {
    uint32_t version;
    uint32_t hudson;
    uint32_t reno;
    uint16_t locations[8];  // block numbers; 0 or 0xFFFF unused
};

struct SfsRegion {
    uint16_t start;
    uint16_t length;
};

// What the analysis of an image learns of one partition.
struct SfsPartitionInfo {
    uint8_t header[64];  // the first 64 bytes of the partition's "SFSE" block, zero when absent
    SfsRegion romBootloader;
    SfsRegion image;
    SfsRegion chunk;
    SfsRegion uartBootloader;
    SfsRegion i2cBootloader;
    SfsRegion encapsulation;
    SfsRegion padding;
    SfsRegion end;
    uint32_t fileCount;
};

// Flags of SfsImageInfo.
enum : uint32_t {
    SFS_IMAGE_COMPLETE = 0x01,
    SFS_IMAGE_PARTIAL = 0x02,
    SFS_IMAGE_FULL = 0x04,
    SFS_IMAGE_HUDSON = 0x08,
    SFS_IMAGE_RENO = 0x10,
};

// The analysis of an SFS image file.
struct SfsImageInfo {
    uint32_t flags;
    uint32_t version;
    uint32_t partitionsV3;  // the headers found from version 0x30000 on, else 0
    uint32_t headersFound;  // "SFSE" blocks among blocks 0 and 1
    uint16_t partitionSize;
    uint16_t sfsSize;
    SfsPartitionInfo partitions[2];
    SfsHeaderInfo header;   // partition 0's header
    uint16_t protectedStart;
    uint16_t protectedBlocks;
    uint32_t protectedFiles;
    uint16_t fileBlocks;    // blocks of the image file
    uint16_t reserved;
};

// Operation codes of an upgrade plan.
enum : uint32_t {
    SFS_OP_NONE = 0,
    SFS_OP_VERIFY_A = 0x100,
    SFS_OP_VERIFY_B = 0x110,
    SFS_OP_VERIFY_OLD = 0x120,
    SFS_OP_WRITE_A = 0x200,
    SFS_OP_WRITE_B = 0x210,
    SFS_OP_WRITE_OLD = 0x220,
    SFS_OP_VALIDATE_0 = 0x300,
    SFS_OP_VALIDATE_1 = 0x310,
    SFS_OP_INVALIDATE_0 = 0x400,
    SFS_OP_INVALIDATE_1 = 0x410,
};

enum : uint32_t {
    SFS_PLAN_MAX_OPERATIONS = 20,
    SFS_PLAN_MAX_STEPS = 8,
    SFS_PLAN_ONE_PARTITION = 0x1,  // flag: one partition of a two-partition flash is updated
};

// Image blocks [sourceStart, +sourceLength) go to flash blocks from destAStart and/or destBStart; a
// destination of length 0 is not used by the step.
struct SfsUpgradeStep {
    uint16_t sourceStart;
    uint16_t sourceLength;
    uint16_t destAStart;
    uint16_t destALength;
    uint16_t destBStart;
    uint16_t destBLength;
};

struct SfsUpgradePlan {
    uint32_t upgradeType;  // 1 to 10
    uint32_t operationCount;
    uint32_t operations[SFS_PLAN_MAX_OPERATIONS];
    uint32_t stepCount;
    SfsUpgradeStep steps[SFS_PLAN_MAX_STEPS];
    uint16_t totalBlocks;  // one per block written plus one per block verified
    uint32_t flags;
};

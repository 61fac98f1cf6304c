#pragma once
// Records of S37 patch analysis and patch transfers, and the progress callback.

#include <cstdint>

// Result of analysing an S37 patch file. The caller zeroes it and sets size to 56.
struct CxPatchFileInfo {
    uint32_t size;
    uint32_t dataRecords;     // S3 records
    uint32_t endRecords;      // S7 records
    uint32_t payloadBytes;    // data bytes of all S3 records
    uint32_t highestAddress;  // largest address + data bytes - 1
    uint32_t reserved[2];
    uint32_t chipFamily;      // 0 CX20562, 1 CX2070x, 2 CX2077x, 3 CX2076x, 4 CX2085x, 5 CX2089x
    uint8_t layoutVersion;
    uint8_t layoutSignature;
    uint16_t vendorId;
    uint16_t productId;
    uint16_t revision;
    uint16_t serialStringAddress;
    uint8_t serialStringLength;
    uint8_t reserved2;
    uint32_t fileType;        // 0 CX20562, 1 CX2070x firmware, 2 CX2070x patch, 3 CX2077x, ...
    uint32_t unsafeBytes;
    uint8_t versionA;         // image byte 0x412
    uint8_t versionB;         // image byte 0x411
    uint8_t reserved3[2];
};
static_assert(sizeof(CxPatchFileInfo) == 56, "CxPatchFileInfo is a 56-byte record");

struct CxByteComparison {
    uint32_t differs;
    uint32_t address;
    uint8_t written;
    uint8_t read;
    uint8_t reserved[2];
};

struct CxByteFailure {
    uint32_t address;
    uint8_t expected;
    uint8_t read;
    uint8_t reserved[2];
};

enum : uint32_t { CX_STATISTICS_BYTES = 60 };

// Counters of a memory transfer or a patch operation. The caller zeroes it and sets size to 1316.
struct CxPatchStatistics {
    uint32_t size;
    uint32_t operation;        // 0 read, 1 write
    uint32_t memoryType;
    uint32_t requestedBytes;
    uint32_t bytesDone;
    uint32_t bytesLeft;
    uint32_t mismatches;
    uint32_t ignoredBytes;
    uint32_t lastLength;
    uint32_t failedBytes;
    uint32_t ignoredBytes2;
    uint32_t firstAddress;
    uint32_t lastAddress;
    uint32_t verified;
    uint8_t lastData[CX_STATISTICS_BYTES];
    CxByteComparison comparisons[CX_STATISTICS_BYTES];
    CxByteFailure failures[CX_STATISTICS_BYTES];
};
static_assert(sizeof(CxPatchStatistics) == 1316, "CxPatchStatistics is a 1316-byte record");

// Non-zero result stops the operation (status 1).
typedef uint32_t (*CxProgressCallback)(void* context, uint32_t bytesDone, const CxPatchStatistics* statistics);

#pragma once
// Records of the device discovery and the memory-access protocol: one HID interface, one row of a
// chip's memory map, one row of the device signature table.

#include <windows.h>

#include <cstdint>

// Chip types, the row index of the signature table.
enum : int32_t {
    CX_CHIP_NONE = -1,
    CX_CHIP_20562 = 0,
    CX_CHIP_2070X = 1,
    CX_CHIP_2077X = 2,
    CX_CHIP_2076X = 3,
    CX_CHIP_2085X = 4,
    CX_CHIP_2089X = 5,
    CX_CHIP_20805 = 6,
    CX_CHIP_TYPES = 7,
};

// Flag of CxHidDeviceInfo: found with the CX20562 signature and taken as CX2070x.
enum : uint32_t { CX_DEVICE_FLAG_RETYPED = 0x40 };

// One HID interface of a device. Callers allocate it and the device copies into it; the path and the
// handles stay owned by the device object.
struct CxHidDeviceInfo {
    int32_t chipType;
    uint32_t flags;
    wchar_t* path;
    uint16_t vendorId;
    uint16_t productId;
    uint16_t versionNumber;
    uint16_t usagePage;
    uint16_t usage;
    uint16_t featureReportLength;
    uint16_t inputReportLength;
    uint16_t outputReportLength;
    uint16_t linkCollectionNodes;
    uint16_t inputButtonCaps;
    uint16_t inputValueCaps;
    uint16_t inputDataIndices;
    uint16_t outputButtonCaps;
    uint16_t outputValueCaps;
    uint16_t outputDataIndices;
    uint16_t featureButtonCaps;
    uint16_t featureValueCaps;
    uint16_t featureDataIndices;
    HANDLE deviceHandle;  // no access rights: attributes and strings
    HANDLE writeHandle;
    HANDLE readHandle;
    HANDLE event;         // manual reset, for the overlapped transfers of this interface
    HANDLE mutex;         // the device mutex; interface 0 only
};
static_assert(sizeof(void*) != 4 || sizeof(CxHidDeviceInfo) == 68, "CxHidDeviceInfo is 68 bytes on x86");

// Access bits of a memory region.
enum : uint32_t {
    CX_ACCESS_READ = 0x1,
    CX_ACCESS_WRITE = 0x2,
    CX_ACCESS_SELECTOR = 0x4,  // layout 1: the command carries selector bits instead of an address
};

enum : uint32_t { CX_MEMORY_TYPES = 5 };

// One row of a chip's memory map; the row index is the memory type (0 the patchable memory, 1 the
// chip registers).
struct CxMemoryRegion {
    uint32_t memoryType;
    uint32_t access;
    uint32_t firstAddress;
    uint32_t lastAddress;
    uint32_t size;
    uint32_t endLimit;       // highest address a transfer may reach
    uint8_t outputReportId;
    uint8_t inputReportId;
    uint8_t unit;
    uint8_t chunk;           // most data bytes in one report
    uint8_t outputDataOffset;
    uint8_t inputDataOffset;
    uint8_t reserved[2];
    uint32_t writeDelay;     // ms slept after a write command before waiting for its completion
    uint32_t readDelay;
};
static_assert(sizeof(CxMemoryRegion) == 40, "CxMemoryRegion is a 40-byte record");

// Protocol flags of a signature row.
enum : uint32_t {
    CX_PROTOCOL_LAYOUT_MASK = 0x0F,  // 0 CX20562 and CX2076x, 1 the CX2070x family
    CX_PROTOCOL_ANSWERS_ALL = 0x10,  // every command, writes included, draws an input report
    CX_PROTOCOL_CHECKSUM = 0x20,     // every command report ends with a checksum byte
};

// One row of the device signature table.
struct CxDeviceSignature {
    uint32_t chipType;
    uint32_t protocolFlags;
    const CxMemoryRegion* memoryMap;  // 5 rows; null for the CX20805
    uint8_t writeBit;
    uint8_t type3Bit;
    uint8_t type0Bit;
    uint8_t reserved;
    uint16_t usagePage;
    uint16_t usage;
    uint16_t featureReportLength;
    uint16_t inputReportLength;
    uint16_t outputReportLength;
    const wchar_t* signature;         // prefix of the HID indexed string 41
    uint32_t signatureLength;
    uint32_t signatureRequired;       // 1: a device without a readable string cannot match the row
};

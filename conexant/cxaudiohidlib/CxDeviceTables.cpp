/*
 * Holds the constant data that tells one chip type from another and hands it out by chip type
 * number. Each signature row points to one of three memory maps, except the last, which has none.
 * The parameters are typed in with one column per chip type, but callers want one chip's values in
 * a row, so they are transposed into a second table on first use. Both lookups check the chip type
 * and return null outside the range; otherwise they return a pointer into shared constant storage
 * that the caller must not free.
 */
#include "CxDeviceTables.h"

namespace {

// Map A: CX20562 and CX2076x.
const CxMemoryRegion kMapA[CX_MEMORY_TYPES] = {
    {0, 1, 0x0000, 0x1FFF, 0x2000, 0x1FFF, 8, 9, 1, 1, 4, 2, {0, 0}, 0, 0},
    {1, 3, 0x0000, 0x1BFF, 0x1C00, 0x1FFF, 8, 9, 1, 1, 4, 2, {0, 0}, 0, 0},
    {2, 1, 0x1C00, 0x7BFF, 0x6000, 0x1FFF, 8, 9, 1, 1, 4, 2, {0, 0}, 0, 0},
    {3, 7, 0x0000, 0x27FF, 0x2800, 0x1FFF, 8, 9, 2, 2, 3, 1, {0, 0}, 0, 0},
    {4, 5, 0x0000, 0x27FF, 0x2800, 0x1FFF, 8, 9, 2, 2, 3, 1, {0, 0}, 0, 0},
};

// Map B: CX2070x.
const CxMemoryRegion kMapB[CX_MEMORY_TYPES] = {
    {0, 3, 0x0000, 0x1FFFF, 0x20000, 0x1FFFF, 4, 5, 1, 32, 5, 1, {0, 0}, 0, 0},
    {1, 3, 0x0000, 0x27FF, 0x2800, 0xFFFF, 4, 5, 1, 32, 5, 1, {0, 0}, 0, 0},
    {2, 1, 0x0000, 0x27FF, 0x2800, 0xFFFF, 4, 5, 1, 32, 5, 1, {0, 0}, 0, 0},
    {3, 7, 0x0000, 0x27FF, 0x2800, 0x0FFF, 4, 5, 2, 2, 4, 1, {0, 0}, 0, 0},
    {4, 5, 0x0000, 0x27FF, 0x2800, 0x0FFF, 4, 5, 2, 2, 4, 1, {0, 0}, 0, 0},
};

// Map C: CX2077x, CX2085x, CX2089x; the EEPROM moves one byte per report.
const CxMemoryRegion kMapC[CX_MEMORY_TYPES] = {
    {0, 3, 0x0000, 0x1FFFF, 0x20000, 0x1FFFF, 4, 5, 1, 1, 5, 1, {0, 0}, 0, 0},
    {1, 3, 0x0000, 0x27FF, 0x2800, 0xFFFF, 4, 5, 1, 32, 5, 1, {0, 0}, 0, 0},
    {2, 1, 0x0000, 0x27FF, 0x2800, 0xFFFF, 4, 5, 1, 32, 5, 1, {0, 0}, 0, 0},
    {3, 7, 0x0000, 0x27FF, 0x2800, 0x0FFF, 4, 5, 2, 2, 4, 1, {0, 0}, 0, 0},
    {4, 5, 0x0000, 0x27FF, 0x2800, 0x0FFF, 4, 5, 2, 2, 4, 1, {0, 0}, 0, 0},
};

// The row position must equal the chip type in the first column, because CxSignatureRow indexes by
// position without searching. The number after each text is its length in characters, as with
// CHAN_ and 5, so change the two together.
const CxDeviceSignature kSignatures[CX_CHIP_TYPES] = {
    {0, 0x30, kMapA, 0x80, 0x40, 0x20, 0, 0x0C, 1, 0, 3, 6, L"CAT_V033", 8, 0},
    {1, 0x01, kMapB, 0x40, 0x80, 0x20, 0, 0x0C, 1, 0, 33, 37, L"CHAN_", 5, 0},
    {2, 0x01, kMapC, 0x40, 0x80, 0x20, 0, 0x0C, 1, 0, 33, 37, L"CATP_", 5, 1},
    {3, 0x30, kMapA, 0x80, 0x40, 0x20, 0, 0x0C, 1, 0, 3, 6, L"TIKI_", 5, 1},
    {4, 0x01, kMapC, 0x40, 0x80, 0x20, 0, 0x0C, 1, 0, 33, 37, L"SHERMAN_", 8, 1},
    {5, 0x01, kMapC, 0x40, 0x80, 0x20, 0, 0x0C, 1, 0, 35, 39, L"ANDRUS_", 7, 1},
    {6, 0x00, nullptr, 0, 0, 0, 0, 0x0C, 1, 0, 62, 62, L"CAPE", 4, 0},
};

// Marks a parameter that a chip type does not have. AutoConfigure, for one, compares the size code
// register with -1 before it reads it. The last column holds 0 throughout instead, so a test for
// -1 does not single out that chip type.
constexpr int32_t N = -1;

// One column per chip type, one row per parameter index.
const int32_t kParameters[CX_DEVICE_PARAMETERS][CX_CHIP_TYPES] = {
    {0x4, 0x20, 0x20, 0x20, 0x20, 0x20, 0},
    {0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0},
    {0x3, 0x3, 0x3, 0x3, 0x3, 0x3, 0},
    {0x25, 0x25, 0x25, 0x25, 0x25, 0x25, 0},
    {0x4, 0x4, 0x4, 0x4, 0x4, 0x4, 0},
    {0x32, 0x32, 0x32, 0x32, 0x32, 0x32, 0},
    {0x34, 0x34, 0x34, 0x34, 0x34, 0x34, 0},
    {0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0},
    {0x38, 0x38, 0x38, 0x38, 0x38, 0x38, 0},
    {N, 0x3A, 0x3A, 0x3A, 0x3A, 0x3A, 0},
    {N, N, 0x3C, N, 0x3C, 0x3C, 0},
    {N, N, 0x3E, N, 0x3E, 0x3E, 0},
    {N, 0x3E, 0x40, 0x40, 0x40, 0x40, 0},
    {N, 0x40, 0x42, 0x42, 0x42, 0x42, 0},
    {N, 0xCC, 0x12C, 0x12C, 0x12C, 0x12C, 0},
    {N, 0x10C, 0x16E, 0x16E, 0x16E, 0x18C, 0},
    {N, 0x298, 0x252, 0x96, 0x252, 0x2A9, 0},
    {0x3E, 0x3A4, 0x3C0, 0x204, 0x40E, 0x435, 0},
    {0, 0, 0, 0, 0, 0, 0},
    {N, 0x1293, 0x123B, 0x149B, 0x1283, 0x128B, 0},
    {0x166E, 0x1584, 0x155F, 0x1699, 0x1613, 0x1628, 0},
    {N, 0x1001, 0x1001, 0x1001, 0x1001, 0x1001, 0},
    {0x4C, 0x4C, 0x4C, 0x4C, 0x4C, 0x4C, 0},
    {N, 0, 0, 0, 0, 0, 0},
    {N, 1, 1, 1, 1, 1, 0},
    {N, 2, 2, 2, 2, 2, 0},
    {N, 3, 3, 3, 3, 3, 0},
    {N, 4, 4, 4, 4, 4, 0},
    {N, N, 5, N, 5, 5, 0},
    {N, N, 6, N, 6, 6, 0},
    {N, 0x21, 0x21, 0x21, 0x21, 0x21, 0},
    {0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, 0, 0, 0, 0},
    {1, 1, 1, 1, 1, 1, 0},
    {0, 0, 0, 0, 0, 0, 0},
};

// The table is written by parameter; a device copies its chip's column.
struct ParameterColumns {
    // The chip type is the first index here, so one chip's parameters lie next to each other and a
    // plain pointer to the row is enough.
    int32_t values[CX_CHIP_TYPES][CX_DEVICE_PARAMETERS];
    ParameterColumns()
    {
        // Swaps the indices: kParameters[19][1], which is 0x1293, ends up in values[1][19].
        for (uint32_t p = 0; p < CX_DEVICE_PARAMETERS; ++p)
            for (uint32_t c = 0; c < CX_CHIP_TYPES; ++c)
                values[c][p] = kParameters[p][c];
    }
};

const ParameterColumns& columns()
{
    // Built on the first call and kept until the program ends, so pointers into it stay valid.
    static const ParameterColumns table;
    return table;
}

} // namespace

const CxDeviceSignature* CxSignatureRow(int32_t chipType)
{
    // The type is signed, so negative values have to be refused as well as those past the last
    // row.
    return chipType >= 0 && chipType < CX_CHIP_TYPES ? &kSignatures[chipType] : nullptr;
}

const int32_t* CxParameterRow(int32_t chipType)
{
    return chipType >= 0 && chipType < CX_CHIP_TYPES ? columns().values[chipType] : nullptr;
}

#pragma once
// SFS flash images: the analysis of an image file, the header decoder shared with the flash summary,
// and block reads from an image file.

#include "CxSfsTypes.h"
#include "CxStatus.h"

#include <windows.h>

#include <cstdint>

// Analyses the image file; the record (when given) is filled with what was learnt also on failure.
CxStatus HandleImageFile(const wchar_t* path, SfsImageInfo* info);
// Decodes an "SFSE" block in the Reno or the Hudson layout; 48 when it is neither.
CxStatus ParseSfsHeader(const uint8_t* header, SfsHeaderInfo* out);
// Reads image block `block` (at most 4095) of a file opened for reading into a buffer of 4096 bytes.
CxStatus ReadImageFileBlock(HANDLE file, uint16_t block, uint8_t* buffer, uint32_t size);
// 1 when the first end - start bytes of the buffer are all 0xFF.
uint32_t IsErasedRange(const uint8_t* buffer, uint32_t start, uint32_t end);
// Whether the file's first block begins with an SFS header tag ("SFSE"): such a file is an SFS image.
bool IsSfsImageFile(const wchar_t* path);
// Opens an image file for binary reading; INVALID_HANDLE_VALUE on failure.
HANDLE OpenImageFile(const wchar_t* path);

inline uint16_t SfsGet16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t SfsGet32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void SfsPut16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void SfsPut32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

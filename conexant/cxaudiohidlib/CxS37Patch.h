#pragma once
// S37 patch files: analysis, write and verify through a device, the ignore table, file helpers.

#include "ICxAudioHidDev.h"

#include <cstdint>

enum : uint32_t {
    CX_S37_MAX_LINE = 524,       // characters of one record line
    CX_S37_IMAGE_MIRROR = 8192,  // bytes of the patch image kept for the analysis
    CX_IGNORE_TABLE_SIZE = 10,
};

// The body of ApplyPatch for a device whose progress callback and context are given. The device
// may be null for an analysis (options without the write and verify bits). With `holdFirstByte` a
// write leaves address 0 alone (counting it as done), for a caller that makes the image valid there
// only once the rest is in place.
CxStatus ApplyS37Patch(ICxAudioHidDev* device, CxProgressCallback callback, void* context,
                       uint32_t memoryType, uint32_t options, const wchar_t* path,
                       const char* const* lines, uint32_t lineCount, void* result, bool holdFirstByte = false);

// Analyses a patch file without any device (memory type 0, options 0).
CxStatus GetPatchFileInfo(const wchar_t* path, CxPatchFileInfo* info);

// Process-wide copy of the patch image bytes below 8192 of the last file read.
const uint8_t* GetS37ImageMirror();

// Address ranges that patch writing and verification with option bit 5 leave alone.
void IgnoreRange(uint32_t address, uint32_t length, uint32_t flag);
bool IsRangeIgnored(uint32_t address, uint32_t length);
bool IsAddressIgnored(uint32_t address);
uint32_t GetIgnoredRangeCount();
void ClearIgnoreTable();

uint32_t GetFileSizeW(const wchar_t* path);
bool FileExists(const wchar_t* path);
uint8_t EepromSizeToCode(uint32_t size);
uint32_t EepromCodeToSize(uint8_t code);
bool ParseHex(const char* text, uint32_t digits, uint32_t* value);
bool IsValidSerialText(const char* text, uint32_t max);
bool IsValidSerialTextW(const wchar_t* text, uint32_t max);

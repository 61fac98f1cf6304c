#pragma once
// Text helpers of the library: interface names, version texts, bounded copies.

#include "CxStatus.h"

#include <cstdint>

// Compares two interface names without regard to ASCII case; null matches nothing.
bool CxNameEquals(const char* a, const char* b);

// "CX%05d-<suffix>" or, without a suffix, "CX%05d".
CxStatus ConvertChipVersionToString(char* out, uint32_t size, uint32_t chipCode, const char* suffix);
// "%02X".
CxStatus ConvertChipVersionToString(char* out, uint32_t size, uint8_t version);
// "%02X.%02X.%02X.%02X" or "%d.%d.%d.%d".
CxStatus ConvertFirmwareVersionToString(char* out, uint32_t size, const uint32_t* version, bool hexadecimal);
// "%02X-%02X-%02X".
CxStatus ConvertPatchVersionToString(char* out, uint32_t size, const uint32_t* version);
// Copies the text; one that does not fit is cut to size - 1 characters and gives 2. Always terminated.
CxStatus DeviceCopyString(char* out, uint32_t size, const char* text, const char* name);

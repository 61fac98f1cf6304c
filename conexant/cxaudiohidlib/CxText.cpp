/*
 * Builds short texts in buffers supplied by the caller and compares interface names. The version
 * converters differ in pattern and least buffer size and share format, which clears the buffer,
 * prints and reports truncation. DeviceCopyString follows the same scheme for plain text.
 */
#include "CxText.h"

#include "CxLog.h"

#include <cstdio>
#include <cstring>

namespace {

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
}

// Formats into a buffer checked and cleared for `needed` bytes; a text that does not fit fails with 2.
template <typename... Args>
CxStatus format(const char* name, char* out, uint32_t size, uint32_t needed, const char* pattern, Args... args)
{
    const CxStatus status = ClearOutputBuffer(out, size, needed);
    if (status != CX_STATUS_OK)
        return status;
    const int n = std::snprintf(out, size, pattern, args...);
    // snprintf returns the length the full text would have, without the terminator, so n equal to
    // size is already a cut text.
    if (n < 0 || uint32_t(n) >= size) {
        out[size - 1] = '\0';
        LogMessageStr(CX_LOG_ERROR, name, "(sprintf_s)");
        return CX_STATUS_SYSTEM_ERROR;
    }
    return CX_STATUS_OK;
}

} // namespace

bool CxNameEquals(const char* a, const char* b)
{
    if (!a || !b)
        return false;
    for (; *a && *b; ++a, ++b)
        if (lower(*a) != lower(*b))
            return false;
    // The loop stops at the first terminator, so the names match only if both end here: "abc"
    // against "abcd" compares a terminator with 'd'.
    return *a == *b;
}

CxStatus ConvertChipVersionToString(char* out, uint32_t size, uint32_t chipCode, const char* suffix)
{
    // The 9 covers "CX", five digits, the dash and the terminator. Code 921 with suffix "A" gives
    // "CX00921-A". A code of more than five digits needs more room than this minimum.
    if (suffix)
        return format("ConvertChipVersionToString", out, size, uint32_t(std::strlen(suffix)) + 9, "CX%05d-%s",
                      int(chipCode), suffix);
    return format("ConvertChipVersionToString", out, size, 8, "CX%05d", int(chipCode));
}

CxStatus ConvertChipVersionToString(char* out, uint32_t size, uint8_t version)
{
    return format("ConvertChipVersionToString", out, size, 3, "%02X", unsigned(version));
}

CxStatus ConvertFirmwareVersionToString(char* out, uint32_t size, const uint32_t* version, bool hexadecimal)
{
    if (!version)
        return CX_STATUS_NULL_POINTER;
    return format("ConvertFirmwareVersionToString", out, size, 28,
                  hexadecimal ? "%02X.%02X.%02X.%02X" : "%d.%d.%d.%d", unsigned(version[0]), unsigned(version[1]),
                  unsigned(version[2]), unsigned(version[3]));
}

CxStatus ConvertPatchVersionToString(char* out, uint32_t size, const uint32_t* version)
{
    if (!version)
        return CX_STATUS_NULL_POINTER;
    return format("ConvertPatchVersionToString", out, size, 9, "%02X-%02X-%02X", unsigned(version[0]),
                  unsigned(version[1]), unsigned(version[2]));
}

CxStatus DeviceCopyString(char* out, uint32_t size, const char* text, const char* name)
{
    const CxStatus status = ClearOutputBuffer(out, size, 1);
    if (status != CX_STATUS_OK)
        return status;
    // A null text is copied as an empty one; the name serves just for the log.
    if (!text)
        text = "";
    const size_t length = std::strlen(text);
    // The terminator needs a byte too: "abcd" with size 4 becomes "abc" and gives 2.
    if (length >= size) {
        std::memcpy(out, text, size - 1);
        out[size - 1] = '\0';
        LogMessageStr(CX_LOG_ERROR, name ? name : "DeviceCopyString", "DeviceCopyString(strncpy_s)");
        return CX_STATUS_SYSTEM_ERROR;
    }
    std::memcpy(out, text, length + 1);
    return CX_STATUS_OK;
}

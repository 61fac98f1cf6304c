/*
 * Builds log lines in fixed stack buffers and passes them to callbacks, with two helpers for
 * argument checks at the end. The formatting variants only compose their text; LogMessage then
 * adds prefix and line end and chooses the receivers. Error lines reach the error callback
 * whatever the mask says, while the log callback gets only categories in the mask. Callbacks, mask
 * and the kept error code are shared by the whole process.
 */
#include "CxLog.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Process-wide log settings; the library is used from one thread.
uint32_t g_lastSystemError = 0;
// The default 0xE7 leaves out 0x08 and 0x10, so plain I/O and EEPROM lines are dropped. An I/O
// error, 0x09, still passes through its error bit.
uint32_t g_logMask = CX_LOG_DEFAULT_MASK;
CxLogCallback g_errorCallback = nullptr;
void* g_errorContext = nullptr;
CxLogCallback g_logCallback = nullptr;
void* g_logContext = nullptr;

constexpr size_t kLineSize = 200;

// The first matching bit wins, so a warning about I/O is marked WARN. EEPROM lines and those with
// no listed bit fall through to INFO.
const char* prefixOf(uint32_t category)
{
    if (category & CX_LOG_WARNING)
        return "WARN: ";
    if (category & CX_LOG_CONNECTION)
        return "CON:  ";
    if (category & CX_LOG_S37)
        return "S37:  ";
    if (category & CX_LOG_SFS)
        return "SFS:  ";
    if (category & CX_LOG_IO)
        return "IO:   ";
    return "INFO: ";
}

} // namespace

void LogMessage(uint32_t category, const char* message)
{
    if (!message)
        message = "";
    const char* prefix = prefixOf(category);
    char line[kLineSize];
    line[0] = '\0';
    // snprintf cuts an over-long line at 199 characters and its terminating zero.
    if (category & CX_LOG_ERROR) {
        // Read before formatting and callbacks, which may change the thread's error code. Callers
        // must likewise log directly after the call that failed.
        const DWORD code = GetLastError();
        if (category & CX_LOG_KEEP_ERROR)
            g_lastSystemError = code;
        if (std::snprintf(line, sizeof line, "%sERROR(%08lX): %s\r\n", prefix, (unsigned long)code, message) < 0)
            line[0] = '\0';
        if (g_errorCallback)
            g_errorCallback(g_errorContext, line);
    }
    if ((category & g_logMask) && g_logCallback) {
        // An error line was already built above with its code, so both callbacks receive the same
        // text.
        if (!(category & CX_LOG_ERROR))
            if (std::snprintf(line, sizeof line, "%s%s\r\n", prefix, message) < 0)
                line[0] = '\0';
        g_logCallback(g_logContext, line);
    }
}

// Shows the number as hexadecimal and as signed decimal: 0xFFFFFFFF appears as 0xFFFFFFFF (-1).
void LogMessageNum(uint32_t category, const char* text, uint32_t number)
{
    char buffer[kLineSize];
    std::snprintf(buffer, sizeof buffer, "%s: 0x%lX (%ld)", text ? text : "", (unsigned long)number,
                  (long)(int32_t)number);
    LogMessage(category, buffer);
}

void LogMessageNum2(uint32_t category, const char* text, uint32_t from, uint32_t to)
{
    char buffer[kLineSize];
    std::snprintf(buffer, sizeof buffer, "%s: 0x%lX (%ld) -> 0x%lX (%ld)", text ? text : "",
                  (unsigned long)from, (long)(int32_t)from, (unsigned long)to, (long)(int32_t)to);
    LogMessage(category, buffer);
}

void LogMessageAddrNum2(uint32_t category, const char* text, uint32_t address, uint32_t from, uint32_t to)
{
    char buffer[kLineSize];
    std::snprintf(buffer, sizeof buffer, "%s: 0x%lX [0x%lX (%ld) => 0x%lX (%ld)]", text ? text : "",
                  (unsigned long)address, (unsigned long)from, (long)(int32_t)from, (unsigned long)to,
                  (long)(int32_t)to);
    LogMessage(category, buffer);
}

void LogMessageStr(uint32_t category, const char* text, const char* value)
{
    char buffer[kLineSize];
    std::snprintf(buffer, sizeof buffer, "%s: %s", text ? text : "", value ? value : "");
    LogMessage(category, buffer);
}

void LogMessageStrW(uint32_t category, const char* text, const wchar_t* value)
{
    char buffer[kLineSize];
    // Wide characters are narrowed one by one; only the log reads them.
    std::string narrow;
    // Stops after 199 characters, as more could not fit into the buffer. Characters outside
    // printable ASCII become question marks, and a null value gives an empty text.
    for (size_t n = 0; value && value[n] && n + 1 < kLineSize; ++n)
        narrow.push_back((value[n] >= 32 && value[n] < 127) ? char(value[n]) : '?');
    std::snprintf(buffer, sizeof buffer, "%s: %s", text ? text : "", narrow.c_str());
    LogMessage(category, buffer);
}

// Returns the callback just set, not the previous one. Passing null switches these lines off.
CxLogCallback SetErrorCallback(void* context, CxLogCallback callback)
{
    g_errorContext = context;
    g_errorCallback = callback;
    return callback;
}

CxLogCallback SetLogCallback(void* context, CxLogCallback callback)
{
    g_logContext = context;
    g_logCallback = callback;
    return callback;
}

// Changes only with lines that carry both the error and the keep bit; a later success does not
// reset it.
uint32_t GetLastSystemError()
{
    return g_lastSystemError;
}

CxStatus CheckConditions(const uint32_t* pairs, uint32_t count)
{
    if (!pairs || count == 0)
        return CX_STATUS_INVALID_OPERATION;
    // The order of the pairs is their priority. The caller has evaluated every condition before
    // the call, so a condition must not depend on an earlier one having stopped the check.
    for (uint32_t i = 0; i < count; ++i) {
        if (pairs[2 * i] != 0 && pairs[2 * i + 1] != 0)
            return pairs[2 * i + 1];
    }
    return CX_STATUS_OK;
}

CxStatus ClearOutputBuffer(void* buffer, uint32_t size, uint32_t needed)
{
    // A size of 0 with 4 bytes needed meets the second and third conditions; the earlier pair wins
    // and the zero-size status is returned.
    const uint32_t checks[] = {
        buffer == nullptr, CX_STATUS_NULL_BUFFER,
        size == 0, CX_STATUS_ZERO_BUFFER_SIZE,
        size < needed, CX_STATUS_BUFFER_TOO_SMALL,
    };
    const CxStatus status = CheckConditions(checks, 3);
    if (status == CX_STATUS_OK)
        std::memset(buffer, 0, size);
    return status;
}

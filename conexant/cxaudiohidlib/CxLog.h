#pragma once
// Log writer of the library and the two small helpers every operation uses.

#include "CxStatus.h"

#include <cstdint>

// Log categories: bits of one byte.
enum : uint32_t {
    CX_LOG_ERROR = 0x01,       // the line names the thread's Windows error code
    CX_LOG_KEEP_ERROR = 0x02,  // keep that code as the last system error
    CX_LOG_CONNECTION = 0x04,
    CX_LOG_IO = 0x08,
    CX_LOG_EEPROM = 0x10,
    CX_LOG_S37 = 0x20,
    CX_LOG_SFS = 0x40,
    CX_LOG_WARNING = 0x80,
    CX_LOG_DEFAULT_MASK = 0xE7,
};

typedef void (*CxLogCallback)(void* context, const char* line);

// Lines are at most 199 characters; longer text is cut.
void LogMessage(uint32_t category, const char* message);
void LogMessageNum(uint32_t category, const char* text, uint32_t number);
void LogMessageNum2(uint32_t category, const char* text, uint32_t from, uint32_t to);
void LogMessageAddrNum2(uint32_t category, const char* text, uint32_t address, uint32_t from, uint32_t to);
void LogMessageStr(uint32_t category, const char* text, const char* value);
void LogMessageStrW(uint32_t category, const char* text, const wchar_t* value);

CxLogCallback SetErrorCallback(void* context, CxLogCallback callback);
CxLogCallback SetLogCallback(void* context, CxLogCallback callback);
uint32_t GetLastSystemError();

// Pairs (condition, status): the status of the first pair whose condition and status are both
// non-zero; 0 when none; 11 for a null list or a count of 0.
CxStatus CheckConditions(const uint32_t* pairs, uint32_t count);
// 17 null, 18 size 0, 19 size below needed; otherwise zero-fills the whole buffer.
CxStatus ClearOutputBuffer(void* buffer, uint32_t size, uint32_t needed);

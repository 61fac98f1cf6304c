#pragma once
// Status codes of the Conexant HID audio library: 0 success, 1 to 60 failures.

#include <cstdint>

typedef uint32_t CxStatus;

enum : CxStatus {
    CX_STATUS_OK = 0,
    CX_STATUS_ABORTED = 1,
    CX_STATUS_SYSTEM_ERROR = 2,
    CX_STATUS_DEVICE_NOT_FOUND = 3,
    CX_STATUS_NOT_IMPLEMENTED = 6,
    CX_STATUS_NULL_POINTER = 7,
    CX_STATUS_INVALID_OPERATION = 11,
    CX_STATUS_INVALID_PARAMETER = 12,
    CX_STATUS_NULL_BUFFER = 17,
    CX_STATUS_ZERO_BUFFER_SIZE = 18,
    CX_STATUS_BUFFER_TOO_SMALL = 19,
    CX_STATUS_FILE_OPEN_ERROR = 26,
    CX_STATUS_FILE_READ_ERROR = 27,
    CX_STATUS_FILE_CLOSE_ERROR = 29,
    CX_STATUS_INVALID_PATCH_FILE = 30,
    CX_STATUS_UNSAFE_PATCH_FILE = 34,
    CX_STATUS_VERIFICATION_FAILED = 35,
    CX_STATUS_COUNT = 61,
};

// Texts of the codes; "Invalid status" from 61 up. Never null.
const char* GetStatusText(uint32_t status);
const wchar_t* GetStatusTextW(uint32_t status);

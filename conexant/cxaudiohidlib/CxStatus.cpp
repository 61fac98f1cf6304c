/*
 * Maps status codes to readable texts through two tables indexed directly by the code, one of
 * narrow and one of wide strings. Both tables expand the same macro, so their wording and order
 * cannot drift apart. The position of a text in the macro is its code, so an entry inserted in the
 * middle shifts all later ones.
 */
#include "CxStatus.h"

// One list of texts, expanded once as 8-bit and once as wide literals.
#define CX_STATUS_TEXTS(P)                                                                              \
    P##"OK", P##"Operation aborted by user", P##"System (OS) error", P##"Device not found", P##"Device not ready",  \
    P##"Insufficient memory", P##"Feature not implemented", P##"Invalid (null) pointer", P##"Invalid handle",  \
    P##"Invalid interface", P##"Invalid device type", P##"Invalid operation", P##"Invalid parameter",          \
    P##"Invalid configuration", P##"Invalid memory type", P##"Invalid memory access",                        \
    P##"Invalid memory address", P##"Invalid (null) buffer", P##"Invalid (zero) buffer size",                \
    P##"Insufficient (too small) buffer size", P##"Invalid bit field", P##"Invalid bit field value",         \
    P##"Invalid length of USB string", P##"Invalid descriptor of USB string", P##"Device read error",        \
    P##"Device write error", P##"File open error", P##"File read error", P##"File write error",                \
    P##"File close error", P##"Invalid patch file",                                                        \
    P##"Incompatible patch file (conflict with EEPROM size)",                                            \
    P##"Incompatible patch file (wrong device)", P##"Incompatible patch file (wrong FW version)",          \
    P##"Incompatible patch file (unsafe contents)", P##"Patch verification failed",                       \
    P##"Memory is not patchable", P##"Serial number is not supported", P##"Serial number is not programmed", \
    P##"Serial number is already programmed", P##"Serial number is too long",                             \
    P##"Serial number is too short", P##"Serial number template is undefined", P##"Invalid serial number",  \
    P##"EEPROM not detected", P##"EEPROM size is unknown", P##"EEPROM storage area is not supported",        \
    P##"CAPE: Firmware command returned with error", P##"CAPE: Invalid Firmware image file",               \
    P##"CAPE: Invalid Firmware upgrade type", P##"CAPE: SPI memory write failure",                         \
    P##"CAPE: Corrupted file system", P##"CAPE: Invalid location in file system",                          \
    P##"CAPE: Invalid size of file", P##"CAPE: Invalid index of file", P##"CAPE: Invalid name of file",      \
    P##"CAPE: file is already open", P##"CAPE: file not found", P##"CAPE: file system is full",              \
    P##"CAPE: file system table is full", P##"CAPE: Attempt to read/write beyond file"

// The empty argument leaves plain literals, while L pastes onto each one to make it wide. The
// explicit size makes surplus texts a compile error, but a missing text would leave a null pointer
// at the end, so CX_STATUS_COUNT and the macro must change together.
static const char* const kStatusTexts[CX_STATUS_COUNT] = {CX_STATUS_TEXTS()};
static const wchar_t* const kStatusTextsW[CX_STATUS_COUNT] = {CX_STATUS_TEXTS(L)};

// Returns a pointer to a string literal, which the caller must not free. The code is unsigned, so
// a negative value converted to it becomes large and gets the fallback text.
const char* GetStatusText(uint32_t status)
{
    return status < CX_STATUS_COUNT ? kStatusTexts[status] : "Invalid status";
}

// Same bounds test as GetStatusText, on the wide table.
const wchar_t* GetStatusTextW(uint32_t status)
{
    return status < CX_STATUS_COUNT ? kStatusTextsW[status] : L"Invalid status";
}

#pragma once
// The library's fixed tables: the device signatures, the memory maps and the device parameters.

#include "ICxAudioHidDev.h"

#include <cstdint>

// The row of a chip type (0 to 6), or null.
const CxDeviceSignature* CxSignatureRow(int32_t chipType);
// The 36 default parameters of a chip type (0 to 6), or null.
const int32_t* CxParameterRow(int32_t chipType);

// Device parameters with a meaning of their own.
enum : uint32_t {
    CX_PARAM_STRING_POINTER = 0,   // address of the pointer to the text before the chip signature
    CX_PARAM_CHIP_DIGIT = 18,      // address of the chip-signature digit, computed on first use
    CX_PARAM_SIZE_CODE_REG = 19,   // register with the EEPROM size code the firmware uses
    CX_PARAM_PATCH_VERSION = 20,   // register address of the 3-byte patch version
    CX_PARAM_FW_VERSION = 21,      // register address of the firmware version
    CX_PARAM_CONFIG_BYTE = 22,
    CX_PARAM_OLD_ROM = 31,
    CX_PARAM_EEPROM_DETECTED = 32,
    CX_PARAM_EEPROM_VALID = 33,
    CX_PARAM_WIDE_CHUNK = 34,      // 1: the EEPROM chunk may be raised above one byte
    CX_PARAM_PATCHED = 35,         // 1: the device reports a non-zero patch version
};

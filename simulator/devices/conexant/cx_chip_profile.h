// What sets the EEPROM-based audio chips apart from each other: how their
// command reports are laid out, their report ids and lengths, the signature
// they answer in indexed string 41, and where their firmware keeps the
// registers a host reads. Everything else (memories, routine, reset) is the
// chip core's (cx_chip.h).
#pragma once

#include <cstdint>
#include <string>

namespace sim {
namespace cx {

enum class ChipKind { Cx20562, Cx2070x, Cx2077x, Cx2076x, Cx2085x, Cx2089x };

// The memories a command can name. Layout 0 and layout 1 both carry a bit for
// the EEPROM and one for the type-3 space; a command with neither bit goes to
// the register/RAM space.
enum class Memory { Eeprom, Registers, Type3 };

struct ChipProfile {
  ChipKind kind;
  const char *family;                 // scenario model name, "cx2070x"
  int layout;                         // command layout: 0 (answers every command, checksum) or 1
  uint8_t outputId, inputId;          // memory-access command and answer report ids
  uint16_t inputLength, outputLength; // report lengths, id included
  const char *signature;              // indexed string 41 by default
  uint16_t productId;                 // default product id
  uint8_t layoutSignature;            // byte 41 of the default EEPROM image: 's' or 'S'
  int32_t sizeCodeRegister;           // where the firmware keeps the EEPROM size code it uses (-1: none)
  int32_t patchVersionRegister;       // 3 bytes of patch version (-1: none)
  bool family2070x;                   // reset at 0x400, write enable at 0x1000, register window, I2C
  bool hasRoutine;                    // EEPROM writes only through an installed routine
  int32_t revision;                   // register 0x4B8 (-1: not kept)
  uint8_t chipCode;                   // register 0x1005
  const char *firmwareVersion;        // registers 0x1001-0x1004, as "00.15.00.00" (null: none)
  const char *patchVersion;           // at patchVersionRegister, as "01-02-03"
};

const ChipProfile &chipProfile(ChipKind kind);
// The profile whose family name this is; null when none is.
const ChipProfile *chipProfileByFamily(const std::string &family);

// The legacy variant of the CX2070x: its firmware speaks the CX20562's
// protocol (layout 0, reports of 3 and 6 bytes, checksum, "CAT_V033") with the
// CX2070x's report ids 4 and 5 under vendor 0x0572, product 0x1410.
constexpr uint16_t kLegacyVendorId = 0x0572;
constexpr uint16_t kLegacyProductId = 0x1410;

constexpr uint16_t kDefaultVendorId = 0x4D3F;
constexpr uint32_t kMaxEepromSize = 0x20000; // layout 1 reaches 17 address bits

// EEPROM size code of byte 1: size = 2^(code + 8).
uint8_t sizeCode(uint32_t size);

const char *memoryName(Memory m);

} // namespace cx
} // namespace sim

/*
 * Holds the fixed traits of each supported chip in one table and looks them up by kind or by
 * family name. Pointers and references handed out lead into that static table, so they stay valid
 * for the whole run.
 */
#include "devices/conexant/cx_chip_profile.h"

namespace sim {
namespace cx {

namespace {
// clang-format off
const ChipProfile kProfiles[] = {
    // kind             family     lay out in  inLen outLen signature     pid     sig  size-code patch   2070x  routine rev code firmware       patch
    {ChipKind::Cx20562, "cx20562", 0,  8,  9,  3,    6,     "CAT_V033",   0x0C62, 's', -1,       0x166E, false, true,   -1, 0,   nullptr,       nullptr},
    {ChipKind::Cx2070x, "cx2070x", 1,  4,  5,  33,   37,    "CHAN_V1",    0x0C70, 'S', 0x1293,   0x1584, true,  false,  3,  2,   "00.05.00.00", "01-02-03"},
    {ChipKind::Cx2077x, "cx2077x", 1,  4,  5,  33,   37,    "CATP_V1",    0x0C77, 'S', 0x123B,   0x155F, true,  false,  -1, 1,   "00.15.00.00", "01-00-00"},
    {ChipKind::Cx2076x, "cx2076x", 0,  8,  9,  3,    6,     "TIKI_V1",    0x0C76, 's', 0x149B,   0x1699, false, false,  -1, 2,   "01.05.00.00", "01-00-00"},
    {ChipKind::Cx2085x, "cx2085x", 1,  4,  5,  33,   37,    "SHERMAN_V1", 0x0C85, 'S', 0x1283,   0x1613, true,  false,  -1, 1,   "00.15.00.00", "01-00-00"},
    {ChipKind::Cx2089x, "cx2089x", 1,  4,  5,  35,   39,    "ANDRUS_V1",  0x0C89, 'S', 0x128B,   0x1628, true,  false,  -1, 0x93, "00.15.00.00", "01-00-00"},
};
// clang-format on
} // namespace

const ChipProfile &chipProfile(ChipKind kind) {
  for (const ChipProfile &p : kProfiles)
    if (p.kind == kind) return p;
  // A kind without a row falls back to the first one, so the reference is always usable;
  // chipProfileByFamily answers null instead.
  return kProfiles[0];
}

const ChipProfile *chipProfileByFamily(const std::string &family) {
  for (const ChipProfile &p : kProfiles)
    if (family == p.family) return &p;
  return nullptr;
}

uint8_t sizeCode(uint32_t size) {
  uint8_t code = 0;
  // Counts how often the number of 256-byte blocks can be halved: 8192 gives 32 blocks and code 5.
  // Sizes between powers of two round down, and anything below 512 gives 0.
  for (uint32_t blocks = size >> 8; blocks > 1; blocks >>= 1) ++code;
  return code;
}

const char *memoryName(Memory m) {
  switch (m) {
  case Memory::Eeprom: return "eeprom";
  case Memory::Registers: return "reg";
  case Memory::Type3: return "type3";
  }
  return "?";
}

} // namespace cx
} // namespace sim

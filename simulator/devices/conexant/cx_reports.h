// The memory-access command reports of the EEPROM-based audio chips and their
// answers, as the chip decodes and builds them.
//
// Layout 0 (output 6 bytes, input 3): [id][cmd][addr 0-7][d0][d1][checksum];
// cmd = 0x80 write | 0x40 type 3 | 0x20 EEPROM | address bits 8-12. Types 0-2
// carry one data byte at 4 and the checksum at 5; type 3 one or two bytes from
// 3 with the checksum right behind them. The checksum is the sum of the ones'
// complements of the bytes from 1 up to it. Every command is answered:
// [id][0][byte] (type 3: [id][d0][d1]), for a write the byte as stored.
//
// Layout 1 (output 37/39, input 33/35): [id][cmd][count][addr 8-15][addr 0-7][data];
// cmd = 0x40 write | 0x20 EEPROM | 0x10 address bit 16. With 0x80 (type 3) the
// command carries a selector in bits 3-5 instead of an address and two data
// bytes from 4. Only reads are answered: [id][data...].
#pragma once

#include <cstdint>
#include <vector>

#include "devices/conexant/cx_chip_profile.h"

namespace sim {
namespace cx {

struct ReportLayout {
  int layout = 1;
  uint8_t outputId = 4, inputId = 5;
  uint16_t inputLength = 33, outputLength = 37;
};

struct Command {
  bool write = false;
  Memory memory = Memory::Registers;
  uint32_t address = 0;      // for the type-3 selector of layout 1: 2 x selector
  int selector = -1;         // layout 1, type 3
  uint32_t count = 0;        // data bytes the command names
  std::vector<uint8_t> data; // the bytes of a write
};

enum class Decoded { Ok, BadChecksum, Malformed };

// Decodes a command report (report id first). Without `checkChecksum` a
// layout-0 command is taken whatever its checksum.
Decoded decodeCommand(const ReportLayout &layout, const uint8_t *report, uint32_t length, bool checkChecksum,
                      Command &out);
// The answer to a command carrying these data bytes.
std::vector<uint8_t> answerReport(const ReportLayout &layout, const Command &command, const std::vector<uint8_t> &data);
// Layout 0's checksum of bytes 1 to end - 1.
uint8_t checksum(const uint8_t *report, uint32_t end);

} // namespace cx
} // namespace sim

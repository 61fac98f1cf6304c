/*
 * Turns raw command reports into Command values and builds the chip's answers. decodeCommand
 * checks the report id and picks the decoder for the layout; each decoder works out memory,
 * address and byte count, and copies data just for writes that pass its checks. answerReport then
 * places the data where that layout expects it, in a report of fixed length padded with zeros.
 */
#include "devices/conexant/cx_reports.h"

namespace sim {
namespace cx {

uint8_t checksum(const uint8_t *report, uint32_t end) {
  uint32_t sum = 0;
  // Byte 0, the report id, stays out. Bytes 0x20 and 0x05 contribute 0xDF + 0xFA = 0x1D9, cut to
  // 0xD9.
  for (uint32_t i = 1; i < end; ++i) sum += static_cast<uint8_t>(~report[i]);
  return static_cast<uint8_t>(sum);
}

namespace {

Decoded decodeLayout0(const uint8_t *r, uint32_t length, bool checkChecksum, Command &out) {
  if (length < 6) return Decoded::Malformed;
  const uint8_t cmd = r[1];
  out.write = (cmd & 0x80) != 0;
  out.memory = (cmd & 0x40) ? Memory::Type3 : (cmd & 0x20) ? Memory::Eeprom : Memory::Registers;
  out.address = static_cast<uint32_t>(cmd & 0x1F) << 8 | r[2];
  uint32_t at = 4;
  out.count = 1;
  if (out.memory == Memory::Type3) {
    // One or two data bytes from 3: the checksum says which.
    at = 3;
    out.count = 2;
    // One data byte is assumed when the two-byte checksum fails, the one-byte checksum fits and
    // the spare last byte is 0; in doubt it stays at two.
    if (checksum(r, 5) != r[5] && checksum(r, 4) == r[4] && r[5] == 0) out.count = 1;
  }
  if (checkChecksum && checksum(r, at + out.count) != r[at + out.count]) return Decoded::BadChecksum;
  if (out.write) out.data.assign(r + at, r + at + out.count);
  return Decoded::Ok;
}

Decoded decodeLayout1(const ReportLayout &l, const uint8_t *r, uint32_t length, Command &out) {
  if (length < 6) return Decoded::Malformed;
  const uint8_t cmd = r[1];
  out.write = (cmd & 0x40) != 0;
  uint32_t at = 5;
  if (cmd & 0x80) {
    out.memory = Memory::Type3;
    out.selector = (cmd >> 3) & 7;
    out.address = 2u * static_cast<uint32_t>(out.selector);
    out.count = 2;
    at = 4;
  } else {
    out.memory = (cmd & 0x20) ? Memory::Eeprom : Memory::Registers;
    out.address = ((cmd & 0x10) ? 0x10000u : 0u) | static_cast<uint32_t>(r[3]) << 8 | r[4];
    out.count = r[2];
    if (out.count == 0) return Decoded::Malformed;
  }
  // The data must lie inside the report, and the count plus the id must fit an answer: 32 bytes at
  // most for an input length of 33.
  if (at + out.count > length || out.count + 1u > l.inputLength) return Decoded::Malformed;
  if (out.write) out.data.assign(r + at, r + at + out.count);
  return Decoded::Ok;
}

} // namespace

Decoded decodeCommand(const ReportLayout &layout, const uint8_t *report, uint32_t length, bool checkChecksum,
                      Command &out) {
  out = Command();
  if (!report || length == 0 || report[0] != layout.outputId) return Decoded::Malformed;
  return layout.layout == 0 ? decodeLayout0(report, length, checkChecksum, out)
                            : decodeLayout1(layout, report, length, out);
}

std::vector<uint8_t> answerReport(const ReportLayout &layout, const Command &command,
                                  const std::vector<uint8_t> &data) {
  std::vector<uint8_t> a(layout.inputLength, 0);
  if (a.empty()) return a;
  a[0] = layout.inputId;
  // Layout 0 answers types 0-2 at byte 2 and type 3 from byte 1; layout 1 from byte 1.
  const size_t at = layout.layout == 0 && command.memory != Memory::Type3 ? 2 : 1;
  for (size_t i = 0; i < data.size() && at + i < a.size(); ++i) a[at + i] = data[i];
  return a;
}

} // namespace cx
} // namespace sim

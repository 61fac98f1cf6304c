// The 60-byte command and reply packet of the CX20805 firmware, carried in
// bytes 2 to 61 of 62-byte HID reports with report id 1. All words are
// little-endian; the header word holds the word count (or, in a reply with
// bit 15 set, a negative firmware error), the 15-bit command id and, in a
// reply, the ready bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {
namespace cx20805 {

constexpr size_t kPacketSize = 60;
constexpr size_t kReportSize = 62;
constexpr uint8_t kReportId = 1;
constexpr size_t kDataWords = 13;

// Firmware modules.
constexpr uint32_t kControlModule = 0xB32D2300;
constexpr uint32_t kStreamerModule = 0xB72D3300;
constexpr uint32_t kAuxModule = 0x033BF300;

// Command ids.
constexpr uint16_t kResetStreamer = 0x001;
constexpr uint16_t kMemoryWrite = 0x006;
constexpr uint16_t kMemoryRead = 0x106;
constexpr uint16_t kI2cConfigure = 0x008;
constexpr uint16_t kI2cLoad = 0x009;
constexpr uint16_t kI2cRun = 0x00A;
constexpr uint16_t kI2cFetch = 0x109;
constexpr uint16_t kSpiTunnel = 0x00C;
constexpr uint16_t kSpiPush = 0x00D;
constexpr uint16_t kSpiPull = 0x10D;
constexpr uint16_t kSpiProgram = 0x00E;
constexpr uint16_t kSpiRead = 0x10E;
constexpr uint16_t kSpiErase = 0x00F;
constexpr uint16_t kSpiProtect = 0x010;
constexpr uint16_t kSpiId = 0x10B;
constexpr uint16_t kFirmwareVersion = 0x103;
constexpr uint16_t kAuxCommand = 0x024;

// Firmware error codes of this firmware. The host tests three of them
// (-1058 for a probe, -1049 for a tunnel too large, -62 for a failed erase);
// the others only have to be negative.
constexpr int16_t kErrUnknown = -1;      // no such command or module
constexpr int16_t kErrTunnelClosed = -2; // a tunnel command while the tunnel is closed
constexpr int16_t kErrProtected = -3;    // erase or program while write-protected
constexpr int16_t kErrRange = -4;        // an address, channel or value out of range
constexpr int16_t kErrNack = -5;         // no acknowledge from the I2C address
constexpr int16_t kErrOverflow = -6;     // more bytes than the tunnel holds
constexpr int16_t kErrEraseFailed = -62;
constexpr int16_t kErrTunnelTooLarge = -1049;
constexpr int16_t kErrWordCount = -1058; // a known command with the wrong word count

struct CapePacket {
  uint16_t words = 0;     // bits 0-15 of the header: word count, or the error in a reply
  uint16_t commandId = 0; // bits 16-30
  bool ready = false;     // bit 31
  uint32_t module = 0;
  std::array<uint32_t, kDataWords> data{};

  int16_t error() const { return (words & 0x8000) ? static_cast<int16_t>(words) : 0; }

  static uint32_t word(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
  }
  static void putWord(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
  }

  static CapePacket decode(const uint8_t *p) {
    CapePacket c;
    const uint32_t h = word(p);
    c.words = static_cast<uint16_t>(h & 0xFFFF);
    c.commandId = static_cast<uint16_t>((h >> 16) & 0x7FFF);
    c.ready = (h >> 31) != 0;
    c.module = word(p + 4);
    for (size_t i = 0; i < kDataWords; ++i) c.data[i] = word(p + 8 + 4 * i);
    return c;
  }
  void encode(uint8_t *p) const {
    putWord(p, static_cast<uint32_t>(words) | static_cast<uint32_t>(commandId & 0x7FFF) << 16 |
                   (ready ? 0x80000000u : 0u));
    putWord(p + 4, module);
    for (size_t i = 0; i < kDataWords; ++i) putWord(p + 8 + 4 * i, data[i]);
  }
};

} // namespace cx20805
} // namespace sim

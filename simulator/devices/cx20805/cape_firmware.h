// The CX20805 firmware without its HID transport: it takes 60-byte command
// packets, carries them out on its SPI NOR flash, its I2C engine and its
// register space, and answers each with a reply packet that the host polls
// for. The HID model around it (Cx20805Device) carries the packets in reports.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devices/cx20805/cape_packet.h"
#include "devices/cx20805/cx2070x_companion.h"
#include "devices/cx20805/spi_nor_flash.h"

namespace sim {
namespace cx20805 {

// A fault of the firmware. Command faults count the commands that match
// `command` (-1: every command) from the moment the fault was added; the
// `nth` one (1-based) and `count` - 1 after it (0: every one from then on)
// are hit. A power loss counts erases, programs or both instead.
struct CapeFault {
  enum Kind {
    PowerLoss,  // after the nth erase/program the device loses power
    StaleReply, // the previous reply stays ready for `value` more polls
    Words,      // the reply claims `value` data words (0: a pull then moves nothing)
    SlowReply,  // the reply is ready only after `value` more polls and `ms` more time
    Error,      // the command is not carried out and answers the firmware error `value`
    EraseFails, // the erase answers -62; the block is erased, or, with value 1,
                // its last byte stays 0xFE
    Nack,       // the I2C address `value` does not acknowledge
    StuckBits   // programming cannot clear the bits `mask` of the flash byte `value`
  };
  enum Counted { Erase, Program, EraseOrProgram };
  enum Applied { All, Half, None };

  Kind kind = Error;
  int command = -1;
  uint32_t nth = 1;
  uint32_t count = 1;
  int64_t value = 0;
  uint64_t ms = 0;
  uint8_t mask = 0;                 // StuckBits
  Counted counted = EraseOrProgram; // PowerLoss
  Applied applied = All;            // PowerLoss: how much of the last operation took
  uint32_t seen = 0;                // matches so far
};

struct CapeConfig {
  uint32_t flashId = 0x1620C2; // JEDEC id answered to 0x10B
  uint32_t flashSize = 0x400000;
  bool i2c = true;           // the firmware has the I2C commands
  bool spi = true;           // ... and the SPI memory commands
  bool probesOk = false;     // the 0-word probes answer success instead of -1058
  uint32_t maxTunnel = 4096; // largest tunnel buffer; larger opens answer -1049
  std::array<uint32_t, 4> firmwareVersion{{2, 1, 0, 7}};
  bool protectedAtBoot = true;
  // Readiness of a reply: after this many polls and this much simulated time.
  uint32_t replyPolls = 0;
  uint64_t replyMs = 0;
  uint64_t eraseMs = 0;   // an erase keeps the reply back this much longer
  uint64_t programMs = 0; // so does a program
  bool companion = true;
  uint8_t companionAddress = 0x14;
  CompanionConfig companionConfig;
  std::vector<uint8_t> flashPicture; // laid over the erased flash from byte 0
  std::vector<CapeFault> faults;
};

// One command as the firmware took it, and how it answered.
struct CapeRecord {
  uint16_t commandId = 0;
  uint32_t module = 0;
  uint16_t words = 0;
  std::array<uint32_t, kDataWords> data{};
  int16_t error = 0;       // the firmware error answered, 0 for success
  uint16_t replyWords = 0; // data words answered
  std::string bus;         // an I2C transaction: the bytes on the bus
};

class CapeFirmware {
public:
  explicit CapeFirmware(const CapeConfig &config);

  // A command packet from the host (60 bytes). A new command clears the
  // ready reply at once.
  void command(const uint8_t *packet, uint64_t nowMs);
  // What one poll of the host reads (60 bytes).
  void poll(uint8_t *packet, uint64_t nowMs);
  // After a power loss the firmware takes nothing until powerUp().
  bool powered() const { return powered_; }
  // Power returns (also at every re-plug): the flash keeps its contents,
  // everything else starts as at boot.
  void powerUp();

  void addFault(const CapeFault &fault);

  const SpiNorFlash &flash() const { return flash_; }
  SpiNorFlash &flash() { return flash_; }
  const Cx2070xCompanion *companion() const { return companion_.get(); }
  const std::vector<CapeRecord> &records() const { return records_; }
  void clearRecords() { records_.clear(); }
  // Chip registers written with 0x006 (memory type 1) and the other space (0).
  const std::map<uint32_t, uint32_t> &registers(uint32_t type) const { return type == 0 ? mem0_ : mem1_; }
  uint32_t powerLosses() const { return powerLosses_; }
  uint32_t streamerResets() const { return streamerResets_; }
  // 0x00E commands that named more bytes than were pushed.
  uint32_t shortPrograms() const { return shortPrograms_; }
  bool tunnelOpen() const { return tunnelSize_ != 0; }
  uint32_t tunnelSize() const { return tunnelSize_; }
  const CapeConfig &config() const { return cfg_; }

  // The text of a command and its outcome, as the transcript shows it.
  static std::string describe(const CapeRecord &record);

private:
  struct Channel {
    bool configured = false;
    uint32_t writeLength = 0, readLength = 0, address = 0, width = 0, clock = 0;
    uint32_t tx = 0, rx = 0;
  };
  // Carries the command out; the firmware error (0 success) and the reply's data.
  int16_t execute(const CapePacket &c, CapePacket &reply, uint64_t &busyMs);
  int16_t spiTunnel(const CapePacket &c);
  int16_t spiProgram(const CapePacket &c);
  int16_t spiErase(const CapePacket &c);
  int16_t i2cConfigure(const CapePacket &c);
  int16_t i2cRun(const CapePacket &c);
  bool faultHits(CapeFault &f, uint16_t commandId);
  CapeFault *takeFault(CapeFault::Kind kind, uint16_t commandId);
  // Counts a flash operation for the power-loss faults; the fault that fires, or null.
  CapeFault *powerLossAfter(CapeFault::Counted what);

  CapeConfig cfg_;
  SpiNorFlash flash_;
  std::unique_ptr<Cx2070xCompanion> companion_;
  bool powered_ = true;

  // Reply state.
  CapePacket reply_;
  CapePacket previous_; // the last ready reply, for the stale-reply fault
  bool haveReply_ = false;
  uint32_t pollsLeft_ = 0;
  uint64_t readyAtMs_ = 0;
  uint32_t staleLeft_ = 0;

  // SPI tunnel.
  uint32_t tunnelSize_ = 0;
  std::vector<uint8_t> push_;
  std::vector<uint8_t> pull_;
  size_t pullAt_ = 0;

  Channel channels_[2];
  std::map<uint32_t, uint32_t> mem0_, mem1_;

  std::vector<CapeRecord> records_;
  uint32_t powerLosses_ = 0;
  uint32_t streamerResets_ = 0;
  uint32_t shortPrograms_ = 0;
  std::string bus_; // what the running I2C transaction put on the bus
};

} // namespace cx20805
} // namespace sim

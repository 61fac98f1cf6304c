// The VMI chip inside a simulated Avnera device: its 16-bit address space
// (registers and RAM), its non-volatile memory (the firmware store), the
// parameter block the host fills before a command, and the decoding of the
// feature reports 0xFF (command frames, replies) and 0xE4 (RAM download).
// No bus here: the device model (avnera_device.h) feeds it whole reports and
// acts on what it asks for (a mode switch). Not thread-safe on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {
namespace avnera {

constexpr uint8_t kCommandReport = 0xFF;  // frames in, replies out
constexpr uint8_t kDownloadReport = 0xE4; // image bytes into RAM
constexpr uint16_t kChipIdRegister = 0xF004;
constexpr uint16_t kRevisionRegister = 0xF002;
constexpr uint16_t kDownloadAreaEnd = 0xEEFF; // last RAM byte a download may fill
constexpr uint32_t kReplyDataOffset = 10;     // reply payload byte of the first data byte

// Where a chip keeps its parameter block and its download area, by chip id and
// revision. False for a pair the boot ROM does not know.
bool romEntries(uint32_t chipId, uint32_t revision, uint16_t &parameterBlock, uint16_t &ramStart);

// The kind of request a feature report carries, for counting faults: "exit",
// "reset", "command", "write", "erase", "commit", "copy", "request",
// "download", or "unknown".
const char *requestKind(const uint8_t *report, uint32_t length);

// One decoded request, as the transcript and the tests see it.
struct VmiEvent {
  enum Kind {
    Exit,         // plain command 0x0A
    Reset,        // plain command 0x05
    Command,      // another plain command byte (value), or 0x70 with its flag in bytes
    Write,        // memory write: address, bytes
    Erase,        // erase: address = NV start, length = sector size
    Commit,       // commit: address = NV target, ram, length
    NvToRam,      // vendor byte 0x84: address = NV source, ram, length
    VendorByte,   // another vendor command byte (value)
    ReadRequest,  // register read request: address, length
    Reply,        // get feature 0xFF: address, bytes (empty and noData when none)
    Download,     // 0xE4: offset in value, ram = first RAM byte written, length = bytes taken
    ProtocolError // what in text
  };
  Kind kind = ProtocolError;
  uint32_t address = 0;
  uint16_t ram = 0;
  uint32_t length = 0;
  uint32_t value = 0;
  bool noData = false;
  std::vector<uint8_t> bytes;
  std::string text;
  uint64_t atMs = 0;

  // One line for the transcript: "write 0xF0E2 0a", "commit nv 0x1000 <- ram 0xD312, 4096 bytes", ...
  std::string describe() const;
};

struct VmiChipConfig {
  uint32_t chipId = 12;
  uint32_t revision = 3;
  uint32_t nvSize = 65536;
  uint64_t replyLatencyMs = 0;     // a reply is ready this long after its request
  std::vector<uint16_t> noDataFor; // register addresses whose replies say "no data"
  bool noDataAlways = false;       // every reply says "no data"
};

class VmiChip {
public:
  explicit VmiChip(const VmiChipConfig &config);

  // What the host's request asks of the device beyond the chip.
  enum class Action { None, Exit, Reset };

  // A whole feature report as the bus hands it over (report id first). Only the
  // frame's `count` bytes are decoded; the rest of the report is stale.
  Action setFeature(const uint8_t *report, uint32_t length, uint64_t nowMs);
  // Fills a feature report (report id first) with the reply to the last
  // register read request. False for a report id the chip does not answer.
  bool getFeature(uint8_t *report, uint32_t length, uint64_t nowMs);

  // The chip restarts (a re-enumeration): RAM, registers and the pending reply
  // are cleared; NV memory stays.
  void restart();

  // Events decoded since the last take (the device writes them to the transcript).
  std::vector<VmiEvent> takeNew();
  const std::vector<VmiEvent> &events() const { return events_; }
  const std::vector<uint8_t> &nv() const { return nv_; }
  std::vector<uint8_t> &nv() { return nv_; }
  const std::vector<uint8_t> &memory() const { return mem_; }
  const VmiChipConfig &config() const { return config_; }
  uint32_t protocolErrors() const { return errors_; }
  uint32_t commits() const { return commits_; }

private:
  void decodeFrame(const uint8_t *payload, uint32_t length, Action &action);
  void vendorCommand(const uint8_t *args, uint32_t k);
  void download(const uint8_t *payload, uint32_t length);
  void commit();
  void erase();
  void nvToRam();
  void error(const std::string &what);
  VmiEvent &add(VmiEvent::Kind kind);
  uint32_t u32(uint16_t address) const;
  uint16_t u16(uint16_t address) const;

  VmiChipConfig config_;
  bool hasRom_ = false;
  uint16_t parameterBlock_ = 0, ramStart_ = 0;
  std::vector<uint8_t> mem_;
  std::vector<uint8_t> nv_;
  struct PendingReply {
    bool valid = false;
    uint16_t address = 0;
    std::vector<uint8_t> data;
    uint64_t readyAtMs = 0;
  } reply_;
  uint64_t now_ = 0;
  std::vector<VmiEvent> events_;
  size_t taken_ = 0;
  uint32_t errors_ = 0;
  uint32_t commits_ = 0;
};

} // namespace avnera
} // namespace sim

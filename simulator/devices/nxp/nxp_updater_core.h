// The device side of the NXP application updater, without any transport: it takes
// 64-byte command messages, keeps the storage the image is written to, and says
// what the device answers and when. The HID model around it (NxpDevice) carries
// the messages in feature or output/input reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sim {
namespace nxp {

constexpr size_t kMessageSize = 64;
constexpr size_t kChunkMax = 60;
constexpr size_t kBlockSize = 256;

// Status bytes of an answer (byte 4).
constexpr uint8_t kStatusReady = 0;
constexpr uint8_t kStatusDone = 1;
constexpr uint8_t kStatusBusy = 2;
constexpr uint8_t kStatusRefused = 3;
constexpr uint8_t kStatusError = 4;

// Injected faults. `at` names a step: 0 the start of the update, k >= 1 the
// commit of block k. Each fault fires once, the first time its step is done.
struct NxpFault {
  enum Kind {
    Busy,   // stays busy `value` ms longer after the step
    Refuse, // refuses the next `value` status queries (-1: every one)
    Stall,  // takes no transfer for `value` ms
    Silent, // never answers a status query again
    Remove  // unplugs itself
  };
  Kind kind = Busy;
  int at = 0;
  int64_t value = 0;
};
using NxpFaults = std::vector<NxpFault>;

struct NxpConfig {
  uint16_t vid = 0x1FC9;
  uint16_t pid = 0x0100;
  std::wstring versionString = L"P3"; // HID indexed string 4
  bool hasVersionString = true;
  uint32_t startReadyMs = 2000;  // getting ready after StartUpdate
  uint32_t blockReadyMs = 3;     // writing a committed block
  uint32_t replyLatencyMs = 1;   // from a command to its input report
  size_t storageSize = 1u << 20;
  NxpFaults faults;
};

// Reads the updater's own keys from a scenario's device entry (README.md).
NxpConfig nxpConfigFromJson(const nlohmann::json &entry);

class NxpUpdaterCore {
public:
  explicit NxpUpdaterCore(const NxpConfig &config);

  // A command message from the host. Returns false when the device is stalled
  // and does not take it.
  bool command(const uint8_t *message, uint64_t nowMs);
  // The answer the host reads next (feature report, or the input report due
  // after a command). False when the device has nothing to say (silent).
  bool answer(uint8_t *message, uint64_t nowMs);
  // Input reports sent on their own after a command: due time and message.
  struct Pending {
    uint64_t dueMs;
    std::vector<uint8_t> message;
  };
  // Moves the input reports that are due by `nowMs` out of the queue.
  std::vector<std::vector<uint8_t>> takeDueInputs(uint64_t nowMs);
  // Earliest due time of a queued input report, or UINT64_MAX.
  uint64_t nextDueMs() const;

  bool stalled(uint64_t nowMs) const { return nowMs < stallUntil; }
  uint64_t stallEndMs() const { return stallUntil; }
  bool wantsRemoval() const { return removalRequested; }

  // A reset (the device re-enumerates): the update session is lost, the
  // updater is back in the application with nothing queued; the storage and
  // the faults still to come stay.
  void reset();

  // What the device stored: the bytes of the committed blocks.
  std::vector<uint8_t> storedImage() const;
  int committedBlocks() const { return lastCommitted; }
  bool finished() const { return finishedFlag; }
  bool updating() const { return state == State::Updating; }
  // Commands seen, by kind, for the dump.
  nlohmann::json dump() const;

  const NxpConfig &config() const { return cfg; }

private:
  enum class State { Application, Updating };
  uint8_t statusNow(uint64_t nowMs);
  void afterStep(int step, uint64_t nowMs, uint32_t readyMs);
  std::vector<uint8_t> statusMessage(uint8_t status) const;

  NxpConfig cfg;
  State state = State::Application;
  std::vector<uint8_t> storage;
  size_t storedBytes = 0;
  std::vector<uint8_t> block;   // the block being received
  size_t blockBytes = 0;
  uint8_t nextSequence = 1;
  bool error = false;
  int lastCommitted = 0;
  uint64_t readyAt = 0;
  uint64_t stallUntil = 0;
  bool silent = false;
  int refusalsLeft = 0;
  bool removalRequested = false;
  bool finishedFlag = false;
  std::vector<uint8_t> lastAnswer;
  bool answerPending = false;
  std::deque<Pending> inputs;
  // counters for the dump
  int starts = 0, chunks = 0, commits = 0, finishes = 0, queries = 0, readBacks = 0, unknown = 0;
};

} // namespace nxp
} // namespace sim

/*
 * Turns a scenario's device entry into an NxpConfig and plays the device through an update, with
 * the caller passing in the time on each call. Chunks collect in a one-block buffer, and a commit
 * copies that buffer to storage and starts the busy time and faults tied to its step. A command
 * the device takes returns true even when it breaks the protocol; the error shows up in a later
 * status query. Replies are kept twice, as the last answer for feature reads and as a queued input
 * report, and reading one form settles the other.
 */
#include "devices/nxp/nxp_updater_core.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <nlohmann/json.hpp>

#include "sim/device_keys.h"

namespace sim {
namespace nxp {

namespace {
// An absent or null key leaves `out` alone, so the defaults in NxpConfig stand; a value of the
// wrong type throws from `get`.
template <typename T> void readKey(const nlohmann::json &j, const char *key, T &out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

// The "at" of a fault: "start" is step 0, a number is the commit of that block.
int readStep(const nlohmann::json &j) {
  auto it = j.find("at");
  if (it == j.end()) return 0;
  // Any word but "start" gives -1. Steps are 0 or a committed block number, so such a fault stays
  // in the list and never fires.
  if (it->is_string()) return it->get<std::string>() == "start" ? 0 : -1;
  return it->get<int>();
}

} // namespace

NxpConfig nxpConfigFromJson(const nlohmann::json &entry) {
  NxpConfig c;
  c.vid = static_cast<uint16_t>(keys::number(entry, "vid", c.vid, 0xFFFF));
  c.pid = static_cast<uint16_t>(keys::number(entry, "pid", c.pid, 0xFFFF));
  auto v = entry.find("versionString");
  if (v != entry.end()) {
    // An explicit null means the device has no such string, while an absent key keeps the default
    // text.
    if (v->is_null()) c.hasVersionString = false;
    else c.versionString = keys::text(entry, "versionString");
  }
  readKey(entry, "startReadyMs", c.startReadyMs);
  readKey(entry, "blockReadyMs", c.blockReadyMs);
  readKey(entry, "replyLatencyMs", c.replyLatencyMs);
  readKey(entry, "storageSize", c.storageSize);
  auto faults = entry.find("updaterFaults");
  if (faults != entry.end()) {
    for (const auto &f : *faults) {
      const std::string type = f.value("type", std::string());
      NxpFault fault;
      fault.at = readStep(f);
      if (type == "busy") {
        fault.kind = NxpFault::Busy;
        fault.value = f.value("ms", 0);
      } else if (type == "refuse") {
        fault.kind = NxpFault::Refuse;
        fault.value = f.value("times", -1);
      } else if (type == "stall") {
        fault.kind = NxpFault::Stall;
        fault.value = f.value("ms", 0);
      } else if (type == "silent") {
        fault.kind = NxpFault::Silent;
      } else if (type == "remove") {
        fault.kind = NxpFault::Remove;
      } else {
        // An unknown type is dropped here, though its "at" has already been read, so a malformed
        // "at" still throws.
        continue;
      }
      c.faults.push_back(fault);
    }
  }
  return c;
}

NxpUpdaterCore::NxpUpdaterCore(const NxpConfig &config)
    : cfg(config), storage(config.storageSize, 0xFF), block(kBlockSize, 0), lastAnswer(statusMessage(kStatusReady)) {}

std::vector<uint8_t> NxpUpdaterCore::statusMessage(uint8_t status) const {
  std::vector<uint8_t> m(kMessageSize, 0);
  m[0] = 0x0E;
  m[1] = 0x0E;
  m[2] = 0xF0;
  m[4] = status;
  return m;
}

// `readyAt` is set before the loop because a Busy fault adds to it: a start at 1000 with 2000 ms
// to get ready and a 500 ms Busy fault is ready at 3500. A Stall counts from `nowMs` instead, so
// it overlaps the ready time.
void NxpUpdaterCore::afterStep(int step, uint64_t nowMs, uint32_t readyMs) {
  readyAt = nowMs + readyMs;
  for (auto it = cfg.faults.begin(); it != cfg.faults.end();) {
    if (it->at != step) {
      ++it;
      continue;
    }
    switch (it->kind) {
    case NxpFault::Busy: readyAt += static_cast<uint64_t>(it->value); break;
    case NxpFault::Refuse: refusalsLeft = it->value < 0 ? INT_MAX : static_cast<int>(it->value); break;
    case NxpFault::Stall: stallUntil = nowMs + static_cast<uint64_t>(it->value); break;
    case NxpFault::Silent: silent = true; break;
    case NxpFault::Remove: removalRequested = true; break;
    }
    // Once only: a retried step does not fire it again.
    it = cfg.faults.erase(it);
  }
}

// The order matters: busy hides an error until `readyAt`, and refusals are used up only by queries
// that come after the busy time with no error set.
uint8_t NxpUpdaterCore::statusNow(uint64_t nowMs) {
  if (nowMs < readyAt) return kStatusBusy;
  if (error) return kStatusError;
  if (refusalsLeft > 0) {
    --refusalsLeft;
    return kStatusRefused;
  }
  return lastCommitted > 0 ? kStatusDone : kStatusReady;
}

bool NxpUpdaterCore::command(const uint8_t *m, uint64_t nowMs) {
  // A device on its way off the bus takes nothing more.
  if (stalled(nowMs) || removalRequested) return false;
  const uint8_t b0 = m[0], b1 = m[1];
  if (b0 == 0x07 && b1 == 0x0C && m[2] == 0xF0 && m[3] == 0x01) {
    ++starts;
    state = State::Updating;
    error = false;
    finishedFlag = false;
    lastCommitted = 0;
    storedBytes = 0;
    nextSequence = 1;
    blockBytes = 0;
    afterStep(0, nowMs, cfg.startReadyMs);
  } else if (b0 == 0x7F) {
    ++chunks;
    const uint8_t sequence = b1;
    const size_t n = m[2];
    if (sequence == 1) {
      // The first chunk of a block starts it afresh, also after a failed attempt.
      error = false;
      blockBytes = 0;
      nextSequence = 1;
    }
    // Sequence 0 wraps to a huge offset, but `nextSequence` is at least 1, so the check below
    // turns it away before the copy. The fifth chunk starts at 240 and can carry 16 bytes at most,
    // which fills the block of 256.
    const size_t offset = (static_cast<size_t>(sequence) - 1) * kChunkMax;
    if (state != State::Updating || sequence != nextSequence || n == 0 || n > kChunkMax ||
        offset + n > kBlockSize || m[3] != 0) {
      error = true;
    } else {
      std::memcpy(block.data() + offset, m + 4, n);
      blockBytes = offset + n;
      ++nextSequence;
    }
  } else if (b0 == 0x07 && b1 == 0x0D && m[2] == 0xF0 && m[3] == 0x00) {
    ++commits;
    // The block number is little-endian and counts from 1, so block 3 goes to offset 512; with 100
    // bytes received, `storedBytes` becomes 612.
    const int number = m[6] | (m[7] << 8);
    const size_t offset = (static_cast<size_t>(number) - 1) * kBlockSize;
    // The last block again is a retry whose answer went missing.
    const bool inOrder = number == lastCommitted + 1 || (number == lastCommitted && number > 0);
    bool ok = state == State::Updating && !error && blockBytes > 0 && inOrder && number >= 1 &&
              offset + blockBytes <= storage.size();
    // The image names its device at offset 256, the start of block 2.
    if (ok && number == 2 && blockBytes >= 6) {
      // Both ids are little-endian, so vid 0x1FC9 arrives as C9 1F. A mismatch fails the commit
      // before anything is copied, and block 1 stays stored.
      const int vid = block[2] | (block[3] << 8), pid = block[4] | (block[5] << 8);
      ok = block[0] == 0x40 && block[1] == 0x40 && vid == cfg.vid && pid == cfg.pid;
    }
    if (ok) {
      std::memcpy(storage.data() + offset, block.data(), blockBytes);
      storedBytes = offset + blockBytes;
      lastCommitted = number;
      afterStep(number, nowMs, cfg.blockReadyMs);
    } else {
      error = true;
    }
    // The buffer is used up whether the commit worked or not, so a retry must send the chunks
    // again from sequence 1; a bare second commit fails with `blockBytes` at 0.
    nextSequence = 1;
    blockBytes = 0;
  } else if (b0 == 0x07 && b1 == 0x02 && m[2] == 0xF0) {
    ++finishes;
    if (state == State::Updating && !error && lastCommitted > 0) finishedFlag = true;
    // The session ends even when the finish does not count, and chunks then fail until a new
    // start. `lastCommitted` is kept, so queries can still report done.
    state = State::Application;
  } else if (b0 == 0x0E && b1 == 0x0E && m[2] == 0xF0) {
    ++queries;
    if (silent) {
      answerPending = false;
      return true;
    }
    // The status is fixed when the query arrives, not when the answer is read. A host that was
    // told busy has to query again to see the change.
    lastAnswer = statusMessage(statusNow(nowMs));
    answerPending = true;
    inputs.push_back({nowMs + cfg.replyLatencyMs, lastAnswer});
  } else if (b0 == 0xFF) {
    ++readBacks;
    const size_t wanted = std::min<size_t>(m[2], kChunkMax);
    // Read-back starts at the last committed block and comes from storage, not the receive buffer.
    // After block 3, `b1` = 2 reads from 512 + 60 = 572; bytes past the end of storage stay 0.
    const size_t base = lastCommitted > 0 ? (static_cast<size_t>(lastCommitted) - 1) * kBlockSize : 0;
    const size_t offset = base + (static_cast<size_t>(b1 == 0 ? 1 : b1) - 1) * kChunkMax;
    std::vector<uint8_t> a(kMessageSize, 0);
    a[0] = 0xFF;
    a[1] = b1;
    a[2] = static_cast<uint8_t>(wanted);
    for (size_t i = 0; i < wanted && offset + i < storage.size(); ++i) a[4 + i] = storage[offset + i];
    lastAnswer = a;
    answerPending = true;
    inputs.push_back({nowMs + cfg.replyLatencyMs, a});
  } else {
    ++unknown;
  }
  return true;
}

// `message` must have room for 64 bytes. Reading again without a new query repeats the same
// answer, and before the first query it is the ready status.
bool NxpUpdaterCore::answer(uint8_t *message, uint64_t nowMs) {
  if (stalled(nowMs) || silent || removalRequested) return false;
  std::memcpy(message, lastAnswer.data(), kMessageSize);
  // A feature read takes the answer; the queued input report is for the other transport.
  if (answerPending) {
    answerPending = false;
    inputs.clear();
  }
  return true;
}

// `storedBytes`, `finishedFlag`, the counters and the silent and removal flags are left as they
// are, so a dump after a reset can show stored bytes beside 0 committed blocks.
void NxpUpdaterCore::reset() {
  state = State::Application;
  error = false;
  blockBytes = 0;
  nextSequence = 1;
  lastCommitted = 0;
  readyAt = 0;
  stallUntil = 0;
  refusalsLeft = 0;
  lastAnswer = statusMessage(kStatusReady);
  answerPending = false;
  inputs.clear();
}

std::vector<std::vector<uint8_t>> NxpUpdaterCore::takeDueInputs(uint64_t nowMs) {
  std::vector<std::vector<uint8_t>> due;
  if (stalled(nowMs) || removalRequested) return due;
  // Stopping at the first report not yet due is enough, since all get the same latency and so
  // queue in due order as long as the caller's time does not run backwards.
  while (!inputs.empty() && inputs.front().dueMs <= nowMs) {
    due.push_back(std::move(inputs.front().message));
    inputs.pop_front();
    answerPending = false;
  }
  return due;
}

uint64_t NxpUpdaterCore::nextDueMs() const {
  if (inputs.empty()) return UINT64_MAX;
  // Reports are held back during a stall, so one due earlier can leave only when the stall ends.
  return std::max(inputs.front().dueMs, stallUntil);
}

std::vector<uint8_t> NxpUpdaterCore::storedImage() const {
  // A new start sets `storedBytes` to 0 without wiping storage, so old bytes stay out of the image
  // until blocks are committed again.
  return std::vector<uint8_t>(storage.begin(), storage.begin() + static_cast<std::ptrdiff_t>(storedBytes));
}

nlohmann::json NxpUpdaterCore::dump() const {
  static const char *hex = "0123456789abcdef";
  std::string stored;
  stored.reserve(storedBytes * 2);
  for (size_t i = 0; i < storedBytes; ++i) {
    stored += hex[storage[i] >> 4];
    stored += hex[storage[i] & 15];
  }
  nlohmann::json j;
  j["storedBytes"] = storedBytes;
  j["stored"] = stored;
  j["committedBlocks"] = lastCommitted;
  j["finished"] = finishedFlag;
  j["commands"] = {{"start", starts},      {"chunk", chunks},          {"commit", commits}, {"finish", finishes},
                   {"query", queries},     {"readBack", readBacks},    {"unknown", unknown}};
  return j;
}

} // namespace nxp
} // namespace sim

/*
 * Lays out the commands sent to the updater and interprets two things that are read: the status
 * byte of an answer and the tag of an image. The builders share one helper that finds the message
 * at the end of the report buffer, sets its first two bytes and clears the rest, so a buffer can
 * be reused from one command to the next.
 */
#include "NxpMessage.h"

#include <algorithm>
#include <cstring>

namespace nxp {

StatusClass classifyStatus(uint8_t status) {
  if (status == 0 || status == 1) return StatusAccepted;
  if (status == 2) return StatusBusy;
  // Callers retry only on busy; a value of 3 or more ends the query as a refusal.
  return StatusRefused;
}

uint8_t *messageOf(std::vector<uint8_t> &report) {
  return report.size() < kMessageSize ? nullptr : report.data() + (report.size() - kMessageSize);
}

const uint8_t *messageOf(const std::vector<uint8_t> &report) {
  return report.size() < kMessageSize ? nullptr : report.data() + (report.size() - kMessageSize);
}

namespace {
uint8_t *begin(std::vector<uint8_t> &report, uint8_t b0, uint8_t b1) {
  uint8_t *m = messageOf(report);
  if (!m) return nullptr;
  m[0] = b0;
  m[1] = b1;
  std::memset(m + 2, 0, kMessageSize - 2);
  return m;
}
} // namespace

bool buildStartUpdate(std::vector<uint8_t> &report) {
  uint8_t *m = begin(report, 0x07, 0x0C);
  if (!m) return false;
  m[2] = 0xF0;
  m[3] = 0x01;
  return true;
}

bool buildCommitBlock(std::vector<uint8_t> &report, uint16_t blockNumber) {
  uint8_t *m = begin(report, 0x07, 0x0D);
  if (!m) return false;
  m[2] = 0xF0;
  m[3] = 0x00;
  // Low byte first: block 300 (0x012C) is stored as 0x2C, 0x01.
  m[6] = static_cast<uint8_t>(blockNumber & 0xFF);
  m[7] = static_cast<uint8_t>(blockNumber >> 8);
  return true;
}

bool buildFinishUpdate(std::vector<uint8_t> &report) {
  uint8_t *m = begin(report, 0x07, 0x02);
  if (!m) return false;
  m[2] = 0xF0;
  return true;
}

bool buildQueryStatus(std::vector<uint8_t> &report) {
  uint8_t *m = begin(report, 0x0E, 0x0E);
  if (!m) return false;
  m[2] = 0xF0;
  return true;
}

bool buildDataChunk(std::vector<uint8_t> &report, uint8_t sequence, const uint8_t *data, size_t n) {
  // Four header bytes and 60 data bytes fill the message exactly; a larger n would write past the
  // buffer.
  if (n == 0 || n > kChunkMax) return false;
  uint8_t *m = begin(report, 0x7F, sequence);
  if (!m) return false;
  m[2] = static_cast<uint8_t>(n);
  m[3] = 0;
  // A 256-byte block takes four chunks of 60 bytes and one of 16, whose unused tail stays zero.
  std::memcpy(m + 4, data, n);
  return true;
}

bool buildReadBack(std::vector<uint8_t> &report, uint8_t sequence, size_t wanted) {
  if (wanted == 0 || wanted > kChunkMax) return false;
  uint8_t *m = begin(report, 0xFF, sequence);
  if (!m) return false;
  m[2] = static_cast<uint8_t>(wanted);
  return true;
}

bool clearMessage(std::vector<uint8_t> &report) {
  uint8_t *m = messageOf(report);
  if (!m) return false;
  std::memset(m, 0, kMessageSize);
  return true;
}

bool tagMatches(const uint8_t tag[kTagSize], int vid, int pid) {
  // Bytes 0x34, 0x12 give 0x1234. The result never exceeds 0xFFFF, so a larger vid cannot match.
  const int tagVid = tag[2] | (tag[3] << 8);
  const int tagPid = tag[4] | (tag[5] << 8);
  return tag[0] == 0x40 && tag[1] == 0x40 && tagVid == vid && tagPid == pid;
}

} // namespace nxp

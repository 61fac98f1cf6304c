// The 64-byte command messages of the NXP application updater and the image tag.
// A message always occupies the last 64 bytes of a report buffer, so a 65-byte
// report carries report id 0 in front of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nxp {

constexpr size_t kMessageSize = 64;
constexpr size_t kChunkMax = 60;   // data bytes one DataChunk or ReadBack carries
constexpr size_t kBlockSize = 256; // bytes committed by one CommitBlock

// Status byte of an answer (byte 4 of the device's message).
constexpr size_t kStatusOffset = 4;
enum StatusClass { StatusAccepted, StatusBusy, StatusRefused };
StatusClass classifyStatus(uint8_t status);

// The message inside a report buffer, or null when the buffer is too short.
uint8_t *messageOf(std::vector<uint8_t> &report);
const uint8_t *messageOf(const std::vector<uint8_t> &report);

// Builders: each sets bytes 0 and 1, zeroes 2..63 and fills its own bytes.
// They return false (and leave the buffer alone) when it cannot carry a message.
bool buildStartUpdate(std::vector<uint8_t> &report);
bool buildCommitBlock(std::vector<uint8_t> &report, uint16_t blockNumber);
bool buildFinishUpdate(std::vector<uint8_t> &report);
bool buildQueryStatus(std::vector<uint8_t> &report);
bool buildDataChunk(std::vector<uint8_t> &report, uint8_t sequence, const uint8_t *data, size_t n);
bool buildReadBack(std::vector<uint8_t> &report, uint8_t sequence, size_t wanted);
// Zeroes the whole message.
bool clearMessage(std::vector<uint8_t> &report);

// The tag at offset 256 of an image: "@@", vendor id, product id (little-endian).
constexpr size_t kTagOffset = 256;
constexpr size_t kTagSize = 8;
bool tagMatches(const uint8_t tag[kTagSize], int vid, int pid);

} // namespace nxp

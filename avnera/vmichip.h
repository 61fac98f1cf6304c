#pragma once
// Which VMI chip and revision a device carries, and the two addresses that
// differ between them: the parameter block and the start of the download RAM.

#include "avneracommand.h"

#include <cstdint>

constexpr uint32_t kChipAV6x01 = 12;
constexpr uint32_t kChipAV6x02 = 13;
constexpr uint32_t kRevisionC0 = 2;
constexpr uint32_t kRevisionD0 = 3;

// 12 or 13 for an identified chip; 0 otherwise. Reads the register every call.
uint32_t getChipId(const HidDevicePtr& device);
// The revision register as read; 0 when it cannot be read.
uint32_t getChipRevision(const HidDevicePtr& device);
// True with both addresses set for a supported chip and revision; otherwise
// false and both left as they were.
bool getChipRomEntries(uint16_t& parameterBlockAddress, uint16_t& ramStart, uint32_t chipId, uint32_t revision);

#pragma once
// The raw report transport of a chip that speaks in command packets.

#include "CxStatus.h"
#include "ICxAudioBase.h"

#include <cstdint>

class ICxAudioHidDevIO : public ICxAudioBase {
public:
    // Sends the data as command packets of 60 bytes.
    virtual CxStatus IoWrite(const uint8_t* data, uint32_t length) = 0;
    // Fetches one reply packet (at least 60 bytes of buffer).
    virtual CxStatus IoRead(uint8_t* buffer, uint32_t size) = 0;

protected:
    ~ICxAudioHidDevIO() = default;
};

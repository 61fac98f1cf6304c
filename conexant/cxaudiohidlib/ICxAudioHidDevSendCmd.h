#pragma once
// Firmware command round trips: one command packet out, polled until its reply is ready.

#include "CxStatus.h"
#include "ICxAudioBase.h"

#include <cstdint>

// The 60-byte packet of a command and of its reply; words little-endian.
struct CapeCommand {
    uint32_t num_32b_words : 16;  // command: its word count; reply: words returned, or with bit 15 an error
    uint32_t command_id : 15;
    uint32_t reply_ready : 1;     // set by the firmware in a complete reply
    uint32_t app_module_id;
    uint32_t data[13];
};
static_assert(sizeof(CapeCommand) == 60, "CapeCommand is a 60-byte packet");

class ICxAudioHidDevSendCmd : public ICxAudioBase {
public:
    // The reply (when given) and the firmware error (when given) are filled on every path.
    virtual CxStatus SendCommand(const CapeCommand* command, CapeCommand* reply, int32_t* firmwareError) = 0;

protected:
    ~ICxAudioHidDevSendCmd() = default;
};

// The CX20805's command protocol: command packets out in output reports, replies polled with input
// reports until the firmware marks them ready, and the 32-bit memory access built on two commands.
#include "CxAudioHidDev20805.h"

#include "CxLog.h"

#include "CxHidSdk.h"

#include <cstring>

// Builds a zeroed packet, so data words past count go out as 0. Data beyond CAPE_DATA_WORDS is cut
// off without an error, and only the low 15 bits of the id are kept.
CapeCommand CxAudioHidDev20805::makeCommand(uint16_t id, uint32_t module, const uint32_t* data, uint32_t count,
                                            int32_t words)
{
    CapeCommand c;
    std::memset(&c, 0, sizeof c);
    if (count > CAPE_DATA_WORDS)
        count = CAPE_DATA_WORDS;
    // A negative words means "as many as count"; otherwise the header carries words while count
    // values are still copied. With count 4, words -1 announces 4 and words 1 announces 1.
    c.num_32b_words = uint16_t(words < 0 ? count : uint32_t(words));
    c.command_id = id & 0x7FFF;
    c.app_module_id = module;
    for (uint32_t i = 0; i < count; ++i)
        c.data[i] = data[i];
    return c;
}

// Shortcut for commands to the control module. Commands for another module build their packet with
// makeCommand() and call SendCommand() directly, as SendModuleCommand024() does.
CxStatus CxAudioHidDev20805::command(uint16_t id, const uint32_t* data, uint32_t count, CapeCommand* reply,
                                     int32_t* firmwareError, int32_t words)
{
    const CapeCommand c = makeCommand(id, CAPE_MODULE_CONTROL, data, count, words);
    return SendCommand(&c, reply, firmwareError);
}

// Splits the data into packets of CAPE_PACKET_LENGTH, each behind the report number 1 and a zero
// byte. Ten bytes more than one packet make two reports, the second padded with zeros. If a report
// fails, the earlier ones have already been sent.
CxStatus CxAudioHidDev20805::IoWrite(const uint8_t* data, uint32_t length)
{
    if (!data)
        return CX_STATUS_NULL_BUFFER;
    if (length == 0)
        return CX_STATUS_ZERO_BUFFER_SIZE;
    uint8_t report[CAPE_REPORT_LENGTH];
    report[0] = 1;
    report[1] = 0;
    uint32_t done = 0;
    while (done < length) {
        // Cleared in each round so that a short last packet does not carry bytes of the one
        // before.
        std::memset(report + 2, 0, CAPE_PACKET_LENGTH);
        const uint32_t n = length - done < CAPE_PACKET_LENGTH ? length - done : CAPE_PACKET_LENGTH;
        std::memcpy(report + 2, data + done, n);
        const CxStatus status = WriteOutputReport(report, sizeof report, nullptr, 0);
        if (status != CX_STATUS_OK)
            return status;
        done += n;
    }
    return CX_STATUS_OK;
}

// Fetches a single input report and copies one packet of it, however large the buffer is. It does
// not judge the content; SendCommand() decides whether the reply is ready.
CxStatus CxAudioHidDev20805::IoRead(uint8_t* buffer, uint32_t size)
{
    if (!buffer)
        return CX_STATUS_NULL_BUFFER;
    if (size == 0)
        return CX_STATUS_ZERO_BUFFER_SIZE;
    if (size < CAPE_PACKET_LENGTH)
        return CX_STATUS_BUFFER_TOO_SMALL;
    uint8_t report[CAPE_REPORT_LENGTH];
    std::memset(report, 0, sizeof report);
    // HidD_GetInputReport expects the wanted report number in the first byte of the buffer.
    report[0] = 1;
    const HANDLE handle = interfaceCount_ > 0 ? interfaces_[0].deviceHandle : INVALID_HANDLE_VALUE;
    if (handle == INVALID_HANDLE_VALUE || !HidD_GetInputReport(handle, report, sizeof report)) {
        LogMessage(CX_LOG_IO | CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "CxAudioHidDev20805::IoRead(HidD_GetInputReport)");
        return CX_STATUS_READ_ERROR;
    }
    std::memcpy(buffer, report + 2, CAPE_PACKET_LENGTH);
    return CX_STATUS_OK;
}

// Sends one command and polls for its reply. Both outputs are optional and are written on failure
// too: reply then holds the last packet read, or zeros if there was none, and firmwareError is 0
// unless the firmware itself reported an error.
CxStatus CxAudioHidDev20805::SendCommand(const CapeCommand* command, CapeCommand* reply, int32_t* firmwareError)
{
    CapeCommand answer;
    std::memset(&answer, 0, sizeof answer);
    CxStatus status = CX_STATUS_OK;
    int32_t error = 0;
    if (!command) {
        status = CX_STATUS_INVALID_PARAMETER;
    } else {
        status = IoWrite(reinterpret_cast<const uint8_t*>(command), sizeof *command);
    }
    if (status == CX_STATUS_OK) {
        // Windows lengthens each pause to a timer tick unless the process asked for 1 ms: the poll
        // also ends once it has lasted as long as 1000 pauses of 1 ms would.
        const ULONGLONG started = GetTickCount64();
        uint32_t reads = 0;
        bool ready = false;
        // Ends on a matching reply, a read error, the read limit or the time limit. The clock is
        // looked at after a read, so even a slow first read gets its reply examined.
        while (reads < CAPE_POLL_READS) {
            status = IoRead(reinterpret_cast<uint8_t*>(&answer), sizeof answer);
            ++reads;
            if (status != CX_STATUS_OK)
                break;
            // A ready reply to another command (one left over from before) is not this command's.
            if (answer.reply_ready && answer.command_id == command->command_id) {
                ready = true;
                break;
            }
            if (GetTickCount64() - started >= CAPE_POLL_MS)
                break;
            Sleep(1);
        }
        // Both limits leave status at OK from the last read, so a missing reply has to be turned
        // into an error here.
        if (status == CX_STATUS_OK && !ready) {
            LogMessage(CX_LOG_ERROR, "CxAudioHidDev20805::SendCommand(no reply)");
            status = CX_STATUS_READ_ERROR;
        }
        if (ready) {
            if (reads > 10)
                LogMessageNum(CX_LOG_WARNING, "CxAudioHidDev20805::SendCommand(nTries)", reads);
            // Bit 15 of the word count marks a firmware error, and the whole 16-bit field is then
            // a signed code: 0xFFFE becomes -2. The caller gets CX_STATUS_FIRMWARE_ERROR and the
            // code through firmwareError.
            if (answer.num_32b_words & 0x8000) {
                error = int16_t(uint16_t(answer.num_32b_words));
                LogMessageNum(CX_LOG_ERROR, "CxAudioHidDev20805::SendCommand(response.command_id)", answer.command_id);
                LogMessageNum(CX_LOG_ERROR, "CxAudioHidDev20805::SendCommand(response.app_module_id)",
                              answer.app_module_id);
                LogMessageNum(CX_LOG_ERROR, "CxAudioHidDev20805::SendCommand(response.num_32b_words)", uint32_t(error));
                status = CX_STATUS_FIRMWARE_ERROR;
            }
        }
    }
    if (firmwareError)
        *firmwareError = error;
    if (reply)
        *reply = answer;
    return status;
}

CxStatus CxAudioHidDev20805::MemoryReadDword(uint32_t memoryType, uint32_t address, uint32_t* value)
{
    // Pairs of a condition and the status it stands for; the count passed to CheckConditions() is
    // the number of pairs, not of array elements.
    const uint32_t checks[] = {memoryType > 1, CX_STATUS_INVALID_MEMORY_TYPE, value == nullptr, CX_STATUS_NULL_BUFFER};
    CxStatus status = CheckConditions(checks, 2);
    if (status != CX_STATUS_OK)
        return status;
    // The last two words are unused in a read and sent as zero, which keeps the four-word layout
    // of MemoryWriteDword().
    const uint32_t data[4] = {memoryType, address, 0, 0};
    CapeCommand reply;
    status = command(0x106, data, 4, &reply);
    if (status != CX_STATUS_OK)
        return status;
    LogMessageNum2(CX_LOG_CONNECTION, "CxAudioHidDev20805::MemoryReadDword", address, reply.data[0]);
    *value = reply.data[0];
    return CX_STATUS_OK;
}

// Value and mask travel in one command, so applying the mask is left to the firmware; nothing is
// read back here.
CxStatus CxAudioHidDev20805::MemoryWriteDword(uint32_t memoryType, uint32_t address, uint32_t value, uint32_t mask)
{
    if (memoryType > 1)
        return CX_STATUS_INVALID_MEMORY_TYPE;
    const uint32_t data[4] = {memoryType, address, value, mask};
    const CxStatus status = command(0x006, data, 4);
    if (status != CX_STATUS_OK)
        return status;
    LogMessageAddrNum2(CX_LOG_CONNECTION, "CxAudioHidDev20805::MemoryWriteDword", address, value, mask);
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDev20805::SendModuleCommand024(uint32_t first, uint32_t second)
{
    const uint32_t data[2] = {first, second};
    const CapeCommand c = makeCommand(0x024, CAPE_MODULE_0x024, data, 2);
    // Neither reply nor error code is asked for, so a refusal by the firmware shows only as
    // CX_STATUS_FIRMWARE_ERROR.
    return SendCommand(&c, nullptr, nullptr);
}

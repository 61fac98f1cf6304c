#include "avneracommand.h"

#include "avneralog.h"

#include <algorithm>

namespace {

// The reply a transfer leaves in the pooled buffer is dropped with the result,
// so that the buffer goes back to the pool.
bool completed(const AbstractHidDevice::OpFuture& future)
{
    return future.get().success;
}

}  // namespace

bool avneraTransferFrame(const HidDevicePtr& device, const uint8_t* frame, size_t length)
{
    if (!device || length > kAvneraMaxFrameLength)
        return false;
    AbstractHidDevice::Buffer buffer = device->getReportBuffer(2);
    if (!buffer || buffer->size() < length)
        return false;
    // Only the frame: the rest of the buffer keeps what its last use left.
    std::copy(frame, frame + length, buffer->begin());
    return completed(device->setFeature(kAvneraCommandReportId, buffer));
}

bool avneraSendFrame(const HidDevicePtr& device, const uint8_t* inner, size_t length)
{
    if (length + 2 > kAvneraMaxFrameLength)
        return false;
    uint8_t frame[kAvneraMaxFrameLength] = {};
    frame[0] = uint8_t(length + 1);
    frame[1] = 0x00;
    std::copy(inner, inner + length, frame + 2);
    return avneraTransferFrame(device, frame, length + 2);
}

bool avneraSendCommandByte(const HidDevicePtr& device, uint8_t command)
{
    return avneraSendFrame(device, &command, 1);
}

bool avneraSendWriteCommand(const HidDevicePtr& device, const uint8_t* arguments, size_t count)
{
    uint8_t inner[kAvneraMaxFrameLength] = {0xFF, 0x04, 0x00, 0x00, uint8_t(count + 1)};
    if (count + 5 + 2 > kAvneraMaxFrameLength)
        return false;
    std::copy(arguments, arguments + count, inner + 5);
    return avneraSendFrame(device, inner, count + 5);
}

bool avneraWriteMemoryBytes(const HidDevicePtr& device, uint16_t address, const uint8_t* data, size_t count)
{
    uint8_t arguments[kAvneraMaxFrameLength] = {0x00, uint8_t(address & 0xFF), uint8_t(address >> 8)};
    if (count + 3 + 7 > kAvneraMaxFrameLength)
        return false;
    std::copy(data, data + count, arguments + 3);
    return avneraSendWriteCommand(device, arguments, count + 3);
}

bool sendVmiCommandByte(const HidDevicePtr& device, uint8_t command)
{
    return avneraSendWriteCommand(device, &command, 1);
}

bool sendVmiCommand40(const HidDevicePtr& device)
{
    return avneraSendCommandByte(device, 0x40);
}

bool sendVmiCommand70(const HidDevicePtr& device, bool flag)
{
    const uint8_t inner[2] = {0x70, uint8_t(flag ? 0x01 : 0x00)};
    return avneraSendFrame(device, inner, sizeof inner);
}

bool requestChipRegister(const HidDevicePtr& device, uint8_t addressLow, uint8_t addressHigh, uint8_t count)
{
    const uint8_t inner[9] = {0xFD, 0x04, 0x00, 0x00, 0x05, 0x81, addressLow, addressHigh, count};
    const bool sent = avneraSendFrame(device, inner, sizeof inner);
    // The chip needs the time to put its reply together, sent or not.
    Sleep(100);
    return sent;
}

bool fetchRegisterReply(const HidDevicePtr& device, size_t count, AbstractHidDevice::Buffer& reply)
{
    reply.reset();
    if (!device)
        return false;
    AbstractHidDevice::Buffer buffer = device->getReportBuffer(2);
    if (!buffer || buffer->size() < kAvneraReplyDataOffset + std::max<size_t>(count, 1))
        return false;
    // Nothing of an earlier reply may pass for this one.
    std::fill(buffer->begin(), buffer->end(), 0);
    AbstractHidDevice::AsyncOpResult result = device->getFeature(kAvneraCommandReportId, buffer).get();
    if (!result.success)
        return false;
    reply = std::move(buffer);
    return true;
}

bool readChipRegister(uint32_t& value, const HidDevicePtr& device, uint8_t addressLow, uint8_t addressHigh,
                      uint8_t count)
{
    // A request that did not go out would leave the previous reply to be read as this one's.
    if (!requestChipRegister(device, addressLow, addressHigh, count))
        return false;
    AbstractHidDevice::Buffer reply;
    if (!fetchRegisterReply(device, count, reply))
        return false;
    if ((*reply)[0] == kAvneraReplyNoData) {
        AVNERA_CRITICAL("Error getting chip type: Device reported no data to send.");
        return false;
    }
    value = (*reply)[kAvneraReplyDataOffset];
    return true;
}

bool isValidDeviceHandle(HANDLE handle)
{
    return handle != INVALID_HANDLE_VALUE && handle != nullptr;
}

#pragma once
// Vendor commands of Avnera VMI chips over HID feature reports: report 0xFF
// carries command frames (and their replies), report 0xE4 image data for the
// chip's RAM. Every call is synchronous on a device in inline request mode
// and reports whether the HID layer completed the transfer.

#include "abstracthiddevice.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr uint8_t kAvneraCommandReportId = 0xFF;
constexpr uint8_t kAvneraDownloadReportId = 0xE4;

// Longest frame that is sent (an 8-byte memory write), count bytes included.
constexpr size_t kAvneraMaxFrameLength = 18;
// Payload byte of a register-read reply where the requested bytes begin.
constexpr size_t kAvneraReplyDataOffset = 10;
// Download report: offset (2), marker (4), then up to 256 image bytes.
constexpr size_t kAvneraDownloadHeaderLength = 6;
constexpr size_t kAvneraDownloadChunk = 256;
constexpr size_t kAvneraMaxDownloadPayload = kAvneraDownloadHeaderLength + kAvneraDownloadChunk;

// Status byte of a reply that carries no data.
constexpr uint8_t kAvneraReplyNoData = 0x01;

// Plain command bytes and vendor command bytes.
constexpr uint8_t kAvneraResetCommand = 0x05;
constexpr uint8_t kAvneraExitApplicationCommand = 0x0A;
constexpr uint8_t kAvneraCommitCommand = 0x03;
constexpr uint8_t kAvneraCopyToWindowCommand = 0x84;

// Offsets of the parameter block's fields from its address.
enum AvneraParameterBlock : uint16_t {
    ParamNvmemType = 0x00,
    ParamTargetAddress = 0x01,
    ParamRamAddress = 0x05,
    ParamLength = 0x07,
    ParamReserved = 0x0A,
    ParamDeviceSize = 0x0D,
    ParamImageFlags = 0x11,
    ParamPageSize = 0x12,
    ParamSectorSize = 0x14,
};

// A memory write of N bytes at a 16-bit device address.
template <size_t N>
struct AvneraMemoryRecord {
    uint16_t address;
    uint8_t data[N];
};

using HidDevicePtr = std::shared_ptr<AbstractHidDevice>;

// Sends a whole frame (count bytes first) as feature report 0xFF. False, with
// nothing sent, when the device's feature report cannot hold the frame.
bool avneraTransferFrame(const HidDevicePtr& device, const uint8_t* frame, size_t length);
// Frames an inner command as [length + 1, 0x00, inner] and sends it.
bool avneraSendFrame(const HidDevicePtr& device, const uint8_t* inner, size_t length);
// A plain command byte: frame [0x02, 0x00, command].
bool avneraSendCommandByte(const HidDevicePtr& device, uint8_t command);
// Vendor write command [0xFF, 0x04, 0x00, 0x00, k + 1, arguments].
bool avneraSendWriteCommand(const HidDevicePtr& device, const uint8_t* arguments, size_t count);
// Memory write: arguments [0x00, address low, address high, data].
bool avneraWriteMemoryBytes(const HidDevicePtr& device, uint16_t address, const uint8_t* data, size_t count);

template <size_t N>
bool avneraWriteMemory(const HidDevicePtr& device, const AvneraMemoryRecord<N>& record)
{
    return avneraWriteMemoryBytes(device, record.address, record.data, N);
}

// Vendor write command with the one argument b (0x03 commit, 0x84 copy to the window).
bool sendVmiCommandByte(const HidDevicePtr& device, uint8_t command);
bool sendVmiCommand40(const HidDevicePtr& device);
bool sendVmiCommand70(const HidDevicePtr& device, bool flag);

// Asks for n bytes at the 16-bit address (y << 8 | x), then pauses 100 ms so
// that the chip has the reply ready. Returns whether the request was sent.
bool requestChipRegister(const HidDevicePtr& device, uint8_t addressLow, uint8_t addressHigh, uint8_t count);
// Fetches the reply to the last register-read request into `reply` (the
// feature payload). False on a failed transfer, a reply with the no-data
// status or one too short to carry `count` bytes.
bool fetchRegisterReply(const HidDevicePtr& device, size_t count, AbstractHidDevice::Buffer& reply);
// Reads one register byte: true with value = reply byte 10 when the request
// went out and the reply carried data; otherwise false and value untouched.
bool readChipRegister(uint32_t& value, const HidDevicePtr& device, uint8_t addressLow, uint8_t addressHigh,
                      uint8_t count);

// A handle the detector returned can be used: neither INVALID_HANDLE_VALUE nor null.
bool isValidDeviceHandle(HANDLE handle);

/*
 * Reads device memory through the chip's own copy command. The constructor finds the window and
 * parameter block for the chip, then the memory size, which bounds later reads. read splits a
 * request into pieces; readPiece has the chip copy one into the window, and readWindow fetches it
 * from there.
 */
#include "audiofwdevicereader.h"

#include "vmichip.h"

namespace {

constexpr quint16 kAV6x01Window = 0xC060;
constexpr quint16 kOtherWindow = 0xB0A0;
constexpr quint8 kRegisterReadLength = 16;

}  // namespace

quint32 memorySizeFromCode(quint8 code)
{
    // Low four bits only: code 0x14 gives nibble 4 and 128 << 3 = 1024 bytes; the largest nibble,
    // 15, gives 2 MiB.
    const quint32 nibble = code & 0x0F;
    if (nibble == 0)
        return 0;
    return quint32(128) << ((nibble - 1) % 32);
}

AudioFwDeviceReader::AudioFwDeviceReader(const std::shared_ptr<AbstractHidDevice>& device) : device(device)
{
    const uint32_t chip = getChipId(device);
    window = chip == kChipAV6x01 ? kAV6x01Window : kOtherWindow;
    const uint32_t revision = getChipRevision(device);
    uint16_t parameterBlockAddress = 0;
    uint16_t ramStart = 0;
    if (!getChipRomEntries(parameterBlockAddress, ramStart, chip, revision)) {
        // Without the chip's parameter block any write would land somewhere
        // else in its memory: nothing is read at all.
        memorySize = 0;
        return;
    }
    parameterWriteAddress = quint16(parameterBlockAddress + ParamTargetAddress);
    // memorySize starts at 1, so the bound check in read lets just this one byte through; its
    // value then sets the real bound.
    QByteArray first;
    if (read(first, 0, 1))
        memorySize = memorySizeFromCode(quint8(first[0]));
}

AudioFwDeviceReader::~AudioFwDeviceReader() = default;

bool AudioFwDeviceReader::read(QByteArray& out, quint32 address, quint16 length) const
{
    out.clear();
    if (quint64(address) + length > memorySize)
        return false;
    QByteArray result;
    for (quint32 done = 0; done < length;) {
        // A length of 70 goes as 32, 32 and 6; out stays empty unless every piece succeeds.
        const quint16 piece = quint16(qMin<quint32>(kPieceLength, length - done));
        if (!readPiece(result, address + done, piece))
            return false;
        done += piece;
    }
    if (result.size() != int(length))
        return false;
    out = result;
    return true;
}

bool AudioFwDeviceReader::readPiece(QByteArray& out, quint32 address, quint16 length) const
{
    // Fills three adjacent parameter fields in one write, low bytes first: address 0x00012345,
    // window 0xC060 and length 32 give 45 23 01 00 60 C0 20 00. It must precede the copy command.
    const AvneraMemoryRecord<8> request{parameterWriteAddress,
                                        {quint8(address), quint8(address >> 8), quint8(address >> 16),
                                         quint8(address >> 24), quint8(window), quint8(window >> 8), quint8(length),
                                         quint8(length >> 8)}};
    avneraWriteMemory(device, request);
    sendVmiCommandByte(device, kAvneraCopyToWindowCommand);
    // A register read asks for at most 16 bytes, so a piece of 20 is read as 16 from window and 4
    // from window + 16.
    const quint8 first = quint8(qMin<quint16>(length, kRegisterReadLength));
    if (!readWindow(out, window, first))
        return false;
    if (length > kRegisterReadLength)
        return readWindow(out, quint16(window + kRegisterReadLength), quint8(length - kRegisterReadLength));
    return true;
}

bool AudioFwDeviceReader::readWindow(QByteArray& out, quint16 windowAddress, quint8 length) const
{
    if (!requestChipRegister(device, quint8(windowAddress), quint8(windowAddress >> 8), length))
        return false;
    AbstractHidDevice::Buffer reply;
    if (!fetchRegisterReply(device, length, reply) || (*reply)[0] == kAvneraReplyNoData)
        return false;
    out.append(reinterpret_cast<const char*>(reply->data() + kAvneraReplyDataOffset), length);
    return true;
}

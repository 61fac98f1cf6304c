#pragma once
// Reader of the firmware image held in an Avnera device's non-volatile
// memory: the chip copies the wanted bytes into a RAM window, and the window
// is read back with register reads, so the image searches work on a device as
// on a file.

#include "abstractaudiofwreader.h"
#include "avneracommand.h"

#include <cstdint>
#include <memory>

class AudioFwDeviceReader : public AbstractAudioFwReader {
public:
    // Identifies the chip and reads the memory size: at least 300 ms of register reads.
    explicit AudioFwDeviceReader(const std::shared_ptr<AbstractHidDevice>& device);
    ~AudioFwDeviceReader() override;

    // Reads in pieces of 32 bytes; true only when all `length` bytes were read.
    bool read(QByteArray& out, quint32 address, quint16 length) const override;

    quint32 size() const { return memorySize; }

    static constexpr quint16 kPieceLength = 32;

private:
    bool readPiece(QByteArray& out, quint32 address, quint16 length) const;
    bool readWindow(QByteArray& out, quint16 windowAddress, quint8 length) const;

    std::shared_ptr<AbstractHidDevice> device;
    quint16 parameterWriteAddress = 0;
    quint16 window = 0;
    quint32 memorySize = 1;
};

// 128 << ((code & 0x0F) - 1) in 32 bits, the shift count taken modulo 32; code 0 gives 0.
quint32 memorySizeFromCode(quint8 code);

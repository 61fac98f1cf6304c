#pragma once
// Reader over an Avnera image held in memory.

#include "abstractaudiofwreader.h"

class AudioFwFileReader : public AbstractAudioFwReader {
public:
    // Keeps the pointer: the image must outlive the reader and stay unchanged while it is used.
    explicit AudioFwFileReader(const QByteArray* image);
    ~AudioFwFileReader() override;

    bool read(QByteArray& out, quint32 address, quint16 length) const override;

private:
    const QByteArray* image;
};

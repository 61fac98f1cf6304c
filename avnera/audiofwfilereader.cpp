#include "audiofwfilereader.h"

AudioFwFileReader::AudioFwFileReader(const QByteArray* image) : image(image) {}

AudioFwFileReader::~AudioFwFileReader() = default;

bool AudioFwFileReader::read(QByteArray& out, quint32 address, quint16 length) const
{
    // 64-bit sum: an address near 4 GiB must not wrap into the image.
    const quint64 end = quint64(address) + length;
    if (!image || end > quint64(image->size())) {
        out.clear();
        return false;
    }
    out = image->mid(int(address), int(length));
    return true;
}

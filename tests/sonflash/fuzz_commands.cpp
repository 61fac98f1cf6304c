// Fuzz target for the command reader: the input is cut into chunks as they
// might arrive on the connection (the first byte sets the chunk size), and
// every chunk is followed by a read of the complete commands.
#include "commandreader.h"

#include <QBuffer>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t chunk = size_t(data[0] % 32) + 1;
    ++data;
    --size;

    QByteArray stream;
    QBuffer device(&stream);
    device.open(QIODevice::ReadWrite);
    qint64 readPos = 0;
    for (size_t offset = 0; offset < size; offset += chunk) {
        const size_t n = std::min(chunk, size - offset);
        // Append at the end, read from where the reader stopped.
        device.seek(stream.size());
        device.write(reinterpret_cast<const char*>(data + offset), qint64(n));
        device.seek(readPos);
        QList<QByteArray> commands;
        const bool sane = CommandReader::readCommands(device, commands);
        for (const QByteArray& command : commands) {
            if (quint32(command.size()) > CommandReader::kMaxCommandLength)
                std::abort();
        }
        readPos = device.pos();
        if (!sane)
            break;  // the connection would be dropped here
    }
    return 0;
}

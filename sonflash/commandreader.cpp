#include "commandreader.h"

#include <QDataStream>
#include <QIODevice>

namespace CommandReader {

namespace {

// Length that a data stream writes for a null byte array.
constexpr quint32 kNullArrayLength = 0xFFFFFFFFu;

} // namespace

bool readCommands(QIODevice& device, QList<QByteArray>& commands)
{
    QDataStream in(&device);
    in.setVersion(16);
    for (;;) {
        const QByteArray header = device.peek(4);
        if (header.size() < 4)
            return true;
        const quint32 length = (quint32(quint8(header[0])) << 24) | (quint32(quint8(header[1])) << 16)
                               | (quint32(quint8(header[2])) << 8) | quint32(quint8(header[3]));
        if (length != kNullArrayLength && length > kMaxCommandLength)
            return false;
        in.startTransaction();
        QByteArray command;
        in >> command;
        if (!in.commitTransaction())
            return true;  // the rest has not arrived yet; the bytes stay in the device
        commands.append(command);
    }
}

} // namespace CommandReader

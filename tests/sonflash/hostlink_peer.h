// Obel's side of the host link for tests: a server for Sonflash's command
// connection and a connection to Sonflash's own server. The bytes are encoded
// and decoded here by hand, not with a data stream, so that the format itself
// is what the tests check.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QSysInfo>
#include <QUuid>

#include <memory>

namespace hostlink {

// Runs the event loop until `done` holds or the time-out passes.
template <typename F>
bool spinUntil(F done, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A program of the build, by its path relative to the test's own folder: the
// build folder may be seen under another root (a drive letter under Wine).
inline QString besideTest(const char* relativePath)
{
    return QDir::cleanPath(QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(relativePath));
}

// The exit code that QProcess reports for a program whose main returned
// `mainResult`: Windows keeps the whole int, POSIX only its low byte (-1 is 255).
inline int reportedExitCode(int mainResult)
{
    static const bool windows = QSysInfo::kernelType() == QLatin1String("winnt");
    return windows ? mainResult : (mainResult & 0xFF);
}

inline QByteArray bigEndian32(quint32 value)
{
    QByteArray out(4, '\0');
    out[0] = char(value >> 24);
    out[1] = char(value >> 16);
    out[2] = char(value >> 8);
    out[3] = char(value);
    return out;
}

// One command as Obel writes it: 32-bit big-endian length, then the bytes.
inline QByteArray encodeCommand(const QByteArray& text)
{
    return bigEndian32(quint32(text.size())) + text;
}

inline const QByteArray& endMarker()
{
    static const QByteArray marker("\x00\x00\x00\x02\x0A\x00", 6);
    return marker;
}

// Splits the bytes of the message connection into blocks of messages.
struct BlockDecoder {
    QByteArray buffer;
    QList<QList<QByteArray>> blocks;
    QList<QByteArray> current;

    void feed(const QByteArray& bytes)
    {
        buffer += bytes;
        int at = 0;
        for (;;) {
            if (buffer.size() - at < 4)
                break;
            const auto byte = [&](int i) { return quint32(quint8(buffer[at + i])); };
            const quint32 length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
            if (quint32(buffer.size() - at) < 4 + length)
                break;
            const QByteArray body = buffer.mid(at + 4, int(length));
            at += 4 + int(length);
            // No message holds a zero byte, so "\n\0" can only be the end marker.
            if (body == QByteArray("\n\0", 2)) {
                blocks.append(current);
                current.clear();
            } else {
                current.append(body);
            }
        }
        buffer.remove(0, at);
    }

    QList<QByteArray> messages() const
    {
        QList<QByteArray> all;
        for (const auto& block : blocks)
            all += block;
        return all;
    }
};

class ObelPeer {
public:
    ObelPeer()
        : obelName("obel-test-" + QUuid::createUuid().toString(QUuid::Id128))
        , updName("sonflash-test-" + QUuid::createUuid().toString(QUuid::Id128))
    {
        server.listen(obelName);
    }

    const QString obelName;
    const QString updName;
    QLocalServer server;
    QLocalSocket* commands = nullptr;
    std::unique_ptr<QLocalSocket> link;
    QByteArray raw;  // everything received on `link`
    BlockDecoder decoder;

    bool waitForCommandConnection(int timeoutMs = 10000)
    {
        if (!spinUntil([&] { return server.hasPendingConnections(); }, timeoutMs))
            return false;
        commands = server.nextPendingConnection();
        return commands != nullptr;
    }

    void send(const QByteArray& bytes)
    {
        commands->write(bytes);
        commands->flush();
    }

    void command(const QByteArray& text) { send(encodeCommand(text)); }

    // Connects (again) to Sonflash's server; the old connection is dropped.
    bool connectLink(int timeoutMs = 10000)
    {
        link = std::make_unique<QLocalSocket>();
        QObject::connect(link.get(), &QLocalSocket::readyRead, [this] {
            const QByteArray bytes = link->readAll();
            raw += bytes;
            decoder.feed(bytes);
        });
        QElapsedTimer timer;
        timer.start();
        for (;;) {
            link->connectToServer(updName);
            if (link->waitForConnected(200))
                return true;
            if (timer.elapsed() > timeoutMs)
                return false;
            spinUntil([] { return false; }, 20);
        }
    }

    bool waitForBlocks(int count, int timeoutMs = 10000)
    {
        return spinUntil([&] { return decoder.blocks.size() >= count; }, timeoutMs);
    }
};

} // namespace hostlink

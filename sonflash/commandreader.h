#pragma once

#include <QByteArray>
#include <QList>

class QIODevice;

// Reads Obel's commands from the command connection. A command is a byte
// array as a data stream (version 16) writes it: a 32-bit big-endian length,
// then that many bytes.
namespace CommandReader {

// Longest command accepted. The real commands are a few bytes long; a longer
// announced length means the stream is not what we expect, and buffering up
// to 4 GiB for it is not an option.
constexpr quint32 kMaxCommandLength = 4096;

// Takes every complete command that has arrived out of `device` and appends
// it to `commands`, oldest first. A command that has only partly arrived stays
// in the device until its rest arrives. Returns false when the next command
// announces more than kMaxCommandLength bytes: nothing of it is read, and the
// caller should drop the connection.
bool readCommands(QIODevice& device, QList<QByteArray>& commands);

} // namespace CommandReader

// Stand-in for Obel, the host application that drives Sonflash: it starts
// Sonflash with server names of its own, sends the commands over the command
// connection, receives the message blocks and prints each line on stdout, and
// ends Sonflash when its run has finished. Its exit code is Sonflash's.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>
#include <QUuid>

#include <cstdio>

namespace {

// Frames a text for the command connection: its byte count as 32 bits, high byte first, then the
// bytes with no terminator. "start" becomes 00 00 00 05 and five letters; a text of 256 bytes gets
// 00 00 01 00, because each cast to char keeps only the low eight bits.
QByteArray command(const QByteArray& text)
{
    QByteArray out(4, '\0');
    const quint32 n = quint32(text.size());
    out[0] = char(n >> 24);
    out[1] = char(n >> 16);
    out[2] = char(n >> 8);
    out[3] = char(n);
    return out + text;
}

// Writes by length, so a zero byte inside a line does not cut it short, and flushes, so a reader
// on a pipe sees each line as it comes.
void printLine(FILE* stream, const QByteArray& line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

struct Options {
    QString sonflash;
    QStringList arguments;
    QList<QByteArray> sends;  // commands sent before "start"
    bool start = true;
    int startDelayMs = 0;
    int pollMs = 200;
    int timeoutMs = 60000;
    QByteArray finishCommand = "close";
    bool keepServersFromArgs = false;
};

// Drives one run of Sonflash by signals alone: begin() starts it, its connection to our server
// starts the polling, and end() asks it to finish. The application's event loop is left when the
// process has ended, not when the last command is sent.
class Obel : public QObject {
public:
    explicit Obel(const Options& options)
        : options(options)
    {
        // Process id plus 12 hex digits of a random UUID, so that runs side by side do not meet on
        // the same server names.
        const QString tag = QString::number(QCoreApplication::applicationPid()) + "-"
                            + QUuid::createUuid().toString(QUuid::Id128).left(12);
        obelName = "obel-" + tag;
        sonflashName = "sonflash-" + tag;
    }

    bool begin()
    {
        // Listening has to come before the process starts, or Sonflash could try to connect to a
        // server that does not exist yet.
        if (!server.listen(obelName)) {
            std::fprintf(stderr, "obel: cannot listen on %s\n", qPrintable(obelName));
            return false;
        }
        connect(&server, &QLocalServer::newConnection, this, &Obel::onCommandConnection);

        // Sonflash's own output: whatever escapes its capture, on our stderr.
        connect(&process, &QProcess::readyReadStandardOutput, this, [this] {
            consoleOut += process.readAllStandardOutput();
            forwardConsole(consoleOut, "sonflash stdout: ");
        });
        connect(&process, &QProcess::readyReadStandardError, this, [this] {
            consoleErr += process.readAllStandardError();
            forwardConsole(consoleErr, "sonflash stderr: ");
        });
        connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
                [this](int code, QProcess::ExitStatus status) { onSonflashEnded(code, status); });
        // QProcess does not emit finished for a program that failed to start, so that case is
        // handled here. A crash is left to onSonflashEnded, which sets its exit code.
        connect(&process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart) {
                std::fprintf(stderr, "obel: cannot start %s\n", qPrintable(this->options.sonflash));
                QCoreApplication::exit(127);
            }
        });

        QStringList arguments = options.arguments;
        // The two names cross over: Sonflash connects to obelName for its commands, while onPoll()
        // connects to sonflashName to fetch messages.
        arguments << "-obelserver-id" << obelName << "-updserver-id" << sonflashName;
        process.start(options.sonflash, arguments);

        timeout.setSingleShot(true);
        connect(&timeout, &QTimer::timeout, this, [this] {
            std::fprintf(stderr, "obel: time-out, sending abort\n");
            end("abort");
        });
        // Counts from the start of the process, so it also covers a Sonflash that never connects.
        timeout.start(options.timeoutMs);

        // Only prepared here; the timer starts once the command connection exists, since the
        // request travels over it.
        poll.setInterval(options.pollMs);
        connect(&poll, &QTimer::timeout, this, &Obel::onPoll);
        return true;
    }

private:
    // Prints the complete lines and leaves an unfinished one in the buffer for the next read:
    // "ab\ncd" prints "ab" and keeps "cd".
    void forwardConsole(QByteArray& buffer, const char* prefix)
    {
        int newline;
        while ((newline = buffer.indexOf('\n')) >= 0) {
            printLine(stderr, prefix + buffer.left(newline));
            buffer.remove(0, newline + 1);
        }
    }

    void onCommandConnection()
    {
        // The first connection becomes the command connection for the whole run. The pointer is
        // never reset, so onSonflashEnded can tell from it whether Sonflash ever connected.
        QLocalSocket* socket = server.nextPendingConnection();
        if (!socket || commands)
            return;
        commands = socket;
        for (const QByteArray& text : options.sends)
            send(text);
        // Even with a delay of 0 the timer fires only after control returns to the event loop, so
        // "start" follows the commands written above.
        if (options.start)
            QTimer::singleShot(options.startDelayMs, this, [this] { send("start"); });
        poll.start();
        // Opens the message connection now instead of one poll interval later.
        onPoll();
    }

    // Drops the text silently without a live command connection; end() therefore backs its command
    // with a kill timer.
    void send(const QByteArray& text)
    {
        if (!commands || commands->state() != QLocalSocket::ConnectedState)
            return;
        commands->write(command(text));
        commands->flush();
    }

    // The first call opens the message connection and later ones ask for messages once it is up.
    // The request goes out on the command connection, but the answer arrives on link, in
    // onBlocks().
    void onPoll()
    {
        if (!link) {
            auto* socket = new QLocalSocket(this);
            link = socket;
            connect(socket, &QLocalSocket::readyRead, this, &Obel::onBlocks);
            // One failure can raise both signals. The first call clears link, so the second finds
            // another pointer there and does nothing; an error that leaves the socket connected is
            // ignored too.
            auto drop = [this, socket] {
                if (link != socket || socket->state() != QLocalSocket::UnconnectedState)
                    return;
                // Sonflash not listening yet, or gone: try again at the next poll.
                link = nullptr;
                // Deleted later because this runs inside one of the socket's own signals.
                socket->deleteLater();
            };
            connect(socket, &QLocalSocket::disconnected, this, drop);
            connect(socket, &QLocalSocket::errorOccurred, this, drop);
            // Connected last, as the attempt may fail within this very call and the handlers must
            // already be in place.
            socket->connectToServer(sonflashName);
            return;
        }
        if (link->state() == QLocalSocket::ConnectedState)
            send("pendingMessagesRequest");
    }

    // Each block: messages as 32-bit big-endian length and bytes, closed by
    // the string "\n" with its terminating zero.
    void onBlocks()
    {
        // A read may end anywhere, even inside a length, so bytes gather here until a message is
        // whole.
        received += link->readAll();
        int at = 0;
        while (received.size() - at >= 4) {
            // The step through quint8 matters where char is signed: 0x80 would otherwise widen to
            // 0xFFFFFF80 and spoil the length.
            const auto byte = [&](int i) { return quint32(quint8(received[at + i])); };
            const quint32 n = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
            // A length above 16777216 is taken as a broken stream, with no way to find the next
            // message. The bound also keeps the int arithmetic below from overflowing.
            if (n > (1u << 24)) {
                std::fprintf(stderr, "obel: bad message length %u\n", n);
                received.clear();
                end("abort");
                return;
            }
            // With n = 5 a message takes 9 bytes; if only 7 are here, they stay in the buffer for
            // the next readyRead.
            if (quint32(received.size() - at) < 4 + n)
                break;
            const QByteArray message = received.mid(at + 4, int(n));
            at += 4 + int(n);
            // The explicit size keeps the zero byte, at which the plain string constructor would
            // stop.
            if (message == QByteArray("\n\0", 2))
                continue;  // end of a block
            printLine(stdout, message);
            // The loop goes on after this, so messages already received behind the "Finished: "
            // line are still printed.
            if (message.startsWith("Finished: "))
                end(options.finishCommand);
        }
        received.remove(0, at);
    }

    // Only the first call counts: a time-out cannot send "abort" after the finish command, nor a
    // second "Finished: " line repeat it.
    void end(const QByteArray& text)
    {
        if (ending)
            return;
        ending = true;
        timeout.stop();
        poll.stop();
        send(text);
        // Sonflash ends on the command; if it does not, it is stopped.
        QTimer::singleShot(10000, this, [this] {
            std::fprintf(stderr, "obel: Sonflash did not end, killing it\n");
            // A killed process is reported as a crash, so obel then exits with 128.
            process.kill();
        });
    }

    // Why Sonflash ended before it ever connected for commands, from its exit code.
    static QByteArray whyEndedEarly(int code)
    {
        switch (code) {
        case -1:
        // The same result as -1 on systems that keep only the low eight bits of an exit code.
        case 255:
            return "its options were refused (a complete host or client device, its ids hexadecimal from 1 to "
                   "ffff, and -firmware naming a readable file are needed)";
        case 1:
            return "its option parser refused the command line (see its message above)";
        case 70:
            return "the simulated machine refused the scenario named by SIM_SCENARIO (see the line above)";
        default:
            return "it never connected to obel";
        }
    }

    void onSonflashEnded(int code, QProcess::ExitStatus status)
    {
        consoleOut += process.readAllStandardOutput();
        consoleErr += process.readAllStandardError();
        forwardConsole(consoleOut, "sonflash stdout: ");
        forwardConsole(consoleErr, "sonflash stderr: ");
        // After the last read no newline can follow, so an unfinished line is printed as it is.
        if (!consoleOut.isEmpty())
            printLine(stderr, "sonflash stdout: " + consoleOut);
        if (!consoleErr.isEmpty())
            printLine(stderr, "sonflash stderr: " + consoleErr);
        if (status != QProcess::NormalExit) {
            std::fprintf(stderr, "obel: Sonflash crashed\n");
            QCoreApplication::exit(128);
            return;
        }
        // Exit code 0 without a connection is the help text.
        if (!commands && code != 0)
            std::fprintf(stderr, "obel: Sonflash ended with exit code %d before connecting: %s\n", code,
                         whyEndedEarly(code).constData());
        QCoreApplication::exit(code);
    }

    Options options;
    QString obelName;
    QString sonflashName;
    QLocalServer server;
    QLocalSocket* commands = nullptr;
    QLocalSocket* link = nullptr;
    QByteArray received;
    QByteArray consoleOut, consoleErr;
    QProcess process;
    QTimer timeout;
    QTimer poll;
    bool ending = false;
};

// Sonflash beside obel (as installed), else where this build put it.
QString defaultSonflash()
{
    const QString here = QCoreApplication::applicationDirPath();
    const QString beside = QStandardPaths::findExecutable("Sonflash", {here});
    if (!beside.isEmpty())
        return beside;
#ifdef OBEL_BUILD_SONFLASH
    // A relative path is taken from obel's own folder, not from the working directory; an absolute
    // one stays as it is.
    const QString built = QDir(here).filePath(OBEL_BUILD_SONFLASH);
    if (QFileInfo(built).isExecutable())
        return QDir::cleanPath(built);
#endif
    // Nothing was found, but a full path is still returned, so that the message about a failed
    // start can name it.
    return QDir(here).filePath("Sonflash");
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("obel");

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Stand-in for Obel: starts Sonflash with the arguments after \"--\" and with server names of its own,\n"
        "sends \"start\", polls with \"pendingMessagesRequest\", prints each received line on stdout and ends\n"
        "Sonflash with \"close\" when a \"Finished: \" line arrives (\"abort\" on a time-out). Sonflash's own\n"
        "console output goes to stderr, prefixed. The exit code is Sonflash's.");
    parser.addHelpOption();
    const QCommandLineOption sonflashOption("sonflash", "Sonflash executable (default: beside obel, else the one of obel's build).",
                                             "path");
    const QCommandLineOption noStartOption("no-start", "Do not send \"start\".");
    const QCommandLineOption startDelayOption("start-delay", "Send \"start\" this long after Sonflash connects.",
                                              "ms", "0");
    const QCommandLineOption pollOption("poll-interval", "Interval of \"pendingMessagesRequest\".", "ms", "200");
    const QCommandLineOption timeoutOption("timeout", "Send \"abort\" when no run has finished by then.", "ms",
                                           "60000");
    const QCommandLineOption finishOption("finish-command", "Command sent after \"Finished: \" (close or abort).",
                                          "command", "close");
    const QCommandLineOption sendOption("send", "A command sent before \"start\" (repeatable).", "command");
    parser.addOptions(
        {sonflashOption, noStartOption, startDelayOption, pollOption, timeoutOption, finishOption, sendOption});
    parser.addPositionalArgument("--", "Then the arguments for Sonflash (devices, firmware, ...).");
    parser.process(app);

    Options options;
    options.sonflash = parser.isSet(sonflashOption) ? parser.value(sonflashOption) : defaultSonflash();
    // Behind "--" the parser treats everything as positional, so options meant for Sonflash pass
    // through untouched.
    options.arguments = parser.positionalArguments();
    options.start = !parser.isSet(noStartOption);
    options.startDelayMs = parser.value(startDelayOption).toInt();
    // toInt() gives 0 for text that is not a number, so "abc" polls every 10 ms rather than
    // without pause.
    options.pollMs = qMax(10, parser.value(pollOption).toInt());
    options.timeoutMs = qMax(1, parser.value(timeoutOption).toInt());
    options.finishCommand = parser.value(finishOption).toUtf8();
    for (const QString& text : parser.values(sendOption))
        options.sends.append(text.toUtf8());

    Obel obel(options);
    if (!obel.begin())
        return 2;
    return app.exec();
}

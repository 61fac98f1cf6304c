// The log lines the Avnera code writes through Qt's message logger, for tests.
// Portable: also built for Windows.
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <mutex>

namespace avneratest {

// The lines written through Qt's message logger, as "D: ...", "W: ...", "C: ...".
class LogCapture {
public:
    LogCapture()
    {
        instance() = this;
        previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        instance() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return captured;
    }
    int count(const QString& line) const { return lines().count(line); }
    bool has(const QString& line) const { return count(line) > 0; }
    // Index of the first line equal to `line` at or after `from`; -1 when none.
    int indexOf(const QString& line, int from = 0) const { return lines().indexOf(line, from); }

private:
    static LogCapture*& instance()
    {
        static LogCapture* current = nullptr;
        return current;
    }
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        static const char* const prefixes[] = {"D: ", "W: ", "C: ", "F: ", "I: "};
        LogCapture* self = instance();
        if (!self)
            return;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->captured.append(QString::fromLatin1(prefixes[int(type) < 5 ? int(type) : 0]) + text);
    }

    QtMessageHandler previous = nullptr;
    mutable std::mutex mutex; // a standard one, which the thread sanitizer sees
    QStringList captured;
};

} // namespace avneratest

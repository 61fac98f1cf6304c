#include "messagehandler.h"

#include <QByteArray>
#include <QMessageLogContext>
#include <QMutex>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace {

const char* orNull(const char* text)
{
    return text ? text : "(null)";
}

} // namespace

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    // Sonflash's lines carry no source location, whatever the build type (a
    // debug build of Qt code would fill it in): the host reads them as
    // "Debug: text ((null):0, (null))".
    Q_UNUSED(context);
    const QMessageLogContext noContext;

    // Created on first use and never destroyed: threads may log until the end.
    static QMutex* mutex = new QMutex;
    mutex->lock();
    const QByteArray text = message.toLocal8Bit();
    switch (type) {
    case QtDebugMsg:
        std::fprintf(stderr, "Debug: %s (%s:%u, %s)\n", text.constData(), orNull(noContext.file),
                     static_cast<unsigned>(noContext.line), orNull(noContext.function));
        break;
    case QtWarningMsg:
        std::cerr << "Warning: " << text.constData() << "\n";
        break;
    case QtCriticalMsg:
        std::cerr << "Critical: " << text.constData() << "\n";
        break;
    case QtFatalMsg:
        std::cerr << "Fatal: " << text.constData() << "\n";
        std::abort();
    default:
        break;
    }
    mutex->unlock();
}

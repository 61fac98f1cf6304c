#pragma once

#include <QtGlobal>

class QMessageLogContext;
class QString;

// Sonflash's Qt message handler. Debug messages go to the C library's standard
// error (never captured); warnings, critical and fatal messages go through
// std::cerr (captured while Obel is connected); a fatal message aborts.
// Messages of all threads are written one at a time.
void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

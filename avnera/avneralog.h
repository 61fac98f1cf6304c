#pragma once
// Log lines of the Avnera code: printf-style texts through Qt's message
// logger, without file, line or function context.

#include <QMessageLogger>

#define AVNERA_DEBUG QMessageLogger().debug
#define AVNERA_WARNING QMessageLogger().warning
#define AVNERA_CRITICAL QMessageLogger().critical

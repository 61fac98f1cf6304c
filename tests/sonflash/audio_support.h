// Shared by the audio service and endpoint tests: the machine on a fast
// clock, the debug lines Sonflash logs, and a bound on how long a test runs.
#pragma once

#include "sim/audio.h"
#include "sim/kernel_bridge.h"
#include "sim/machine.h"
#include "sim/services.h"

#include <winapi_detail/faults.h>

#include <QMessageLogContext>
#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

#include "support/watchdog.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace audiotest {

// Simulated milliseconds per real millisecond: a 10 s phase takes 200 ms.
constexpr double kClockScale = 50;

// The debug lines logged since the last take(), in order.
class DebugLines {
public:
    static void install()
    {
        take();
        qInstallMessageHandler(&DebugLines::handler);
    }
    static std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> guard(mutex());
        std::vector<std::string> out;
        out.swap(lines());
        return out;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& message)
    {
        if (type != QtDebugMsg)
            return;
        std::lock_guard<std::mutex> guard(mutex());
        lines().push_back(message.toStdString());
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
};

using testsupport::Watchdog;

// A clean machine on the fast clock, with no services, endpoints or injected failures.
class MachineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::machine().reset();
        sim::machine().setClockScale(kClockScale);
        sim::services().clear();
        sim::audioEndpoints().clear();
        winapi_detail::clearInjectedFailures();
        DebugLines::install();
    }
    void TearDown() override
    {
        winapi_detail::clearInjectedFailures();
        qInstallMessageHandler(nullptr);
    }
    static uint64_t nowMs() { return sim::clock().nowMs(); }

    Watchdog watchdog;
};

} // namespace audiotest

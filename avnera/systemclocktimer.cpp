#include "systemclocktimer.h"

SystemClockTimer::Wait::Wait() : cancel(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

SystemClockTimer::Wait::~Wait()
{
    if (cancel)
        CloseHandle(cancel);
}

SystemClockTimer::SystemClockTimer(QObject* parent) : QObject(parent)
{
    pool.setMaxThreadCount(1);
}

SystemClockTimer::~SystemClockTimer()
{
    stop();
    // The wait may still be about to post its expiry to this object.
    pool.waitForDone();
}

void SystemClockTimer::start()
{
    stop();
    auto wait = std::make_shared<Wait>();
    current = wait;
    const quint64 number = ++generation;
    const DWORD milliseconds = DWORD(intervalMs < 0 ? 0 : intervalMs);
    pool.start([this, wait, number, milliseconds] {
        // Without an event the wait cannot be cut short; a stopped one is still dropped on arrival.
        DWORD result = WAIT_TIMEOUT;
        if (wait->cancel)
            result = WaitForSingleObject(wait->cancel, milliseconds);
        else
            Sleep(milliseconds);
        if (result == WAIT_TIMEOUT)
            QMetaObject::invokeMethod(
                this, [this, number] { expired(number); }, Qt::QueuedConnection);
    });
}

void SystemClockTimer::stop()
{
    if (current && current->cancel)
        SetEvent(current->cancel);
    current.reset();
}

void SystemClockTimer::expired(quint64 number)
{
    if (number != generation || !current)
        return;
    current.reset();
    emit timeout();
}

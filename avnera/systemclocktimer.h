#pragma once
// A single-shot timer on the system's clock (a timed wait on a pool thread),
// delivered like a QTimer on the thread that owns it. Its waits follow the
// system's timer tick and, where the system's clock is simulated, that clock.

#include <QObject>
#include <QThreadPool>

#include <windows.h>

#include <cstdint>
#include <memory>

class SystemClockTimer : public QObject {
    Q_OBJECT
public:
    explicit SystemClockTimer(QObject* parent = nullptr);
    ~SystemClockTimer() override;

    void setInterval(int milliseconds) { intervalMs = milliseconds; }
    int interval() const { return intervalMs; }
    // (Re)starts the wait; timeout() follows once unless stop() comes first.
    void start();
    void stop();
    bool isActive() const { return current != nullptr; }

signals:
    void timeout();

private:
    struct Wait {
        Wait();
        ~Wait();
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;
        HANDLE cancel;
    };

    void expired(quint64 generation);

    QThreadPool pool;
    std::shared_ptr<Wait> current;
    quint64 generation = 0;
    int intervalMs = 0;
};

#pragma once

#include "avnerafirmwareupdater.h"
#include "devicelistener.h"
#include "flasher.h"
#include "systemclocktimer.h"

#include "DeviceDetector.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QThread>

#include <functional>
#include <memory>
#include <string>

class AvneraFirmwareUpdaterPrivate : public QObject {
    Q_OBJECT
public:
    AvneraFirmwareUpdaterPrivate(AvneraFirmwareUpdater* q, const DeviceDescription& description, QByteArray&& firmware);
    ~AvneraFirmwareUpdaterPrivate() override;

    void flashDevice();

signals:
    void start(QByteArray firmware, int nvmemType);

private slots:
    void flashingDeviceArrived(DeviceInstancePtr deviceInstance);
    void flashingDeviceRemoved(DeviceInstancePtr deviceInstance);

private:
    // The steps of flashDevice and of an arrival that wait between tries.
    void tryOpenNormalDevice();
    void startListening();
    void trySendExit();
    void launchUninstaller();
    void tryOpenBootDevice();
    void startFlasher(std::shared_ptr<AbstractHidDevice>&& device);
    void handleArrival(const DeviceInstancePtr& deviceInstance);
    void handleRemoval(const DeviceInstancePtr& deviceInstance);
    // 100 ms on the system's clock, then `next`; the event loop goes on meanwhile.
    void pauseThen(std::function<void()> next);
    // Detector events that came while a step was waiting, in their order.
    void finishStep();

    AvneraFirmwareUpdater* q;
    bool done = false;
    std::unique_ptr<Flasher> flasher;
    QThread workerThread;
    bool hasCurrentDevice = false;
    std::wstring currentDevice;  // interface path as the detector reports it
    int nvmemType = 2;
    std::shared_ptr<DeviceDetector> detector;
    QByteArray firmware;
    DeviceDescription description;
    SystemClockTimer bootModeTimer;

    // The retries: what is being tried, how often so far, and what came meanwhile.
    SystemClockTimer retryTimer;
    std::function<void()> retryNext;
    int tries = 0;
    bool stepRunning = false;
    std::shared_ptr<AbstractHidDevice> normalDevice;
    DeviceInstancePtr arrivingDevice;
    struct DeferredEvent {
        bool arrival;
        DeviceInstancePtr instance;
    };
    QList<DeferredEvent> deferred;
};

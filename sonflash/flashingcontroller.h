#pragma once

#include "devicedescription.h"

#include <QByteArray>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <list>
#include <memory>
#include <mutex>

class AudioFwController;
class DebugStream;
class DefaultAudioEndpointSnapshot;
class FirmwareUpdater;
class QLocalServer;
class QLocalSocket;
class ScopedAudioServiceStopper;
template <typename T> class QFutureWatcher;

// Runs Sonflash: obeys Obel's commands, runs one updater per device, turns
// their signals into output lines and delivers the captured lines to Obel.
class FlashingController : public QObject {
    Q_OBJECT
public:
    FlashingController(QObject* parent, quint16 vendorId, const std::list<DeviceDescription>& devices,
                       const QString& firmwarePath, const QString& obelServerName, const QString& updServerName,
                       bool isAvnera);
    ~FlashingController() override;

    // Appends one message to the queue for Obel; any thread.
    void queueMessage(const QByteArray& message);

signals:
    void finished(int returnCode);

public slots:
    void run();

private slots:
    void onDeviceDetectionFinished();
    void setProgressRange(int min, int max);
    void setProgressValue(int value);
    void onFlashingFinished();
    void onFlashingError(int code);
    void createAndStartUpdaters();
    void onAudioServiceRestarted();
    void onObelConnected();
    void onObelDisconnected();
    void onMessageFromObel();

private:
    void handleCommand(const QByteArray& command);
    void sendPendingMessages();
    void checkAllFinished();
    // The running updater that sent the current signal, or the end of the table.
    QHash<FirmwareUpdater*, DeviceDescription>::iterator senderUpdater();

    std::list<DeviceDescription> devices;
    QString firmwarePath;
    bool isAvnera;
    AudioFwController* firmwareController = nullptr;
    QHash<FirmwareUpdater*, DeviceDescription> runningUpdaters;
    bool hadErrors = false;
    int returnCode = 0;
    // From the audio stop of a run to its "Finished: " line: a "start" then is ignored.
    bool runInProgress = false;
    // A "start" that came after the "Finished: " line while the audio service
    // was still being started again: it runs once the service is back.
    bool startPending = false;
    // Set once "close" or "abort" arrived: later commands are not obeyed.
    bool ending = false;
    std::unique_ptr<DefaultAudioEndpointSnapshot> audioEndpointSnapshot;
    std::unique_ptr<ScopedAudioServiceStopper> audioServiceStopper;
    QFutureWatcher<void>* restartWatcher = nullptr;
    QFuture<void> stopFuture;
    QLocalSocket* commandSocket = nullptr;
    QLocalServer* localServer = nullptr;
    QLocalSocket* hostConnection = nullptr;
    QList<QByteArray> pendingMessages;
    std::unique_ptr<DebugStream> stdoutCapture;
    std::unique_ptr<DebugStream> stderrCapture;
    // Guards pendingMessages. A standard mutex rather than QMutex: its
    // contended path is visible to the thread sanitizer the tests run under.
    std::mutex mutex;
};

// Writes the line of a run that cannot start ("Finished: Error: " code);
// nothing for 0.
void reportFinishedError(int code);

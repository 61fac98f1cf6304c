#include "flashingcontroller.h"

#include "audiofwcontroller.h"
#include "commandreader.h"
#include "debugstream.h"
#include "defaultaudioendpointsnapshot.h"
#include "firmwareupdater.h"
#include "messagehandler.h"
#include "scopedaudioservicestopper.h"
#include "updaterfactory.h"

#include <QDataStream>
#include <QFutureWatcher>
#include <QLocalServer>
#include <QLocalSocket>
#include <QtConcurrent>

#include <iostream>

void reportFinishedError(int code)
{
    if (code != 0)
        std::cout << "Finished: Error: " << code << std::endl;
}

FlashingController::FlashingController(QObject* parent, quint16 vendorId,
                                       const std::list<DeviceDescription>& devices, const QString& firmwarePath,
                                       const QString& obelServerName, const QString& updServerName, bool isAvnera)
    : QObject(parent)
    , devices(devices)
    , firmwarePath(firmwarePath)
    , isAvnera(isAvnera)
{
    if (!obelServerName.isEmpty()) {
        stdoutCapture = std::make_unique<DebugStream>(
            std::cout, [this](const std::string& line) { queueMessage(QByteArray(line.c_str())); });
        stderrCapture = std::make_unique<DebugStream>(std::cerr, [this](const std::string& line) {
            queueMessage(QByteArray("stderr: ") + QByteArray(line.c_str()));
        });
    }
    qInstallMessageHandler(messageHandler);

    firmwareController = new AudioFwController(this, vendorId, isAvnera);

    localServer = new QLocalServer(this);
    // Obel may run without elevation while Sonflash runs elevated.
    localServer->setSocketOptions(QLocalServer::OtherAccessOption);
    localServer->listen(updServerName);
    connect(localServer, &QLocalServer::newConnection, this, &FlashingController::onObelConnected);

    commandSocket = new QLocalSocket(this);
    connect(commandSocket, &QLocalSocket::readyRead, this, &FlashingController::onMessageFromObel);
    commandSocket->connectToServer(obelServerName, QIODevice::ReadWrite);
}

FlashingController::~FlashingController()
{
    // A stop still running on the pool uses the stopper; let it end first.
    stopFuture.waitForFinished();
    // The endpoints are restored below, with the service running again.
    if (restartWatcher)
        restartWatcher->future().waitForFinished();
    stderrCapture.reset();
    stdoutCapture.reset();
}

void FlashingController::run()
{
    // One run at a time: a second set of updaters on the same devices, or a
    // new stopper beside the one the stop task is using, would do harm.
    if (runInProgress || ending)
        return;
    // The last run is over, but its audio service is not back yet: endpoints
    // are neither recorded nor restored while it is down.
    if (restartWatcher && !restartWatcher->future().isFinished()) {
        startPending = true;
        return;
    }
    startPending = false;
    if (!firmwareController->loadFirmware(firmwarePath)) {
        reportFinishedError(2);
        sendPendingMessages();
        return;
    }
    for (const DeviceDescription& description : devices) {
        if (firmwareController->firmwareImage(description.kind).isEmpty()) {
            reportFinishedError(2);
            sendPendingMessages();
            return;
        }
    }
    onDeviceDetectionFinished();
}

void FlashingController::onDeviceDetectionFinished()
{
    runInProgress = true;
    hadErrors = false;

    // The previous run's endpoints are restored before the new ones are
    // recorded, so the new record is not taken from a half-restored state.
    audioEndpointSnapshot.reset();
    audioEndpointSnapshot = std::make_unique<DefaultAudioEndpointSnapshot>();

    audioServiceStopper.reset();
    audioServiceStopper = std::make_unique<ScopedAudioServiceStopper>();

    auto* watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcher<void>::finished, this, &FlashingController::createAndStartUpdaters);
    connect(watcher, &QFutureWatcher<void>::finished, watcher, &QObject::deleteLater);

    // The previous run's restart may still be running on the pool: the new
    // stop must not overtake it.
    QFuture<void> previousRestart = restartWatcher ? restartWatcher->future() : QFuture<void>();
    ScopedAudioServiceStopper* stopper = audioServiceStopper.get();
    stopFuture = QtConcurrent::run([previousRestart, stopper]() mutable {
        previousRestart.waitForFinished();
        stopper->stop();
    });
    watcher->setFuture(stopFuture);
}

void FlashingController::createAndStartUpdaters()
{
    if (ending)
        return;
    QList<FirmwareUpdater*> updaters;
    for (const DeviceDescription& description : devices) {
        QByteArray image = isAvnera ? firmwareController->firmwareImage(description.kind) : QByteArray();
        FirmwareUpdater* updater = createFirmwareUpdater(this, description, isAvnera, std::move(image), firmwarePath);
        connect(updater, &FirmwareUpdater::progressRangeChanged, this, &FlashingController::setProgressRange);
        connect(updater, &FirmwareUpdater::progressValueChanged, this, &FlashingController::setProgressValue);
        connect(updater, &FirmwareUpdater::flashingError, this, &FlashingController::onFlashingError);
        connect(updater, &FirmwareUpdater::flashingFinished, this, &FlashingController::onFlashingFinished);
        runningUpdaters.insert(updater, description);
        updaters.append(updater);
    }
    // Every updater is registered before the first starts, so one that ends
    // inside flashDevice() cannot end the whole run early.
    for (FirmwareUpdater* updater : updaters)
        updater->flashDevice();

    // The restart owns the stopper from here on; deleting it starts the service.
    ScopedAudioServiceStopper* stopper = audioServiceStopper.release();
    restartWatcher = new QFutureWatcher<void>(this);
    connect(restartWatcher, &QFutureWatcher<void>::finished, this, &FlashingController::onAudioServiceRestarted);
    restartWatcher->setFuture(QtConcurrent::run([stopper]() { delete stopper; }));
}

void FlashingController::onAudioServiceRestarted()
{
    if (startPending && !ending && sender() == restartWatcher)
        run();
}

QHash<FirmwareUpdater*, DeviceDescription>::iterator FlashingController::senderUpdater()
{
    auto* updater = qobject_cast<FirmwareUpdater*>(sender());
    if (!updater)
        return runningUpdaters.end();
    return runningUpdaters.find(updater);
}

void FlashingController::setProgressRange(int min, int max)
{
    const auto it = senderUpdater();
    if (it == runningUpdaters.end())
        return;
    std::cout << "ProgressRange: " << it.value().productId << " " << min << " " << max << std::endl;
}

void FlashingController::setProgressValue(int value)
{
    const auto it = senderUpdater();
    if (it == runningUpdaters.end())
        return;
    std::cout << "Progress: " << it.value().productId << " " << value << std::endl;
}

void FlashingController::onFlashingFinished()
{
    const auto it = senderUpdater();
    if (it == runningUpdaters.end())
        return;
    runningUpdaters.erase(it);
    checkAllFinished();
}

void FlashingController::onFlashingError(int code)
{
    const auto it = senderUpdater();
    if (it == runningUpdaters.end())
        return;
    hadErrors = true;
    const quint16 productId = it.value().productId;
    runningUpdaters.erase(it);
    std::cout << "FlashingError: " << productId << " " << code << std::endl;
    checkAllFinished();
}

void FlashingController::checkAllFinished()
{
    if (!runningUpdaters.isEmpty())
        return;
    runInProgress = false;
    std::cout << "Finished: " << (hadErrors ? "were some errors" : "success") << std::endl;
}

// ---------------------------------------------------------------------------
// Host link

void FlashingController::onMessageFromObel()
{
    QList<QByteArray> commands;
    const bool sane = CommandReader::readCommands(*commandSocket, commands);
    for (const QByteArray& command : commands) {
        if (ending)
            break;
        handleCommand(command);
    }
    if (!sane)
        commandSocket->abort();
}

void FlashingController::handleCommand(const QByteArray& command)
{
    if (command == "close") {
        ending = true;
        emit finished(returnCode);
    } else if (command == "abort") {
        ending = true;
        emit finished(-2);
    } else if (command == "start") {
        run();
    } else if (command == "pendingMessagesRequest") {
        sendPendingMessages();
    }
}

void FlashingController::onObelConnected()
{
    QLocalSocket* connection = localServer->nextPendingConnection();
    if (!connection)
        return;
    hostConnection = connection;
    connect(connection, &QLocalSocket::disconnected, this, &FlashingController::onObelDisconnected);
    connect(connection, &QLocalSocket::disconnected, this, [this, connection]() {
        connection->deleteLater();
        if (hostConnection == connection)
            hostConnection = nullptr;
    });
    sendPendingMessages();
}

void FlashingController::onObelDisconnected()
{
}

void FlashingController::queueMessage(const QByteArray& message)
{
    std::lock_guard<std::mutex> locker(mutex);
    pendingMessages.append(message);
}

void FlashingController::sendPendingMessages()
{
    if (!hostConnection || hostConnection->state() != QLocalSocket::ConnectedState)
        return;
    QList<QByteArray> messages;
    {
        std::lock_guard<std::mutex> locker(mutex);
        messages.swap(pendingMessages);
    }
    // Built outside the lock: lines captured meanwhile go to the next block.
    QByteArray block;
    {
        QDataStream out(&block, QIODevice::WriteOnly);
        out.setVersion(16);
        for (const QByteArray& message : messages)
            out.writeBytes(message.constData(), static_cast<uint>(message.size()));
        out << "\n";  // end marker: 00 00 00 02 0A 00
    }
    if (hostConnection->write(block) != block.size()) {
        // Not delivered: the messages wait for the next sending, before any
        // captured since.
        std::lock_guard<std::mutex> locker(mutex);
        messages.append(pendingMessages);
        pendingMessages.swap(messages);
        return;
    }
    hostConnection->flush();
}

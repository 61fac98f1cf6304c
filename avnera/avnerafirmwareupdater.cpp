/*
 * Runs a firmware update as a chain of steps on the event loop: open the normal device, listen for
 * the one with the flashing ids, make the normal one leave its application if the vendor ids
 * differ, then open the arrived device and hand it to a Flasher on a worker thread. Failed tries
 * are repeated through pauseThen. stepRunning marks a step that may span several timer turns;
 * arrivals and removals reported meanwhile are queued in deferred and handled by finishStep. An
 * object makes one run.
 */
#include "avnerafirmwareupdater.h"
#include "avnerafirmwareupdater_p.h"

#include "avneracommand.h"
#include "avneralog.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStringList>

#include <windows.h>

namespace {

// 200 tries with a pause of 100 ms after each failure let a step give up after about 20 s, plus
// the time of the tries.
constexpr int kTries = 200;
constexpr int kRetryPauseMs = 100;
constexpr int kBootModeWaitMs = 30000;

// Windows device paths do not depend on letter case.
bool samePath(const std::wstring& a, const std::wstring& b)
{
    return QString::fromStdWString(a).compare(QString::fromStdWString(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

AvneraFirmwareUpdater::AvneraFirmwareUpdater(QObject* parent, const DeviceDescription& description,
                                             QByteArray&& firmware)
    : FirmwareUpdater(parent), d(new AvneraFirmwareUpdaterPrivate(this, description, std::move(firmware)))
{
}

// The private part is a child and goes with the QObject base.
AvneraFirmwareUpdater::~AvneraFirmwareUpdater() = default;

void AvneraFirmwareUpdater::flashDevice()
{
    d->flashDevice();
}

AvneraFirmwareUpdaterPrivate::AvneraFirmwareUpdaterPrivate(AvneraFirmwareUpdater* q,
                                                           const DeviceDescription& description, QByteArray&& firmware)
    : QObject(q), q(q), firmware(std::move(firmware)), description(description)
{
    bootModeTimer.setInterval(kBootModeWaitMs);
    // The null instance stands for no device having come; handleRemoval ignores it once an arrival
    // was taken.
    connect(&bootModeTimer, &SystemClockTimer::timeout, this, [this] { flashingDeviceRemoved(DeviceInstancePtr()); });
    retryTimer.setInterval(kRetryPauseMs);
    connect(&retryTimer, &SystemClockTimer::timeout, this, [this] {
        // Taken out before the call, since next may call pauseThen and store a new function in
        // retryNext while it is still running.
        std::function<void()> next = std::move(retryNext);
        retryNext = nullptr;
        if (next)
            next();
    });
}

AvneraFirmwareUpdaterPrivate::~AvneraFirmwareUpdaterPrivate()
{
    retryTimer.stop();
    bootModeTimer.stop();
    // A running flash is not interrupted: a device left half-written has no firmware.
    workerThread.quit();
    // quit ends only the thread's event loop, so wait lasts until a running operate has returned;
    // the members are destroyed after that.
    workerThread.wait();
}

void AvneraFirmwareUpdaterPrivate::flashDevice()
{
    if (stepRunning || detector || done)
        return;
    stepRunning = true;
    tries = 0;
    tryOpenNormalDevice();
}

void AvneraFirmwareUpdaterPrivate::pauseThen(std::function<void()> next)
{
    // There is room for one waiting function, and stepRunning keeps steps from overlapping. The
    // event loop runs during the pause, so device events can come in between tries.
    retryNext = std::move(next);
    retryTimer.start();
}

void AvneraFirmwareUpdaterPrivate::tryOpenNormalDevice()
{
    ++tries;
    normalDevice = openHidDevice(description.devicePath, 3, 3);
    if (normalDevice) {
        startListening();
        return;
    }
    pauseThen([this] {
        if (tries < kTries) {
            tryOpenNormalDevice();
            return;
        }
        // A null instance is not deferred although stepRunning is still set, so DeviceUnavailable
        // is reported and done is set before finishStep drains the queue.
        flashingDeviceRemoved(DeviceInstancePtr());
        finishStep();
    });
}

void AvneraFirmwareUpdaterPrivate::startListening()
{
    const DeviceFilter filter(DeviceInterfaceKindHid, description.flashVendorId, description.flashProductId);
    detector = std::shared_ptr<DeviceDetector>(DeviceDetector::create(), &DeviceDetector::destroy);
    auto* listener = new DeviceListener(this);
    connect(listener, qOverload<DeviceInstancePtr>(&DeviceListener::deviceArrived), this,
            &AvneraFirmwareUpdaterPrivate::flashingDeviceArrived);
    connect(listener, qOverload<DeviceInstancePtr>(&DeviceListener::deviceRemoved), this,
            &AvneraFirmwareUpdaterPrivate::flashingDeviceRemoved);
    AVNERA_DEBUG("Starting listening for PID 0x%.4X", unsigned(description.flashProductId));
    // Listening starts before the exit command, so an arrival that follows it is not missed;
    // events are deferred until finishStep.
    if (detector)
        detector->start(listener, &filter, 1);
    if (description.flashVendorId != description.vendorId) {
        AVNERA_DEBUG("Exiting any running application... pid = %d", int(description.flashProductId));
        tries = 0;
        trySendExit();
        return;
    }
    // Closed first because an arrival handled by finishStep may open this same path. The timer
    // starts before finishStep because that arrival stops it.
    normalDevice.reset();
    bootModeTimer.start();
    finishStep();
}

void AvneraFirmwareUpdaterPrivate::trySendExit()
{
    ++tries;
    if (avneraSendCommandByte(normalDevice, kAvneraExitApplicationCommand)) {
        launchUninstaller();
        return;
    }
    AVNERA_WARNING("Cannot exit running applications... pid = %d", int(description.flashProductId));
    pauseThen([this] {
        // Out of tries the run still goes on: an exit command that could not be sent is only
        // logged.
        if (tries < kTries)
            trySendExit();
        else
            launchUninstaller();
    });
}

void AvneraFirmwareUpdaterPrivate::launchUninstaller()
{
    // Gets the ids of the normal device, not the flashing ones, and is not waited for.
    launchDeviceUninstaller(this, description.vendorId, description.productId);
    AVNERA_DEBUG("Exited any running application... pid = %d", int(description.flashProductId));
    normalDevice.reset();
    bootModeTimer.start();
    finishStep();
}

void AvneraFirmwareUpdaterPrivate::finishStep()
{
    stepRunning = false;
    // A handled arrival can start a new step; the loop then stops and the remaining events stay
    // queued, in order, for that step's finishStep.
    while (!stepRunning && !deferred.isEmpty()) {
        const DeferredEvent event = deferred.takeFirst();
        if (event.arrival)
            handleArrival(event.instance);
        else
            handleRemoval(event.instance);
    }
}

void AvneraFirmwareUpdaterPrivate::flashingDeviceArrived(DeviceInstancePtr deviceInstance)
{
    if (stepRunning) {
        deferred.append({true, deviceInstance});
        return;
    }
    handleArrival(deviceInstance);
}

void AvneraFirmwareUpdaterPrivate::flashingDeviceRemoved(DeviceInstancePtr deviceInstance)
{
    if (stepRunning && deviceInstance) {
        deferred.append({false, deviceInstance});
        return;
    }
    handleRemoval(deviceInstance);
}

void AvneraFirmwareUpdaterPrivate::handleArrival(const DeviceInstancePtr& deviceInstance)
{
    if (!deviceInstance)
        return;
    // With equal vendor ids the device is flashed under the path it already has, so other arrivals
    // are passed over; otherwise the detector's filter decides.
    if (description.flashVendorId == description.vendorId && !samePath(deviceInstance->path, description.devicePath))
        return;
    if (done)
        return;
    // The device being flashed stays the one of the run: a later arrival with
    // the same ids takes nothing over.
    if (flasher)
        return;
    bootModeTimer.stop();
    hasCurrentDevice = true;
    currentDevice = deviceInstance->path;
    AVNERA_DEBUG("Flashing Device Arrived... device pid = %d", int(deviceInstance->identity.productId));
    stepRunning = true;
    arrivingDevice = deviceInstance;
    tries = 0;
    tryOpenBootDevice();
}

void AvneraFirmwareUpdaterPrivate::tryOpenBootDevice()
{
    ++tries;
    std::shared_ptr<AbstractHidDevice> device = openDetectedDevice(detector, arrivingDevice, 3, 3);
    if (device) {
        startFlasher(std::move(device));
        arrivingDevice.reset();
        finishStep();
        return;
    }
    AVNERA_WARNING("Cannot open flashing device... pid = %d", int(arrivingDevice->identity.productId));
    pauseThen([this] {
        if (tries < kTries) {
            tryOpenBootDevice();
            return;
        }
        // Given to handleRemoval directly, because flashingDeviceRemoved would defer it while
        // stepRunning is set. Its path equals currentDevice, so the run ends with
        // DeviceUnavailable.
        const DeviceInstancePtr instance = std::move(arrivingDevice);
        handleRemoval(instance);
        finishStep();
    });
}

void AvneraFirmwareUpdaterPrivate::startFlasher(std::shared_ptr<AbstractHidDevice>&& device)
{
    const int productId = arrivingDevice->identity.productId;
    flasher.reset(new Flasher(std::move(device)));
    // Once the flasher lives in the worker thread, start reaches operate as a queued call there,
    // and the emit below returns without waiting for the flash.
    flasher->moveToThread(&workerThread);
    connect(flasher.get(), &Flasher::flashingStarted, q, &FirmwareUpdater::flashingStarted);
    connect(flasher.get(), &Flasher::flashingError, q, &FirmwareUpdater::flashingError);
    connect(flasher.get(), &Flasher::flashingFinished, q, &FirmwareUpdater::flashingFinished);
    connect(flasher.get(), &Flasher::progressRangeChanged, q, &FirmwareUpdater::progressRangeChanged);
    connect(flasher.get(), &Flasher::progressValueChanged, q, &FirmwareUpdater::progressValueChanged);
    connect(this, &AvneraFirmwareUpdaterPrivate::start, flasher.get(), &Flasher::operate);
    workerThread.start(QThread::InheritPriority);
    emit start(firmware, nvmemType);
    AVNERA_DEBUG("Flashing started device pid = %d", productId);
}

void AvneraFirmwareUpdaterPrivate::handleRemoval(const DeviceInstancePtr& deviceInstance)
{
    // A real instance counts only if it is the device in use, a null one only while none is. A
    // removal during the open tries is deferred; if a later try still succeeds, it then aborts the
    // new flasher.
    const bool concernsRun =
        deviceInstance ? hasCurrentDevice && deviceInstance->path == currentDevice : !hasCurrentDevice;
    if (!concernsRun)
        return;
    if (flasher)
        flasher->abort();
    else
        emit q->flashingError(FirmwareUpdater::DeviceUnavailable);
    done = true;
    hasCurrentDevice = false;
    currentDevice.clear();
}

QString deviceUninstallerName(bool wow64)
{
    // WOW64 means a 32-bit process on 64-bit Windows, which gets the x64 tool.
    return QStringLiteral("Devpurge_%1.exe").arg(wow64 ? QStringLiteral("x64") : QStringLiteral("x86"));
}

void launchDeviceUninstaller(QObject* parent, quint16 vendorId, quint16 productId)
{
    auto* process = new QProcess(parent);
    // finished is not emitted when the program fails to start; the object then lives until its
    // parent goes, which also kills a tool still running.
    QObject::connect(process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), process,
                     &QObject::deleteLater);
    // Ids go as decimal text: 0x1234 becomes 4660.
    const QStringList arguments{QString::number(vendorId), QString::number(productId)};
    const QString program =
        QDir(QCoreApplication::applicationDirPath()).absoluteFilePath(deviceUninstallerName(isRunningUnderWow64()));
    process->start(program, arguments, QIODevice::ReadWrite);
}

bool isRunningUnderWow64()
{
    HMODULE kernel = LoadLibraryW(L"kernel32.dll");
    if (!kernel)
        return false;
    typedef BOOL(WINAPI * IsWow64ProcessFunction)(HANDLE, PBOOL);
    // Through a plain function pointer type: the exported address has no type of its own.
    auto function = reinterpret_cast<IsWow64ProcessFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "IsWow64Process")));
    BOOL wow64 = FALSE;
    // Evaluated before FreeLibrary; a missing export or a failed call gives false.
    const bool result = function && function(GetCurrentProcess(), &wow64) && wow64;
    FreeLibrary(kernel);
    return result;
}

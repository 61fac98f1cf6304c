/*
 * Matches arriving HID devices against a list of expected ones and keeps one record per product
 * id. The public class forwards to a private QObject, whose slots get arrivals, removals and the
 * end of enumeration from a DeviceListener fed by a DeviceDetector. A match moves an entry from
 * pendingDevices to records; startDetection refills the first, stopDetection empties the second.
 */
#include "audiodevicecontroller.h"
#include "audiodevicecontroller_p.h"

#include "abstractaudiofwreader.h"
#include "audiofwdevicereader.h"

#include <QVector>

AudioDeviceController::AudioDeviceController(QObject* parent, const QList<ExpectedAudioDevice>& expectedDevices)
    : QObject(parent), d(new AudioDeviceControllerPrivate(this, expectedDevices))
{
}

AudioDeviceController::~AudioDeviceController() = default;

void AudioDeviceController::startDetection()
{
    d->startDetection();
}

void AudioDeviceController::stopDetection()
{
    d->stopDetection();
}

bool AudioDeviceController::record(quint16 productId, AudioDeviceRecord& out) const
{
    auto it = d->records.constFind(productId);
    if (it == d->records.constEnd())
        return false;
    out = *it;
    return true;
}

AudioDeviceControllerPrivate::AudioDeviceControllerPrivate(AudioDeviceController* q,
                                                           const QList<ExpectedAudioDevice>& expectedDevices)
    : QObject(q), q(q), expectedDevices(expectedDevices), pendingDevices(expectedDevices),
      listener(new DeviceListener(this))
{
}

AudioDeviceControllerPrivate::~AudioDeviceControllerPrivate()
{
    // Stops the detector while the listener, a child deleted later by the QObject base, still
    // exists.
    stopDetection();
}

void AudioDeviceControllerPrivate::startDetection()
{
    if (detector)
        return;
    // When create() gave no detector, a second start gets past the check above; without this each
    // slot would be connected twice.
    disconnect(listener, nullptr, this, nullptr);
    connect(listener, qOverload<DeviceInstancePtr>(&DeviceListener::deviceArrived), this,
            &AudioDeviceControllerPrivate::onDeviceArrived);
    connect(listener, qOverload<DeviceInstancePtr>(&DeviceListener::deviceRemoved), this,
            &AudioDeviceControllerPrivate::onDeviceRemoved);
    connect(listener, &DeviceListener::deviceEnumerationCompleted, this,
            &AudioDeviceControllerPrivate::onDeviceEnumerationComplete);
    detector = std::shared_ptr<DeviceDetector>(DeviceDetector::create(), &DeviceDetector::destroy);
    pendingDevices = expectedDevices;
    QVector<DeviceFilter> filters;
    for (const ExpectedAudioDevice& device : pendingDevices)
        filters.append(DeviceFilter(DeviceInterfaceKindHid, device.vendorId, device.productId));
    if (detector)
        detector->start(listener, filters.constData(), filters.size());
}

void AudioDeviceControllerPrivate::stopDetection()
{
    // Disconnected first, so that nothing reported while the detector stops can add a record
    // again.
    disconnect(listener, nullptr, this, nullptr);
    records.clear();
    if (detector) {
        detector->stop();
        detector.reset();
    }
}

void AudioDeviceControllerPrivate::onDeviceArrived(DeviceInstancePtr instance)
{
    if (!instance || records.contains(instance->identity.productId) || pendingDevices.isEmpty())
        return;
    int index = -1;
    for (int i = 0; i < pendingDevices.size(); ++i) {
        if (pendingDevices[i].vendorId == instance->identity.vendorId &&
            pendingDevices[i].productId == instance->identity.productId) {
            index = i;
            break;
        }
    }
    if (index < 0)
        return;
    // A copy, because removeAt below would invalidate a reference that the signal still needs.
    const ExpectedAudioDevice expected = pendingDevices[index];
    std::shared_ptr<AbstractHidDevice> device = openDetectedDevice(detector, instance, 3, 1);
    // An interface with the right ids but another usage page leaves the entry pending, so a
    // further interface with those ids can still match.
    if (device && device->usagePage() == expected.usagePage) {
        QString version;
        {
            // The reader shares ownership of the device; its scope ends early so that the reset
            // below drops this function's last reference before the signal goes out.
            AudioFwDeviceReader reader(device);
            version = readFirmwareVersionInfo(reader).version;
        }
        records.insert(expected.productId, AudioDeviceRecord{instance->path, expected.productId, version});
        device.reset();
        pendingDevices.removeAt(index);
        emit q->deviceArrived(expected.productId);
    }
    if (pendingDevices.isEmpty())
        emit q->deviceDetectionFinished();
}

void AudioDeviceControllerPrivate::onDeviceRemoved(DeviceInstancePtr instance)
{
    if (!instance)
        return;
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (it->devicePath == instance->path) {
            // Saved before erase, which invalidates the iterator. The record is gone before the
            // signal, so a slot calling record() gets false.
            const quint16 productId = it->productId;
            records.erase(it);
            emit q->deviceRemoved(productId);
            return;
        }
    }
}

void AudioDeviceControllerPrivate::onDeviceEnumerationComplete()
{
    // With two expected devices and one attached, the signal is sent here and again from
    // onDeviceArrived when the second one is recorded.
    if (!pendingDevices.isEmpty())
        emit q->deviceDetectionFinished();
}

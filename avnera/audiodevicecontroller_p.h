/*
 * Holds the detection state behind AudioDeviceController, as a QObject so that the listener's
 * signals can reach its slots.
 */
#pragma once

#include "audiodevicecontroller.h"
#include "devicelistener.h"

#include "DeviceDetector.h"

#include <QList>
#include <QMap>
#include <QObject>

#include <memory>

class AudioDeviceControllerPrivate : public QObject {
    Q_OBJECT
public:
    AudioDeviceControllerPrivate(AudioDeviceController* q, const QList<ExpectedAudioDevice>& expectedDevices);
    ~AudioDeviceControllerPrivate() override;

    void startDetection();
    void stopDetection();

private slots:
    void onDeviceArrived(DeviceInstancePtr instance);
    void onDeviceRemoved(DeviceInstancePtr instance);
    void onDeviceEnumerationComplete();

private:
    friend class AudioDeviceController;

    AudioDeviceController* q;
    QList<ExpectedAudioDevice> expectedDevices;
    /* Expected devices not yet recorded; refilled from expectedDevices at each start. */
    QList<ExpectedAudioDevice> pendingDevices;
    std::shared_ptr<DeviceDetector> detector;
    DeviceListener* listener;
    /* Keyed by product id, so a second device with the same id is not recorded. */
    QMap<quint16, AudioDeviceRecord> records;
};

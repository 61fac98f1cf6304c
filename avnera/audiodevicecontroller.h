#pragma once
// Watches for a set of Avnera-based audio devices and tells, per device, that
// it has arrived (with the firmware version read from its memory) or gone,
// and when the detection of the expected set is complete.

#include <QList>
#include <QObject>
#include <QString>

#include <string>

struct ExpectedAudioDevice {
    quint16 vendorId = 0;
    quint16 productId = 0;
    quint16 usagePage = 0;  // the HID usage page the opened interface must report
};

struct AudioDeviceRecord {
    std::wstring devicePath;  // interface path as the detector reports it
    quint16 productId = 0;
    QString firmwareVersion;  // may be null or empty
};

class AudioDeviceControllerPrivate;

class AudioDeviceController : public QObject {
    Q_OBJECT
public:
    AudioDeviceController(QObject* parent, const QList<ExpectedAudioDevice>& expectedDevices);
    ~AudioDeviceController() override;

    // Starts watching (nothing while it watches already); stopDetection forgets every record.
    void startDetection();
    void stopDetection();
    // The recorded device of that product id; false when there is none.
    bool record(quint16 productId, AudioDeviceRecord& out) const;

signals:
    void deviceDetectionStarted();
    void deviceDetectionFinished();
    void deviceArrived(quint16 pid);
    void deviceRemoved(quint16 pid);

private:
    AudioDeviceControllerPrivate* d;
};

#pragma once

#include <QObject>

// Base of every updater: one object updates one device, once. The controller
// connects the signals, calls flashDevice() and turns the signals into lines.
// A run ends with the first of flashingError() or flashingFinished(); whatever
// the updater emits after that is ignored.
class FirmwareUpdater : public QObject {
    Q_OBJECT
public:
    // Codes carried by flashingError().
    enum ErrorCode {
        FirmwareFileError = 2,       // patch file unusable or not for this device
        DeviceNotConnected = 3,      // no connection by vendor and product id
        DeviceInfoUnavailable = 4,   // HID interface information not readable
        DeviceUnavailable = 401,     // not opened, not seen in boot mode in time, or removed
        EmptyImage = 402,
        ChipNotIdentified = 403,
        ImageTooLarge = 404,
        UnsupportedChip = 405,
        PatchFailed = 406,
    };
    Q_ENUM(ErrorCode)

    explicit FirmwareUpdater(QObject* parent);

signals:
    void flashingStarted();
    void flashingError(int code);
    void flashingFinished();
    void progressRangeChanged(int min, int max);
    void progressValueChanged(int value);

public slots:
    virtual void flashDevice() = 0;
};

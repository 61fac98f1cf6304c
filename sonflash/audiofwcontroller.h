#pragma once
// Firmware package holder: loads the firmware file and hands out the image per device kind.

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>

// One loaded image: Avnera image bytes, or the Conexant patch-file analysis record.
struct FirmwareRecord {
    QByteArray image;
    QString version;
    quint16 productId = 0;
    int kind = 0;  // DeviceKind: 1 host, 2 client, 0 in the empty record
};

class AudioFwControllerPrivate;

class AudioFwController : public QObject {
    Q_OBJECT
public:
    AudioFwController(QObject* parent, quint16 vendorId, bool zipPackage);
    ~AudioFwController() override;

    bool loadFirmware(const QString& path);

    QByteArray firmwareImage(int kind) const;
    QString firmwareVersion(int kind) const;
    quint16 firmwarePid(int kind) const;
    QByteArray firmwareImageForPid(quint16 productId) const;
    QString firmwareBaseName() const;

private:
    AudioFwControllerPrivate* d_ptr;
    AudioFwControllerPrivate* d_func() { return d_ptr; }
    const AudioFwControllerPrivate* d_func() const { return d_ptr; }
    friend class AudioFwControllerPrivate;
};

class AudioFwControllerPrivate : public QObject {
    Q_OBJECT
public:
    AudioFwControllerPrivate(AudioFwController* q, quint16 vendorId, bool zipPackage);

    void reset();
    bool loadFirmware(const QString& path);

    const FirmwareRecord* recordForKind(int kind) const;

    AudioFwController* q;
    quint16 vendorId;
    bool zipPackage;
    QString filePath;
    QMap<quint16, FirmwareRecord> records;
    QMap<int, quint16> productIdByKind;
    QString packageText;  // kept for completeness; nothing reads it
};

#pragma once
// The updater of one Avnera-based device: switches it from its application to
// its boot mode, waits for it to come back with the boot-mode ids, and has a
// Flasher write the image on a worker thread.

#include "devicedescription.h"
#include "firmwareupdater.h"

#include <QByteArray>
#include <QString>

class AvneraFirmwareUpdaterPrivate;
class QObject;

class AvneraFirmwareUpdater : public FirmwareUpdater {
    Q_OBJECT
public:
    AvneraFirmwareUpdater(QObject* parent, const DeviceDescription& description, QByteArray&& firmware);
    ~AvneraFirmwareUpdater() override;

public slots:
    void flashDevice() override;

private:
    AvneraFirmwareUpdaterPrivate* d;
};

// Starts the device uninstaller for the normal-mode ids (in decimal) from the
// application's directory and returns at once; nothing waits for it.
void launchDeviceUninstaller(QObject* parent, quint16 vendorId, quint16 productId);
// The uninstaller's file name for a 32-bit process on 64-bit Windows or not.
QString deviceUninstallerName(bool wow64);
// Whether this 32-bit process runs on 64-bit Windows; false on any failure.
bool isRunningUnderWow64();

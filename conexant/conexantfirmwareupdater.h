#pragma once

#include "devicedescription.h"
#include "firmwareupdater.h"

#include <QString>

class ConexantFirmwareUpdaterPrivate;

// Updates one Conexant-based device from an S37 patch file through the Conexant library: the whole
// update runs inside flashDevice(), on the caller's thread.
class ConexantFirmwareUpdater : public FirmwareUpdater {
    Q_OBJECT
public:
    ConexantFirmwareUpdater(QObject* parent, const DeviceDescription& device, const QString& firmwarePath);
    ~ConexantFirmwareUpdater() override;

public slots:
    void flashDevice() override;

private:
    friend class ConexantFirmwareUpdaterPrivate;
    ConexantFirmwareUpdaterPrivate* d;
};

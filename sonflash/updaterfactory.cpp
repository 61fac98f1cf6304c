#include "updaterfactory.h"

#include "avnerafirmwareupdater.h"
#include "firmwareupdater.h"

#include <iostream>

namespace {

FirmwareUpdaterFactory& customFactory()
{
    static FirmwareUpdaterFactory factory;
    return factory;
}

// Stands in for an updater of a chip family that this build cannot update:
// the device's run ends with an error instead of being skipped silently.
class UnavailableUpdater : public FirmwareUpdater {
public:
    UnavailableUpdater(QObject* parent, const DeviceDescription& description, bool isAvnera)
        : FirmwareUpdater(parent)
        , productId(description.productId)
        , isAvnera(isAvnera)
    {
    }

    void flashDevice() override
    {
        std::cerr << "No " << (isAvnera ? "Avnera" : "Conexant") << " updater for device " << productId
                  << std::endl;
        emit flashingError(isAvnera ? DeviceUnavailable : DeviceNotConnected);
    }

private:
    quint16 productId;
    bool isAvnera;
};

} // namespace

FirmwareUpdater* createFirmwareUpdater(QObject* parent, const DeviceDescription& description, bool isAvnera,
                                       QByteArray&& image, const QString& firmwarePath)
{
    if (customFactory())
        return customFactory()(parent, description, isAvnera, std::move(image), firmwarePath);
    if (isAvnera)
        return new AvneraFirmwareUpdater(parent, description, std::move(image));
    // The Conexant updater is not part of this build yet; it is made here once it is:
    //   new ConexantFirmwareUpdater(parent, description, firmwarePath)
    Q_UNUSED(firmwarePath);
    return new UnavailableUpdater(parent, description, isAvnera);
}

void setFirmwareUpdaterFactory(FirmwareUpdaterFactory factory)
{
    customFactory() = std::move(factory);
}

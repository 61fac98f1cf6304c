/*
 * Picks the updater for a device: a factory set by setFirmwareUpdaterFactory() wins, otherwise the
 * Avnera flag decides. The Avnera updater gets the image bytes, the Conexant one the firmware
 * path.
 */
#include "updaterfactory.h"

#include "avnerafirmwareupdater.h"
#include "conexantfirmwareupdater.h"
#include "firmwareupdater.h"

namespace {

FirmwareUpdaterFactory& customFactory()
{
    // Built at the first call, so it is usable even during static initialization.
    static FirmwareUpdaterFactory factory;
    return factory;
}

} // namespace

FirmwareUpdater* createFirmwareUpdater(QObject* parent, const DeviceDescription& description, bool isAvnera,
                                       QByteArray&& image, const QString& firmwarePath)
{
    if (customFactory())
        return customFactory()(parent, description, isAvnera, std::move(image), firmwarePath);
    if (isAvnera)
        return new AvneraFirmwareUpdater(parent, description, std::move(image));
    return new ConexantFirmwareUpdater(parent, description, firmwarePath);
}

void setFirmwareUpdaterFactory(FirmwareUpdaterFactory factory)
{
    customFactory() = std::move(factory);
}

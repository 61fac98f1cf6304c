#pragma once

#include "devicedescription.h"

#include <QByteArray>
#include <QString>

#include <functional>

class FirmwareUpdater;
class QObject;

// Makes the updater for one device of a run: the image is the package's image
// for the device's kind in Avnera mode (empty otherwise), the path is the
// firmware file's. The result is a child of `parent`.
using FirmwareUpdaterFactory = std::function<FirmwareUpdater*(
    QObject* parent, const DeviceDescription& description, bool isAvnera, QByteArray&& image,
    const QString& firmwarePath)>;

FirmwareUpdater* createFirmwareUpdater(QObject* parent, const DeviceDescription& description, bool isAvnera,
                                       QByteArray&& image, const QString& firmwarePath);

// Replaces the way updaters are made (tests drive the controller with
// scripted updaters); an empty function restores the built-in one.
void setFirmwareUpdaterFactory(FirmwareUpdaterFactory factory);

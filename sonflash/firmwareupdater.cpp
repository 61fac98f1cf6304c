/*
 * Hands the updater to its QObject parent, if any, which deletes it.
 */
#include "firmwareupdater.h"

FirmwareUpdater::FirmwareUpdater(QObject* parent)
    : QObject(parent)
{
}

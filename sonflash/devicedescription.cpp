/*
 * Turns option text into a device's path and USB ids, both ids passing through one range-checked
 * parser.
 */
#include "devicedescription.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QString>

bool parseUsbId(const QString& text, quint16& id)
{
    bool ok = false;
    // Parsed as an int, wider than the id, so "10000" arrives as 65536 and fails the range check
    // instead of being cut to 0.
    const int value = text.toInt(&ok, 16);
    if (!ok || value < 1 || value > 0xFFFF)
        return false;
    id = static_cast<quint16>(value);
    return true;
}

bool readDeviceDescription(DeviceDescription& out, const QCommandLineOption& pathOption,
                           const QCommandLineOption& vendorIdOption,
                           const QCommandLineOption& productIdOption, const QCommandLineParser& parser)
{
    const std::wstring path = parser.value(pathOption).toStdWString();
    if (path.empty())
        return false;
    // Both ids are parsed into locals first, so a bad vendor id cannot leave `out` half filled.
    quint16 productId = 0;
    if (!parseUsbId(parser.value(productIdOption), productId))
        return false;
    quint16 vendorId = 0;
    if (!parseUsbId(parser.value(vendorIdOption), vendorId))
        return false;
    out.devicePath = path;
    out.vendorId = vendorId;
    out.productId = productId;
    return true;
}

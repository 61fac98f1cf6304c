#pragma once

#include <QtGlobal>

#include <cstdint>
#include <string>

class QCommandLineOption;
class QCommandLineParser;

// Which of the two devices of a product a description stands for; it also
// selects the device's image in the firmware package.
enum DeviceKind : int32_t {
    HostDevice = 1,
    ClientDevice = 2,
};

// One device to update, as the command line gives it. A plain value: copied
// into the controller and into each updater.
struct DeviceDescription {
    std::wstring devicePath;      // interface path in normal (application) mode
    quint16 vendorId = 0;         // USB ids in normal mode
    quint16 productId = 0;
    quint16 flashVendorId = 0;    // USB ids in boot (flash) mode
    quint16 flashProductId = 0;
    DeviceKind kind = HostDevice;
};

// Boot-mode ids that an Avnera device shows while it is being flashed.
constexpr quint16 kFlashVendorId = 0x170D;
constexpr quint16 kHostFlashProductId = 0x0100;
constexpr quint16 kClientFlashProductId = 0x0101;

// Reads a hexadecimal USB id as given on the command line ("0x" prefix
// optional). Fails for values that are not numbers or lie outside 1..0xFFFF:
// cutting a larger value to 16 bits would aim the update at another device.
bool parseUsbId(const QString& text, quint16& id);

// Fills devicePath, vendorId and productId of `out` from three parsed options;
// the other fields are left alone. On failure `out` is unchanged.
bool readDeviceDescription(DeviceDescription& out, const QCommandLineOption& pathOption,
                           const QCommandLineOption& vendorIdOption,
                           const QCommandLineOption& productIdOption, const QCommandLineParser& parser);

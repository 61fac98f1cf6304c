/*
 * Turns the command line into a list of one or two devices and hands it, with the firmware path
 * and the Avnera flag, to the controller that does the flashing. The checks run from missing
 * options through ids that do not parse to the firmware file, and the first that fails returns -1
 * before COM is initialized or a controller exists. From then on the work happens inside the event
 * loop, and the controller's finished signal supplies the exit code.
 */
#include "sonflashmain.h"

#include "devicedescription.h"
#include "flashingcontroller.h"
#include "timerresolution.h"

#include <objbase.h>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>

#include <list>

namespace {

// COM for the main thread, which the default-endpoint snapshot needs. It is
// released only after the controller, and with it the snapshot, is gone.
class ComApartment {
public:
    void initialize()
    {
        // SUCCEEDED also covers S_FALSE, COM already being initialized on this thread, which needs
        // its own CoUninitialize too; after a failure there must be none. The flag balances one
        // call, so call this once.
        initialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    }
    ~ComApartment()
    {
        if (initialized)
            CoUninitialize();
    }

private:
    bool initialized = false;
};

} // namespace

int sonflashMain(int argc, char** argv)
{
    // Held from the very start; every way out of the process gives it back.
    holdFineTimerResolution();
    ComApartment com;  // declared first: outlives the application and its controller
    QCoreApplication app(argc, argv);

    QCommandLineParser parser;
    // Lets -host-path mean the same as --host-path; Qt's default mode would read it as the
    // single-letter options h, o, s and so on.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();

    const QCommandLineOption hostPath("host-path", "Host device path", "device_path");
    const QCommandLineOption hostVid("host-vid", "Host device vid", "host_vendor_id");
    const QCommandLineOption hostPid("host-pid", "Host device pid", "host_product_id");
    const QCommandLineOption clientPath("client-path", "Client device path", "device_path");
    const QCommandLineOption clientVid("client-vid", "Client device vid", "client_vendor_id");
    const QCommandLineOption clientPid("client-pid", "Client device pid", "client_product_id");
    const QCommandLineOption firmware("firmware", "Firmware file path (*.zip)", "filepath");
    const QCommandLineOption ulvenorVendorId("ulvenorVendorId", "Device vendor id", "ulvenor_vendor_id", "0x4d3f");
    const QCommandLineOption chipManufacturer("chipManufacturer", "Device chip manufacturer", "[chipManufacturer]",
                                              QString());
    const QCommandLineOption obelServer("obelserver-id", "Name of OBEL server", "obelserver-id");
    const QCommandLineOption updServer("updserver-id", "Name of sonflash server", "updserver-id");
    for (const QCommandLineOption* option : {&hostPath, &hostVid, &hostPid, &clientPath, &clientVid, &clientPid,
                                             &firmware, &ulvenorVendorId, &chipManufacturer, &obelServer,
                                             &updServer})
        parser.addOption(*option);

    // Ends the process itself on an unknown option, a missing value or --help.
    parser.process(app);

    // A device counts only with its path, pid and vid all given. A partly given one is ignored
    // without a message if the other is complete: a full host plus a lone --client-vid flashes the
    // host alone.
    const bool hostComplete = parser.isSet(hostPath) && parser.isSet(hostPid) && parser.isSet(hostVid);
    const bool clientComplete = parser.isSet(clientPath) && parser.isSet(clientPid) && parser.isSet(clientVid);
    if (!hostComplete && !clientComplete)
        return -1;
    if (!parser.isSet(firmware))
        return -1;

    const bool isAvnera = parser.value(chipManufacturer).compare("avnera", Qt::CaseInsensitive) == 0;

    quint16 vendorId = 0;
    // Without the option, value() yields the default 0x4d3f declared above, so the option may be
    // left out.
    if (!parseUsbId(parser.value(ulvenorVendorId), vendorId))
        return -1;

    std::list<DeviceDescription> devices;
    if (hostComplete) {
        DeviceDescription host;
        if (!readDeviceDescription(host, hostPath, hostVid, hostPid, parser))
            return -1;
        host.flashVendorId = kFlashVendorId;
        host.flashProductId = kHostFlashProductId;
        host.kind = HostDevice;
        devices.push_back(host);
    }
    if (clientComplete) {
        DeviceDescription client;
        if (!readDeviceDescription(client, clientPath, clientVid, clientPid, parser))
            return -1;
        client.flashVendorId = kFlashVendorId;
        client.flashProductId = kClientFlashProductId;
        client.kind = ClientDevice;
        devices.push_back(client);
    }

    const QString firmwarePath = parser.value(firmware);
    const QFileInfo firmwareFile(firmwarePath);
    // An empty path given on the command line passes the isSet() check above, and a folder can be
    // readable, so both are ruled out here.
    if (firmwarePath.isEmpty() || !firmwareFile.isFile() || !firmwareFile.isReadable())
        return -1;

    const QString obelServerName = parser.value(obelServer);
    const QString updServerName = parser.value(updServer);

    com.initialize();
    auto* controller = new FlashingController(&app, vendorId, devices, firmwarePath, obelServerName,
                                              updServerName, isAvnera);
    // The signal's argument becomes the return value of exec() and so the exit code. exit() acts
    // only on a running event loop, so the signal has to come after exec() has started.
    QObject::connect(controller, &FlashingController::finished, &app, &QCoreApplication::exit);
    return app.exec();
}

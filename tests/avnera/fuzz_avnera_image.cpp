// libFuzzer entry: the record searches over arbitrary image bytes.
#include "audiofwfilereader.h"

#include <QtGlobal>

#include <cstddef>
#include <cstdint>

// The searches write debug lines; millions of them would only slow the run down.
static void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const quint16 vendorId = quint16(data[0] | (data[1] << 8));
    const QByteArray image(reinterpret_cast<const char*>(data + 2), int(size - 2));
    const AudioFwFileReader reader(&image);
    const FirmwareVersionInfo info = readFirmwareVersionInfo(reader);
    if (info.kind != 0 && info.kind != 1 && info.kind != 2)
        __builtin_trap();
    detectFirmwarePid(reader, vendorId);
    return 0;
}

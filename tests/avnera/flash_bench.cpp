// A benchmark, not a test: one whole flash of a 64 KiB image at real speed
// against the simulated VMI chip. Prints the wall time against the pauses the
// flash is made of (20 ms per download chunk, 1 s per block, 100 ms per
// register read, 2 s at the end), the CPU time and the peak memory.
//   avnera_flash_bench [image bytes]
#include "avneracommand.h"
#include "devicelistener.h"
#include "flasher.h"

#include "avnera_support.h"

#include <QCoreApplication>

#include <windows.h>
#include <timeapi.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peakKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int size = argc > 1 ? std::atoi(argv[1]) : 65536;
    if (size <= 0 || size > 65536) {
        std::fprintf(stderr, "image size: 1 to 65536 bytes\n");
        return 1;
    }
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    sim::machine().reset();
    sim::machine().setClockScale(1);
    sim::AvneraConfig config = avneratest::chipConfig(12, 3);
    config.startInBoot = true;
    const auto chip = avneratest::plugChip(config);
    HidDevicePtr device = openHidDevice(avneratest::hidPath(chip.id), 3, 3);
    if (!device) {
        std::fprintf(stderr, "the simulated chip did not open\n");
        return 1;
    }
    // What one feature transfer costs on this machine, for reading the figures below.
    const int probes = 200;
    const auto probeStart = std::chrono::steady_clock::now();
    for (int i = 0; i < probes; ++i)
        sendVmiCommand40(device);
    const double perTransferMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - probeStart).count() / probes;
    // And what one of the flash's 20 ms pauses lasts, at the 1 ms timer resolution the Flasher asks for.
    timeBeginPeriod(1);
    const int pauses20 = 50;
    const auto pauseStart = std::chrono::steady_clock::now();
    for (int i = 0; i < pauses20; ++i)
        Sleep(20);
    const double pauseMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - pauseStart).count() / pauses20;
    timeEndPeriod(1);
    const QByteArray image = avneratest::testImage(size);
    int ends = 0;
    bool ok = false;
    Flasher flasher(std::move(device));
    QObject::connect(&flasher, &Flasher::flashingFinished, [&] { ++ends, ok = true; });
    QObject::connect(&flasher, &Flasher::flashingError, [&](int) { ++ends; });

    const double cpuBefore = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    flasher.operate(image, 2);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpuBefore;

    const int blocks = (size + 4095) / 4096;
    const int chunks = (size / 4096) * 16 + ((size % 4096) + 255) / 256;
    const double pauses = (chunks * 20 + blocks * 1000 + 2 * 100 + 2000) / 1000.0;
    const std::vector<uint8_t> nv = chip.model->nv();
    const bool same = ok && std::equal(image.begin(), image.end(), nv.begin(),
                                       [](char a, uint8_t b) { return uint8_t(a) == b; });
    std::printf("image %d bytes: %d blocks, %d chunks; %s, NV %s the image\n", size, blocks, chunks,
                ends == 1 && ok ? "finished" : "FAILED", same ? "equals" : "DIFFERS FROM");
    std::printf("wall %.3f s / pauses %.3f s = %.4f\n", wall, pauses, wall / pauses);
    std::printf("one feature transfer %.3f ms (mean of %d), one 20 ms pause %.3f ms (mean of %d)\n", perTransferMs,
                probes, pauseMs, pauses20);
    std::printf("cpu %.3f s (%.1f%% of the wall time), peak memory %ld KiB\n", cpu, 100.0 * cpu / wall, peakKiB());
    sim::machine().reset();
    return same ? 0 : 1;
}

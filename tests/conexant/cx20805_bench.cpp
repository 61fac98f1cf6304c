// Benchmark, not a test: a whole upgrade of a 1 MiB SFS image at real speed against the simulated
// CX20805 with the flash latencies of cx20805-bench.json (45 ms per erase, 11 ms per program). Prints
// the wall time against the device's own latencies, the CPU time and the peak memory.
#include "CxAudioHidDev20805.h"
#include "CxAudioHidLib.h"

#include "devices/cx20805/cx20805_device.h"
#include "devices/cx20805/sfs_image_builder.h"
#include "sim/machine.h"

#include <timeapi.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

int main()
{
    using sim::SfsImageBuilder;
    // One header, 256 blocks: populated 2 to 254, END at 255 (type 5 onto a one-partition flash).
    SfsImageBuilder b(256, 7);
    sim::SfsHeader h;
    h.populatedFirst = 2;
    h.populatedLast = 254;
    h.locations[0] = 3;
    b.header(0, h).region(2, 'M', 1).region(3, 'J', 251).region(254, 'K', 1).region(255, 'O', 1);
    const auto path = std::filesystem::temp_directory_path() / "cx20805_bench.sfs";
    {
        const auto& bytes = b.bytes();
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    sim::cx20805::CapeConfig config;
    config.flashPicture = SfsImageBuilder::onePartitionFlash().build();
    config.eraseMs = 45;
    config.programMs = 11;
    sim::machine().reset();
    sim::machine().setClockScale(1);
    auto model = std::make_shared<sim::Cx20805Device>(config);
    sim::PlugOptions o;
    o.name = "cape";
    o.family = "cx20805";
    sim::machine().plug(model, o);
    sim::machine().waitIdle(5000);
    // As Sonflash does, the process asks for 1 ms timer resolution.
    timeBeginPeriod(1);
    uint32_t status = 0;
    ICxAudioHidDev* dev = ConnectByVendorProduct(0x0572, 0x0805, &status);
    if (!dev || status) {
        std::fprintf(stderr, "no device (%u)\n", status);
        return 1;
    }
    const uint32_t erases0 = model->erases(), programs0 = model->programs();
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = std::chrono::steady_clock::now();
    status = dev->EepromPatch(3, path.wstring().c_str(), nullptr);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const uint32_t erases = model->erases() - erases0, programs = model->programs() - programs0;
    const double device = (erases * 45.0 + programs * 11.0) / 1000.0;
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    const double cpu = seconds(after.ru_utime) - seconds(before.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_stime);
    std::printf("status %u: %u erases, %u programs, %zu commands\n", status, erases, programs, model->commands().size());
    std::printf("wall %.3f s, device latencies %.3f s, ratio %.3f\n", wall, device, wall / device);
    std::printf("cpu %.3f s, peak memory %ld KiB\n", cpu, after.ru_maxrss);
    dev->Release();
    Disconnect();
    timeEndPeriod(1);
    std::filesystem::remove(path);
    sim::machine().reset();
    return status == 0 ? 0 : 1;
}

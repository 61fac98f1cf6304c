// Benchmark, not a test: a whole upgrade of a 1 MiB SFS image at real speed against the simulated
// CX20805 with the flash latencies of cx20805-bench.json (45 ms per erase, 11 ms per program). Prints
// the wall time against the device's own latencies, the CPU time and the peak memory, and the same
// upgrade against a flash without latencies: what the commands themselves cost on this machine.
// Beside each, what the simulated machine keeps of the run (its transcript, the model's record of
// the commands), most of the peak. Run it by hand (argument: passes, 1 by default).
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

namespace {

double cpuSeconds()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(r.ru_utime) + seconds(r.ru_stime);
}

// One upgrade onto a one-partition flash whose erases and programs take that long; false when it failed.
bool upgrade(const std::filesystem::path& image, uint64_t eraseMs, uint64_t programMs)
{
    using sim::SfsImageBuilder;
    sim::cx20805::CapeConfig config;
    config.flashPicture = SfsImageBuilder::onePartitionFlash().build();
    config.eraseMs = eraseMs;
    config.programMs = programMs;
    sim::machine().reset();
    auto model = std::make_shared<sim::Cx20805Device>(config);
    sim::PlugOptions o;
    o.name = "cape";
    o.family = "cx20805";
    sim::machine().plug(model, o);
    sim::machine().waitIdle(5000);
    uint32_t status = 0;
    ICxAudioHidDev* dev = ConnectByVendorProduct(0x0572, 0x0805, &status);
    if (!dev || status) {
        std::fprintf(stderr, "no device (%u)\n", status);
        return false;
    }
    const uint32_t erases0 = model->erases(), programs0 = model->programs();
    const size_t commands0 = model->commands().size();
    const double cpu0 = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    status = dev->EepromPatch(3, image.wstring().c_str(), nullptr);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuSeconds() - cpu0;
    const uint32_t erases = model->erases() - erases0, programs = model->programs() - programs0;
    const size_t commands = model->commands().size() - commands0;
    const double device = (double(erases) * double(eraseMs) + double(programs) * double(programMs)) / 1000.0;
    std::printf("%llu ms per erase, %llu ms per program: status %u, %u erases, %u programs, %zu commands\n",
                static_cast<unsigned long long>(eraseMs), static_cast<unsigned long long>(programMs), status, erases,
                programs, commands);
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    if (device > 0)
        std::printf("  wall %.3f s, device latencies %.3f s, ratio %.3f; cpu %.3f s", wall, device, wall / device, cpu);
    else
        std::printf("  wall %.3f s, %.1f us per command; cpu %.3f s", wall, wall * 1e6 / double(commands), cpu);
    std::printf("; peak memory so far %ld KiB\n", r.ru_maxrss);
    // What the stand-in keeps of the run in memory, which a device would not.
    size_t transcriptBytes = 0;
    const auto transcript = sim::machine().transcript();
    for (const auto& line : transcript)
        transcriptBytes += line.capacity() + sizeof line;
    std::printf("  kept by the simulated machine: a transcript of %zu lines (%zu KiB), %zu command records (%zu KiB)\n",
                transcript.size(), transcriptBytes / 1024, model->commands().size(),
                model->commands().size() * sizeof(sim::cx20805::CapeRecord) / 1024);
    dev->Release();
    Disconnect();
    sim::machine().reset();
    return status == 0;
}

} // namespace

int main(int argc, char** argv)
{
    using sim::SfsImageBuilder;
    const int passes = argc > 1 ? std::atoi(argv[1]) : 1;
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
    // As Sonflash does, the process asks for 1 ms timer resolution.
    timeBeginPeriod(1);
    bool ok = true;
    for (int i = 0; i < passes && ok; ++i)
        ok = upgrade(path, 45, 11) && upgrade(path, 0, 0);
    timeEndPeriod(1);
    std::filesystem::remove(path);
    return ok ? 0 : 1;
}

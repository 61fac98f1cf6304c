// A whole EEPROM patch through the library at real speed against the simulated chips: wall time
// beside the device's own latency (one per report it receives) and the pauses the patch path
// prescribes, and the process's CPU time beside it. The floor is the same number of bare report
// round trips with the same latency against an echoing device: what the host's timers and threads
// make of that latency on this machine, without the library. A benchmark, not a test: run it by
// hand (arguments: the device latency in ms, 1 by default; passes per chip, 3 by default).
#include "CxAudioHidLib.h"
#include "s37_file.h"

#include "devices/conexant/conexant_device.h"
#include "devices/generic/generic_hid_model.h"
#include "sim/machine.h"

#include <windows.h>

#include <timeapi.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Chip {
    const char* model;
    uint16_t pid;
    char digit;
    uint8_t signature;
    uint32_t bytes;      // the patch: the whole EEPROM below the chip's end limit
    double pausesMs;     // prescribed by the patch path besides the reports
    const char* what;
};

// The CX2076x moves one byte per report and answers each; its end limit keeps the last byte out
// of a patch. The CX2070x moves 32 and is asked again for each; it pauses 10 ms after enabling
// EEPROM writes.
const Chip kChips[] = {
    {"cx2076x", 0x0C76, '5', 's', 8191, 0, "layout 0, 1 byte per report"},
    {"cx2070x", 0x0C70, '2', 'S', 8192, 10, "layout 1, 32 bytes per report"},
};

double cpuSeconds()
{
    return double(std::clock()) / CLOCKS_PER_SEC;
}

// `reports` writes, each waited for, each followed by the read of its echo.
double floorMs(uint64_t reports, uint64_t latency)
{
    sim::machine().reset();
    sim::GenericHidConfig config = sim::GenericHidConfig::simple(0x1234, 0x5678, 0xFF00, 33, 37, 0);
    config.echo = true;
    config.identity.interfaces[0].collections[0].outputReportIds = {4};
    config.identity.interfaces[0].collections[0].inputReportIds = {4};
    sim::PlugOptions options;
    options.latencyMs = latency;
    const sim::DeviceId id = sim::machine().plug(sim::makeGenericModel(config), options);
    sim::machine().waitIdle(5000);
    std::wstring path;
    for (const sim::DevNode& n : sim::machine().nodes())
        for (const sim::DevInterface& i : n.interfaces)
            if (n.device == id && i.classGuid == sim::kHidInterfaceGuid)
                path = i.path;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    uint8_t report[37] = {4};
    uint8_t answer[33] = {};
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < reports; ++i) {
        DWORD n = 0;
        OVERLAPPED w{};
        w.hEvent = event;
        WriteFile(file, report, sizeof report, nullptr, &w);
        WaitForSingleObject(event, 100);
        GetOverlappedResult(file, &w, &n, FALSE);
        OVERLAPPED r{};
        r.hEvent = event;
        ReadFile(file, answer, sizeof answer, nullptr, &r);
        WaitForSingleObject(event, 100);
        GetOverlappedResult(file, &r, &n, FALSE);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    CloseHandle(event);
    CloseHandle(file);
    return ms;
}

} // namespace

int main(int argc, char** argv)
{
    const uint64_t latency = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1;
    const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    // As Sonflash does: pauses last what they ask, not a whole timer tick.
    timeBeginPeriod(1);
    std::printf("EEPROM patch of 8 KiB at real speed, device latency %llu ms per report\n",
                static_cast<unsigned long long>(latency));
    std::printf("%-8s %-30s %8s %9s %9s %6s %9s %6s %7s %7s\n", "chip", "", "reports", "wall ms", "device ms",
                "ratio", "floor ms", "ratio", "library", "cpu ms");
    for (const Chip& c : kChips) {
        for (int pass = 0; pass < passes; ++pass) {
            sim::machine().reset();
            Disconnect();
            sim::PlugOptions options;
            options.name = c.model;
            options.latencyMs = latency;
            const sim::DeviceId id = sim::machine().plug(c.model, nlohmann::json{{"name", c.model}}, options);
            sim::machine().waitIdle(5000);
            auto model = std::dynamic_pointer_cast<sim::ConexantDevice>(sim::machine().model(id));
            uint32_t status = 0;
            ICxAudioHidDev* device = ConnectByVendorProduct(0x4D3F, c.pid, &status);
            if (!device || !model) {
                std::printf("%s: not connected (%u)\n", c.model, status);
                return 1;
            }

            std::vector<uint8_t> image = model->eeprom();
            image.resize(c.bytes);
            for (uint32_t a = 0x80; a < c.bytes; ++a)
                image[a] = uint8_t(((a * 7 + 3) & 0xFF) == 'L' ? 'M' : (a * 7 + 3));
            image[41] = c.signature;
            cxtest::S37Image s37(32);  // a record per report on the layout-1 chip
            s37.put(0, image);
            const std::wstring path = s37.write(std::string("bench_") + c.model + ".s37", c.digit, 0x80);

            model->clearEvents();
            sim::machine().clearTranscript();
            const uint64_t reportsBefore = sim::machine().dump()["devices"][0]["memories"]["commands"];
            const double cpu0 = cpuSeconds();
            const auto t0 = Clock::now();
            const CxStatus patched = device->EepromPatch(3, path.c_str(), nullptr);
            const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            const double cpuMs = (cpuSeconds() - cpu0) * 1000;
            const uint64_t reports =
                uint64_t(sim::machine().dump()["devices"][0]["memories"]["commands"]) - reportsBefore;
            const double deviceMs = double(reports * latency) + c.pausesMs;
            device->Release();
            Disconnect();
            std::remove(std::filesystem::path(path).string().c_str());
            const double floor = floorMs(reports, latency) + c.pausesMs;
            std::printf("%-8s %-30s %8llu %9.1f %9.1f %6.3f %9.1f %6.3f %7.3f %7.1f%s\n", c.model, c.what,
                        static_cast<unsigned long long>(reports), wallMs, deviceMs, wallMs / deviceMs, floor,
                        floor / deviceMs, wallMs / floor, cpuMs, patched == 0 ? "" : "  (patch failed)");
        }
    }
    timeEndPeriod(1);
    sim::machine().reset();
    return 0;
}

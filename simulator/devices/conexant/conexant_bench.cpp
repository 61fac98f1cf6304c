// What the chip models cost per report: a whole 8 KiB EEPROM image written as
// a host patches it, at real speed with no latency, on a layout-0 chip (one
// byte per report, each answered) and a layout-1 chip (32 bytes per report,
// each re-sent without the write bit and answered), beside the same reports
// against a device that only echoes them (the floor). A benchmark, not a
// test: run it by hand (argument: passes per figure, 3 by default).
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/generic/generic_hid_model.h"
#include "sim/machine.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

// One open HID handle with the event and report lengths its transfers use. Both calls share the
// single event, so only one transfer may be in flight at a time; the handles are closed by run(),
// not by a destructor.
struct Port {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;
  DWORD in = 0, out = 0;

  // Blocks until the write finishes, with no timeout. The report must hold at least `out` bytes,
  // because that length is written whatever the vector's size.
  bool send(Bytes &report) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD n = 0;
    if (WriteFile(file, report.data(), out, &n, &ov)) return true;
    return GetLastError() == ERROR_IO_PENDING && GetOverlappedResult(file, &ov, &n, TRUE);
  }
  bool receive(Bytes &buffer) {
    OVERLAPPED ov{};
    ov.hEvent = event;
    DWORD n = 0;
    if (ReadFile(file, buffer.data(), in, &n, &ov)) return true;
    // An answer gets 100 ms to arrive; after that the read counts as failed.
    if (GetLastError() != ERROR_IO_PENDING || WaitForSingleObject(event, 100) != WAIT_OBJECT_0) {
      CancelIo(file);
      // Waits for the cancelled read to end, since `ov` and the buffer must stay valid until the
      // system has finished with them.
      GetOverlappedResult(file, &ov, &n, TRUE);
      return false;
    }
    return GetOverlappedResult(file, &ov, &n, FALSE) != FALSE;
  }
};

// Looks through the node list once, without retrying. If several HID interfaces match, the last
// one opened is kept; if none does, the handle stays invalid and the first send fails.
Port open(sim::DeviceId id, DWORD in, DWORD out) {
  Port p;
  p.in = in;
  p.out = out;
  for (const sim::DevNode &n : sim::machine().nodes())
    if (n.device == id)
      for (const sim::DevInterface &i : n.interfaces)
        if (i.classGuid == sim::kHidInterfaceGuid)
          p.file = CreateFileW(i.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  p.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return p;
}

// Sums the inverted bytes from index 1 up to but not including `end`, modulo 256; the report id at
// index 0 is left out. For A0 00 00 00 this is 5F + 3 * FF = 35C, so 5C.
uint8_t checksum(const Bytes &r, size_t end) {
  unsigned sum = 0;
  for (size_t i = 1; i < end; ++i) sum += static_cast<uint8_t>(~r[i]);
  return static_cast<uint8_t>(sum);
}

// One patch of `size` bytes; the number of reports sent, 0 on a failure.
size_t patch(Port &p, int layout, uint32_t size) {
  Bytes cmd(p.out, 0), answer(p.in, 0);
  size_t reports = 0;
  if (layout == 0) {
    cmd[0] = 8;
    for (uint32_t a = 0; a < size; ++a) {
      // The low five bits carry address bits 8 to 12, so `size` can be at most 8192. Address
      // 0x1234 gives B2 here and 34 in the next byte.
      cmd[1] = static_cast<uint8_t>(0x80 | 0x20 | ((a >> 8) & 0x1F));
      cmd[2] = a & 0xFF;
      cmd[4] = static_cast<uint8_t>(a * 7);
      // Must come after the other bytes are set, as it covers bytes 1 to 4.
      cmd[5] = checksum(cmd, 5);
      if (!p.send(cmd) || !p.receive(answer)) return 0;
      ++reports;
    }
  } else {
    cmd[0] = 4;
    // Whole blocks only: a size that is not a multiple of 32 is rounded up.
    for (uint32_t a = 0; a < size; a += 32) {
      cmd[1] = 0x40 | 0x20;
      cmd[2] = 32;
      cmd[3] = (a >> 8) & 0xFF;
      cmd[4] = a & 0xFF;
      for (int i = 0; i < 32; ++i) cmd[5 + i] = static_cast<uint8_t>((a + i) * 7);
      if (!p.send(cmd)) return 0;
      // The same address and data go out again with just 0x40 cleared, and an answer is read only
      // after this second send.
      cmd[1] = 0x20;
      if (!p.send(cmd) || !p.receive(answer)) return 0;
      reports += 2;
    }
  }
  return reports;
}

struct Figure {
  double wallMs = 0, cpuMs = 0;
  size_t reports = 0;
};

Figure run(const char *family, bool floor, int passes) {
  sim::machine().reset();
  const int layout = std::string(family) == "cx2076x" ? 0 : 1;
  // Lengths include the id byte: 37 is five header bytes plus 32 of data.
  const DWORD in = layout == 0 ? 3 : 33, out = layout == 0 ? 6 : 37;
  sim::DeviceId id;
  if (floor) {
    sim::GenericHidConfig c =
        sim::GenericHidConfig::simple(0x1234, 0x5678, 0x000C, static_cast<uint16_t>(in), static_cast<uint16_t>(out), 0);
    c.echo = true;
    for (sim::UsbInterface &itf : c.identity.interfaces)
      for (sim::HidCollection &col : itf.collections) {
        col.outputReportIds = {static_cast<uint8_t>(layout == 0 ? 8 : 4)};
        col.inputReportIds = col.outputReportIds; // the echo keeps the id
      }
    id = sim::machine().plug(sim::makeGenericModel(c));
  } else {
    id = sim::machine().plug(family, {{"model", family}});
  }
  // Has to precede open(), which sees only the nodes present at that moment.
  sim::machine().waitIdle(5000);
  Port p = open(id, in, out);
  Figure f;
  const auto start = Clock::now();
  const std::clock_t cpu = std::clock();
  for (int i = 0; i < passes; ++i) {
    // 8192 bytes make 8192 reports in layout 0, and 256 blocks sent twice, so 512, in layout 1.
    const size_t n = patch(p, layout, 8192);
    if (n == 0) {
      std::fprintf(stderr, "%s: a report failed\n", family);
      std::exit(1);
    }
    f.reports += n;
  }
  f.cpuMs = 1000.0 * static_cast<double>(std::clock() - cpu) / CLOCKS_PER_SEC;
  f.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  CloseHandle(p.file);
  CloseHandle(p.event);
  return f;
}

} // namespace

int main(int argc, char **argv) {
  // Text that is not a number reads as 0 and is raised to 1, which keeps the divisions by `passes`
  // below valid.
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::printf("8 KiB patch, %d passes each; per pass, and per report\n", passes);
  for (const char *family : {"cx2076x", "cx2070x"}) {
    const Figure model = run(family, false, passes), floor = run(family, true, passes);
    const double n = static_cast<double>(model.reports) / passes;
    // Times are divided by passes, but the per-report figure uses the totals of all passes, with
    // 1000 turning milliseconds into microseconds.
    std::printf("%s: %.0f reports; model %.1f ms wall, %.1f ms cpu (%.1f us per report); echo %.1f ms wall, "
                "%.1f ms cpu\n",
                family, n, model.wallMs / passes, model.cpuMs / passes, 1000.0 * model.wallMs / model.reports,
                floor.wallMs / passes, floor.cpuMs / passes);
  }
  sim::machine().reset();
  return 0;
}

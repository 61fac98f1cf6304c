// Host cost of the HID layer against a simulated device with no latency,
// measured beside the direct stand-in calls it is built on (the floor).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <windows.h>

#include "devices/generic/GenericHidModel.h"
#include "sim/machine.h"

#include "abstracthiddevice.h"
#include "hidsdk.h"
#include "windowshiddevice.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F> double microsPerCall(int n, F f) {
  f(); // warm-up
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

bool waitOverlapped(HANDLE h, OVERLAPPED &ov, BOOL started) {
  DWORD bytes = 0;
  if (!started && GetLastError() != ERROR_IO_PENDING)
    return false;
  return GetOverlappedResult(h, &ov, &bytes, TRUE) != FALSE;
}

} // namespace

int main(int argc, char **argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  sim::machine().reset();
  auto config = sim::GenericHidConfig::simple(0x1234, 0x5678, 0xFF00, 65, 65, 65);
  config.echo = true;
  auto model = sim::makeGenericModel(config);
  const sim::DeviceId id = sim::machine().plug(model);
  sim::machine().waitIdle(5000);
  std::wstring path;
  for (const auto &node : sim::machine().nodes())
    if (node.device == id)
      for (const auto &itf : node.interfaces)
        if (itf.classGuid == sim::kHidInterfaceGuid && path.empty())
          path = itf.path;
  if (path.empty()) {
    std::fprintf(stderr, "no simulated device\n");
    return 1;
  }

  // The floor: the stand-in's calls on a handle of our own.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  std::vector<uint8_t> frame(65, 0);
  frame[0] = 0x07;
  const double floorFeature = microsPerCall(n, [&] { HidD_SetFeature(h, frame.data(), 65); });

  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof(ov));
  ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::vector<uint8_t> out(65, 0), in(65, 0);
  const double floorReport = microsPerCall(n, [&] {
    waitOverlapped(h, ov, WriteFile(h, out.data(), 65, nullptr, &ov));
    waitOverlapped(h, ov, ReadFile(h, in.data(), 65, nullptr, &ov));
  });
  CloseHandle(ov.hEvent);
  CloseHandle(h);

  // The layer: an inline feature request, and a report round trip through the completion thread.
  std::unique_ptr<AbstractHidDevice> d(
      AbstractHidDevice::create(std::make_shared<WindowsDeviceDescriptorHandle>(path)));
  if (!d->open(3, 3)) {
    std::fprintf(stderr, "device open failed\n");
    return 1;
  }
  d->setUseWorkerThread(false);
  auto payload = d->getReportBuffer(2);
  const double layerFeature = microsPerCall(n, [&] { d->setFeature(0x07, payload).get(); });
  d->setUseWorkerThread(true);
  const double workerFeature = microsPerCall(n, [&] { d->setFeature(0x07, payload).get(); });
  auto data = std::make_shared<std::vector<uint8_t>>(64, 0);
  auto input = std::make_shared<std::vector<uint8_t>>(65, 0);
  const double layerReport = microsPerCall(n, [&] {
    d->setReport(0x00, data).get();
    d->getReport(input).get();
  });
  d->close();

  std::printf("calls per figure: %d\n", n);
  std::printf("feature set, inline:        %8.2f us  (floor HidD_SetFeature %8.2f us, ratio %.2f)\n", layerFeature,
              floorFeature, layerFeature / floorFeature);
  std::printf("feature set, worker thread: %8.2f us  (ratio to floor %.2f)\n", workerFeature,
              workerFeature / floorFeature);
  std::printf("output+input round trip:    %8.2f us  (floor WriteFile/ReadFile %8.2f us, ratio %.2f)\n",
              layerReport, floorReport, layerReport / floorReport);
  return 0;
}

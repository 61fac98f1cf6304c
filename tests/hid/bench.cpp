// Host cost of the HID layer against a simulated device with no latency,
// measured beside the direct stand-in calls it is built on (the floor).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <windows.h>

#include "devices/generic/generic_hid_model.h"
#include "support/sim_devices.h"

#include "abstracthiddevice.h"
#include "hidsdk.h"
#include "windowshiddevice.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F> double microsPerCall(int n, F f) {
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i)
    f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The floor and the layer in alternating short batches, so that the load of
// the machine weighs on both alike; medians of the batches and of their ratios.
struct Figure {
  double floorUs, layerUs, ratio;
};
template <typename F, typename G> Figure compare(int rounds, int batch, F floorCall, G layerCall) {
  floorCall();
  layerCall();
  std::vector<double> floors, layers, ratios;
  for (int r = 0; r < rounds; ++r) {
    const double a = microsPerCall(batch, floorCall);
    const double b = microsPerCall(batch, layerCall);
    floors.push_back(a);
    layers.push_back(b);
    ratios.push_back(b / a);
  }
  return Figure{median(floors), median(layers), median(ratios)};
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
  testsupport::resetMachine();
  // Two like devices, one for the floor and one for the layer: each echoes its
  // output reports to the handles open on it only.
  auto plugEcho = [](uint16_t productId) {
    auto config = sim::GenericHidConfig::simple(0x1234, productId, 0xFF00, 65, 65, 65);
    config.identity.interfaces[0].collections[0].featureReportIds = {0x07};
    config.echo = true;
    return testsupport::plugDevice(sim::makeGenericModel(config)).path;
  };
  const std::wstring floorPath = plugEcho(0x5678), path = plugEcho(0x5679);
  if (floorPath.empty() || path.empty()) {
    std::fprintf(stderr, "no simulated device\n");
    return 1;
  }

  // The floor: the stand-in's calls on a handle of our own.
  HANDLE h = CreateFileW(floorPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "open failed\n");
    return 1;
  }
  std::unique_ptr<AbstractHidDevice> d(
      AbstractHidDevice::create(std::make_shared<WindowsDeviceDescriptorHandle>(path)));
  if (!d->open(3, 3)) {
    std::fprintf(stderr, "device open failed\n");
    return 1;
  }
  const int rounds = 31, batch = n / rounds > 0 ? n / rounds : 1;

  std::vector<uint8_t> frame(65, 0);
  frame[0] = 0x07;
  auto payload = d->getReportBuffer(2);
  d->setUseWorkerThread(false);
  const Figure inlineFeature = compare(
      rounds, batch, [&] { HidD_SetFeature(h, frame.data(), 65); }, [&] { d->setFeature(0x07, payload).get(); });
  d->setUseWorkerThread(true);
  const Figure workerFeature = compare(
      rounds, batch, [&] { HidD_SetFeature(h, frame.data(), 65); }, [&] { d->setFeature(0x07, payload).get(); });

  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof(ov));
  ov.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::vector<uint8_t> out(65, 0), in(65, 0);
  auto data = std::make_shared<std::vector<uint8_t>>(64, 0);
  auto input = std::make_shared<std::vector<uint8_t>>(65, 0);
  const Figure report = compare(
      rounds, batch,
      [&] {
        waitOverlapped(h, ov, WriteFile(h, out.data(), 65, nullptr, &ov));
        waitOverlapped(h, ov, ReadFile(h, in.data(), 65, nullptr, &ov));
      },
      [&] {
        d->setReport(0x00, data).get();
        d->getReport(input).get();
      });
  CloseHandle(ov.hEvent);
  CloseHandle(h);
  d->close();

  std::printf("%d calls per figure, medians of %d alternating batches (floor: the stand-in's calls)\n",
              rounds * batch, rounds);
  std::printf("feature set, inline:        %8.2f us  floor HidD_SetFeature   %8.2f us  ratio %.2f\n",
              inlineFeature.layerUs, inlineFeature.floorUs, inlineFeature.ratio);
  std::printf("feature set, worker thread: %8.2f us  floor HidD_SetFeature   %8.2f us  ratio %.2f\n",
              workerFeature.layerUs, workerFeature.floorUs, workerFeature.ratio);
  std::printf("output+input round trip:    %8.2f us  floor WriteFile+ReadFile %7.2f us  ratio %.2f\n",
              report.layerUs, report.floorUs, report.ratio);
  return 0;
}

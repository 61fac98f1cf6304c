// Starts a detector on the HID class, waits (bounded) for the enumeration of the
// present interfaces to complete, stops it. Exit code 0 on success.
#include "DeviceDetector.h"

#include <windows.h>

#include <cstdio>

namespace {

class SmokeListener : public DeviceDetectorListener {
public:
  explicit SmokeListener(HANDLE done_) : done(done_) {}
  void deviceArrived(DeviceInstance *instance) override {
    if (instance) std::fwprintf(stdout, L"arrived: %ls\n", instance->path.c_str());
  }
  void deviceEnumerationComplete(int count) override {
    std::fwprintf(stdout, L"enumeration complete: %d\n", count);
    SetEvent(done);
  }

private:
  HANDLE done;
};

} // namespace

int main() {
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!done) return 2;
  DeviceDetector *detector = DeviceDetector::create();
  if (!detector) return 3;
  SmokeListener listener(done);
  const DeviceFilter filter(DeviceInterfaceKindHid, 0, 0);
  int result = 0;
  if (!detector->start(&listener, &filter, 1)) {
    std::fwprintf(stdout, L"detector did not start\n");
    result = 4;
  } else if (WaitForSingleObject(done, 30000) != WAIT_OBJECT_0) {
    std::fwprintf(stdout, L"no enumeration-complete within 30 s\n");
    result = 5;
  }
  detector->stop();
  DeviceDetector::destroy(detector);
  CloseHandle(done);
  std::fflush(stdout);
  return result;
}

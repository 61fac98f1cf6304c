#include "DevflashMain.h"

#include <windows.h>
#include <shellapi.h>
#include <timeapi.h>

#include <string>
#include <vector>

#include "DDListener.h"
#include "DevflashOptions.h"
#include "DeviceDetector.h"

namespace {
// Windows rounds Sleep and the time-outs of waits up to the system timer tick
// (15.625 ms by default) unless the process asks for a finer one: each of the
// 5 ms pauses of a block would take a whole tick. Asked for once, for the whole
// run, and given back on every way out.
class FineTimerResolution {
public:
  FineTimerResolution() : granted(timeBeginPeriod(kPeriodMs) == TIMERR_NOERROR) {}
  ~FineTimerResolution() {
    if (granted) timeEndPeriod(kPeriodMs);
  }
  FineTimerResolution(const FineTimerResolution &) = delete;
  FineTimerResolution &operator=(const FineTimerResolution &) = delete;

private:
  static constexpr UINT kPeriodMs = 1;
  const bool granted;
};
} // namespace

int devflashMain() { return devflashMain(GetCommandLineW()); }

int devflashMain(const wchar_t *commandLine) {
  const FineTimerResolution resolution;
  Sleep(1000);

  int argc = 0;
  LPWSTR *argv = CommandLineToArgvW(commandLine, &argc);
  if (!argv) return DevflashBadOptions;
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  LocalFree(reinterpret_cast<HLOCAL>(argv));
  if (argc < 2) return DevflashBadOptions;
  return runDevflash(args);
}

namespace {
// Runs the detector with the listener until the end of the update or of the
// enumeration; the listener (and the processes it made) end with this call.
int detectAndUpdate(const DevflashOptions &options, DeviceDetector *detector, HANDLE doneEvent, DWORD waitMs) {
  DDListener listener(options.vid, options.pid, options.usagePage, options.paths, options.image, detector,
                      doneEvent, options.testStorage);

  DeviceFilter filter;
  filter.selector = 0;
  filter.interfaceKind = 1;
  filter.vendorId = options.vid < 0 ? 0 : static_cast<uint16_t>(options.vid & 0xFFFF);
  filter.productId = options.pid < 0 ? 0 : static_cast<uint16_t>(options.pid & 0xFFFF);

  int code;
  if (!detector->start(&listener, &filter, 1)) {
    code = DevflashBadOptions;
  } else if (WaitForSingleObject(doneEvent, waitMs) != WAIT_OBJECT_0) {
    code = DevflashWaitFailed;
  } else {
    code = processStarted.load() ? DevflashUpdateStarted : DevflashNoUpdate;
  }
  // No callback may reach the listener after this.
  detector->stop();
  // The worker has written its last line; let it end before the program does.
  if (NxpAppUpdateProcess *p = listener.startedProcess()) p->waitForEnd();
  return code;
}
} // namespace

int runDevflash(const std::vector<std::wstring> &args, DWORD waitMs) {
  processStarted = false;
  const DevflashOptions options = parseDevflashOptions(args);
  if (!devflashOptionsUsable(options)) return DevflashBadOptions;

  HANDLE doneEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Without the event the end of the update could never be seen.
  if (!doneEvent) return DevflashWaitFailed;

  DeviceDetector *detector = DeviceDetector::create();
  if (!detector) {
    CloseHandle(doneEvent);
    return DevflashBadOptions;
  }
  const int code = detectAndUpdate(options, detector, doneEvent, waitMs);
  // Nothing is left that could call back: the memory goes back before the end.
  DeviceDetector::destroy(detector);
  CloseHandle(doneEvent);
  return code;
}

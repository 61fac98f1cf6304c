// winmm: the timer resolution requests of this process.
#include <timeapi.h>

#include "winmm/timer_resolution.h"

#include <winapi_detail/test_hooks.h>

#include <map>
#include <mutex>

namespace {

std::mutex &lock() {
  static std::mutex m;
  return m;
}

// Open requests by period: each timeBeginPeriod needs its own timeEndPeriod.
std::map<UINT, unsigned> &open() {
  static std::map<UINT, unsigned> m;
  return m;
}

} // namespace

namespace winapi_winmm {

uint32_t requestedPeriodMs() {
  std::lock_guard<std::mutex> g(lock());
  return open().empty() ? 0 : open().begin()->first;
}

} // namespace winapi_winmm

void winapi_detail::resetTimerResolution() {
  std::lock_guard<std::mutex> g(lock());
  open().clear();
}

MMRESULT WINAPI timeBeginPeriod(UINT uPeriod) {
  if (uPeriod == 0)
    return TIMERR_NOCANDO;
  std::lock_guard<std::mutex> g(lock());
  ++open()[uPeriod];
  return TIMERR_NOERROR;
}

MMRESULT WINAPI timeEndPeriod(UINT uPeriod) {
  std::lock_guard<std::mutex> g(lock());
  auto it = open().find(uPeriod);
  if (it == open().end())
    return TIMERR_NOCANDO;
  if (--it->second == 0)
    open().erase(it);
  return TIMERR_NOERROR;
}

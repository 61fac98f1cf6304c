// Injected failures for tests (winapi_detail/faults.h).
#include <windows.h>
#include <winapi_detail/faults.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>

namespace winapi_detail {
namespace {

// Calls nth to nth + count - 1 fail: nth 2 with count 3 fails calls 2, 3 and 4.
struct Rule {
  unsigned calls = 0; // calls counted since the rule was set
  unsigned nth = 0;
  unsigned count = 0;
  DWORD error = 0;
};

struct Faults {
  std::mutex lock;
  std::map<std::string, Rule> rules;
  std::atomic<bool> any{false};
};

Faults &faults() {
  static Faults *f = new Faults;
  return *f;
}

} // namespace

// A new rule for the same function replaces the old one and restarts its count. An nth of 0 is
// taken as 1.
void injectFailure(const char *function, unsigned nth, DWORD error, unsigned count) {
  Faults &f = faults();
  std::lock_guard<std::mutex> guard(f.lock);
  Rule rule;
  rule.nth = nth == 0 ? 1 : nth;
  rule.count = count;
  rule.error = error;
  f.rules[function] = rule;
  f.any = true;
}

void clearInjectedFailures() {
  Faults &f = faults();
  std::lock_guard<std::mutex> guard(f.lock);
  f.rules.clear();
  f.any = false;
}

bool shouldFail(const char *function) {
  Faults &f = faults();
  // Lets calls skip the lock while no rule is set.
  if (!f.any) return false;
  DWORD error = 0;
  {
    std::lock_guard<std::mutex> guard(f.lock);
    auto it = f.rules.find(function);
    if (it == f.rules.end()) return false;
    Rule &rule = it->second;
    // Counted under the lock, so concurrent callers get distinct numbers. Functions without a rule
    // are not counted.
    const unsigned call = ++rule.calls;
    if (call < rule.nth || call >= rule.nth + rule.count) return false;
    error = rule.error;
  }
  SetLastError(error);
  return true;
}

} // namespace winapi_detail

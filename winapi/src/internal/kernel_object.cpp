#include "internal/kernel_object.h"

#include <sim/kernel_bridge.h>

#include "winmm/timer_resolution.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace winapi_internal {
namespace {

// Process-wide state is created on first use and never destroyed: threads that
// outlive main() may still close handles or wait while static objects unwind.
struct HandleTable {
  std::mutex lock;
  std::vector<std::shared_ptr<KernelObject>> slots;
  // Freed slots, the most recently freed last: Windows takes handle values
  // from a free list, so a value just closed is the next one handed out.
  std::vector<size_t> freed;
};

HandleTable &table() {
  static HandleTable *t = new HandleTable;
  return *t;
}

size_t slotOf(HANDLE handle) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  if (value == 0 || value % 4 != 0) return SIZE_MAX;
  return value / 4 - 1;
}

struct HookList {
  std::mutex lock;
  std::vector<ThreadExitHook> hooks;
};

HookList &hookList() {
  static HookList *h = new HookList;
  return *h;
}

// Runs the exit hooks when a thread that used the layer ends, unless
// CreateThread's trampoline ran them already.
struct ThreadState {
  DWORD tid = 0;
  bool hooksRun = false;
  ~ThreadState() { runThreadExitHooks(); }
};
thread_local ThreadState t_state;

std::atomic<DWORD> g_nextThreadId{1};

// Longest real-time sleep of one wait step, so that a clock whose rate changes
// is followed closely.
constexpr std::chrono::milliseconds kMaxWaitStep{20};
// The system timer tick of Windows 10 2004 and later, 64 ticks a second.
constexpr uint64_t kDefaultTickUs = 15625;

} // namespace

std::mutex &syncMutex() {
  static std::mutex *m = new std::mutex;
  return *m;
}

std::condition_variable &syncCondition() {
  static std::condition_variable *c = new std::condition_variable;
  return *c;
}

HANDLE insertHandle(std::shared_ptr<KernelObject> object) {
  HandleTable &t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  size_t index = t.slots.size();
  if (t.freed.empty()) {
    t.slots.push_back(std::move(object));
  } else {
    index = t.freed.back();
    t.freed.pop_back();
    t.slots[index] = std::move(object);
  }
  return reinterpret_cast<HANDLE>((index + 1) * 4);
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle) {
  const size_t index = slotOf(handle);
  HandleTable &t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  if (index >= t.slots.size()) return nullptr;
  return t.slots[index];
}

std::shared_ptr<KernelObject> removeHandle(HANDLE handle) {
  const size_t index = slotOf(handle);
  HandleTable &t = table();
  std::lock_guard<std::mutex> guard(t.lock);
  if (index >= t.slots.size() || !t.slots[index]) return nullptr;
  t.freed.push_back(index);
  return std::move(t.slots[index]);
}

DWORD allocateThreadId() { return g_nextThreadId.fetch_add(1) * 4 + 0x100; }

DWORD currentThreadId() {
  if (t_state.tid == 0) t_state.tid = allocateThreadId();
  return t_state.tid;
}

void adoptThreadId(DWORD tid) { t_state.tid = tid; }

void addThreadExitHook(ThreadExitHook hook) {
  HookList &h = hookList();
  std::lock_guard<std::mutex> guard(h.lock);
  if (std::find(h.hooks.begin(), h.hooks.end(), hook) == h.hooks.end()) h.hooks.push_back(hook);
}

void runThreadExitHooks() {
  if (t_state.hooksRun || t_state.tid == 0) return;
  t_state.hooksRun = true;
  std::vector<ThreadExitHook> hooks;
  {
    HookList &h = hookList();
    std::lock_guard<std::mutex> guard(h.lock);
    hooks = h.hooks;
  }
  for (ThreadExitHook hook : hooks) hook(t_state.tid);
}

uint64_t nowMs() { return sim::clock().nowMs(); }
uint64_t nowUs() { return sim::clock().nowUs(); }

uint64_t timeoutDeadlineUs(uint64_t ms) {
  const uint64_t requested = static_cast<uint64_t>(winapi_winmm::requestedPeriodMs()) * 1000;
  const uint64_t tick = requested != 0 && requested < kDefaultTickUs ? requested : kDefaultTickUs;
  const uint64_t due = nowUs() + ms * 1000;
  return (due + tick - 1) / tick * tick;
}

bool waitUntilUs(std::unique_lock<std::mutex> &lock, uint64_t deadlineUs) {
  const uint64_t now = nowUs();
  if (now >= deadlineUs) return false;
  auto step = sim::clock().toRealUs(deadlineUs - now);
  if (step > kMaxWaitStep) step = kMaxWaitStep;
  if (step < std::chrono::microseconds(100)) step = std::chrono::microseconds(100);
  syncCondition().wait_for(lock, step);
  return true;
}

} // namespace winapi_internal

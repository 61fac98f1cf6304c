// The simulated machine for tests that run over it (not for the Windows
// build): a clean machine, and a plugged model with its id and HID path. No
// GoogleTest here, so that the benchmarks use it too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "sim/machine.h"
#include "winapi_detail/faults.h"
#include "winapi_detail/test_hooks.h"

namespace testsupport {

// A device a test plugged: its id, its model and the path of its first HID
// interface (empty when it has none).
template <class Model> struct PluggedDevice {
  sim::DeviceId id = 0;
  std::shared_ptr<Model> model;
  std::wstring path;
};

// No devices, an empty transcript, no services or audio endpoints, the clock
// at 0 and real speed; no injected failures and the default timer tick.
inline void resetMachine() {
  winapi_detail::clearInjectedFailures();
  winapi_detail::resetTimerResolution();
  sim::machine().reset();
}

// The path of the `index`-th interface of class `cls` of a plugged device, as
// enumeration gives it; empty when there is none.
inline std::wstring interfacePath(sim::DeviceId id, const sim::Guid &cls = sim::kHidInterfaceGuid, size_t index = 0) {
  for (const sim::DevNode &node : sim::machine().nodes()) {
    if (node.device != id || !node.present)
      continue;
    for (const sim::DevInterface &itf : node.interfaces)
      if (itf.classGuid == cls && index-- == 0)
        return itf.path;
  }
  return std::wstring();
}

// Plugs the model and waits (at most 5 s) until its arrival is delivered;
// the path stays empty when that wait fails.
template <class Model>
PluggedDevice<Model> plugDevice(std::shared_ptr<Model> model, const sim::PlugOptions &options = sim::PlugOptions()) {
  PluggedDevice<Model> p;
  p.model = std::move(model);
  p.id = sim::machine().plug(p.model, options);
  if (sim::machine().waitIdle(5000))
    p.path = interfacePath(p.id);
  return p;
}

// Holds the machine's bus thread in a task of its own while it lives, so that
// nothing the bus does (completions, notifications, scheduled work) happens
// meanwhile: a test can look at the moment right after a call has returned.
// Both waits are bounded.
class BusHold {
public:
  BusHold() : state_(std::make_shared<State>()) {
    std::shared_ptr<State> s = state_;
    sim::machine().schedule(0, [s] {
      std::unique_lock<std::mutex> lock(s->mutex);
      s->entered = true;
      s->cv.notify_all();
      s->cv.wait_for(lock, std::chrono::seconds(10), [s] { return s->released; });
    });
    std::unique_lock<std::mutex> lock(state_->mutex);
    held_ = state_->cv.wait_for(lock, std::chrono::seconds(5), [this] { return state_->entered; });
  }
  ~BusHold() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->released = true;
    state_->cv.notify_all();
  }
  BusHold(const BusHold &) = delete;
  BusHold &operator=(const BusHold &) = delete;
  // False when the bus thread did not come within 5 s.
  bool held() const { return held_; }

private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, released = false;
  };
  std::shared_ptr<State> state_;
  bool held_ = false;
};

} // namespace testsupport

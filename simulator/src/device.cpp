// A plugged device as its model sees it (DeviceContext): input reports to the
// handles open on a collection, re-enumeration, removal, scheduled work, notes
// in the transcript; and the scripted faults the bus applies around the model.
#include "hid_file.h"
#include "machine_impl.h"

#include <cstring>

namespace sim {

// ---------------------------------------------------------------------------
// Devices

bool Device::takeFault(const char *call, Fault &out) {
  // One lock covers the whole pass, so two handles calling at once get distinct ordinals from the
  // counters.
  std::lock_guard<std::mutex> lock(faultMutex);
  bool hit = false;
  for (auto &f : faults) {
    const std::string &want = f.fault.call;
    const bool matches = want == "any" || want == call ||
                         (want == "setOutputReport" && std::strcmp(call, "write") == 0);
    if (!matches)
      continue;
    // Each matching fault counts the call, also when an earlier one in the list has already won,
    // so their ordinals do not depend on one another.
    const uint32_t k = ++f.seen;
    // Calls are counted from 1 and a count of 0 has no end: nth 3 with count 2 hits calls 3 and 4.
    const bool inRange = k >= f.fault.nth && (f.fault.count == 0 || k < f.fault.nth + f.fault.count);
    if (inRange && !hit) {
      out = f.fault;
      hit = true;
    }
  }
  if (hit)
    impl->addTranscript(name + ": fault on " + call);
  return hit;
}

bool Device::multiCollection() const { return multi.load(); }

void Device::postInputReport(const HidTarget &target, const std::vector<uint8_t> &report) {
  std::vector<std::shared_ptr<HidFile>> files;
  {
    std::lock_guard<std::mutex> lock(impl->mutex);
    // A device of an earlier machine generation is treated as an unplugged one: its report is
    // dropped.
    if (!plugged || generation != impl->generation)
      return;
    for (uint32_t n : nodes) {
      auto it = impl->nodes.find(n);
      if (it == impl->nodes.end() || !it->second.hid || !(it->second.target == target))
        continue;
      for (auto &w : it->second.files)
        if (auto f = w.lock())
          files.push_back(f);
    }
  }
  for (auto &f : files) {
    f->enqueue(report);
    // The bus task, not the model's caller, completes waiting reads; a file closed before then is
    // skipped.
    std::weak_ptr<HidFile> w = f;
    impl->bus.post(0, [w] {
      if (auto file = w.lock())
        file->pump();
    });
  }
}

void Device::reenumerate(uint64_t delayMs) {
  Impl *m = impl;
  const DeviceId me = id;
  // The task keeps id and generation instead of the device, and looks it up again when it runs.
  const uint64_t gen = generation;
  m->bus.post(delayMs, [m, me, gen] {
    auto dev = m->device(me);
    if (!dev || dev->generation != gen)
      return;
    m->surpriseRemove(dev, false);
  });
}

void Device::unplug(uint64_t delayMs) {
  Impl *m = impl;
  const DeviceId me = id;
  const uint64_t gen = generation;
  m->bus.post(delayMs, [m, me, gen] {
    auto dev = m->device(me);
    if (dev && dev->generation == gen)
      m->surpriseRemove(dev, true);
  });
}

void Device::schedule(uint64_t delayMs, std::function<void()> task) {
  Impl *m = impl;
  const DeviceId me = id;
  const uint64_t gen = generation;
  m->bus.post(delayMs, [m, me, gen, task] {
    auto dev = m->device(me);
    bool plugged = false;
    {
      std::lock_guard<std::mutex> lock(m->mutex);
      plugged = dev && dev->generation == gen && dev->plugged;
    }
    // The task runs after the lock is released, since it may call back into methods that take the
    // same mutex. Only generation and plugged state are checked, so it also runs if the device
    // re-enumerated and is back.
    if (plugged)
      task();
  });
}

void Device::note(const std::string &text) { impl->addTranscript(name + ": " + text); }

uint64_t Device::nowMs() const { return impl->clock.nowMs(); }

} // namespace sim

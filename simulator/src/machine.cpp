// The machine's own face (sim/machine.h): building and resetting it, plugging
// and removing devices, what happened, the clock, and the process's machine
// with its scenario and its dump at exit.
#include "hid_file.h"
#include "machine_impl.h"

#include "sim/audio.h"
#include "sim/services.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

// The fixed nodes exist before the first plug(); reset() builds them again after it empties the
// node table.
Impl::Impl() { buildFixedTree(); }

// Takes the machine's mutex, so the caller must not hold it. The returned reference keeps the
// Device alive even if it leaves the table meanwhile; an unknown id gives null.
std::shared_ptr<Device> Impl::device(DeviceId id) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = devices.find(id);
  return it == devices.end() ? nullptr : it->second;
}

// Locks the mutex itself, which is why openDeviceFile, already holding it, posts its line to the
// bus instead of calling this directly.
void Impl::addTranscript(const std::string &line) {
  std::lock_guard<std::mutex> lock(mutex);
  transcript.push_back(line);
  if (transcriptFile.is_open()) {
    transcriptFile << line << '\n';
    // Flushed at every line, so the file is up to date even if the process ends abruptly.
    transcriptFile.flush();
  }
}

// ---------------------------------------------------------------------------
// Machine

Machine::Machine() : impl_(new Impl) {}
Machine::~Machine() { delete impl_; }

void Machine::reset() {
  Impl &m = *impl_;
  m.bus.dropAll();
  // Both lists are filled under the lock and worked through after it, so fail() and detached() run
  // without the machine's mutex held. The strong references also keep a file from being destroyed
  // while the lock is held.
  std::vector<std::shared_ptr<HidFile>> files;
  std::vector<std::shared_ptr<Device>> gone;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    // plug() copies this number into each new device, so one made before the reset can be told by
    // its older number.
    ++m.generation;
    for (auto &n : m.nodes)
      for (auto &w : n.second.files)
        if (auto f = w.lock())
          files.push_back(f);
    for (auto &d : m.devices) {
      // Has to be read before the flag is cleared below: only devices still plugged in get a
      // detached() call from this reset.
      if (d.second->plugged)
        gone.push_back(d.second);
      d.second->plugged = false;
      // This reference keeps the Device in existence when the table is cleared.
      m.retired.push_back(d.second);
    }
    m.devices.clear();
    m.nodes.clear();
    m.buildFixedTree();
    m.pendingInstalls = 0;
    // The count has just been set to zero, so threads blocked in waitNoPendingInstalls() must be
    // woken to see it.
    m.installCv.notify_all();
    m.transcript.clear();
    m.notifications.clear();
    // Automatic names start again at #1 after a reset, but nextDevice is not set back here, so
    // device ids go on counting.
    m.nameCounters.clear();
  }
  for (auto &f : files)
    f->fail(err::kNotConnected);
  files.clear();
  for (auto &d : gone)
    d->model->detached();
  services().clear();
  audioEndpoints().clear();
  m.clock.restart();
  m.bus.wake();
}

DeviceId Machine::plug(std::shared_ptr<HidDeviceModel> model, const PlugOptions &options) {
  // Checked before anything is registered, so a refused call leaves the machine unchanged.
  if (!model)
    throw std::invalid_argument("plug: no device model");
  Impl &m = *impl_;
  auto dev = std::make_shared<Device>();
  dev->impl = &m;
  dev->model = std::move(model);
  dev->options = options;
  for (const auto &f : options.faults)
    dev->faults.push_back({f, 0});
  dev->family = options.family.empty() ? "model" : options.family;
  {
    std::lock_guard<std::mutex> lock(m.mutex);
    dev->generation = m.generation;
    dev->id = m.nextDevice++;
    // The counter is per family and rises only for unnamed devices: two unnamed ones of family
    // "pad" become "pad#1" and "pad#2", and a named one between them uses up no number. Given
    // names are not checked for duplicates.
    dev->name = options.name.empty() ? dev->family + "#" + std::to_string(++m.nameCounters[dev->family])
                                     : options.name;
    m.devices[dev->id] = dev;
  }
  // The device is already in the table with its id and name, and the lock is released, before it
  // is brought up.
  m.plugAgain(dev);
  return dev->id;
}

DeviceId Machine::plug(const std::string &family, const nlohmann::json &config, const PlugOptions &options) {
  const DeviceFamily *f = findDeviceFamily(family);
  if (!f)
    throw std::runtime_error("unknown device model \"" + family + "\"");
  // The options are copied so that the family argument replaces whatever family they carried; the
  // other plug() then builds the automatic name from it.
  PlugOptions o = options;
  o.family = family;
  return plug(makeFamilyModel(*f, config), o);
}

// Removes without asking, unlike requestRemoval(), which goes through queryRemoval() first. An
// unknown id is ignored.
void Machine::unplug(DeviceId device) {
  if (auto dev = impl_->device(device))
    impl_->surpriseRemove(dev, true);
}

void Machine::requestRemoval(DeviceId device, std::function<void(bool)> done) {
  Impl *m = impl_;
  // The call returns without waiting for the answer. The device is looked up when the task runs,
  // so one that has left the table by then ends in done(false).
  m->bus.post(0, [m, device, done] {
    auto dev = m->device(device);
    if (!dev) {
      if (done)
        done(false);
      return;
    }
    // When granted, the removal is made before done is called, so the callback comes after it. A
    // refusal leaves the device as it is.
    m->queryRemoval(dev, [m, dev, done](bool granted) {
      if (granted)
        m->surpriseRemove(dev, true);
      if (done)
        done(granted);
    });
  });
}

void Machine::disable(DeviceId device, std::function<void(bool)> done) {
  Impl *m = impl_;
  m->bus.post(0, [m, device, done] {
    auto dev = m->device(device);
    if (!dev) {
      if (done)
        done(false);
      return;
    }
    m->queryRemoval(dev, [m, dev, done](bool ok) {
      if (ok) {
        // Notes are gathered under the mutex and delivered once it is released; enable() does the
        // same.
        std::vector<Note> notes;
        {
          std::lock_guard<std::mutex> lock(m->mutex);
          m->markRemoval(*dev, false);
          dev->disabled = true;
          for (uint32_t n : m->hidNodesOf(*dev)) {
            Node &node = m->nodes[n];
            // Tested before the flag is cleared, so an interface that was already inactive is not
            // announced as removed a second time.
            if (node.info.interfaces[0].active)
              notes.push_back({Note::Removed, kHidInterfaceGuid, node.notifyPaths[0], n, node.info.instanceId});
            // From here on openDeviceFile passes over this interface, and an open of its path ends
            // in kFileNotFound.
            node.info.interfaces[0].active = false;
            node.info.status = dn::kNtEnumerator | dn::kHasProblem | dn::kDisableable;
            node.info.problem = dn::kProblemDisabled;
          }
        }
        m->deliver(std::move(notes));
      }
      if (done)
        done(ok);
    });
  });
}

void Machine::enable(DeviceId device) {
  Impl *m = impl_;
  m->bus.post(0, [m, device] {
    auto dev = m->device(device);
    std::vector<Note> notes;
    {
      std::lock_guard<std::mutex> lock(m->mutex);
      // plugged and disabled are guarded by the mutex, so they are tested under it. A second
      // enable() stops here and sends no second arrival.
      if (!dev || !dev->plugged || !dev->disabled)
        return;
      dev->disabled = false;
      for (uint32_t n : m->hidNodesOf(*dev)) {
        Node &node = m->nodes[n];
        node.info.interfaces[0].active = true;
        node.info.status = dn::kRunning;
        node.info.problem = 0;
        notes.push_back({Note::Arrived, kHidInterfaceGuid, node.notifyPaths[0], n, node.info.instanceId});
      }
    }
    m->deliver(std::move(notes));
  });
}

void Machine::reenumerate(DeviceId device, uint64_t delayMs) {
  if (auto dev = impl_->device(device))
    dev->reenumerate(delayMs);
}

void Machine::schedule(uint64_t delayMs, std::function<void()> task) { impl_->bus.post(delayMs, std::move(task)); }

void Machine::addFault(DeviceId device, const Fault &fault) {
  if (auto dev = impl_->device(device)) {
    // The fault list has its own mutex. plug() fills it without locking because no other thread
    // can reach the device yet.
    std::lock_guard<std::mutex> lock(dev->faultMutex);
    dev->faults.push_back({fault, 0});
  }
}

std::shared_ptr<HidDeviceModel> Machine::model(DeviceId device) const {
  auto dev = impl_->device(device);
  return dev ? dev->model : nullptr;
}

DeviceId Machine::deviceByName(const std::string &name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto &d : impl_->devices)
    if (d.second->name == name)
      return d.first;
  // Zero means that no device has this name. If several share it, the first one met is returned.
  return 0;
}

bool Machine::isPlugged(DeviceId device) const {
  auto dev = impl_->device(device);
  // Taken only after device() has returned: that call locks the same mutex, and holding it across
  // the call would deadlock.
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return dev && dev->plugged;
}

bool Machine::waitIdle(uint64_t timeoutMs, uint64_t horizonMs) { return impl_->bus.waitIdle(timeoutMs, horizonMs); }

std::vector<DevNode> Machine::nodes() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<DevNode> out;
  for (auto &n : impl_->nodes)
    out.push_back(n.second.info);
  return out;
}

bool Machine::node(uint32_t devInst, DevNode &out) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->nodes.find(devInst);
  // When the node is unknown, out is left untouched.
  if (it == impl_->nodes.end())
    return false;
  out = it->second.info;
  return true;
}

bool Machine::hidNode(uint64_t nodeId, HidNodeInfo &out) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->nodes.find(static_cast<uint32_t>(nodeId));
  // The lookup above uses only the low 32 bits, so 0x100000005 would find node 5; the range test
  // refuses such an id. Nodes that are not HID are refused too.
  if (nodeId > UINT32_MAX || it == impl_->nodes.end() || !it->second.hid)
    return false;
  const Node &n = it->second;
  out.vendorId = n.vendorId;
  out.productId = n.productId;
  out.version = n.version;
  out.collection = n.collection;
  out.present = n.info.present;
  return true;
}

int Machine::pendingInstalls() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->pendingInstalls;
}

bool Machine::waitNoPendingInstalls(uint64_t timeoutMs) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  // The timeout runs in real milliseconds, not on the simulated clock. It returns true at once if
  // nothing is pending and false if time runs out first.
  return impl_->installCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [this] { return impl_->pendingInstalls == 0; });
}

std::vector<std::string> Machine::transcript() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->transcript;
}

std::vector<std::string> Machine::notifications() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->notifications;
}

void Machine::clearTranscript() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Only the lists in memory are emptied; lines already written to the transcript file stay there.
  impl_->transcript.clear();
  impl_->notifications.clear();
}

void Machine::setTranscriptFile(const std::string &path) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // A file stream refuses to open while it still has a file open, so the old one is closed first.
  impl_->transcriptFile.close();
  impl_->transcriptPath = path;
  // An empty path turns the file off, and addTranscript() then finds the stream closed. Any other
  // path starts from an empty file.
  if (!path.empty())
    impl_->transcriptFile.open(path, std::ios::out | std::ios::trunc);
}

void Machine::setDumpFile(const std::string &path) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->dumpPath = path;
}

nlohmann::json Machine::dump() const {
  // The list is copied so that the models can be dumped without holding the machine's mutex.
  std::vector<std::shared_ptr<Device>> devs;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (auto &d : impl_->devices)
      devs.push_back(d.second);
  }
  nlohmann::json list = nlohmann::json::array();
  for (auto &d : devs) {
    nlohmann::json entry;
    entry["name"] = d->name;
    entry["model"] = d->family;
    {
      // Held only for these fields and released before modelMutex is taken, so the two locks are
      // never nested here.
      std::lock_guard<std::mutex> lock(impl_->mutex);
      entry["vendorId"] = d->identity.vendorId;
      entry["productId"] = d->identity.productId;
      entry["plugged"] = d->plugged;
    }
    std::lock_guard<std::mutex> lock(d->modelMutex);
    entry["memories"] = d->model->dump();
    list.push_back(entry);
  }
  nlohmann::json out;
  out["devices"] = list;
  out["services"] = services().dump();
  out["audio"] = audioEndpoints().dump();
  return out;
}

bool Machine::writeDump(const std::string &path) const {
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  // Opening comes first, so a path that cannot be written fails before the dump is built.
  if (!file)
    return false;
  file << dump().dump(2) << '\n';
  return static_cast<bool>(file);
}

void Machine::setClockScale(double scale) {
  impl_->clock.setScale(scale);
  impl_->bus.wake();
}

double Machine::clockScale() const { return impl_->clock.scale(); }

// ---------------------------------------------------------------------------
// The process's machine

namespace {
Machine *theMachine = nullptr;

void atExit() {
  Machine &m = *theMachine;
  // The bus is stopped before the dump is made, so that its tasks do not change the state being
  // written.
  m.impl().bus.stop();
  // The path is copied out under the lock because writeDump() leads to dump(), which takes the
  // same mutex.
  std::string path;
  {
    std::lock_guard<std::mutex> lock(m.impl().mutex);
    path = m.impl().dumpPath;
  }
  if (!path.empty() && !m.writeDump(path))
    std::fprintf(stderr, "simulator: cannot write the dump file %s\n", path.c_str());
}
} // namespace

Machine &machine() {
  static std::once_flag once;
  // The scenario's sections (services, audio) may use the machine while it loads.
  static thread_local bool loadingHere = false;
  // Entering call_once again on the same flag from inside its own function would hang. The flag is
  // per thread, so only the loading thread takes this shortcut; others wait below until loading is
  // done.
  if (loadingHere)
    return *theMachine;
  std::call_once(once, [] {
    // Made first so that they outlive the dump written at exit.
    services();
    audioEndpoints();
    theMachine = new Machine; // never destroyed: threads may use it until the end
    std::atexit(atExit);
    // With the variable unset or empty, the machine starts with just its fixed nodes.
    const char *scenario = std::getenv("SIM_SCENARIO");
    if (scenario && *scenario) {
      loadingHere = true;
      try {
        theMachine->loadScenarioFile(scenario);
        loadingHere = false;
      } catch (const std::exception &e) {
        std::fprintf(stderr, "simulator: scenario %s: %s\n", scenario, e.what());
        std::fflush(stderr);
        // Ends the process without running atExit(), so a half-loaded scenario writes no dump.
        // Letting the exception out of call_once would leave the flag unset, and the next call
        // would build a second machine.
        std::_Exit(70);
      }
    }
  });
  return *theMachine;
}

} // namespace sim

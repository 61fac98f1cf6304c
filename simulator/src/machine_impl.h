// Inside the simulated machine: the device tree, the bus thread, plugged
// devices and open device files. Lock order: Impl::mutex, then Bus::mutex;
// a device's modelMutex and a file's mutex are never held together with
// Impl::mutex, and no lock is held while a model, a completion or the event
// sink runs.
#pragma once

#include "sim/kernel_bridge.h"
#include "sim/machine.h"
#include "text.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// Windows error codes the machine returns.
namespace err {
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kAccessDenied = 5;
constexpr uint32_t kSharingViolation = 32;
constexpr uint32_t kGenFailure = 31;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kAborted = 995;
constexpr uint32_t kNotConnected = 1167;
constexpr uint32_t kInvalidUserBuffer = 1784;
} // namespace err

// Configuration-manager status bits and problem codes the tree uses.
namespace dn {
constexpr uint32_t kDriverLoaded = 0x2, kStarted = 0x8, kHasProblem = 0x400, kDisableable = 0x2000,
                   kRemovable = 0x4000, kWillBeRemoved = 0x40000, kNtEnumerator = 0x800000, kNtDriver = 0x1000000;
constexpr uint32_t kRunning = kDriverLoaded | kStarted | kDisableable | kNtEnumerator | kNtDriver;
constexpr uint32_t kProblemNotConfigured = 1, kProblemDisabled = 22;
} // namespace dn

class SimClock : public Clock {
public:
  uint64_t nowMs() const override;
  uint64_t nowUs() const override;
  std::chrono::nanoseconds toReal(uint64_t simulatedMs) const override;
  std::chrono::nanoseconds toRealUs(uint64_t simulatedUs) const override;
  void setScale(double scale);
  double scale() const;
  void restart();

private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point base_ = std::chrono::steady_clock::now();
  double baseMs_ = 0;
  double scale_ = 1;
};

// The bus thread: tasks ordered by due time (simulated) and then by posting
// order, run one at a time.
class Bus {
public:
  explicit Bus(SimClock &clock) : clock_(clock) {}
  ~Bus();
  void post(uint64_t delayMs, std::function<void()> task);
  bool onBusThread() const;
  bool waitIdle(uint64_t timeoutMs, uint64_t horizonMs);
  void dropAll();
  void stop();
  void wake(); // the clock scale changed

private:
  struct Task {
    uint64_t due;
    uint64_t seq;
    std::function<void()> run;
  };
  void loop();
  SimClock &clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_, idleCv_;
  std::deque<Task> tasks_; // kept sorted
  uint64_t seq_ = 0;
  bool busy_ = false, stopping_ = false;
  std::thread thread_;
  std::thread::id threadId_;
};

class HidFile;
struct Impl;

struct FaultState {
  Fault fault;
  uint32_t seen = 0;
};

// One plugged device: its model, options, faults and its current nodes.
struct Device : DeviceContext {
  Impl *impl = nullptr;
  DeviceId id = 0;
  uint64_t generation = 0; // the machine generation it belongs to
  std::string name;
  std::string family;
  std::shared_ptr<HidDeviceModel> model;
  PlugOptions options;
  std::mutex modelMutex; // one request at a time into the model
  std::mutex faultMutex;
  std::vector<FaultState> faults;
  // Guarded by Impl::mutex:
  bool plugged = false;
  bool disabled = false;
  bool removing = false; // a query-remove is under way: no file can be opened
  uint64_t epoch = 0;  // counts plugs; files of an older epoch are dead
  uint32_t port = 0;
  UsbIdentity identity;
  uint32_t opensToRefuse = 0;  // left of identity.refusedOpens in this enumeration
  std::vector<uint32_t> nodes; // parents first
  std::atomic<bool> multi{false}; // more than one collection: the transcript names them

  void postInputReport(const HidTarget &target, const std::vector<uint8_t> &report) override;
  void reenumerate(uint64_t delayMs) override;
  void unplug(uint64_t delayMs) override;
  void schedule(uint64_t delayMs, std::function<void()> task) override;
  void note(const std::string &text) override;
  uint64_t nowMs() const override;

  // The fault that applies to this call of `call`, if any (counts the call).
  bool takeFault(const char *call, Fault &out);
  bool multiCollection() const;
};

struct Node {
  DevNode info;
  std::vector<std::wstring> notifyPaths; // per interface, the notification letter case
  bool hid = false;
  HidTarget target;
  HidCollection collection;
  uint16_t vendorId = 0, productId = 0, version = 0;
  std::vector<std::weak_ptr<HidFile>> files;
};

// A notification for the event sink.
struct Note {
  enum Kind { Arrived, Removed, QueryRemove, QueryRemoveFailed, RemovePending, RemoveComplete } kind;
  Guid guid;
  std::wstring path;
  uint64_t node = 0;
  std::wstring instanceId; // for the log
};

struct Impl {
  Impl();
  SimClock clock;
  Bus bus{clock};

  mutable std::mutex mutex;
  uint64_t generation = 1;
  std::map<uint32_t, Node> nodes;
  uint32_t nextDevInst = 1;
  uint32_t rootHub = 0;
  std::map<DeviceId, std::shared_ptr<Device>> devices;
  std::vector<std::shared_ptr<Device>> retired; // models may keep their context
  DeviceId nextDevice = 1;
  int pendingInstalls = 0;
  std::condition_variable installCv;
  std::vector<std::string> transcript;
  std::vector<std::string> notifications;
  std::string transcriptPath, dumpPath;
  std::ofstream transcriptFile;
  std::map<std::string, int> nameCounters;

  std::mutex sinkMutex;
  std::condition_variable sinkCv;
  DeviceEventSink *sink = nullptr;
  int delivering = 0;

  // Tree (with mutex held).
  void buildFixedTree();
  uint32_t addNode(DevNode info, const std::vector<std::wstring> &notifyPaths);
  void attachNodes(Device &dev, std::vector<Note> &notes); // from dev.identity
  void detachNodes(Device &dev, std::vector<std::shared_ptr<HidFile>> &files, std::vector<Note> &notes);
  std::vector<uint32_t> hidNodesOf(const Device &dev) const;
  bool hasOpenFiles(const std::vector<uint32_t> &hidNodes);
  // Sets or clears DN_WILL_BE_REMOVED on the device's nodes and its removing flag.
  void markRemoval(Device &dev, bool on);

  // Without mutex held.
  void deliver(std::vector<Note> notes); // inline on the bus thread, else queued
  void deliverNow(const Note &note, bool *answer);
  // A query-remove on the bus thread; `then(granted)` runs on the bus thread
  // once it is answered (kRemovalPeriodMs later), the device still plugged
  // and its nodes still marked when granted.
  void queryRemoval(const std::shared_ptr<Device> &dev, std::function<void(bool granted)> then);
  void surpriseRemove(const std::shared_ptr<Device> &dev, bool forGood);
  void plugAgain(const std::shared_ptr<Device> &dev);
  void addTranscript(const std::string &line);
  std::shared_ptr<Device> device(DeviceId id) const;
};

Impl &impl();

// A family's model from a device entry: the common keys read, unknown keys
// refused; `directory` is where relative file names of the entry are found.
std::shared_ptr<HidDeviceModel> makeFamilyModel(const DeviceFamily &family, const nlohmann::json &entry,
                                                const std::string &directory = std::string());

} // namespace sim

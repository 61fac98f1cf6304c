// The simulated machine as tests and the Windows API layer see it: the device
// tree (USB devices, their interface nodes and HID nodes), plug and removal,
// scripted faults, the transcript of device calls and the dump at exit.
//
// The programs get their machine from the scenario file named by the
// environment variable SIM_SCENARIO, read on the first use of the machine.
// Tests build it in process:
//
//   sim::Machine &m = sim::machine();
//   m.reset();
//   auto dev = sim::makeGenericModel(config);
//   sim::DeviceId id = m.plug(dev);
//   ASSERT_TRUE(m.waitIdle(5000));     // the arrival notifications are out
//
// Device-initiated and delayed changes happen on the machine's bus thread,
// one at a time; notifications reach the DeviceEventSink (kernel_bridge.h)
// on that thread with no machine lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "sim/device_keys.h"
#include "sim/hid_model.h"

namespace sim {

using DeviceId = uint64_t; // 0 is no device

// From a query-remove to its answer (the removal, or the veto), in simulated ms.
constexpr uint64_t kRemovalPeriodMs = 50;

// A scripted fault of one plugged device, applied by the bus around its model.
struct Fault {
  enum Kind {
    Error,  // the matching call fails with `error`
    Stall,  // the matching call fails as a stalled pipe (31 ERROR_GEN_FAILURE)
    Hang,   // the call never completes: an overlapped one until it is
            // cancelled or the device leaves; a synchronous one fails with 31
            // after 5000 ms of simulated time (the USB stack's time-out)
    Unplug  // the matching call completes, then the device is surprise-removed
            // after `delayMs`
  };
  Kind kind = Error;
  // The calls counted: "setFeature", "getFeature", "setOutputReport" (also
  // WriteFile), "getInputReport", "read" (ReadFile), "write" (WriteFile only),
  // "getString", or "any".
  std::string call = "any";
  uint32_t nth = 1;      // the nth matching call (1-based) since plug...
  uint32_t count = 1;    // ...and count - 1 more after it (0: every one from then on)
  uint32_t error = 31;   // for Error
  uint64_t delayMs = 0;  // for Unplug
};

struct PlugOptions {
  std::string name;          // for the transcript and the dump; default "<model>#<n>"
  uint64_t latencyMs = 0;    // simulated time each request to the device takes
  uint64_t installDelayMs = 0; // a pending installation: interfaces arrive this much later
  std::vector<Fault> faults;
  std::string family;        // the model's family name for the dump ("generic", ...)
};

// A device node as SetupAPI and the configuration manager see it.
struct DevInterface {
  Guid classGuid;
  std::wstring path;       // lower case, as enumeration returns it
  bool active = true;
};
struct DevNode {
  uint32_t devInst = 0;       // the DEVINST handle; unique for the process
  uint32_t parent = 0;        // 0 for the root
  std::wstring instanceId;    // upper case, e.g. HID\VID_1234&PID_5678&MI_03\7&1A2B3C4D&0&0000
  std::wstring enumerator;    // "USB", "HID", ...
  std::vector<std::wstring> hardwareIds;
  std::wstring deviceDesc;
  std::wstring friendlyName;  // empty: none
  Guid classGuid;             // setup class
  uint32_t status = 0;        // DN_* bits
  uint32_t problem = 0;       // CM_PROB_*
  bool present = true;
  std::vector<DevInterface> interfaces;
  DeviceId device = 0;        // the plugged device the node belongs to (0: fixed part of the tree)
};

// HID facts of a HID node (what the HID class driver caches).
struct HidNodeInfo {
  uint16_t vendorId = 0, productId = 0, version = 0;
  HidCollection collection;
  bool present = false;
};

struct Impl;

class Machine {
public:
  // ---- building the machine ----
  // Removes every device without notifications, clears the transcript, the
  // notification log, faults, services and audio endpoints, sets the clock
  // scale back to 1 and restarts the clock at 0. Pending bus work is dropped;
  // files still open on removed devices fail from now on.
  void reset();
  // Loads a scenario (JSON, see simulator/README.md) after a reset; throws
  // std::runtime_error with a readable text on a malformed one, changing nothing.
  void loadScenario(const nlohmann::json &scenario);
  void loadScenarioFile(const std::string &path);

  // ---- devices ----
  // Plugs a device: its nodes appear at once (present for enumeration); the
  // arrival notifications are queued on the bus thread.
  DeviceId plug(std::shared_ptr<HidDeviceModel> model, const PlugOptions &options = PlugOptions());
  // Plugs a model of a registered family from its JSON configuration.
  DeviceId plug(const std::string &family, const nlohmann::json &config,
                const PlugOptions &options = PlugOptions());
  // Surprise removal: the nodes go at once, pending I/O fails with 1167.
  void unplug(DeviceId device);
  // Query-remove (safe removal) on the bus thread: the windows watching the
  // device's handles are asked at once; kRemovalPeriodMs later the query is
  // answered, vetoed when a window denied or a handle is still open on one of
  // the device's HID nodes, and on a grant the device goes. In between its
  // nodes carry DN_WILL_BE_REMOVED and opens of them fail (2). Calls
  // `done(granted)` on the bus thread when finished.
  void requestRemoval(DeviceId device, std::function<void(bool granted)> done = nullptr);
  // Disable (query-remove first) and enable again; a disabled device keeps its
  // nodes with problem 22 (CM_PROB_DISABLED) and no active interfaces.
  void disable(DeviceId device, std::function<void(bool granted)> done = nullptr);
  void enable(DeviceId device);
  // Removes the device and plugs it again with its model's current identity
  // after `delayMs` (as DeviceContext::reenumerate).
  void reenumerate(DeviceId device, uint64_t delayMs = 0);
  // Runs `task` on the bus thread after `delayMs` of simulated time.
  void schedule(uint64_t delayMs, std::function<void()> task);
  // Adds a fault to a plugged device (counted from now on).
  void addFault(DeviceId device, const Fault &fault);

  // The model of a device (also after it left), or null.
  std::shared_ptr<HidDeviceModel> model(DeviceId device) const;
  DeviceId deviceByName(const std::string &name) const;
  bool isPlugged(DeviceId device) const;

  // Waits (real time, at most timeoutMs) until the bus has nothing due: every
  // queued notification delivered, every delayed change due within
  // `horizonMs` of simulated time carried out. False on time-out.
  bool waitIdle(uint64_t timeoutMs, uint64_t horizonMs = 60000);

  // ---- the tree ----
  std::vector<DevNode> nodes() const;           // a snapshot, parents before children
  bool node(uint32_t devInst, DevNode &out) const;
  bool hidNode(uint64_t nodeId, HidNodeInfo &out) const; // nodeId == devInst of a HID node
  // Pending installations (CMP_WaitNoPendingInstallEvents).
  int pendingInstalls() const;
  // Waits (real time, at most timeoutMs) for no pending installation.
  bool waitNoPendingInstalls(uint64_t timeoutMs);

  // ---- what happened ----
  std::vector<std::string> transcript() const;    // one line per call into a device
  std::vector<std::string> notifications() const; // one line per delivered event
  void clearTranscript();
  void setTranscriptFile(const std::string &path);  // appends lines as they happen
  void setDumpFile(const std::string &path);        // written at process exit
  nlohmann::json dump() const; // {"devices": [...], "services": ..., "audio": ...}
  bool writeDump(const std::string &path) const;

  // ---- clock ----
  void setClockScale(double scale); // simulated ms per real ms (>= 1 runs faster)
  double clockScale() const;

  // The simulator's inside, for the Windows API layer and the simulator itself.
  Impl &impl() const { return *impl_; }
  Machine();
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

private:
  Impl *impl_;
};

// The process's machine. On first use it loads the scenario that
// SIM_SCENARIO names (if set).
Machine &machine();

// Device families for scenario files: {"model": "<name>", ...}. The simulator
// reads the keys every device has (sim/device_keys.h) and hands them to the
// family's factory with the whole entry, of which the family reads only the
// keys it lists in `keys`; any other key in an entry is refused.
using ModelFactory =
    std::function<std::shared_ptr<HidDeviceModel>(const DeviceKeys &keys, const nlohmann::json &config)>;
struct DeviceFamily {
  const char *name;
  ModelFactory make;
  std::vector<std::string> keys;      // the family's own keys
  HidCollection collectionDefaults{}; // what a collection the entry lists starts from
};
// The table of families (simulator/src/families.cpp): one line per family.
const std::vector<DeviceFamily> &deviceFamilies();
// The family of that name, or null.
const DeviceFamily *findDeviceFamily(const std::string &name);

} // namespace sim

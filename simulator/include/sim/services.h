// The simulated service control manager's database: services, their states,
// dependencies, wait hints and scripted behaviour. State changes follow the
// machine's clock: a pending stop or start completes when its time has passed
// on sim::clock(), and its check point grows meanwhile.
//
// Scenario section "services" (an array, or an object with "elevated" and a
// "list" array):
//   {"name": "audiosrv", "displayName": "Windows Audio", "state": "running",
//    "dependsOn": ["AudioEndpointBuilder"], "acceptsStop": true, "disabled": false,
//    "stop":  {"durationMs": 1500, "waitHintMs": 3000, "checkPointEveryMs": 500,
//              "stuck": false, "refuseError": 0, "exitCode": 0},
//    "start": {"durationMs": 800, "waitHintMs": 2000, "exitCode": 0}}
// "state" is one of "stopped", "start pending", "stop pending", "running"; a
// pending state starts its phase when the service is first looked at.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// How one transition (a stop or a start) of a service behaves.
struct ServicePhase {
  uint32_t durationMs = 0;         // time spent pending before the transition completes
  uint32_t waitHintMs = 2000;      // wait hint reported while pending
  uint32_t checkPointEveryMs = 0;  // the check point grows by one this often; 0: a quarter of the duration
  bool stuck = false;              // never completes; the check point never grows
  uint32_t exitCode = 0;           // the Win32 exit code once done; a start with one ends stopped
  uint32_t refuseError = 0;        // the control or start request fails with this error
};

struct ServiceConfig {
  std::wstring name;
  std::wstring displayName;              // the name when empty
  uint32_t state = 4;                    // SERVICE_RUNNING; 1 stopped, 2 start pending, 3 stop pending
  std::vector<std::wstring> dependsOn;   // services this one needs running
  bool acceptsStop = true;               // false: the stop control is refused (1052)
  bool disabled = false;                 // a start fails with 1058
  ServicePhase stop;
  ServicePhase start;
};

// A service's status as SERVICE_STATUS_PROCESS reports it.
struct ServiceStatus {
  uint32_t serviceType = 0x20;  // SERVICE_WIN32_SHARE_PROCESS
  uint32_t currentState = 1;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  uint32_t processId = 0;
};

// One entry of EnumDependentServices.
struct DependentService {
  std::wstring name;
  std::wstring displayName;
  ServiceStatus status;
};

class ServiceManager {
public:
  // Replaces the services with those a scenario's "services" section describes.
  void load(const nlohmann::json &section);
  // The services' current states, and the requests they received, for the dump at exit.
  nlohmann::json dump() const;
  // Removes every service and the log; the process counts as elevated again.
  void clear();

  // --- C++ API for tests ----------------------------------------------------
  // Adds a service, or replaces the one with the same name (any letter case).
  // A service added in a pending state starts its phase when first looked at.
  void add(const ServiceConfig &config);
  bool exists(const std::wstring &name) const;
  // The status now (after any transition whose time has come). A service that
  // does not exist reads as stopped.
  ServiceStatus status(const std::wstring &name) const;
  // Changes a phase's script of an existing service (takes effect with its next transition).
  void setStopPhase(const std::wstring &name, const ServicePhase &phase);
  void setStartPhase(const std::wstring &name, const ServicePhase &phase);
  // Without elevation the manager and services cannot be opened with rights to change them.
  void setElevated(bool elevated);
  bool elevated() const;
  // One line per request that reached a service, in order: "<ms> stop audiosrv",
  // "<ms> start audiosrv", "<ms> query audiosrv" (ms on the machine's clock).
  std::vector<std::string> log() const;
  // Only the lines of one kind ("stop", "start", "query").
  std::vector<std::string> log(const std::string &kind) const;
  // The clock time of each status query of a service, in order.
  std::vector<uint64_t> queryTimes(const std::wstring &name) const;

  // --- For advapi32: each returns a Windows error code (0 on success). ----
  uint32_t query(const std::wstring &name, ServiceStatus &status);
  // Sends a control (1 stop, 4 interrogate); `status` receives the status after it
  // (also on the failures where Windows fills it in).
  uint32_t control(const std::wstring &name, uint32_t control, ServiceStatus &status);
  uint32_t start(const std::wstring &name);
  // Services that depend on `name`, directly or not, whose state matches `stateMask`
  // (1 active, 2 inactive), in the order in which they should be stopped.
  uint32_t dependents(const std::wstring &name, uint32_t stateMask, std::vector<DependentService> &out) const;
  // The service's name as registered, for a name in any letter case; empty when unknown.
  std::wstring canonicalName(const std::wstring &name) const;
};

// The machine's one service manager.
ServiceManager &services();

} // namespace sim

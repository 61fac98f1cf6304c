// The simulated service control manager. A service's pending stop or start is
// kept as the clock time it began; its status is worked out from the clock
// whenever it is read, so time passes for services exactly as the machine's
// clock runs, with no thread of their own.
#include "sim/services.h"

#include "sim/kernel_bridge.h"
#include "text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

namespace sim {
namespace {

// Keeps a table of simulated services and answers status, stop and start requests with Win32
// codes. Public methods that report or change a state take the one database lock, read the clock
// once and bring pending phases up to date first, so a call works with a single moment. An
// accepted stop or start begins a phase, and a later call finds it finished once its duration has
// passed. Helpers that touch the database expect the lock to be held; the mutex is not recursive,
// so they must not call the public methods.
constexpr uint32_t kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4;
constexpr uint32_t kControlStop = 1, kControlInterrogate = 4;
constexpr uint32_t kAcceptStop = 1;

// Win32 error codes, handed to the caller as the result of a request; 0 stands for success.
constexpr uint32_t kErrorDependentServicesRunning = 1051;
constexpr uint32_t kErrorInvalidServiceControl = 1052;
constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
constexpr uint32_t kErrorServiceDisabled = 1058;
constexpr uint32_t kErrorServiceDoesNotExist = 1060;
constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
constexpr uint32_t kErrorServiceNotActive = 1062;
constexpr uint32_t kErrorServiceDependencyFail = 1068;
constexpr uint32_t kErrorServiceDependencyDeleted = 1075;

// These texts are also the words parseState accepts, so changing one changes the scenario format.
const char *stateName(uint32_t state) {
  switch (state) {
  case kStopped: return "stopped";
  case kStartPending: return "start pending";
  case kStopPending: return "stop pending";
  case kRunning: return "running";
  default: return "unknown";
  }
}

// Takes the number or the text form: 4 and "running" mean the same. The loop relies on the four
// states being consecutive.
uint32_t parseState(const nlohmann::json &value) {
  if (value.is_number_unsigned()) return value.get<uint32_t>();
  const std::string text = value.get<std::string>();
  for (uint32_t state = kStopped; state <= kRunning; ++state)
    if (text == stateName(state)) return state;
  throw std::runtime_error("services: unknown state \"" + text + "\"");
}

// Each default is the field's own initial value, so a scenario states just what differs.
ServicePhase parsePhase(const nlohmann::json &j) {
  ServicePhase phase;
  phase.durationMs = j.value("durationMs", phase.durationMs);
  phase.waitHintMs = j.value("waitHintMs", phase.waitHintMs);
  phase.checkPointEveryMs = j.value("checkPointEveryMs", phase.checkPointEveryMs);
  phase.stuck = j.value("stuck", phase.stuck);
  phase.exitCode = j.value("exitCode", phase.exitCode);
  phase.refuseError = j.value("refuseError", phase.refuseError);
  return phase;
}

// since has a meaning only once timed is set. exitCode is reported while stopped, and processId
// while not stopped.
struct Service {
  ServiceConfig config;
  uint32_t state = kStopped;
  uint64_t since = 0;    // clock time the pending phase began
  bool timed = false;    // since is set: a service added pending starts its phase when first looked at
  uint32_t exitCode = 0;
  uint32_t processId = 0;
};

struct Request {
  uint64_t timeMs;
  std::string kind;
  std::wstring service;
};

// Keys are lower-case because service names are compared without regard to case; the spelling from
// the configuration stays in config.name. nextProcessId is not reset by clear(), so a new scenario
// continues the numbering.
struct Database {
  mutable std::mutex lock;
  std::map<std::wstring, Service> services;  // by lower-case name
  std::vector<Request> log;
  bool elevated = true;
  uint32_t nextProcessId = 1000;
};

Database &db() {
  // Never destroyed: pool threads may still ask while the process ends.
  static Database *d = new Database;
  return *d;
}

uint64_t now() { return clock().nowMs(); }

// Meaningful for the two pending states; for any other state it falls back to the start phase.
const ServicePhase &currentPhase(const Service &s) {
  return s.state == kStopPending ? s.config.stop : s.config.start;
}

// Completes a pending phase whose time has come.
void advance(Service &s, uint64_t t) {
  // Settled states do not change with time.
  if (s.state != kStartPending && s.state != kStopPending) return;
  const ServicePhase &phase = currentPhase(s);
  // The phase ends at exactly since + durationMs: begun at 500 with 2000 ms, it is still pending
  // at 2499 and over at 2500. A stuck phase stays pending whatever the clock says.
  if (phase.stuck || t - s.since < phase.durationMs) return;
  // A start phase with a non-zero exit code ends as stopped. That is how a service failing during
  // startup looks: the start request returned 0, and the failure shows in a later status.
  if (s.state == kStopPending || phase.exitCode != 0) {
    s.state = kStopped;
    s.exitCode = phase.exitCode;
    s.processId = 0;
  } else {
    s.state = kRunning;
    s.exitCode = 0;
  }
}

// Reads the state as stored, so advance must have run for the same t; otherwise a phase that is
// over would still be reported as pending.
ServiceStatus statusOf(const Service &s, uint64_t t) {
  ServiceStatus st;
  st.currentState = s.state;
  st.controlsAccepted = (s.state == kRunning && s.config.acceptsStop) ? kAcceptStop : 0;
  st.win32ExitCode = s.state == kStopped ? s.exitCode : 0;
  st.processId = s.state == kStopped ? 0 : s.processId;
  if (s.state == kStartPending || s.state == kStopPending) {
    const ServicePhase &phase = currentPhase(s);
    // Without an interval the checkpoint moves four times per phase: at 2000 ms the step is 500,
    // so 1200 ms in it is 1 + 1200 / 500 = 3. The minimum of 1 prevents a division by zero for
    // durations below 4 ms.
    uint64_t every = phase.checkPointEveryMs ? phase.checkPointEveryMs : std::max<uint32_t>(1, phase.durationMs / 4);
    // A stuck service keeps checkpoint 1, so a caller watching for progress sees none.
    st.checkPoint = phase.stuck ? 1 : static_cast<uint32_t>(1 + (t - s.since) / every);
    st.waitHint = phase.waitHintMs;
  }
  return st;
}

// Must run before any state is read. A service loaded as pending has no begin time yet, so its
// phase counts from the first call that gets here and not from loading.
void advanceAll(Database &d, uint64_t t) {
  for (auto &entry : d.services) {
    Service &s = entry.second;
    if (!s.timed) {
      s.since = t;
      s.timed = true;
    }
    advance(s, t);
  }
}

Service *findService(Database &d, const std::wstring &name) {
  auto it = d.services.find(lower(name));
  return it == d.services.end() ? nullptr : &it->second;
}

// The caller passes the name already in lower case; only the listed dependencies are lowered here.
bool dependsOn(const Service &s, const std::wstring &lowerName) {
  for (const std::wstring &dep : s.config.dependsOn)
    if (lower(dep) == lowerName) return true;
  return false;
}

// Dependents of `lowerName`, deepest first (the order in which they can be stopped).
void collectDependents(const Database &d, const std::wstring &lowerName, std::vector<const Service *> &out,
                       int depth = 0) {
  if (depth > 32) return;  // a scenario with a dependency cycle
  for (const auto &entry : d.services) {
    if (!dependsOn(entry.second, lowerName)) continue;
    if (std::find(out.begin(), out.end(), &entry.second) != out.end()) continue;
    // Recursing before adding puts the deepest first: if B needs A and C needs B, the dependents
    // of A come out as C, B.
    collectDependents(d, entry.first, out, depth + 1);
    // Checked again because, with a cycle, the recursion may have added this same service.
    if (std::find(out.begin(), out.end(), &entry.second) == out.end()) out.push_back(&entry.second);
  }
}

// The caller has already decided that the request is accepted, so refused requests leave no start
// or stop entry in the log.
void beginPhase(Database &d, Service &s, uint32_t pendingState, const char *kind, uint64_t t) {
  s.state = pendingState;
  s.since = t;
  s.timed = true;
  s.exitCode = 0;
  if (pendingState == kStartPending) s.processId = d.nextProcessId++;
  d.log.push_back({t, kind, s.config.name});
  // A phase of 0 ms is completed at once, so the service may already be running or stopped on
  // return.
  advance(s, t);
}

// The checks run from the service itself to its dependencies, so a disabled or refusing service
// starts nothing else. If a later dependency fails, those already started stay started.
uint32_t startLocked(Database &d, Service &s, uint64_t t, int depth) {
  if (s.config.disabled) return kErrorServiceDisabled;
  if (s.state != kStopped) return kErrorServiceAlreadyRunning;
  if (s.config.start.refuseError) return s.config.start.refuseError;
  // As the real manager does, services this one needs are started with it.
  for (const std::wstring &depName : s.config.dependsOn) {
    Service *dep = findService(d, depName);
    if (!dep) return kErrorServiceDependencyDeleted;
    // Only a stopped dependency is started; one in another state is left alone. The depth limit
    // ends a cycle: A and B needing each other are both still stopped during the recursion, which
    // would not end by itself.
    if (dep->state == kStopped && (depth > 16 || startLocked(d, *dep, t, depth + 1) != 0))
      return kErrorServiceDependencyFail;
  }
  // The service does not wait for its dependencies: their phases begin at the same t, and they
  // come first in the log.
  beginPhase(d, s, kStartPending, "start", t);
  return 0;
}

} // namespace

// Accepts a bare array of services, or an object with "elevated" and "list". The lock is not taken
// here because clear, setElevated and add each take it.
void ServiceManager::load(const nlohmann::json &section) {
  clear();
  const nlohmann::json *list = &section;
  if (section.is_object()) {
    setElevated(section.value("elevated", true));
    if (!section.contains("list")) return;
    list = &section.at("list");
  }
  for (const nlohmann::json &j : *list) {
    ServiceConfig config;
    config.name = widen(j.at("name").get<std::string>());
    config.displayName = widen(j.value("displayName", std::string()));
    if (j.contains("state")) config.state = parseState(j.at("state"));
    for (const nlohmann::json &dep : j.value("dependsOn", nlohmann::json::array()))
      config.dependsOn.push_back(widen(dep.get<std::string>()));
    config.acceptsStop = j.value("acceptsStop", true);
    config.disabled = j.value("disabled", false);
    if (j.contains("stop")) config.stop = parsePhase(j.at("stop"));
    if (j.contains("start")) config.start = parsePhase(j.at("start"));
    add(config);
  }
}

nlohmann::json ServiceManager::dump() const {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  const uint64_t t = now();
  advanceAll(d, t);
  nlohmann::json states = nlohmann::json::object();
  for (const auto &entry : d.services) {
    ServiceStatus st = statusOf(entry.second, t);
    states[narrow(entry.second.config.name)] = {{"state", stateName(st.currentState)},
                                                {"exitCode", st.win32ExitCode}};
  }
  nlohmann::json requests = nlohmann::json::array();
  // Status queries are left out, so the dump does not vary with how often a program polls.
  for (const Request &r : d.log)
    if (r.kind != "query") requests.push_back(std::to_string(r.timeMs) + " " + r.kind + " " + narrow(r.service));
  return {{"states", states}, {"requests", requests}};
}

void ServiceManager::clear() {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  d.services.clear();
  d.log.clear();
  d.elevated = true;
}

// A service with the same name in any case is replaced. One added as running or pending gets a
// process id at once, since no start request will assign it.
void ServiceManager::add(const ServiceConfig &config) {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  Service s;
  s.config = config;
  if (s.config.displayName.empty()) s.config.displayName = s.config.name;
  s.state = config.state;
  // No clock reading here: a scenario is loaded while the machine (and with
  // it the clock) is still being made.
  if (s.state != kStopped) s.processId = d.nextProcessId++;
  d.services[lower(config.name)] = s;
}

bool ServiceManager::exists(const std::wstring &name) const {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  return findService(d, name) != nullptr;
}

// Gives the same status as query but leaves no log entry, and an unknown name yields a default
// status instead of an error.
ServiceStatus ServiceManager::status(const std::wstring &name) const {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  const uint64_t t = now();
  advanceAll(d, t);
  Service *s = findService(d, name);
  return s ? statusOf(*s, t) : ServiceStatus();
}

// Takes effect on a stop already under way, as the phase is read from the configuration at each
// look: shortening it can end the stop at the next call.
void ServiceManager::setStopPhase(const std::wstring &name, const ServicePhase &phase) {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  if (Service *s = findService(d, name)) s->config.stop = phase;
}

void ServiceManager::setStartPhase(const std::wstring &name, const ServicePhase &phase) {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  if (Service *s = findService(d, name)) s->config.start = phase;
}

void ServiceManager::setElevated(bool elevated) {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  d.elevated = elevated;
}

bool ServiceManager::elevated() const {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  return d.elevated;
}

std::vector<std::string> ServiceManager::log() const { return log(std::string()); }

// An empty kind selects all entries. "start" also includes services that were started as
// dependencies.
std::vector<std::string> ServiceManager::log(const std::string &kind) const {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  std::vector<std::string> out;
  for (const Request &r : d.log)
    if (kind.empty() || r.kind == kind)
      out.push_back(std::to_string(r.timeMs) + " " + r.kind + " " + narrow(r.service));
  return out;
}

std::vector<uint64_t> ServiceManager::queryTimes(const std::wstring &name) const {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  std::vector<uint64_t> out;
  for (const Request &r : d.log)
    if (r.kind == "query" && lower(r.service) == lower(name)) out.push_back(r.timeMs);
  return out;
}

// A query for an unknown service is not logged and leaves status untouched.
uint32_t ServiceManager::query(const std::wstring &name, ServiceStatus &status) {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  const uint64_t t = now();
  advanceAll(d, t);
  Service *s = findService(d, name);
  if (!s) return kErrorServiceDoesNotExist;
  d.log.push_back({t, "query", s->config.name});
  status = statusOf(*s, t);
  return 0;
}

uint32_t ServiceManager::control(const std::wstring &name, uint32_t control, ServiceStatus &status) {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  const uint64_t t = now();
  advanceAll(d, t);
  Service *s = findService(d, name);
  if (!s) return kErrorServiceDoesNotExist;
  // Filled in before the checks, so a refused control still reports the current status.
  status = statusOf(*s, t);
  if (control != kControlStop && control != kControlInterrogate) return kErrorInvalidServiceControl;
  if (s->state == kStopped) return kErrorServiceNotActive;
  // Interrogate is answered before the pending check, so it works while a service is starting or
  // stopping.
  if (control == kControlInterrogate) return 0;
  if (s->state == kStartPending || s->state == kStopPending) return kErrorServiceCannotAcceptCtrl;
  if (!s->config.acceptsStop) return kErrorInvalidServiceControl;
  if (s->config.stop.refuseError) return s->config.stop.refuseError;
  // Looks at direct dependents, and a pending one blocks the stop just as a running one does.
  for (const auto &entry : d.services)
    if (entry.second.state != kStopped && dependsOn(entry.second, lower(s->config.name)))
      return kErrorDependentServicesRunning;
  beginPhase(d, *s, kStopPending, "stop", t);
  // Read again, because beginPhase changed the state and may even have completed the stop.
  status = statusOf(*s, t);
  return 0;
}

uint32_t ServiceManager::start(const std::wstring &name) {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  const uint64_t t = now();
  advanceAll(d, t);
  Service *s = findService(d, name);
  if (!s) return kErrorServiceDoesNotExist;
  return startLocked(d, *s, t, 0);
}

uint32_t ServiceManager::dependents(const std::wstring &name, uint32_t stateMask,
                                    std::vector<DependentService> &out) const {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  const uint64_t t = now();
  advanceAll(d, t);
  Service *s = findService(d, name);
  if (!s) return kErrorServiceDoesNotExist;
  // These pointers refer into the map and are good only while the lock is held; the caller gets
  // copies.
  std::vector<const Service *> found;
  collectDependents(d, lower(s->config.name), found);
  out.clear();
  for (const Service *dep : found) {
    const bool active = dep->state != kStopped;
    // Bit 1 selects services that are not stopped, pending ones included, and bit 2 the stopped
    // ones; 3 gives both.
    if (!((active && (stateMask & 1)) || (!active && (stateMask & 2)))) continue;
    out.push_back({dep->config.name, dep->config.displayName, statusOf(*dep, t)});
  }
  return 0;
}

// Returns the spelling from the configuration, or an empty string for an unknown name.
std::wstring ServiceManager::canonicalName(const std::wstring &name) const {
  Database &d = db();
  std::lock_guard<std::mutex> guard(d.lock);
  Service *s = findService(d, name);
  return s ? s->config.name : std::wstring();
}

// Never destroyed, like the database, so it can still be used while the process ends.
ServiceManager &services() {
  static ServiceManager *s = new ServiceManager;
  return *s;
}

} // namespace sim

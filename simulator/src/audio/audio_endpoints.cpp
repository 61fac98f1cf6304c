// The simulated audio endpoints and their defaults per data flow and role.
#include "sim/audio.h"

#include "text.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <stdexcept>

namespace sim {
namespace {

// A name's position is its number in the API: render is flow 0 and capture is flow 1. The same
// number indexes the first subscript of Model::defaults, so the order must not change.
const char *const kFlows[] = {"render", "capture"};
// Role numbers follow this order too, from console 0 to communications 2, and index the second
// subscript of Model::defaults.
const char *const kRoles[] = {"console", "multimedia", "communications"};

struct StateName {
  uint32_t state;
  const char *name;
};
// Each state is one bit, so that list can test it against a mask of several states.
const StateName kStates[] = {{1, "active"}, {2, "disabled"}, {4, "notpresent"}, {8, "unplugged"}};

// Gives the position of the name in the table and throws on an unknown one; `what` serves only the
// error text.
int indexOf(const char *const *names, int count, const std::string &name, const char *what) {
  for (int i = 0; i < count; ++i)
    if (name == names[i]) return i;
  throw std::runtime_error(std::string("audio: unknown ") + what + " \"" + name + "\"");
}

// A number is stored as it stands, without a look at kStates; a value that is not one of the four,
// such as 3, is later dumped as "unknown".
uint32_t parseState(const nlohmann::json &value) {
  if (value.is_number_unsigned()) return value.get<uint32_t>();
  const std::string text = value.get<std::string>();
  for (const StateName &s : kStates)
    if (text == s.name) return s.state;
  throw std::runtime_error("audio: unknown endpoint state \"" + text + "\"");
}

const char *stateName(uint32_t state) {
  for (const StateName &s : kStates)
    if (state == s.state) return s.name;
  return "unknown";
}

// Accepts a number or a string; base 0 lets the string carry a 0x prefix. The value is read wider
// than 32 bits first because failure codes have the top bit set: 2147500037 (0x80004005) becomes
// -2147467259.
int32_t parseHresult(const nlohmann::json &value) {
  if (value.is_number_integer()) return static_cast<int32_t>(value.get<int64_t>());
  return static_cast<int32_t>(std::stoul(value.get<std::string>(), nullptr, 0));
}

// The script of one call name, with the number of calls seen since it was set.
struct Failure {
  unsigned calls = 0;
  unsigned nth = 1;
  unsigned count = 1;
  int32_t hresult = 0;
};

// All endpoint state, guarded by `lock`. An empty string in `defaults` means that the flow and
// role have no default.
struct Model {
  mutable std::mutex lock;
  std::vector<AudioEndpoint> endpoints;
  std::wstring defaults[2][3];
  std::vector<std::string> changes;
  std::map<std::string, Failure> failures;
};

// Never deleted, so it can still be used while static objects are being destroyed at exit.
Model &model() {
  static Model *m = new Model;
  return *m;
}

// The caller must hold the lock. The pointer goes into the vector, so it must not be used after
// the lock is released or endpoints are added or removed. Ids are compared with letter case.
AudioEndpoint *findLocked(Model &m, const std::wstring &id) {
  for (AudioEndpoint &e : m.endpoints)
    if (e.id == id) return &e;
  return nullptr;
}

bool validFlowRole(int flow, int role) { return flow >= 0 && flow < 2 && role >= 0 && role < 3; }

} // namespace

// Endpoints come before defaults because setDefault refuses an id that is not in the list yet. The
// methods called here take the lock themselves, and it is not recursive, so it must not be held
// across them.
void AudioEndpoints::load(const nlohmann::json &section) {
  clear();
  for (const nlohmann::json &j : section.value("endpoints", nlohmann::json::array())) {
    AudioEndpoint e;
    e.id = widen(j.at("id").get<std::string>());
    e.flow = indexOf(kFlows, 2, j.value("flow", std::string("render")), "flow");
    if (j.contains("name") && !j.at("name").is_null()) e.friendlyName = widen(j.at("name").get<std::string>());
    if (j.contains("state")) e.state = parseState(j.at("state"));
    add(e);
  }
  if (section.contains("defaults")) {
    for (const auto &flowEntry : section.at("defaults").items()) {
      const int flow = indexOf(kFlows, 2, flowEntry.key(), "flow");
      for (const auto &roleEntry : flowEntry.value().items()) {
        const int role = indexOf(kRoles, 3, roleEntry.key(), "role");
        const std::wstring id = widen(roleEntry.value().get<std::string>());
        // An endpoint of the other flow is refused as well: a capture endpoint listed under
        // "render" ends in this exception.
        if (!setDefault(flow, role, id))
          throw std::runtime_error("audio: default names an unknown endpoint \"" + narrow(id) + "\"");
      }
    }
  }
  for (const nlohmann::json &j : section.value("failures", nlohmann::json::array()))
    failCall(j.at("call").get<std::string>(), parseHresult(j.at("hresult")), j.value("nth", 1u), j.value("count", 1u));
  // Scripted changes are not logged as changes made by the programs.
  std::lock_guard<std::mutex> guard(model().lock);
  model().changes.clear();
}

nlohmann::json AudioEndpoints::dump() const {
  Model &m = model();
  std::lock_guard<std::mutex> guard(m.lock);
  nlohmann::json endpoints = nlohmann::json::array();
  for (const AudioEndpoint &e : m.endpoints) {
    nlohmann::json j = {{"id", narrow(e.id)}, {"flow", kFlows[e.flow]}, {"state", stateName(e.state)}};
    // An endpoint without a friendly name is written with a null name, which load accepts as no
    // name.
    j["name"] = e.friendlyName ? nlohmann::json(narrow(*e.friendlyName)) : nlohmann::json();
    endpoints.push_back(j);
  }
  nlohmann::json defaults = nlohmann::json::object();
  for (int flow = 0; flow < 2; ++flow) {
    nlohmann::json roles = nlohmann::json::object();
    // Roles without a default are left out, while both flows appear even when they have no roles.
    for (int role = 0; role < 3; ++role)
      if (!m.defaults[flow][role].empty()) roles[kRoles[role]] = narrow(m.defaults[flow][role]);
    defaults[kFlows[flow]] = roles;
  }
  return {{"endpoints", endpoints}, {"defaults", defaults}, {"defaultChanges", m.changes}};
}

void AudioEndpoints::clear() {
  Model &m = model();
  std::lock_guard<std::mutex> guard(m.lock);
  m.endpoints.clear();
  for (auto &flow : m.defaults)
    for (auto &id : flow) id.clear();
  m.changes.clear();
  m.failures.clear();
}

// Replacing an endpoint keeps its place in the list and the defaults that name it. The flow must
// be 0 or 1, since dump uses it as an index.
void AudioEndpoints::add(const AudioEndpoint &endpoint) {
  Model &m = model();
  std::lock_guard<std::mutex> guard(m.lock);
  if (AudioEndpoint *existing = findLocked(m, endpoint.id))
    *existing = endpoint;
  else
    m.endpoints.push_back(endpoint);
}

// Defaults that name the id are cleared with it, and nothing is added to the change log. No other
// endpoint takes over as default.
void AudioEndpoints::remove(const std::wstring &id) {
  Model &m = model();
  std::lock_guard<std::mutex> guard(m.lock);
  for (auto it = m.endpoints.begin(); it != m.endpoints.end(); ++it) {
    if (it->id != id) continue;
    m.endpoints.erase(it);
    break;
  }
  for (auto &flow : m.defaults)
    for (auto &def : flow)
      if (def == id) def.clear();
}

// Passing nullopt takes the name away; an unknown id is ignored.
void AudioEndpoints::rename(const std::wstring &id, const std::optional<std::wstring> &friendlyName) {
  Model &m = model();
  std::lock_guard<std::mutex> guard(m.lock);
  if (AudioEndpoint *e = findLocked(m, id)) e->friendlyName = friendlyName;
}

// Defaults stay as they are, so a disabled endpoint can remain the default.
void AudioEndpoints::setState(const std::wstring &id, uint32_t state) {
  Model &m = model();
  std::lock_guard<std::mutex> guard(m.lock);
  if (AudioEndpoint *e = findLocked(m, id)) e->state = state;
}

bool AudioEndpoints::setDefault(int flow, int role, const std::wstring &id) {
  Model &m = model();
  std::lock_guard<std::mutex> guard(m.lock);
  AudioEndpoint *e = findLocked(m, id);
  if (!e || !validFlowRole(flow, role) || e->flow != flow) return false;
  m.defaults[flow][role] = id;
  // Logged even when the default stays the same. Flow 0, role 2 and id "spk" give the line "0 2
  // spk".
  m.changes.push_back(std::to_string(flow) + " " + std::to_string(role) + " " + narrow(id));
  return true;
}

// An empty result stands both for no default and for a flow or role out of range.
std::wstring AudioEndpoints::defaultId(int flow, int role) const {
  Model &m = model();
  std::lock_guard<std::mutex> guard(m.lock);
  return validFlowRole(flow, role) ? m.defaults[flow][role] : std::wstring();
}

// Returns a copy, which stays valid after the lock is released.
std::optional<AudioEndpoint> AudioEndpoints::find(const std::wstring &id) const {
  Model &m = model();
  std::lock_guard<std::mutex> guard(m.lock);
  AudioEndpoint *e = findLocked(m, id);
  return e ? std::optional<AudioEndpoint>(*e) : std::nullopt;
}

// Flow 2 matches both flows. A mask of 9 selects active (1) and unplugged (8) endpoints; a mask of
// 0 selects none.
std::vector<AudioEndpoint> AudioEndpoints::list(int flow, uint32_t stateMask) const {
  Model &m = model();
  std::lock_guard<std::mutex> guard(m.lock);
  std::vector<AudioEndpoint> out;
  for (const AudioEndpoint &e : m.endpoints)
    if ((flow == 2 || e.flow == flow) && (e.state & stateMask)) out.push_back(e);
  return out;
}

std::vector<std::string> AudioEndpoints::defaultChanges() const {
  Model &m = model();
  std::lock_guard<std::mutex> guard(m.lock);
  return m.changes;
}

// A new script for the same call replaces the old one and starts counting from zero. An nth of 0
// is taken as 1, and a count of 0 makes no call fail.
void AudioEndpoints::failCall(const std::string &call, int32_t hresult, unsigned nth, unsigned count) {
  Model &m = model();
  std::lock_guard<std::mutex> guard(m.lock);
  Failure f;
  f.nth = nth == 0 ? 1 : nth;
  f.count = count;
  f.hresult = hresult;
  m.failures[call] = f;
}

// Calls are counted only while a script exists for their name, so nth is relative to failCall.
// Returns 0 when the call should go ahead.
int32_t AudioEndpoints::scriptedFailure(const std::string &call) {
  Model &m = model();
  std::lock_guard<std::mutex> guard(m.lock);
  auto it = m.failures.find(call);
  if (it == m.failures.end()) return 0;
  Failure &f = it->second;
  const unsigned n = ++f.calls;
  // With nth 2 and count 2, calls 2 and 3 fail and call 4 succeeds again.
  return (n >= f.nth && n < f.nth + f.count) ? f.hresult : 0;
}

AudioEndpoints &audioEndpoints() {
  static AudioEndpoints *a = new AudioEndpoints;
  return *a;
}

} // namespace sim

// Scenario files: the machine a program run finds (devices, faults, timed
// events, clock scale, transcript and dump files, services, audio endpoints).
#include "machine_impl.h"

#include "sim/audio.h"
#include "sim/services.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sim {

namespace {

// Turns a JSON scenario into a running simulated machine. A file is parsed and given its own
// directory as the base for relative paths. The loader then works in two passes: it builds the
// device plans, with their models, and the event list, and after that resets the machine, applies
// the settings, plugs or schedules the devices and schedules the events. The order of the second
// pass matters, because the notification log is emptied between the first plugs and the scheduling
// of the events.
std::string where(size_t index) { return "devices[" + std::to_string(index) + "]: "; }

// An absent key means 0. Negative, fractional and text values are refused, and so is a value that
// C++ code stored as a signed int, since the JSON library keeps that as a different number type.
uint64_t millis(const nlohmann::json &j, const char *key) {
  if (!j.contains(key))
    return 0;
  if (!j.at(key).is_number_unsigned())
    throw std::runtime_error(std::string("\"") + key + "\" must be a non-negative number of milliseconds");
  return j.at(key).get<uint64_t>();
}

// An empty object gives a fault with error 31 on the first matching call of any kind, once. Kind
// and call are compared exactly, so a misspelled name is an error here and not a fault that
// silently fails to fire.
Fault faultFromJson(const nlohmann::json &j) {
  Fault f;
  const std::string kind = j.value("kind", "error");
  if (kind == "error")
    f.kind = Fault::Error;
  else if (kind == "stall")
    f.kind = Fault::Stall;
  else if (kind == "hang")
    f.kind = Fault::Hang;
  else if (kind == "unplug")
    f.kind = Fault::Unplug;
  else
    throw std::runtime_error("unknown fault kind \"" + kind + "\"");
  f.call = j.value("call", "any");
  static const char *const calls[] = {"any", "setFeature", "getFeature", "setOutputReport", "getInputReport",
                                      "read", "write", "getString"};
  bool known = false;
  for (const char *c : calls)
    known = known || f.call == c;
  if (!known)
    throw std::runtime_error("unknown fault call \"" + f.call + "\"");
  f.nth = j.value("nth", 1u);
  f.count = j.value("count", 1u);
  f.error = j.value("error", 31u);
  f.delayMs = millis(j, "delayMs");
  if (f.nth == 0)
    throw std::runtime_error("fault \"nth\" counts from 1");
  return f;
}

// An empty path stays empty and an absolute one is kept. With base "runs", "out.txt" becomes
// "runs/out.txt"; without a base it is left as it is.
std::string resolve(const std::string &base, const std::string &path) {
  if (path.empty() || path[0] == '/' || base.empty())
    return path;
  return base + "/" + path;
}

} // namespace

// The match is exact, including case, and an unknown name gives null.
const DeviceFamily *findDeviceFamily(const std::string &name) {
  for (const auto &f : deviceFamilies())
    if (name == f.name)
      return &f;
  return nullptr;
}

// The whole entry is checked, so keys that the scenario loader reads itself, such as "plugAtMs" or
// "faults", must also be in DeviceKeys::names() or in the family's own list. A new key missing
// from both makes the scenario fail to load.
std::shared_ptr<HidDeviceModel> makeFamilyModel(const DeviceFamily &family, const nlohmann::json &entry,
                                                const std::string &directory) {
  DeviceKeys keys = DeviceKeys::fromJson(entry, family.collectionDefaults);
  keys.directory = directory;
  for (const auto &item : entry.items()) {
    const auto &common = DeviceKeys::names();
    if (std::find(common.begin(), common.end(), item.key()) == common.end() &&
        std::find(family.keys.begin(), family.keys.end(), item.key()) == family.keys.end())
      throw std::runtime_error("unknown key \"" + item.key() + "\" for model \"" + family.name + "\"");
  }
  std::shared_ptr<HidDeviceModel> model = family.make(keys, entry);
  if (!model)
    throw std::runtime_error(std::string("model \"") + family.name + "\" made no device");
  return model;
}

void loadChecked(Machine &machine, Impl &impl, const nlohmann::json &scenario);

// Errors of the JSON library do not derive from std::runtime_error; converting them leaves callers
// one type to catch.
void Machine::loadScenario(const nlohmann::json &scenario) {
  try {
    loadChecked(*this, *impl_, scenario);
  } catch (const nlohmann::json::exception &e) {
    throw std::runtime_error(e.what());
  }
}

void loadChecked(Machine &machine, Impl &impl, const nlohmann::json &scenario) {
  Impl *impl_ = &impl;
  if (!scenario.is_object())
    throw std::runtime_error("a scenario is a JSON object");
  // Stays empty when a scenario is passed in directly without "_directory", and relative paths are
  // then used unchanged.
  std::string base;
  if (scenario.contains("_directory"))
    base = scenario.at("_directory").get<std::string>();
  // Check everything before changing anything.
  struct Planned {
    std::string family;
    nlohmann::json config;
    PlugOptions options;
    uint64_t plugAt;
    std::shared_ptr<HidDeviceModel> model;
  };
  std::vector<Planned> planned;
  if (scenario.contains("devices")) {
    const auto &devs = scenario.at("devices");
    if (!devs.is_array())
      throw std::runtime_error("\"devices\" must be an array");
    for (size_t i = 0; i < devs.size(); ++i) {
      const auto &d = devs[i];
      // Errors of the JSON library are caught here too, so they also get the "devices[i]: "
      // prefix.
      try {
        if (!d.is_object() || !d.contains("model") || !d.at("model").is_string())
          throw std::runtime_error("needs \"model\": the family name");
        Planned p;
        p.family = d.at("model").get<std::string>();
        const DeviceFamily *family = findDeviceFamily(p.family);
        if (!family)
          throw std::runtime_error("unknown model \"" + p.family + "\"");
        p.config = d;
        p.options.family = p.family;
        p.options.name = d.value("name", std::string());
        p.options.latencyMs = millis(d, "latencyMs");
        p.options.installDelayMs = millis(d, "installDelayMs");
        p.plugAt = millis(d, "plugAtMs");
        if (d.contains("faults"))
          for (const auto &f : d.at("faults"))
            p.options.faults.push_back(faultFromJson(f));
        // The model is built while planning, so a wrong key or a failing family is reported before
        // the machine is reset.
        p.model = makeFamilyModel(*family, p.config, base);
        planned.push_back(std::move(p));
      } catch (const std::exception &e) {
        throw std::runtime_error(where(i) + e.what());
      }
    }
  }
  struct Event {
    uint64_t at;
    std::string action, device;
  };
  std::vector<Event> events;
  if (scenario.contains("events"))
    for (const auto &e : scenario.at("events")) {
      Event ev{millis(e, "atMs"), e.value("action", std::string()), e.value("device", std::string())};
      static const char *const actions[] = {"unplug", "reenumerate", "requestRemoval", "disable", "enable"};
      bool known = false;
      for (const char *a : actions)
        known = known || ev.action == a;
      if (!known)
        throw std::runtime_error("events: unknown action \"" + ev.action + "\"");
      // Events refer to a device by its "name", not by its model, and the name may belong to a
      // device that is plugged later.
      bool named = false;
      for (const auto &p : planned)
        named = named || p.options.name == ev.device;
      if (!named)
        throw std::runtime_error("events: no device named \"" + ev.device + "\"");
      events.push_back(ev);
    }
  double scale = 1;
  if (scenario.contains("clockScale")) {
    if (!scenario.at("clockScale").is_number())
      throw std::runtime_error("\"clockScale\" must be a number");
    scale = scenario.at("clockScale").get<double>();
  }
  // Written as a negation so that NaN is refused as well as zero and negative values.
  if (!(scale > 0))
    throw std::runtime_error("\"clockScale\" must be above 0");

  machine.reset();
  machine.setClockScale(scale);
  machine.setTranscriptFile(resolve(base, scenario.value("transcript", std::string())));
  machine.setDumpFile(resolve(base, scenario.value("dump", std::string())));
  if (scenario.contains("services"))
    services().load(scenario.at("services"));
  if (scenario.contains("audio"))
    audioEndpoints().load(scenario.at("audio"));
  for (auto &p : planned) {
    std::shared_ptr<HidDeviceModel> model = p.model;
    if (p.plugAt == 0) {
      machine.plug(model, p.options);
    } else {
      Machine *self = &machine;
      PlugOptions options = p.options;
      // The captured shared pointer keeps the model alive until the plug time, but the machine is
      // held by a plain pointer and must outlive the task.
      machine.schedule(p.plugAt, [self, model, options] { self->plug(model, options); });
    }
  }
  // Devices present from the start were there before the program: no one
  // was listening for their arrival.
  machine.waitIdle(2000, 0);
  {
    // deliverNow appends to this log from the bus thread under the same mutex.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->notifications.clear();
  }
  // Scheduled after the log was cleared; otherwise the notifications of an event at 0 ms could be
  // wiped with the initial arrivals.
  for (const auto &e : events) {
    Machine *self = &machine;
    machine.schedule(e.at, [self, e] {
      // The id is looked up when the event fires, because a device with "plugAtMs" has none yet
      // while the scenario loads.
      const DeviceId id = self->deviceByName(e.device);
      // The last branch takes whatever is left as "enable", which holds because the names were
      // checked above. A new action has to be added in both places.
      if (e.action == "unplug")
        self->unplug(id);
      else if (e.action == "reenumerate")
        self->reenumerate(id, 0);
      else if (e.action == "requestRemoval")
        self->requestRemoval(id);
      else if (e.action == "disable")
        self->disable(id);
      else
        self->enable(id);
    });
  }
}

void Machine::loadScenarioFile(const std::string &path) {
  std::ifstream file(path);
  if (!file)
    throw std::runtime_error("cannot read the file");
  nlohmann::json scenario;
  try {
    file >> scenario;
  } catch (const nlohmann::json::exception &e) {
    throw std::runtime_error(std::string("not valid JSON: ") + e.what());
  }
  // A "_directory" written in the file itself wins. A scenario that is not an object is passed on
  // untouched for loadChecked to refuse.
  if (scenario.is_object() && !scenario.contains("_directory")) {
    // "runs/a.json" gives "runs", and a bare "a.json" gives ".".
    const size_t slash = path.find_last_of('/');
    scenario["_directory"] = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  }
  loadScenario(scenario);
}

} // namespace sim

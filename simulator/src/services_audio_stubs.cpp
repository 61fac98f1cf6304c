// Placeholder bodies until the service and audio models land (removed then).
#include "sim/audio.h"
#include "sim/services.h"

#include <nlohmann/json.hpp>

namespace sim {
void ServiceManager::load(const nlohmann::json &) {}
nlohmann::json ServiceManager::dump() const { return nlohmann::json::object(); }
void ServiceManager::clear() {}
ServiceManager &services() { static ServiceManager s; return s; }
void AudioEndpoints::load(const nlohmann::json &) {}
nlohmann::json AudioEndpoints::dump() const { return nlohmann::json::object(); }
void AudioEndpoints::clear() {}
AudioEndpoints &audioEndpoints() { static AudioEndpoints a; return a; }
} // namespace sim

// The simulated service control manager's database: services, their states,
// dependencies, wait hints and scripted behaviour.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace sim {

class ServiceManager {
public:
  // Replaces the services with those a scenario's "services" section describes.
  void load(const nlohmann::json &section);
  // The services' current states, for the dump at exit.
  nlohmann::json dump() const;
  // Removes every service.
  void clear();
};

// The machine's one service manager.
ServiceManager &services();

} // namespace sim

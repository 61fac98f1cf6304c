// The simulated audio endpoints: render and capture endpoints with friendly
// names, states and the default endpoint per data flow and role.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace sim {

class AudioEndpoints {
public:
  // Replaces the endpoints with those a scenario's "audio" section describes.
  void load(const nlohmann::json &section);
  // Endpoints and defaults, for the dump at exit.
  nlohmann::json dump() const;
  // Removes every endpoint.
  void clear();
};

// The machine's one set of audio endpoints.
AudioEndpoints &audioEndpoints();

} // namespace sim

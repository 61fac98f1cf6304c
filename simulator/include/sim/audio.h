// The simulated audio endpoints: render and capture endpoints with ids,
// interface friendly names, states and the default endpoint per data flow and
// role, and scripted failures of the Core Audio calls over them.
//
// Scenario section "audio":
//   {"endpoints": [{"id": "{0.0.0.00000000}.{guid}", "flow": "render",
//                   "name": "2- USB Headset", "state": "active"}, ...],
//    "defaults": {"render": {"console": "<id>", "multimedia": "<id>",
//                            "communications": "<id>"}, "capture": {...}},
//    "failures": [{"call": "GetDefaultAudioEndpoint", "hresult": "0x80070490",
//                  "nth": 1, "count": 1}]}
// A missing "name" is an endpoint without the property (read as VT_EMPTY);
// "state" is one of "active", "disabled", "notpresent", "unplugged".
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct AudioEndpoint {
  std::wstring id;
  int flow = 0;                              // 0 render, 1 capture
  std::optional<std::wstring> friendlyName;  // the interface friendly name; none: property absent
  uint32_t state = 1;                        // DEVICE_STATE_*: 1 active, 2 disabled, 4 not present, 8 unplugged
};

class AudioEndpoints {
public:
  // Replaces the endpoints with those a scenario's "audio" section describes.
  void load(const nlohmann::json &section);
  // Endpoints and defaults, for the dump at exit.
  nlohmann::json dump() const;
  // Removes every endpoint, default and scripted failure.
  void clear();

  // --- C++ API for tests and for the ole32 layer --------------------------
  // Adds an endpoint, or replaces the one with the same id.
  void add(const AudioEndpoint &endpoint);
  // Removes it entirely (and its defaults), as when a device goes away for good.
  void remove(const std::wstring &id);
  void rename(const std::wstring &id, const std::optional<std::wstring> &friendlyName);
  void setState(const std::wstring &id, uint32_t state);
  // Sets the default of a flow for a role; false when no endpoint has the id.
  bool setDefault(int flow, int role, const std::wstring &id);
  // The default's id of a flow for a role; empty when none.
  std::wstring defaultId(int flow, int role) const;
  // The endpoint with the id, if there is one.
  std::optional<AudioEndpoint> find(const std::wstring &id) const;
  // The endpoints of a flow (2: both) whose state is in `stateMask`, in the order added.
  std::vector<AudioEndpoint> list(int flow, uint32_t stateMask) const;
  // Each call of SetDefaultEndpoint that succeeded, as "<flow> <role> <id>".
  std::vector<std::string> defaultChanges() const;

  // Scripted failures: the `nth` call (1 = the next) of `call` and the
  // `count` - 1 after it return `hresult`. Calls: "CreateEnumerator",
  // "CreatePolicyConfig" (CoCreateInstance of either class),
  // "EnumAudioEndpoints", "GetDefaultAudioEndpoint", "GetCount", "Item",
  // "OpenPropertyStore", "GetValue", "GetId", "SetDefaultEndpoint".
  void failCall(const std::string &call, int32_t hresult, unsigned nth = 1, unsigned count = 1);
  // For the ole32 layer: 0 when this call goes through, else the HRESULT to return.
  int32_t scriptedFailure(const std::string &call);
};

// The machine's one set of audio endpoints.
AudioEndpoints &audioEndpoints();

} // namespace sim

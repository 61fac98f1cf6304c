#pragma once

#include <map>
#include <string>

// Records which audio endpoint is the default for each data flow and role,
// by the endpoint's id and interface friendly name, and makes those endpoints
// the defaults again when destroyed. Main thread only; COM must be
// initialised on it.
class DefaultAudioEndpointSnapshot {
public:
    DefaultAudioEndpointSnapshot();
    ~DefaultAudioEndpointSnapshot();

    DefaultAudioEndpointSnapshot(const DefaultAudioEndpointSnapshot&) = delete;
    DefaultAudioEndpointSnapshot& operator=(const DefaultAudioEndpointSnapshot&) = delete;

    // Normalised name -> role (0 console, 1 multimedia, 2 communications).
    using Records = std::multimap<std::wstring, int>;

    // The endpoint that was a role's default, as it was recorded.
    struct Endpoint {
        std::wstring id;    // empty when it could not be read
        std::wstring name;  // the friendly name as it was
        bool operator==(const Endpoint& other) const { return id == other.id && name == other.name; }
    };
    // Role -> its default endpoint; a role has an entry exactly when Records holds it.
    using Endpoints = std::map<int, Endpoint>;

    const Records& renderRecords() const { return renderDefaults; }
    const Records& captureRecords() const { return captureDefaults; }
    const Endpoints& renderEndpoints() const { return renderDefaultEndpoints; }
    const Endpoints& captureEndpoints() const { return captureDefaultEndpoints; }

private:
    void capture();
    static void captureFlow(int flow, Records& records, Endpoints& endpoints);
    void restore();
    // Each recorded role goes back to the endpoint with its id when that
    // endpoint is still there; else to the first endpoint with the exact name;
    // else to the one endpoint whose name normalises alike, when only one does.
    static void restoreFlow(const Records& records, const Endpoints& endpoints, int flow);

    Records renderDefaults;
    Records captureDefaults;
    Endpoints renderDefaultEndpoints;
    Endpoints captureDefaultEndpoints;
};

// The part of an endpoint's friendly name that survives re-enumeration: the
// first run of letters and spaces after an optional leading number and
// dashes or spaces ("2- USB Headset" -> "USB Headset"); empty when none.
std::wstring normalizedEndpointName(const std::wstring& friendlyName);

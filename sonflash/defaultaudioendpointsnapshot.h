#pragma once

#include <map>
#include <string>

// Records which audio endpoint is the default for each data flow and role,
// by the endpoint's normalised interface friendly name, and makes endpoints
// with those names the defaults again when destroyed. Main thread only; COM
// must be initialised on it.
class DefaultAudioEndpointSnapshot {
public:
    DefaultAudioEndpointSnapshot();
    ~DefaultAudioEndpointSnapshot();

    DefaultAudioEndpointSnapshot(const DefaultAudioEndpointSnapshot&) = delete;
    DefaultAudioEndpointSnapshot& operator=(const DefaultAudioEndpointSnapshot&) = delete;

    // Normalised name -> role (0 console, 1 multimedia, 2 communications).
    using Records = std::multimap<std::wstring, int>;

    const Records& renderRecords() const { return renderDefaults; }
    const Records& captureRecords() const { return captureDefaults; }

private:
    void capture();
    static Records captureFlow(int flow);
    void restore();
    static void restoreFlow(Records records, int flow);

    Records renderDefaults;
    Records captureDefaults;
};

// The part of an endpoint's friendly name that survives re-enumeration: the
// first run of letters and spaces after an optional leading number and
// dashes or spaces ("2- USB Headset" -> "USB Headset"); empty when none.
std::wstring normalizedEndpointName(const std::wstring& friendlyName);

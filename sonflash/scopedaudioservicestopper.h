#pragma once

#include <string>
#include <vector>

// Stops the Windows audio service "audiosrv" together with its active
// dependents, and starts it again when destroyed. Every outcome is only
// logged as a debug message; nothing is reported to the caller.
class ScopedAudioServiceStopper {
public:
    ScopedAudioServiceStopper();
    // Starts "audiosrv" and waits while it starts; then starts again the
    // dependents that stop() stopped.
    ~ScopedAudioServiceStopper();

    ScopedAudioServiceStopper(const ScopedAudioServiceStopper&) = delete;
    ScopedAudioServiceStopper& operator=(const ScopedAudioServiceStopper&) = delete;

    // Stops the active dependents of "audiosrv", then "audiosrv" itself.
    void stop();

private:
    // Service names of the dependents that stop() sent the stop control, in
    // the order in which they were stopped.
    std::vector<std::wstring> stoppedDependents;
};

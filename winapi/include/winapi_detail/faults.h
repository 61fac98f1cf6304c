// Failure injection for tests of the layer and of its callers: makes chosen
// calls of a named API function fail with a given error, so that failure paths
// can be reached on purpose. Not part of the Windows API.
#pragma once

#include "winapi_detail/types.h"

namespace winapi_detail {

// The `nth` call (1 = the next one) of `function` from now on, and the
// `count` - 1 calls after it, fail with `error` set as the last error.
// Function names as in the API, e.g. "CreateEventW", "CreateWindowExW".
void injectFailure(const char *function, unsigned nth, DWORD error, unsigned count = 1);
// Removes every injected failure and resets the call counters.
void clearInjectedFailures();

// Used by the layer: true (with the last error set) when this call is to fail.
bool shouldFail(const char *function);

} // namespace winapi_detail

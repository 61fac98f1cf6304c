// Counters of the COM stand-in for tests: what is still alive. Not part of
// the Windows API.
#pragma once

namespace winapi_detail {

// COM objects created by the stand-in and not yet released to zero.
long liveComObjects();
// CoTaskMemAlloc blocks not yet given to CoTaskMemFree.
long outstandingTaskMemory();

} // namespace winapi_detail

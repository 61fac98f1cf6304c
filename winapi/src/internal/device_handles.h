// What the other parts of the layer (hid.dll, user32) may ask kernel32 about
// the handles it hands out.
#pragma once

#include <windows.h>

#include <memory>

namespace sim {
class DeviceFile;
}

namespace winapi_internal {

// The simulated device file behind a handle that CreateFileW opened on a device
// interface path; null for any other or a closed handle. Sets no last error.
std::shared_ptr<sim::DeviceFile> deviceFileFromHandle(HANDLE handle);

} // namespace winapi_internal

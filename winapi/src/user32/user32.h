// What the device-notification part of user32 needs from the window part.
#pragma once

#include <windows.h>

namespace winapi_user32 {

// Whether hwnd names a live window.
bool windowExists(HWND hwnd);

} // namespace winapi_user32

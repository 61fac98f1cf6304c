// The log writer asks for the thread's last Windows error. Until the Windows API stand-in
// provides it, these weak definitions keep the tests linking; a real definition wins.
#include <windows.h>

namespace {
thread_local DWORD t_lastError = 0;
}

__attribute__((weak)) DWORD WINAPI GetLastError(void)
{
    return t_lastError;
}

__attribute__((weak)) void WINAPI SetLastError(DWORD code)
{
    t_lastError = code;
}

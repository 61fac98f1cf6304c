// Modules: the program itself and the system libraries that are always there.
#include <windows.h>
#include <winapi_detail/faults.h>

#include "internal/text.h"

#include <cstring>
#include <string>
#include <unistd.h>

using winapi_detail::shouldFail;

namespace {

struct Module {
  const wchar_t *name; // file name, lower case
  uintptr_t base;
};

// Fixed, distinct module values; the program's own is the usual image base.
constexpr uintptr_t kProgramBase = 0x00400000;
constexpr Module kModules[] = {
    {L"kernel32.dll", 0x7B400000}, {L"user32.dll", 0x7B800000},   {L"ntdll.dll", 0x7BC00000},
    {L"rpcrt4.dll", 0x7C000000},   {L"hid.dll", 0x7C400000},      {L"setupapi.dll", 0x7C800000},
    {L"cfgmgr32.dll", 0x7CC00000}, {L"advapi32.dll", 0x7D000000}, {L"ole32.dll", 0x7D400000},
    {L"shell32.dll", 0x7D800000},
};
constexpr uintptr_t kKernel32 = 0x7B400000;

const Module *findModule(LPCWSTR name) {
  std::wstring file = winapi_internal::asciiLower(name);
  const size_t slash = file.find_last_of(L"\\/");
  if (slash != std::wstring::npos) file = file.substr(slash + 1);
  if (file.find(L'.') == std::wstring::npos) file += L".dll";
  for (const Module &m : kModules)
    if (file == m.name) return &m;
  return nullptr;
}

HMODULE moduleValue(uintptr_t base) { return reinterpret_cast<HMODULE>(base); }

// Functions that callers look up by name at run time.
struct Export {
  const char *name;
  FARPROC address;
};

// Through the generic function pointer type, which any function pointer may take.
template <class F> FARPROC asProc(F *f) { return reinterpret_cast<FARPROC>(reinterpret_cast<void (*)()>(f)); }

} // namespace

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  if (!lpModuleName) return moduleValue(kProgramBase);
  const Module *m = findModule(lpModuleName);
  // Only kernel32, ntdll and user32 are mapped into every program; the rest once loaded.
  if (!m) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return moduleValue(m->base);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName) {
  if (!lpLibFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const Module *m = findModule(lpLibFileName);
  if (!m) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return moduleValue(m->base);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule) {
  for (const Module &m : kModules)
    if (moduleValue(m.base) == hLibModule) return TRUE;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return FALSE;
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName) {
  if (!lpProcName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (hModule == moduleValue(kKernel32)) {
    static const Export exports[] = {
        {"IsWow64Process", asProc(&IsWow64Process)},
        {"GetTickCount64", asProc(&GetTickCount64)},
        {"CancelIoEx", asProc(&CancelIoEx)},
    };
    for (const Export &e : exports)
      if (std::strcmp(e.name, lpProcName) == 0) return e.address;
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
  if (shouldFail("GetModuleFileNameW")) return 0;
  std::wstring path;
  if (!hModule || hModule == moduleValue(kProgramBase)) {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) {
      SetLastError(ERROR_GEN_FAILURE);
      return 0;
    }
    path = winapi_internal::fromUtf8(std::string(buf, static_cast<size_t>(n)));
  } else {
    for (const Module &m : kModules)
      if (moduleValue(m.base) == hModule) path = std::wstring(L"C:\\windows\\system32\\") + m.name;
    if (path.empty()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
  }
  if (!lpFilename || nSize == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Too small a buffer gets the path cut to nSize - 1 characters and its NUL.
  if (path.size() >= nSize) {
    std::wmemcpy(lpFilename, path.data(), nSize - 1);
    lpFilename[nSize - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return nSize;
  }
  std::wmemcpy(lpFilename, path.c_str(), path.size() + 1);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(path.size());
}

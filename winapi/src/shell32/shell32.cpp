// CommandLineToArgvW and GetCommandLineW on Linux. The process's real arguments
// come from /proc/self/cmdline; GetCommandLineW quotes each of them so that
// CommandLineToArgvW gives back exactly the same strings.
#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "shell32/cmdline.h"

namespace {
std::wstring executablePath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::wstring();
  return winapi_shell32::decodeUtf8(std::string(buf, static_cast<size_t>(n)));
}

} // namespace

using namespace winapi_shell32;
LPWSTR WINAPI GetCommandLineW(void) {
  static std::wstring line;
  static std::once_flag once;
  std::call_once(once, [] { line = buildCommandLine(processArguments()); });
  return &line[0];
}

LPWSTR *WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs) {
  if (!pNumArgs) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::vector<std::wstring> args;
  if (!lpCmdLine || !*lpCmdLine) args.push_back(executablePath());
  else args = splitCommandLine(lpCmdLine);

  // One block: the pointer array (with a terminating null) followed by the strings.
  size_t bytes = (args.size() + 1) * sizeof(LPWSTR);
  for (const auto &a : args) bytes += (a.size() + 1) * sizeof(WCHAR);
  HLOCAL block = LocalAlloc(LMEM_FIXED, bytes);
  if (!block) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  LPWSTR *argv = static_cast<LPWSTR *>(static_cast<void *>(block));
  WCHAR *text = reinterpret_cast<WCHAR *>(argv + args.size() + 1);
  for (size_t i = 0; i < args.size(); ++i) {
    argv[i] = text;
    std::memcpy(text, args[i].c_str(), (args[i].size() + 1) * sizeof(WCHAR));
    text += args[i].size() + 1;
  }
  argv[args.size()] = nullptr;
  *pNumArgs = static_cast<int>(args.size());
  return argv;
}

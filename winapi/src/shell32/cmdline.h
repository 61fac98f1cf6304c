// The command-line rules behind CommandLineToArgvW and GetCommandLineW, for the
// shell32 stand-in and its tests.
#pragma once

#include <string>
#include <vector>

namespace winapi_shell32 {
// UTF-8 to wide characters; a byte that is not UTF-8 becomes the character of its value.
std::wstring decodeUtf8(const std::string &bytes);
// Quotes one argument so that the splitting rules give it back unchanged.
std::wstring quoteArgument(const std::wstring &arg);
std::wstring quoteProgramName(const std::wstring &name);
std::wstring buildCommandLine(const std::vector<std::wstring> &args);
// The Windows splitting rules; the first element is the program name.
std::vector<std::wstring> splitCommandLine(const wchar_t *line);
// The arguments the process was started with, from /proc/self/cmdline.
std::vector<std::wstring> processArguments();
} // namespace winapi_shell32

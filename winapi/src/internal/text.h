// The layer's one text helper: UTF-8 and wide strings (paths, messages, the
// command line, code page 65001), and ASCII case folding.
#pragma once

#include <string>

namespace winapi_internal {

// What no character is becomes U+FFFD.
std::string toUtf8(const std::wstring &text);
// What becomes of a byte that starts no valid UTF-8 sequence: U+FFFD, or the
// character of the byte's value (a command line keeps what it was given).
enum class StrayBytes { Replace, KeepValue };
std::wstring fromUtf8(const std::string &text, StrayBytes strays = StrayBytes::Replace);
// Lower-cases ASCII letters only, as the Windows object names compare.
std::wstring asciiLower(std::wstring text);
// Compares with ASCII letters folded, as device instance ids and enumerators compare.
bool equalNoCase(const std::wstring &a, const std::wstring &b);

} // namespace winapi_internal

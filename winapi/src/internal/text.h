// UTF-8 and wide-string conversion for the layer (paths, messages).
#pragma once

#include <string>

namespace winapi_internal {

std::string toUtf8(const std::wstring &text);
std::wstring fromUtf8(const std::string &text);
// Lower-cases ASCII letters only, as the Windows object names compare.
std::wstring asciiLower(std::wstring text);
// Compares with ASCII letters folded, as device instance ids and enumerators compare.
bool equalNoCase(const std::wstring &a, const std::wstring &b);

} // namespace winapi_internal

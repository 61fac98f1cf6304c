// Small text helpers of the detector: ASCII case folding and diagnostic lines.
#pragma once

#include <cstdint>
#include <string>

namespace detector_text {

// ASCII letters A to Z become a to z; nothing else changes.
std::wstring lowerAscii(const std::wstring &text);
// Equality without regard to ASCII letter case.
bool equalsNoCase(const std::wstring &a, const std::wstring &b);
// Whether `id` occurs in `key` as a run of whole "\"-separated components.
bool containsComponents(const std::wstring &key, const std::wstring &id);
// The hexadecimal number in the (up to) four characters after the first `token`.
uint16_t parseHexAfterToken(const std::wstring &text, const std::wstring &token);
// Writes one line to the standard error stream in one write, then flushes.
void writeErrorLine(const std::string &line);

} // namespace detector_text

using detector_text::parseHexAfterToken;

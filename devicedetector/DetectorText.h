// Small text helpers of the detector: ASCII case folding and diagnostic lines.
#pragma once

#include <cstdint>
#include <functional>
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
// The highest ancestor of `start` (itself included) whose device id carries the
// same vendor and product id as start's own: for the node of one interface of a
// composite USB device, the USB device node; for a whole USB device, the node
// itself, even behind a hub with ids of its own. `parentOf` and `idOf` read the
// device tree and return false when they cannot.
uint32_t topAncestorWithSameVidPid(uint32_t start, const std::function<bool(uint32_t, uint32_t &)> &parentOf,
                                   const std::function<bool(uint32_t, std::wstring &)> &idOf);
// Writes one line to the standard error stream in one write, then flushes.
void writeErrorLine(const std::string &line);

} // namespace detector_text

using detector_text::parseHexAfterToken;

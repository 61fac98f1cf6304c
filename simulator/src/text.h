// The simulator's one text helper: UTF-8 <-> wide strings (the transcript, the
// dump and scenario files are UTF-8), ASCII case folding, hex bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// "07 01 ff", at most 64 bytes shown, then the length.
std::string hexBytes(const uint8_t *data, size_t length);
// Wide text as UTF-8; what is no character becomes U+FFFD.
std::string narrow(const std::wstring &text);
// UTF-8 as wide text; a byte that starts no valid sequence becomes U+FFFD.
std::wstring widen(const std::string &text);
// ASCII letters only, as Windows folds ids and paths.
std::wstring lower(std::wstring text);
std::wstring upper(std::wstring text);

} // namespace sim

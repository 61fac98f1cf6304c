// Text of the simulated machine: UTF-8 for the transcript, the dump and the
// scenario files, ASCII case folding for ids and paths, hex bytes.
#include "text.h"

#include <algorithm>

namespace sim {

// Bytes past the 64th are never read, and a zero length gives an empty string without touching the
// data. With 65 bytes, 64 pairs are followed by " ... (65 bytes)".
std::string hexBytes(const uint8_t *data, size_t length) {
  static const char digits[] = "0123456789abcdef";
  const size_t shown = std::min<size_t>(length, 64);
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    if (i)
      out += ' ';
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  if (shown < length)
    out += " ... (" + std::to_string(length) + " bytes)";
  return out;
}

std::string narrow(const std::wstring &text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    // Unsigned, so that a negative value, where wchar_t is signed, turns into a huge one and fails
    // the range check below.
    uint32_t c = static_cast<uint32_t>(wc);
    // Not a character: JSON and the transcript get the replacement character.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // Three-byte form: U+20AC splits into 2, 0x02 and 0x2C and is written as E2 82 AC.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::wstring widen(const std::string &text) {
  std::wstring out;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    // Continuation bytes the lead byte calls for; -1 for a byte that cannot lead, such as a stray
    // 0x82 or 0xFF.
    const int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    uint32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    // The last byte of the sequence must lie inside the text, so a sequence cut off at the end is
    // rejected before the loop could read past it.
    bool ok = extra >= 0 && i + static_cast<size_t>(extra) < n;
    for (int k = 1; ok && k <= extra; ++k) {
      const unsigned char cb = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((cb & 0xC0) != 0x80)
        ok = false;
      else
        c = (c << 6) | (cb & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no characters.
    if (ok && ((extra == 1 && c < 0x80) || (extra == 2 && c < 0x800) || (extra == 3 && c < 0x10000) ||
               c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)))
      ok = false;
    if (!ok) {
      out += static_cast<wchar_t>(0xFFFD);
      // Only one byte is skipped, so a valid character after a broken sequence survives: E2 82 41
      // gives U+FFFD twice, then "A".
      ++i;
      continue;
    }
    out += static_cast<wchar_t>(c);
    i += static_cast<size_t>(extra) + 1;
  }
  return out;
}

// Works on its own copy, so the caller's string stays as it was; the length never changes.
std::wstring lower(std::wstring text) {
  for (auto &c : text)
    if (c >= L'A' && c <= L'Z')
      c = static_cast<wchar_t>(c - L'A' + L'a');
  return text;
}

std::wstring upper(std::wstring text) {
  for (auto &c : text)
    if (c >= L'a' && c <= L'z')
      c = static_cast<wchar_t>(c - L'a' + L'A');
  return text;
}
} // namespace sim

/*
 * Text helpers for device ids and keys, and a walk up the device tree built on them. The walk gets
 * its tree access through two callbacks, lowers each id and compares the vendor and product
 * numbers parsed from it.
 */
#include "DetectorText.h"

#include <iostream>

namespace detector_text {

// Folds A to Z only, so results do not depend on the locale.
static wchar_t lowerChar(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

std::wstring lowerAscii(const std::wstring &text) {
  std::wstring out(text);
  for (wchar_t &c : out) c = lowerChar(c);
  return out;
}

bool equalsNoCase(const std::wstring &a, const std::wstring &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerChar(a[i]) != lowerChar(b[i])) return false;
  return true;
}

bool containsComponents(const std::wstring &key, const std::wstring &id) {
  if (id.empty()) return false;
  // Resumes one character after a failed hit, since a later one may still be a whole component:
  // "b" in "ab\b" fails at 1 and matches at 3.
  for (size_t at = key.find(id); at != std::wstring::npos; at = key.find(id, at + 1)) {
    const size_t end = at + id.size();
    const bool startsComponent = at == 0 || key[at - 1] == L'\\';
    const bool endsComponent = end == key.size() || key[end] == L'\\';
    if (startsComponent && endsComponent) return true;
  }
  return false;
}

static unsigned hexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return static_cast<unsigned>(c - L'0');
  if (c >= L'a' && c <= L'f') return static_cast<unsigned>(c - L'a' + 10);
  if (c >= L'A' && c <= L'F') return static_cast<unsigned>(c - L'A' + 10);
  // Other characters count as a zero digit instead of ending the number, so "5&ab" parses as
  // 0x50AB.
  return 0;
}

// The token search is case-sensitive, so the text must already be in the token's case. A missing
// token gives 0, the same as a real zero.
uint16_t parseHexAfterToken(const std::wstring &text, const std::wstring &token) {
  const size_t at = text.find(token);
  if (at == std::wstring::npos) return 0;
  std::wstring digits = text.substr(at + token.size(), 4);
  size_t first = 0;
  while (first < digits.size() && digits[first] == L'0') ++first;
  uint16_t value = 0;
  for (size_t i = first; i < digits.size(); ++i) value = static_cast<uint16_t>(value * 16 + hexDigit(digits[i]));
  return value;
}

uint32_t topAncestorWithSameVidPid(uint32_t start, const std::function<bool(uint32_t, uint32_t &)> &parentOf,
                                   const std::function<bool(uint32_t, std::wstring &)> &idOf) {
  auto pairOf = [&](uint32_t node, uint16_t &vendorId, uint16_t &productId) {
    std::wstring id;
    if (!idOf(node, id)) return false;
    id = lowerAscii(id);
    vendorId = parseHexAfterToken(id, L"vid_");
    productId = parseHexAfterToken(id, L"pid_");
    return vendorId != 0 && productId != 0;
  };
  uint16_t vendorId = 0, productId = 0;
  // Without both numbers there is nothing to compare, so the start node is its own answer.
  if (!pairOf(start, vendorId, productId)) return start;
  uint32_t result = start;
  for (;;) {
    uint32_t parent = 0;
    if (!parentOf(result, parent)) break;
    uint16_t v = 0, p = 0;
    // The climb ends at the first parent with another pair or none, so a matching node above that
    // one is not reached.
    if (!pairOf(parent, v, p) || v != vendorId || p != productId) break;
    result = parent;
  }
  return result;
}

// Joins the newline first so that the line goes out in one insertion.
void writeErrorLine(const std::string &line) { std::cerr << (line + "\n") << std::flush; }

} // namespace detector_text

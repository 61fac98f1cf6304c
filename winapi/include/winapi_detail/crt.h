// Case-insensitive comparisons of the Windows C run-time, which code written
// for Windows finds beside <windows.h>. In the "C" locale only ASCII letters
// fold, as here.
#pragma once

#include <cstddef>

inline int _wcsnicmp(const wchar_t *a, const wchar_t *b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    wchar_t ca = a[i], cb = b[i];
    if (ca >= L'A' && ca <= L'Z') ca = static_cast<wchar_t>(ca - L'A' + L'a');
    if (cb >= L'A' && cb <= L'Z') cb = static_cast<wchar_t>(cb - L'A' + L'a');
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}
inline int _wcsicmp(const wchar_t *a, const wchar_t *b) { return _wcsnicmp(a, b, static_cast<size_t>(-1)); }

inline int _strnicmp(const char *a, const char *b, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
    if (ca >= 'A' && ca <= 'Z') ca = static_cast<unsigned char>(ca - 'A' + 'a');
    if (cb >= 'A' && cb <= 'Z') cb = static_cast<unsigned char>(cb - 'A' + 'a');
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}
inline int _stricmp(const char *a, const char *b) { return _strnicmp(a, b, static_cast<size_t>(-1)); }

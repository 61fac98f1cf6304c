// The command-line rules behind CommandLineToArgvW and GetCommandLineW. No
// Windows types here, so that the rules can be tested on their own.
#include "shell32/cmdline.h"

#include "internal/text.h"

#include <fstream>
#include <iterator>

namespace winapi_shell32 {

std::wstring decodeUtf8(const std::string &bytes) {
  return winapi_internal::fromUtf8(bytes, winapi_internal::StrayBytes::KeepValue);
}

namespace {
bool needsQuotes(const std::wstring &arg) {
  return arg.empty() || arg.find_first_of(L" \t\n\v\"") != std::wstring::npos;
}
} // namespace

std::wstring quoteProgramName(const std::wstring &name) {
  // The program name is read up to the next white space, or between quotes
  // without any escape: quotes inside it cannot be represented and are dropped.
  std::wstring bare;
  for (wchar_t c : name)
    if (c != L'"') bare += c;
  if (!bare.empty() && bare.find_first_of(L" \t") == std::wstring::npos) return bare;
  return L"\"" + bare + L"\"";
}

std::wstring quoteArgument(const std::wstring &arg) {
  if (!needsQuotes(arg)) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      // 2n+1 backslashes before a quote give n backslashes and the quote.
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out += c;
  }
  // Backslashes before the closing quote are doubled so that it stays a quote.
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring buildCommandLine(const std::vector<std::wstring> &args) {
  std::wstring line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += L' ';
    line += i == 0 ? quoteProgramName(args[i]) : quoteArgument(args[i]);
  }
  return line;
}

std::vector<std::wstring> splitCommandLine(const wchar_t *line) {
  std::vector<std::wstring> args;
  const wchar_t *p = line;
  // The program name: up to the next white space, or between quotes as it stands.
  std::wstring name;
  if (*p == L'"') {
    ++p;
    while (*p && *p != L'"') name += *p++;
    if (*p == L'"') ++p;
  } else {
    while (*p && *p != L' ' && *p != L'\t') name += *p++;
  }
  args.push_back(name);
  for (;;) {
    while (*p == L' ' || *p == L'\t') ++p;
    if (!*p) break;
    std::wstring arg;
    bool quoted = false;
    while (*p && (quoted || (*p != L' ' && *p != L'\t'))) {
      if (*p == L'\\') {
        size_t n = 0;
        while (*p == L'\\') {
          ++n;
          ++p;
        }
        if (*p == L'"') {
          arg.append(n / 2, L'\\');
          if (n % 2) {
            arg += L'"';
            ++p;
          }
        } else {
          arg.append(n, L'\\');
        }
      } else if (*p == L'"') {
        ++p;
        if (quoted && *p == L'"') {
          // Two quotes inside a quoted part give one quote and end the part.
          arg += L'"';
          ++p;
          quoted = false;
        } else {
          quoted = !quoted;
        }
      } else {
        arg += *p++;
      }
    }
    args.push_back(arg);
  }
  return args;
}

std::vector<std::wstring> processArguments() {
  std::vector<std::wstring> args;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(decodeUtf8(all.substr(start, end - start)));
    start = end + 1;
  }
  return args;
}

} // namespace winapi_shell32

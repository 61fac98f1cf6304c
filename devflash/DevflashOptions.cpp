/*
 * Fills the option values in a single pass over the arguments, so a repeated id or image replaces
 * the earlier one while paths accumulate. Unreadable ids keep their previous value, and the
 * usability check then rejects ids still at 0.
 */
#include "DevflashOptions.h"

#include <sstream>

namespace {
bool startsWith(const std::wstring &text, const std::wstring &prefix, std::wstring &rest) {
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  rest = text.substr(prefix.size());
  return true;
}
} // namespace

void readHexOption(const std::wstring &text, int &value) {
  if (text.empty()) return;
  std::wistringstream in(text);
  in.flags(std::ios_base::hex);
  int read = 0;
  in >> read;
  // Reading stops at the first character that is not hexadecimal, so "12zz" gives 0x12. A 0 cannot
  // reset an id set earlier.
  if (in.fail() || read == 0) return;
  value = read;
}

DevflashOptions parseDevflashOptions(const std::vector<std::wstring> &args) {
  DevflashOptions o;
  std::wstring v;
  for (const std::wstring &arg : args) {
    if (startsWith(arg, L"usb-vid=", v)) {
      readHexOption(v, o.vid);
    } else if (startsWith(arg, L"usb-pid=", v)) {
      readHexOption(v, o.pid);
    } else if (startsWith(arg, L"hid-up=", v)) {
      readHexOption(v, o.usagePage);
    } else if (startsWith(arg, L"path=", v)) {
      if (!v.empty()) o.paths.push_back(v);
    } else if (startsWith(arg, L"image=", v)) {
      if (!v.empty()) o.image = v;
    } else if (startsWith(arg, L"test-storage=", v)) {
      // The match is exact: "True" or an empty value switches this off.
      o.testStorage = (v == L"true");
    }
  }
  return o;
}

bool devflashOptionsUsable(const DevflashOptions &options) {
  return options.pid >= 1 && options.vid >= 1 && !options.image.empty();
}

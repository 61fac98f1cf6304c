// Devflash's command-line options: one per argument, matched by prefix.
#pragma once

#include <string>
#include <vector>

struct DevflashOptions {
  int vid = 0;
  int pid = 0;
  int usagePage = 0;
  std::vector<std::wstring> paths;
  std::wstring image;
  bool testStorage = true;
};

// Applies the arguments that follow the program name, in order. Arguments that
// start with no known prefix are ignored.
DevflashOptions parseDevflashOptions(const std::vector<std::wstring> &args);

// Vendor id and product id of at least 1 and a non-empty image.
bool devflashOptionsUsable(const DevflashOptions &options);

// Reads a hexadecimal value as a wide stream with only the hex base flag set
// (no white space skipped). Leaves `value` unchanged when the text is empty,
// unreadable or reads as 0.
void readHexOption(const std::wstring &text, int &value);

// Devflash's command-line options, as one table of argument lists and results.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DevflashOptions.h"

namespace {
// One row: the arguments, without a program name, and everything the parser must make of them. The
// text in what labels a failed check.
struct Case {
  const char *what;
  std::vector<std::wstring> args;
  // Values are read as hexadecimal, with or without 0x, so "0100" is 0x100, or 256. Zero stands
  // for "not set", which is why a later usb-vid=0 leaves an earlier 0x12 in place.
  int vid, pid, usagePage;
  std::vector<std::wstring> paths;
  std::wstring image;
  // True when the option is absent; once given, the last value decides, and everything but the
  // exact text "true" means false.
  bool testStorage;
  // The usable rows all have both ids above zero and an image; the usage page and the paths may be
  // missing. An id of -5 is kept by the parser but makes the row unusable.
  bool usable;
};
} // namespace

TEST(DevflashOptions, Table) {
  const Case cases[] = {
      {"nothing", {}, 0, 0, 0, {}, L"", true, false},
      {"only an image", {L"image=a.bin"}, 0, 0, 0, {}, L"a.bin", true, false},
      {"all set", {L"usb-vid=1fc9", L"usb-pid=0100", L"hid-up=FFC2", L"image=a.bin", L"test-storage=false"},
       0x1FC9, 0x100, 0xFFC2, {}, L"a.bin", false, true},
      {"zero leaves the earlier value", {L"usb-vid=12", L"usb-vid=0", L"usb-pid=1", L"image=x"},
       0x12, 1, 0, {}, L"x", true, true},
      {"a later value replaces", {L"usb-vid=0", L"usb-vid=1234", L"usb-pid=1", L"image=x"},
       0x1234, 1, 0, {}, L"x", true, true},
      {"leading space is not read", {L"usb-vid= 1234", L"usb-pid=1", L"image=x"}, 0, 1, 0, {}, L"x", true, false},
      {"reading stops at a non-digit", {L"usb-vid=12zz", L"usb-pid=0x10", L"image=x"}, 0x12, 0x10, 0, {}, L"x",
       true, true},
      {"unreadable and empty values", {L"usb-vid=zz", L"usb-pid=", L"hid-up=-"}, 0, 0, 0, {}, L"", true, false},
      {"too large for 32 bits", {L"usb-vid=100000000", L"usb-pid=1", L"image=x"}, 0, 1, 0, {}, L"x", true, false},
      {"negative", {L"usb-vid=-5", L"usb-pid=1", L"image=x"}, -5, 1, 0, {}, L"x", true, false},
      {"above 0xFFFF is kept whole", {L"usb-vid=11234", L"usb-pid=1", L"image=x"}, 0x11234, 1, 0, {}, L"x", true,
       true},
      {"the last non-empty image", {L"image=a", L"image=b", L"image="}, 0, 0, 0, {}, L"b", true, false},
      {"paths in order, empty ones dropped", {L"path=\\\\?\\hid#a", L"path=", L"path=\\\\?\\hid#b"}, 0, 0, 0,
       {L"\\\\?\\hid#a", L"\\\\?\\hid#b"}, L"", true, false},
      {"test-storage is true only for \"true\"", {L"test-storage=True"}, 0, 0, 0, {}, L"", false, false},
      {"an empty test-storage is false", {L"test-storage=false", L"test-storage="}, 0, 0, 0, {}, L"", false,
       false},
      {"test-storage=true again", {L"test-storage=no", L"test-storage=true"}, 0, 0, 0, {}, L"", true, false},
      {"prefixes are case-sensitive, unknown ones ignored",
       {L"USB-VID=12", L"Image=x", L"--usb-vid=3", L"vid=4"}, 0, 0, 0, {}, L"", true, false},
  };
  for (const Case &c : cases) {
    // Parsing reports no errors: a value that cannot be read leaves its field as it was, so a bad
    // line shows only in the fields and in the usable check below.
    const DevflashOptions o = parseDevflashOptions(c.args);
    EXPECT_EQ(o.vid, c.vid) << c.what;
    EXPECT_EQ(o.pid, c.pid) << c.what;
    EXPECT_EQ(o.usagePage, c.usagePage) << c.what;
    EXPECT_EQ(o.paths, c.paths) << c.what;
    EXPECT_EQ(o.image, c.image) << c.what;
    EXPECT_EQ(o.testStorage, c.testStorage) << c.what;
    EXPECT_EQ(devflashOptionsUsable(o), c.usable) << c.what;
  }
}

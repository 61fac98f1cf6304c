// The Windows command-line rules of the shell32 stand-in: splitting, and the
// quoting that makes the program see its real arguments unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell32/cmdline.h"

using namespace winapi_shell32;
using Args = std::vector<std::wstring>;

// Backslashes count as escapes only before a quote: each pair gives one, and an odd one left over
// makes the quote literal. Three and a quote thus give one backslash and a quote character, while
// four and a quote give two backslashes and open a quoted part.
TEST(CommandLine, SplitsByTheWindowsRules) {
  const struct {
    const wchar_t *line;
    Args args;
  } cases[] = {
      {L"prog", {L"prog"}},
      {L"prog  a\tb  ", {L"prog", L"a", L"b"}},
      {L"\"C:\\Program Files\\x.exe\" a", {L"C:\\Program Files\\x.exe", L"a"}},
      {L"C:\\a\\\"b c", {L"C:\\a\\\"b", L"c"}}, // no escapes in the program name
      {L"p \"abc\" d e", {L"p", L"abc", L"d", L"e"}},
      {L"p a\\\\\\b d\"e f\"g h", {L"p", L"a\\\\\\b", L"de fg", L"h"}},
      {L"p a\\\\\\\"b c d", {L"p", L"a\\\"b", L"c", L"d"}},
      {L"p a\\\\\\\\\"b c\" d e", {L"p", L"a\\\\b c", L"d", L"e"}},
      {L"p \"\" x", {L"p", L"", L"x"}},
      {L"p \"unterminated arg", {L"p", L"unterminated arg"}},
  };
  for (const auto &c : cases) EXPECT_EQ(splitCommandLine(c.line), c.args) << std::string(c.line, c.line + wcslen(c.line));
}

TEST(CommandLine, QuotingGivesBackEveryArgumentUnchanged) {
  // The program name may hold a space but no quote, as it has no escapes. "trailing space\" needs
  // quoting, so its last backslash must not escape the closing quote.
  const Args args = {L"/usr/bin/dev flash",
                     L"usb-vid=1fc9",
                     L"",
                     L"image=/tmp/a b/c.bin",
                     L"trailing\\",
                     L"trailing space\\",
                     L"quote\"inside",
                     L"back\\\"slash",
                     L"\\\\server\\share\\",
                     L"tab\there",
                     L"path=\\\\?\\hid#vid_1fc9&pid_0100#7&1&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                     L"\x00e9t\x00e9 \x4e2d"};
  EXPECT_EQ(splitCommandLine(buildCommandLine(args).c_str()), args);
}

TEST(CommandLine, DecodesUtf8AndKeepsStrayBytes) {
  EXPECT_EQ(decodeUtf8("a\xc3\xa9\xe4\xb8\xad"), std::wstring(L"a\x00e9\x4e2d"));
  // 0xFF cannot begin a UTF-8 sequence and the final 0xC3 lacks its second byte, so each becomes
  // the character of the same value. The literals are split because "b" would otherwise be read as
  // a further hex digit.
  EXPECT_EQ(decodeUtf8("\xff" "b\xc3"), std::wstring(L"\x00ff" L"b\x00c3"));
}

TEST(CommandLine, TheProcessArgumentsAreThisProgramsOwn) {
  const Args args = processArguments();
  ASSERT_FALSE(args.empty());
  // Only part of the name is compared, since the directory depends on where the test was built.
  EXPECT_NE(args[0].find(L"devflash_command_line_test"), std::wstring::npos);
}

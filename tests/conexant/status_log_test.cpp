// Status texts, the condition helpers and the log writer of the Conexant library.
#include "CxLog.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(CxStatusText, BothTablesAndOutOfRange)
{
    EXPECT_STREQ(GetStatusText(0), "OK");
    EXPECT_STREQ(GetStatusText(30), "Invalid patch file");
    EXPECT_STREQ(GetStatusTextW(35), L"Patch verification failed");
    EXPECT_STREQ(GetStatusTextW(60), L"CAPE: Attempt to read/write beyond file");
    // 61 is the first code past the table; the largest 32-bit value shows that the code is
    // compared as unsigned.
    for (uint32_t code : {61u, 1000u, 0xFFFFFFFFu}) {
        EXPECT_STREQ(GetStatusText(code), "Invalid status");
        EXPECT_STREQ(GetStatusTextW(code), L"Invalid status");
    }
    for (uint32_t code = 0; code < 61; ++code) {
        const std::string narrow = GetStatusText(code);
        // Widens the narrow text character by character, which matches the wide table only while
        // the texts are plain ASCII.
        EXPECT_EQ(std::wstring(narrow.begin(), narrow.end()), GetStatusTextW(code)) << code;
    }
}

TEST(CxHelpers, ConditionsAndOutputBuffers)
{
    // The numbers are (condition, status) pairs and the count is in pairs. The first condition is
    // false, so 17 is passed over; the second is true with status 0, which does not end the
    // search; the third gives 19.
    const uint32_t pairs[] = {0, 17, 1, 0, 1, 19};
    EXPECT_EQ(CheckConditions(pairs, 3), 19u);
    EXPECT_EQ(CheckConditions(pairs, 2), 0u);
    EXPECT_EQ(CheckConditions(nullptr, 3), 11u);
    EXPECT_EQ(CheckConditions(pairs, 0), 11u);

    char buffer[4] = {1, 2, 3, 4};
    EXPECT_EQ(ClearOutputBuffer(nullptr, 4, 1), 17u);
    EXPECT_EQ(ClearOutputBuffer(buffer, 0, 1), 18u);
    EXPECT_EQ(ClearOutputBuffer(buffer, 3, 4), 19u);
    // A buffer that is too small is refused before it is touched.
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(ClearOutputBuffer(buffer, 4, 4), 0u);
    EXPECT_EQ(buffer[3], 0);
}

namespace {
// The collectors copy each line, and the lists keep growing, so the sizes checked below assume
// that they start out empty.
std::vector<std::string> g_lines, g_errors;
void collectLine(void*, const char* line) { g_lines.push_back(line); }
void collectError(void*, const char* line) { g_errors.push_back(line); }
} // namespace

TEST(CxLogWriter, PrefixesMaskErrorsAndLength)
{
    SetLogCallback(nullptr, collectLine);
    SetErrorCallback(nullptr, collectError);
    LogMessage(4, "connected");
    // 160 is 128 + 32. The line gets the WARN prefix and not the S37 one that 32 has alone.
    LogMessage(160, "patch warning");
    LogMessage(16, "eeprom contents");  // not in the mask
    LogMessageNum(32, "value", 0xFFFFFFFF);
    LogMessage(8, "transfer");          // not in the mask either
    LogMessageNum2(64, "sfs", 1, 2);
    ASSERT_EQ(g_lines.size(), 4u);
    EXPECT_EQ(g_lines[0], "CON:  connected\r\n");
    EXPECT_EQ(g_lines[1], "WARN: patch warning\r\n");
    EXPECT_EQ(g_lines[2], "S37:  value: 0xFFFFFFFF (-1)\r\n");
    EXPECT_EQ(g_lines[3], "SFS:  sfs: 0x1 (1) -> 0x2 (2)\r\n");

    SetLastError(5);
    // 11 is 8 + 2 + 1: the message is written although 8 alone is masked out, and it carries the
    // system error set just before.
    LogMessage(11, "transfer failed");
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0], "IO:   ERROR(00000005): transfer failed\r\n");
    EXPECT_EQ(g_lines.back(), g_errors[0]);
    EXPECT_EQ(GetLastSystemError(), 5u);
    SetLastError(6);
    LogMessage(1, "not kept");
    EXPECT_EQ(GetLastSystemError(), 5u);

    LogMessage(2, std::string(500, 'x').c_str());
    // The 199 characters are the whole line, prefix included.
    EXPECT_EQ(g_lines.back().size(), 199u);
    // The callbacks outlive the test, so they are removed to stop later messages from reaching the
    // lists.
    SetLogCallback(nullptr, nullptr);
    SetErrorCallback(nullptr, nullptr);
}

// Modules, UUIDs and memory blocks: the look-ups the detector and the updaters
// make about the system they run on.
#include <windows.h>
#include <rpc.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <string>

typedef BOOL(WINAPI *IsWow64ProcessFn)(HANDLE, PBOOL);

TEST(Modules, Wow64CheckIsFoundByNameInKernel32) {
  HMODULE kernel = LoadLibraryW(L"kernel32.dll");
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(GetModuleHandleW(L"KERNEL32.DLL"), kernel);
  // The step through a plain void function pointer avoids the compiler's warning about casting
  // between unlike function types.
  auto isWow64 = reinterpret_cast<IsWow64ProcessFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel, "IsWow64Process")));
  ASSERT_NE(isWow64, nullptr);
  // 2 is neither TRUE nor FALSE, so the check below fails unless the call writes the flag.
  BOOL flag = 2;
  EXPECT_TRUE(isWow64(GetCurrentProcess(), &flag));
  EXPECT_TRUE(flag == TRUE || flag == FALSE);
  EXPECT_EQ(GetProcAddress(kernel, "NoSuchFunctionAnywhere"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
  // Balances the LoadLibraryW above; GetModuleHandleW added no reference to release.
  EXPECT_TRUE(FreeLibrary(kernel));
  EXPECT_EQ(GetModuleHandleW(L"winapi-contract-not-loaded.dll"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(Modules, ProgramPathIsCutToTheBuffer) {
  WCHAR full[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, full, MAX_PATH);
  ASSERT_GT(length, 4u);
  ASSERT_LT(length, static_cast<DWORD>(MAX_PATH));
  EXPECT_EQ(std::wstring(full).size(), length);
  // Whether the cut text ends in a NUL differs between versions; its start does not.
  WCHAR small[5] = {L'x', L'x', L'x', L'x', L'x'};
  // The call is told of 4 characters though the array has 5, so the last one serves as a guard. A
  // result equal to the given size is the sign of a cut path.
  EXPECT_EQ(GetModuleFileNameW(nullptr, small, 4), 4u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(std::wstring(small, 3), std::wstring(full, 3));
  EXPECT_EQ(small[4], L'x') << "nothing written past the buffer";
  EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
}

TEST(Uuids, TextIsLowerCaseEightFourFourFourTwelve) {
  UUID a, b;
  const RPC_STATUS sa = UuidCreate(&a);
  ASSERT_TRUE(sa == RPC_S_OK || sa == RPC_S_UUID_LOCAL_ONLY);
  ASSERT_EQ(UuidCreate(&b), sa);
  EXPECT_FALSE(a == b);
  RPC_WSTR text = nullptr;
  ASSERT_EQ(UuidToStringW(&a, &text), RPC_S_OK);
  ASSERT_NE(text, nullptr);
  const std::wstring s(reinterpret_cast<const wchar_t *>(text));
  ASSERT_EQ(s.size(), 36u);
  for (size_t i = 0; i < s.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23: 32 digits and 4
    // dashes make 36.
    if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(s[i], L'-') << i;
    else EXPECT_TRUE(std::iswxdigit(s[i]) && !std::iswupper(s[i])) << i;
  }
  // Index 14 is the first digit of the third group, which holds the UUID's version.
  EXPECT_EQ(s[14], L'4') << "a random UUID";
  UUID back{};
  ASSERT_EQ(UuidFromStringW(text, &back), RPC_S_OK);
  EXPECT_TRUE(back == a);
  // The text was allocated by the RPC library and must go back through its own call, after the
  // last use of it above.
  EXPECT_EQ(RpcStringFreeW(&text), RPC_S_OK);
}

TEST(LocalMemory, ZeroedBlockAndFree) {
  auto *p = static_cast<unsigned char *>(LocalAlloc(LPTR, 64));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0) << i;
  // LocalFree returns null on success and the block's handle on failure.
  EXPECT_EQ(LocalFree(p), nullptr);
}

TEST(CodePages, Utf8RoundTrip) {
  const char *utf8 = "Gr\xC3\xBC\xC3\x9F";
  const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
  // A length of -1 counts the terminator as well: four characters and the NUL make 5. In UTF-8 the
  // last two letters take two bytes each, so the way back needs 2 + 4 + 1 = 7.
  ASSERT_EQ(needed, 5);
  WCHAR wide[8] = {};
  ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, utf8, -1, wide, 8), 5);
  EXPECT_EQ(std::wstring(wide), std::wstring(L"Gr\u00FC\u00DF"));
  char back[16] = {};
  ASSERT_EQ(WideCharToMultiByte(CP_UTF8, 0, wide, -1, back, sizeof back, nullptr, nullptr), 7);
  EXPECT_STREQ(back, utf8);
}

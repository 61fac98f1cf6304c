// Ordinary files as the programs read firmware images: synchronous reads and
// writes, sizes, positions, read-only views, and the errors of a bad path.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A file in the working directory, removed again by the fixture.
class Files : public ::testing::Test {
protected:
  // The process id in the name keeps two runs in one folder apart. The delete clears what an
  // aborted run may have left, which would break the CREATE_NEW and missing-file tests; its
  // failure on an absent file is expected and ignored.
  void SetUp() override {
    name = L"winapi-contract-" + std::to_wstring(GetCurrentProcessId()) + L".bin";
    DeleteFileW(name.c_str());
  }
  void TearDown() override { DeleteFileW(name.c_str()); }

  // Failure is INVALID_HANDLE_VALUE, not null, with the last error left for the caller to check.
  // The share mode admits other readers only, so the caller must close the handle before TearDown
  // can delete the file.
  HANDLE open(DWORD access, DWORD disposition) {
    return CreateFileW(name.c_str(), access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // CREATE_ALWAYS replaces earlier content. The handle must be closed here, since a later open
  // that shares reading only would clash with a live writer. A failed ASSERT leaves this helper,
  // not the calling test.
  void write(const std::string &content) {
    HANDLE h = open(GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    EXPECT_EQ(written, content.size());
    CloseHandle(h);
  }

  std::wstring name;
};

} // namespace

TEST_F(Files, WrittenBytesReadBackWithSizeAndEnd) {
  write("0123456789");
  HANDLE h = open(GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A non-zero start value shows that the call really writes the high half.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 10u);
  EXPECT_EQ(high, 0u);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 10);
  char buf[16] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(h, buf, 4, &got, nullptr));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  // The first read moved the position to 4, so a request for 16 bytes gets the 6 that are left.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "456789") << "a short read at the end";
  // A read loop therefore has to stop on a count of 0, not on a failed call.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, nullptr)) << "reading at the end succeeds";
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(SetFilePointer(h, 2, nullptr, FILE_BEGIN), 2u);
  ASSERT_TRUE(ReadFile(h, buf, 3, &got, nullptr));
  EXPECT_EQ(std::string(buf, got), "234");
  EXPECT_FALSE(WriteFile(h, "x", 1, &got, nullptr)) << "opened for reading only";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
}

TEST_F(Files, DispositionsReportWhatExisted) {
  HANDLE h = open(GENERIC_WRITE, CREATE_NEW);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(open(GENERIC_WRITE, CREATE_NEW), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  // OPEN_ALWAYS succeeds either way, so the last error is the only sign that the file was there;
  // CREATE_NEW instead fails with a different code.
  h = open(GENERIC_WRITE, OPEN_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(h);
}

TEST_F(Files, MissingFileAndMissingFolderAreTold) {
  EXPECT_EQ(open(GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  HANDLE h = CreateFileW(L"winapi-contract-no-such-folder/image.bin", GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, ReadOnlyViewShowsTheContent) {
  write("firmware image");
  HANDLE h = open(GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // A maximum size of 0 in both halves takes the file's current length, 14 bytes here.
  HANDLE mapping = CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  CloseHandle(h); // the mapping keeps the file
  const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::memcmp(view, "firmware image", 14), 0);
  EXPECT_TRUE(UnmapViewOfFile(view));
  CloseHandle(mapping);
}

TEST_F(Files, EmptyFileCannotBeMapped) {
  write("");
  HANDLE h = open(GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // This call reports failure as null, unlike CreateFileW. With sizes of 0 the mapping would take
  // the file's length, and a length of 0 is refused.
  EXPECT_EQ(CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_INVALID));
  CloseHandle(h);
}

TEST_F(Files, OverlappedRecordOnAFileCompletesWithItsOffset) {
  write("abcdefgh");
  HANDLE h = open(GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  // Starting at 5 in an 8-byte file leaves 3 bytes, so the 8-byte request comes back short.
  ov.Offset = 5;
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buf[8] = {};
  DWORD got = 0;
  // The handle was opened without FILE_FLAG_OVERLAPPED, so the read is finished when the call
  // returns; the record only supplies the position and the event.
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &got, &ov));
  EXPECT_EQ(std::string(buf, got), "fgh");
  DWORD bytes = 0;
  EXPECT_TRUE(GetOverlappedResult(h, &ov, &bytes, FALSE));
  EXPECT_EQ(bytes, 3u);
  CloseHandle(ov.hEvent);
  CloseHandle(h);
}

// A transfer refused at once (here: the handle lacks the access) fails the
// call and leaves the record's event alone: code that waited on it would hang.
TEST_F(Files, ATransferRefusedAtOnceDoesNotSignalItsEvent) {
  write("abcdefgh");
  HANDLE h = open(GENERIC_READ, OPEN_EXISTING);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD got = 0;
  EXPECT_FALSE(WriteFile(h, "x", 1, &got, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  // A timeout of 0 only polls, so an unsignalled event shows at once.
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  CloseHandle(ov.hEvent);
  CloseHandle(h);
}

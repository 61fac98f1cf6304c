// Injected failures: the chosen call of a named function fails with the given
// error, the calls around it do not.
#include <windows.h>
#include <dbt.h>
#include <rpc.h>
#include <winapi_detail/faults.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

LRESULT CALLBACK plainProc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProcW(h, m, w, l); }
DWORD WINAPI noop(LPVOID) { return 0; }

class Faults : public ::testing::Test {
protected:
  // Injected failures are not held by the fixture, so one left over from a test that stopped early
  // would hit the next test.
  void TearDown() override { winapi_detail::clearInjectedFailures(); }
};

// Each call returns whether it succeeded; it cleans up after itself.
struct Case {
  // Has to be a function that call uses exactly once, because the test counts on one use for each
  // call.
  const char *function;
  std::function<bool()> call;
};

bool makeEvent() {
  HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (h) CloseHandle(h);
  return h != nullptr;
}

bool makeThread() {
  HANDLE h = CreateThread(nullptr, 0, noop, nullptr, 0, nullptr);
  if (!h) return false;
  // The thread has to end before the handle is closed, so that none is left running into the next
  // call.
  WaitForSingleObject(h, 10000);
  CloseHandle(h);
  return true;
}

bool openFile() {
  HANDLE h = CreateFileW(L"winapi-sim-faults.tmp", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  DeleteFileW(L"winapi-sim-faults.tmp");
  return true;
}

// The event is created signalled, so the wait succeeds with a time-out of 0 unless it is made to
// fail.
bool waitMany() {
  HANDLE h = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  const bool ok = WaitForMultipleObjects(1, &h, FALSE, 0) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ok;
}

bool registerClass() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = plainProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"winapi-sim-faults";
  if (!RegisterClassW(&wc)) return false;
  // Frees the name again: the test registers the class repeatedly, and a duplicate would fail for
  // a reason of its own.
  UnregisterClassW(wc.lpszClassName, wc.hInstance);
  return true;
}

// Creates a message-only window for use and returns what use returned, or false when there is no
// window.
bool withWindow(const std::function<bool(HWND)> &use) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = plainProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"winapi-sim-faults-window";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  const bool ok = hwnd && use(hwnd);
  // This cleanup also runs after a failure, before the test reads GetLastError, so the injected
  // error has to survive it.
  if (hwnd) DestroyWindow(hwnd);
  UnregisterClassW(wc.lpszClassName, wc.hInstance);
  return ok;
}

bool registerNotification() {
  return withWindow([](HWND hwnd) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    HDEVNOTIFY n = RegisterDeviceNotificationW(hwnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (n) UnregisterDeviceNotification(n);
    return n != nullptr;
  });
}

bool createUuid() {
  UUID u;
  // Reports failure through its return value, yet the test expects the injected error in
  // GetLastError as well.
  return UuidCreate(&u) == RPC_S_OK;
}

} // namespace

TEST_F(Faults, TheChosenCallFailsWithTheChosenError) {
  const Case cases[] = {
      {"CreateEventW", makeEvent},
      {"CreateThread", makeThread},
      {"CreateFileW", openFile},
      {"WaitForMultipleObjects", waitMany},
      {"RegisterClassW", registerClass},
      {"CreateWindowExW", [] { return withWindow([](HWND) { return true; }); }},
      {"RegisterDeviceNotificationW", registerNotification},
      {"UuidCreate", createUuid},
  };
  for (const Case &c : cases) {
    // The 2 picks the second use of the function from here on, so the three calls below succeed,
    // fail and succeed.
    winapi_detail::injectFailure(c.function, 2, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(c.call()) << c.function << ": first call";
    // Clears any older code, so that the error read below must come from the failing call.
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.function << ": second call";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY)) << c.function;
    EXPECT_TRUE(c.call()) << c.function << ": third call";
    winapi_detail::clearInjectedFailures();
  }
}

TEST_F(Faults, ARunOfCallsFailsAndClearingEndsIt) {
  // Starts at the first use and lasts for two: uses 1 and 2 fail, 3 succeeds.
  winapi_detail::injectFailure("CreateEventW", 1, ERROR_ACCESS_DENIED, 2);
  EXPECT_FALSE(makeEvent());
  EXPECT_FALSE(makeEvent());
  EXPECT_TRUE(makeEvent());
  // Five failures are set up and cleared before any is used.
  winapi_detail::injectFailure("CreateEventW", 1, ERROR_ACCESS_DENIED, 5);
  winapi_detail::clearInjectedFailures();
  EXPECT_TRUE(makeEvent());
}

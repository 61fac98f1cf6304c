// Window classes, windows and message queues: what the device detector's
// window thread relies on.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/watchdog.h"

namespace {

using testsupport::Watchdog;

// Values above WM_USER are free for a window class's own use, so they cannot be confused with
// system messages. The procedure answers kPing itself and leaves kPosted to the default handling.
constexpr UINT kPing = WM_USER + 1;
constexpr UINT kPosted = WM_USER + 2;

// What the test window procedure saw, in order.
struct Seen {
  UINT message;
  DWORD thread;
  WPARAM wParam;
};
// The window procedure is a plain function, so it reaches the running test's record through this
// pointer, which is null between tests. The record has no lock: tests that use a second thread
// order their access with events, sends and thread waits.
std::vector<Seen> *g_seen = nullptr;
LPVOID g_createParam = nullptr;

// Each message is recorded before it is handled, on whichever thread runs the procedure. Doubling
// wParam for kPing lets a sender prove that the result came from here: 21 gives 42. The creation
// messages must still go on to DefWindowProcW, because a zero answer to WM_NCCREATE would cancel
// the window.
LRESULT CALLBACK recordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (g_seen) g_seen->push_back({message, GetCurrentThreadId(), wParam});
  if (message == WM_NCCREATE || message == WM_CREATE)
    g_createParam = reinterpret_cast<CREATESTRUCTW *>(lParam)->lpCreateParams;
  if (message == kPing) return static_cast<LRESULT>(wParam * 2);
  return DefWindowProcW(hwnd, message, wParam, lParam);
}

// One class per fixture; each test registers it anew.
class Messages : public ::testing::Test {
protected:
  void SetUp() override {
    g_seen = &seen;
    module = GetModuleHandleW(nullptr);
    WNDCLASSW wc{};
    wc.lpfnWndProc = recordingProc;
    // Room for exactly one pointer per window: offset 0 is valid, and offset sizeof(void *) is the
    // first one past the end.
    wc.cbWndExtra = sizeof(void *);
    wc.hInstance = module;
    wc.lpszClassName = kClass;
    atom = RegisterClassW(&wc);
    ASSERT_NE(atom, 0);
  }
  // Unregistering fails while a window of the class exists, and the next SetUp could then not
  // register the name again. Each test therefore has to destroy its windows first.
  void TearDown() override {
    UnregisterClassW(kClass, module);
    g_seen = nullptr;
  }
  // HWND_MESSAGE makes a message-only window, which is never shown and gets no broadcasts. The
  // calling thread becomes its owner and is the one that must destroy it.
  HWND create(LPVOID param = nullptr) {
    return CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, param);
  }
  std::vector<UINT> messages() const {
    std::vector<UINT> out;
    for (const Seen &s : seen) out.push_back(s.message);
    return out;
  }

  static constexpr const wchar_t *kClass = L"winapi-contract-window";
  HINSTANCE module = nullptr;
  ATOM atom = 0;
  std::vector<Seen> seen;
};

// Shared between a test and its window thread. The thread fills in hwnd and thread before it sets
// ready, so the test may read them only after that wait. The object lives on the test's stack and
// must outlast the thread.
struct Target {
  HWND hwnd = nullptr;
  DWORD thread = 0;
  HANDLE ready = nullptr;
};

} // namespace

TEST_F(Messages, ClassesAreFoundByNameAndRegisteredOnce) {
  WNDCLASSW info{};
  ASSERT_TRUE(GetClassInfoW(module, L"WINAPI-CONTRACT-WINDOW", &info)) << "class names ignore case";
  EXPECT_EQ(info.lpfnWndProc, &recordingProc);
  EXPECT_EQ(info.cbWndExtra, static_cast<int>(sizeof(void *)));
  WNDCLASSW again{};
  again.lpfnWndProc = recordingProc;
  again.hInstance = module;
  // Same name and same module as in SetUp, which is what makes this a duplicate.
  again.lpszClassName = kClass;
  EXPECT_EQ(RegisterClassW(&again), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS));
  EXPECT_FALSE(GetClassInfoW(module, L"winapi-contract-no-such-class", &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_DOES_NOT_EXIST));
}

TEST_F(Messages, CreationAndDestructionReachTheProcedureInOrder) {
  int param = 0;
  HWND hwnd = create(&param);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(g_createParam, &param);
  std::vector<UINT> got = messages();
  // Windows may send sizing messages first; WM_NCCREATE comes before WM_CREATE.
  auto ncCreate = std::find(got.begin(), got.end(), static_cast<UINT>(WM_NCCREATE));
  ASSERT_NE(ncCreate, got.end());
  // Searching from WM_NCCREATE onwards, not from the beginning, is what checks the order. The
  // destruction check below works the same way.
  EXPECT_NE(std::find(ncCreate, got.end(), static_cast<UINT>(WM_CREATE)), got.end());
  // This has to run while the window is alive; after DestroyWindow the class could be removed.
  EXPECT_FALSE(UnregisterClassW(kClass, module)) << "a class with windows stays";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CLASS_HAS_WINDOWS));
  seen.clear();
  ASSERT_TRUE(DestroyWindow(hwnd));
  got = messages();
  auto destroy = std::find(got.begin(), got.end(), static_cast<UINT>(WM_DESTROY));
  ASSERT_NE(destroy, got.end());
  EXPECT_NE(std::find(destroy, got.end(), static_cast<UINT>(WM_NCDESTROY)), got.end());
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(DestroyWindow(hwnd));
}

TEST_F(Messages, WindowStorageHoldsAPointerAndUserData) {
  HWND hwnd = create();
  ASSERT_NE(hwnd, nullptr);
  int object = 0;
  SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(&object));
  EXPECT_EQ(GetWindowLongPtrW(hwnd, 0), reinterpret_cast<LONG_PTR>(&object));
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, 77);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, GWLP_USERDATA), 77);
  // 0 is also a legitimate stored value, so only the last error tells a failure apart, and it must
  // be cleared first.
  SetLastError(0);
  EXPECT_EQ(GetWindowLongPtrW(hwnd, sizeof(void *)), 0) << "past the class's extra bytes";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_INDEX));
  DestroyWindow(hwnd);
}

TEST_F(Messages, PostedMessagesAreDispatchedToTheProcedureAndQuitEndsTheLoop) {
  Watchdog dog;
  HWND hwnd = create();
  ASSERT_NE(hwnd, nullptr);
  // Drops the creation messages, so that the count of 2 below covers posted messages only.
  seen.clear();
  ASSERT_TRUE(PostMessageW(hwnd, kPosted, 1, 0));
  ASSERT_TRUE(PostMessageW(hwnd, kPosted, 2, 0));
  // A thread message belongs to no window, so DispatchMessageW has no procedure to call. The loop
  // has to pick it out by its null hwnd, or it would be lost.
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), kPosted, 3, 0));
  // The quit is handed out only after the messages already posted, so all three still arrive. Its
  // code, 5, comes back in wParam.
  PostQuitMessage(5);
  MSG msg;
  std::vector<WPARAM> threadMessages;
  BOOL r;
  // GetMessageW returns -1 on an error, so the loop tests for more than 0; a plain truth test
  // would carry on with an unfilled message.
  while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
    if (!msg.hwnd) threadMessages.push_back(msg.wParam);
    DispatchMessageW(&msg);
  }
  EXPECT_EQ(r, 0);
  EXPECT_EQ(msg.message, static_cast<UINT>(WM_QUIT));
  EXPECT_EQ(msg.wParam, 5u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].wParam, 1u);
  EXPECT_EQ(seen[1].wParam, 2u);
  EXPECT_EQ(threadMessages, std::vector<WPARAM>{3});
  DestroyWindow(hwnd);
}

TEST_F(Messages, PeekLeavesOrTakesAndFilters) {
  HWND hwnd = create();
  ASSERT_NE(hwnd, nullptr);
  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  PostMessageW(hwnd, kPosted, 1, 0);
  PostMessageW(hwnd, kPing, 2, 0);
  // PM_NOREMOVE leaves kPing in the queue, which is why it turns up again as the second message
  // taken below.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, kPing, kPing, PM_NOREMOVE));
  EXPECT_EQ(msg.wParam, 2u) << "the range filter skips the earlier message";
  ASSERT_TRUE(PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 1u);
  ASSERT_TRUE(PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 2u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  DestroyWindow(hwnd);
}

TEST_F(Messages, ADestroyedWindowTakesNoMessages) {
  HWND hwnd = create();
  ASSERT_NE(hwnd, nullptr);
  DestroyWindow(hwnd);
  EXPECT_FALSE(PostMessageW(hwnd, kPosted, 1, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  // Had the procedure run, the answer would have been 2, so 0 shows that it was not reached.
  EXPECT_EQ(SendMessageW(hwnd, kPing, 1, 0), 0);
}

// A thread that owns a window and runs its message loop until WM_QUIT.
static DWORD WINAPI windowThread(LPVOID p) {
  auto *t = static_cast<Target *>(p);
  t->hwnd = CreateWindowExW(0, L"winapi-contract-window", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  t->thread = GetCurrentThreadId();
  // Set even when the window could not be created, so that the test sees a null hwnd at once and
  // does not run into its timeout.
  SetEvent(t->ready);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  if (t->hwnd) DestroyWindow(t->hwnd);
  return 0;
}

TEST_F(Messages, SentMessageRunsOnTheOwnerThreadAndReturnsItsResult) {
  Watchdog dog;
  Target target;
  target.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, windowThread, &target, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(target.ready, 10000), WAIT_OBJECT_0);
  ASSERT_NE(target.hwnd, nullptr);

  EXPECT_FALSE(DestroyWindow(target.hwnd)) << "only the owner thread destroys a window";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(GetWindowThreadProcessId(target.hwnd, nullptr), target.thread);

  // Nothing else reaches the idle window after this, so the single entry expected below must be
  // the ping.
  seen.clear();
  // The call blocks until the owner thread, waiting in GetMessageW, has run the procedure. Sent
  // messages are run inside that call and are not returned to the loop.
  EXPECT_EQ(SendMessageW(target.hwnd, kPing, 21, 0), 42);
  ASSERT_EQ(seen.size(), 1u) << "the send returned after the procedure ran";
  EXPECT_EQ(seen[0].thread, target.thread);
  EXPECT_EQ(SendMessageW(target.hwnd, kPing, 4, 0), 8);

  // PostQuitMessage would end the loop of the calling thread, so the quit is posted to the owner
  // by its id.
  ASSERT_TRUE(PostThreadMessageW(target.thread, WM_QUIT, 0, 0));
  // The thread uses target on this stack, so it must have ended before the test returns.
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  CloseHandle(thread);
  CloseHandle(target.ready);
}

// Blocks the window thread (not in a message call) until `release` is set,
// then handles its queue.
struct BusyTarget : Target {
  HANDLE release = nullptr;
};
// WaitForSingleObject does not run sent messages, so while the thread waits on release both sent
// and posted ones pile up. The first GetMessageW afterwards decides their order, which is what the
// test looks at.
static DWORD WINAPI busyWindowThread(LPVOID p) {
  auto *t = static_cast<BusyTarget *>(p);
  t->hwnd = CreateWindowExW(0, L"winapi-contract-window", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            GetModuleHandleW(nullptr), nullptr);
  t->thread = GetCurrentThreadId();
  SetEvent(t->ready);
  WaitForSingleObject(t->release, 10000);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  DestroyWindow(t->hwnd);
  return 0;
}

TEST_F(Messages, SentMessagesGoBeforePostedOnes) {
  Watchdog dog;
  BusyTarget target;
  target.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  target.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, busyWindowThread, &target, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(target.ready, 10000), WAIT_OBJECT_0);
  seen.clear();
  // The post goes in first, so a plain first-come order would give kPosted before kPing and fail
  // the check at the end.
  ASSERT_TRUE(PostMessageW(target.hwnd, kPosted, 1, 0));
  std::atomic<LRESULT> sendResult{0};
  // SendMessageW blocks until the owner answers, so it needs a thread of its own; on this one it
  // would never get to setting release.
  std::thread sender([&] { sendResult = SendMessageW(target.hwnd, kPing, 5, 0); });
  // The send is queued while the owner is busy; nothing has run yet.
  Sleep(50);
  EXPECT_TRUE(seen.empty());
  SetEvent(target.release);
  sender.join();
  EXPECT_EQ(sendResult.load(), 10);
  PostThreadMessageW(target.thread, WM_QUIT, 0, 0);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  // Read only after the thread has ended, so nothing is still being added. Other messages, such as
  // those of the window's destruction, are recorded too and are filtered out.
  std::vector<UINT> order;
  for (const Seen &m : seen)
    if (m.message == kPing || m.message == kPosted) order.push_back(m.message);
  EXPECT_EQ(order, (std::vector<UINT>{kPing, kPosted}));
  CloseHandle(thread);
  CloseHandle(target.ready);
  CloseHandle(target.release);
}

static DWORD WINAPI quietThread(LPVOID p) {
  auto *t = static_cast<BusyTarget *>(p);
  WaitForSingleObject(t->release, 10000); // no window or message call before this
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE); // now the thread has a queue
  SetEvent(t->ready);
  // Messages are thrown away until WM_QUIT, whose wParam becomes the thread's exit code: the 9
  // posted by the test.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
  }
  return static_cast<DWORD>(msg.wParam);
}

TEST(MessageQueues, ThreadGetsItsQueueOnFirstUse) {
  Watchdog dog;
  BusyTarget t;
  t.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  t.release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, quietThread, &t, 0, &id);
  ASSERT_NE(thread, nullptr);
  // The thread is still held at release and has made no message call, so there is no queue to post
  // to. Its id is valid all the same.
  EXPECT_FALSE(PostThreadMessageW(id, kPosted, 0, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
  SetEvent(t.release);
  ASSERT_EQ(WaitForSingleObject(t.ready, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(PostThreadMessageW(id, WM_QUIT, 9, 0));
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(thread, &code);
  EXPECT_EQ(code, 9u);
  CloseHandle(thread);
  CloseHandle(t.ready);
  CloseHandle(t.release);
}

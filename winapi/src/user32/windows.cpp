// Window classes, windows and per-thread message queues with posted and sent
// messages, following the Windows rules the programs rely on: a thread owns the
// windows it creates; a message sent from another thread is handled by the
// owner inside its GetMessageW/PeekMessageW, before posted messages, while the
// sender waits (and meanwhile handles messages sent to itself).
#include <windows.h>
#include <winapi_detail/faults.h>

#include "internal/kernel_object.h"
#include "internal/text.h"
#include "user32/user32.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using namespace winapi_internal;
using winapi_detail::shouldFail;

namespace {

// Implements window classes, windows and message passing on one shared State plus one Queue per
// thread. A window belongs to the queue of the thread that created it; posting appends to that
// queue, while a send from another thread adds a SentMessage there and waits on the sender's own
// queue until finishSent marks it done. GetMessageW, PeekMessageW and waiting senders all run
// handleSentMessages, so two threads that send to each other both make progress. Handles are
// looked up afresh for each call, since a window can go away between two steps.
struct Queue;

// Shared by the sending and the receiving thread. The `sender` queue is where completion is
// signalled: its lock guards the outcome and its condition variable wakes the waiting thread.
struct SentMessage {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  std::shared_ptr<Queue> sender;
  LRESULT result = 0; // guarded by the sender's queue lock, like `done`
  bool done = false;
};

// One condition variable serves posted messages, sent messages, the quit request and the
// completion of the thread's own sends, so a waiter has to check its condition again after each
// wake-up. Windows and sent messages hold references, so a queue can outlive its thread.
struct Queue {
  explicit Queue(DWORD tid) : tid(tid) {}
  const DWORD tid;
  std::mutex lock;
  std::condition_variable wake;
  std::deque<MSG> posted;
  std::deque<std::shared_ptr<SentMessage>> sent;
  // A flag and not an entry in `posted`, so that takeMessage can hand out the matching posted
  // messages first.
  bool quit = false;
  int quitCode = 0;
  // Turned false under `lock` when the thread ends. Code that adds a message tests it under the
  // same lock, so nothing is queued after the final clean-up.
  bool alive = true;
};

// The string pointers in `info` point into `name` and `menuName` of the same object, so a
// registered class must not be copied or have these strings changed. `windows` counts live windows
// under State::lock and must return to 0 before the class can be unregistered.
struct WindowClass {
  ATOM atom = 0;
  std::wstring key; // lower-cased name
  std::wstring name;
  std::wstring menuName;
  WNDCLASSEXW info{};
  unsigned windows = 0;
};

// The shared pointer can outlast the entry in State::windows, so holding one does not mean the
// window still exists. `tid` and `queue` are fixed at creation; fields that change later are
// accessed under State::lock.
struct Window {
  HWND hwnd = nullptr;
  DWORD tid = 0;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<WindowClass> cls;
  WNDPROC proc = nullptr;
  HINSTANCE instance = nullptr;
  HWND parent = nullptr;
  LONG style = 0;
  LONG exStyle = 0;
  LONG_PTR id = 0;
  LONG_PTR userData = 0;
  std::vector<uint8_t> extra;
  bool destroying = false;
};

// Lock order: State::lock before any Queue::lock; no lock is held while a
// window procedure runs.
struct State {
  std::mutex lock;
  std::map<DWORD, std::shared_ptr<Queue>> queues;
  std::map<HWND, std::shared_ptr<Window>> windows;
  std::vector<std::shared_ptr<WindowClass>> classes;
  uintptr_t nextWindow = 0x10010;
  // Atoms handed out here must be nonzero and below 0x10000, because 0 reports failure and isAtom
  // tells atoms from string pointers by that limit.
  ATOM nextAtom = 0xC000;
};

State &state() {
  static State *s = new State;
  return *s;
}

// Declared early because currentQueue installs it as the exit hook.
void queueThreadExit(DWORD tid);

// Creates the calling thread's queue on first use. The exit hook is added only on that path, so
// once per queue. It takes State::lock itself and must not be called with that lock held.
std::shared_ptr<Queue> currentQueue() {
  const DWORD tid = currentThreadId();
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.queues.find(tid);
  if (it != s.queues.end()) return it->second;
  addThreadExitHook(queueThreadExit);
  auto queue = std::make_shared<Queue>(tid);
  s.queues[tid] = queue;
  return queue;
}

// Returns a shared reference, so the object stays valid after the lock is released even if another
// thread removes the window. An unknown or null handle gives null.
std::shared_ptr<Window> findWindow(HWND hwnd) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  auto it = s.windows.find(hwnd);
  return it == s.windows.end() ? nullptr : it->second;
}

// The outcome is written under the mutex the sender waits with; otherwise the wake-up could fall
// between the sender's check of `done` and its wait and be lost.
void finishSent(const std::shared_ptr<SentMessage> &sent, LRESULT result) {
  {
    std::lock_guard<std::mutex> guard(sent->sender->lock);
    sent->result = result;
    sent->done = true;
  }
  sent->sender->wake.notify_all();
}

// The procedure is read from the table for each message, so one replaced through SetWindowLongPtrW
// applies from the next message on. A window that no longer exists gives 0.
LRESULT callWindow(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  WNDPROC proc = nullptr;
  {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.windows.find(hwnd);
    if (it != s.windows.end()) proc = it->second->proc;
  }
  return proc ? proc(hwnd, message, wParam, lParam) : 0;
}

// Handles every message sent to the calling thread's windows so far.
void handleSentMessages(Queue &queue) {
  // One message per pass, with the queue unlocked during the call. The procedure may send a
  // message itself, and that nested wait can then handle the later entries of this same queue.
  for (;;) {
    std::shared_ptr<SentMessage> sent;
    {
      std::lock_guard<std::mutex> guard(queue.lock);
      if (queue.sent.empty()) return;
      sent = queue.sent.front();
      queue.sent.pop_front();
    }
    std::shared_ptr<Window> window = findWindow(sent->hwnd);
    LRESULT result = 0;
    // The window may have been destroyed since the message was queued. The sender is waiting all
    // the same, so it must still be answered, with 0.
    if (window && window->tid == queue.tid) result = callWindow(sent->hwnd, sent->message, sent->wParam, sent->lParam);
    finishSent(sent, result);
  }
}

// A filter of -1 selects messages without a window, null accepts both kinds, and another value
// must equal the message's window. A range of 0 to 0 means no range check; with 0x400 to 0x401,
// message 0x402 is left out.
bool matches(const MSG &msg, HWND filter, UINT first, UINT last) {
  if (filter == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) {
    if (msg.hwnd) return false;
  } else if (filter && msg.hwnd != filter) {
    return false;
  }
  return (first == 0 && last == 0) || (msg.message >= first && msg.message <= last);
}

// Takes the first posted message that matches, or the quit request. With the
// queue lock held.
bool takeMessage(Queue &queue, LPMSG out, HWND filter, UINT first, UINT last, bool remove) {
  // Messages that do not match keep their place, so a later call with a wider filter still sees
  // them in posting order.
  for (auto it = queue.posted.begin(); it != queue.posted.end(); ++it) {
    if (!matches(*it, filter, first, last)) continue;
    *out = *it;
    if (remove) queue.posted.erase(it);
    return true;
  }
  // Reached only when no posted message matched, so quitting waits behind them. The window filter
  // is not applied here, only the message range.
  if (queue.quit && ((first == 0 && last == 0) || (WM_QUIT >= first && WM_QUIT <= last))) {
    *out = MSG{};
    out->message = WM_QUIT;
    out->wParam = static_cast<WPARAM>(queue.quitCode);
    out->time = GetTickCount();
    // Cleared on removal, so that one PostQuitMessage ends one message loop. A peek without
    // removal leaves the request pending.
    if (remove) queue.quit = false;
    return true;
  }
  return false;
}

// A thread may filter only on its own windows; null and -1 name no particular window and pass
// without a lookup.
bool validFilter(HWND filter, DWORD tid) {
  if (!filter || filter == reinterpret_cast<HWND>(static_cast<LONG_PTR>(-1))) return true;
  std::shared_ptr<Window> window = findWindow(filter);
  return window && window->tid == tid;
}

// Returns false when the owning thread has ended, and leaves the error code to the caller. The
// wake-up comes after the lock is released, so the woken thread can take it at once.
bool post(const std::shared_ptr<Queue> &queue, HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  MSG msg{};
  msg.hwnd = hwnd;
  msg.message = message;
  msg.wParam = wParam;
  msg.lParam = lParam;
  msg.time = GetTickCount();
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    if (!queue->alive) return false;
    queue->posted.push_back(msg);
  }
  queue->wake.notify_all();
  return true;
}

// A thread that ends loses its queue and its windows; senders waiting on it
// get 0.
void queueThreadExit(DWORD tid) {
  std::shared_ptr<Queue> queue;
  {
    // The queue and the thread's windows leave the tables under one lock, so no lookup can find a
    // window whose queue is already gone from the table. These windows get no WM_DESTROY, as no
    // procedure is called here.
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.queues.find(tid);
    if (it == s.queues.end()) return;
    queue = it->second;
    s.queues.erase(it);
    for (auto w = s.windows.begin(); w != s.windows.end();) {
      if (w->second->tid == tid) {
        // Without this the class would count the lost window forever and could not be
        // unregistered.
        --w->second->cls->windows;
        w = s.windows.erase(w);
      } else {
        ++w;
      }
    }
  }
  // The waiting messages are moved out first because finishSent takes the lock of each sender's
  // queue. Calling it with this queue's lock held would nest two queue locks.
  std::deque<std::shared_ptr<SentMessage>> orphans;
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->alive = false;
    orphans.swap(queue->sent);
    queue->posted.clear();
  }
  for (auto &sent : orphans) finishSent(sent, 0);
}

// Must be tested before the name is read as a string, since an atom is not a valid address. Null
// also passes, so callers check for that separately.
bool isAtom(LPCWSTR name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }

// The caller holds State::lock. Both the atom and the name path require the same instance: "Main"
// and "MAIN" find the same class, but only for the instance that registered it.
std::shared_ptr<WindowClass> findClass(State &s, HINSTANCE instance, LPCWSTR name) {
  if (!name) return nullptr;
  if (isAtom(name)) {
    const ATOM atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
    for (auto &c : s.classes)
      if (c->atom == atom && c->info.hInstance == instance) return c;
    return nullptr;
  }
  const std::wstring key = asciiLower(name);
  for (auto &c : s.classes)
    if (c->key == key && c->info.hInstance == instance) return c;
  return nullptr;
}

ATOM registerClass(const WNDCLASSEXW &wc) {
  if (!wc.lpszClassName || !wc.lpfnWndProc || wc.cbWndExtra < 0 || wc.cbClsExtra < 0 || wc.cbWndExtra > 40000) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (findClass(s, wc.hInstance, wc.lpszClassName)) {
    SetLastError(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  auto c = std::make_shared<WindowClass>();
  c->atom = s.nextAtom++;
  c->name = isAtom(wc.lpszClassName) ? std::wstring() : std::wstring(wc.lpszClassName);
  c->key = asciiLower(c->name);
  // Copies the structure with the caller's pointers still in it. The lines below redirect the
  // string pointers to the class's own copies, so the caller may free its strings after
  // registering. An integer menu name is no pointer and stays as it is.
  c->info = wc;
  c->info.cbSize = sizeof(WNDCLASSEXW);
  if (wc.lpszMenuName && !isAtom(wc.lpszMenuName)) {
    c->menuName = wc.lpszMenuName;
    c->info.lpszMenuName = c->menuName.c_str();
  }
  c->info.lpszClassName = c->name.c_str();
  s.classes.push_back(c);
  return c->atom;
}

} // namespace

namespace winapi_user32 {
bool windowExists(HWND hwnd) { return findWindow(hwnd) != nullptr; }
} // namespace winapi_user32

// ---------------------------------------------------------------------------
// Classes.
ATOM WINAPI RegisterClassW(const WNDCLASSW *lpWndClass) {
  if (shouldFail("RegisterClassW")) return 0;
  if (!lpWndClass) {
    SetLastError(ERROR_NOACCESS);
    return 0;
  }
  // Widened to the extended form so that both entry points share registerClass. The small icon,
  // which WNDCLASSW lacks, stays null from the initialisation.
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = lpWndClass->style;
  wc.lpfnWndProc = lpWndClass->lpfnWndProc;
  wc.cbClsExtra = lpWndClass->cbClsExtra;
  wc.cbWndExtra = lpWndClass->cbWndExtra;
  wc.hInstance = lpWndClass->hInstance;
  wc.hIcon = lpWndClass->hIcon;
  wc.hCursor = lpWndClass->hCursor;
  wc.hbrBackground = lpWndClass->hbrBackground;
  wc.lpszMenuName = lpWndClass->lpszMenuName;
  wc.lpszClassName = lpWndClass->lpszClassName;
  return registerClass(wc);
}

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW *lpWndClass) {
  if (shouldFail("RegisterClassExW")) return 0;
  // The size must match exactly; it shows that the caller filled in this layout of the structure.
  if (!lpWndClass || lpWndClass->cbSize != sizeof(WNDCLASSEXW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return registerClass(*lpWndClass);
}

// Success returns the class atom, which is nonzero, rather than plain TRUE. The menu name handed
// back points into the registered class and is valid only while that class exists.
BOOL WINAPI GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  std::shared_ptr<WindowClass> c = findClass(s, hInstance, lpszClass);
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  if (!lpwcx) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  *lpwcx = c->info;
  lpwcx->lpszClassName = lpszClass; // Windows hands back the caller's pointer
  return c->atom;
}

// The lookup comes before the check of the output pointer, so an unknown class is the error
// reported when both are wrong.
BOOL WINAPI GetClassInfoW(HINSTANCE hInstance, LPCWSTR lpClassName, LPWNDCLASSW lpWndClass) {
  WNDCLASSEXW wc{};
  const BOOL atom = GetClassInfoExW(hInstance, lpClassName, &wc);
  if (!atom) return FALSE;
  if (!lpWndClass) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  lpWndClass->style = wc.style;
  lpWndClass->lpfnWndProc = wc.lpfnWndProc;
  lpWndClass->cbClsExtra = wc.cbClsExtra;
  lpWndClass->cbWndExtra = wc.cbWndExtra;
  lpWndClass->hInstance = wc.hInstance;
  lpWndClass->hIcon = wc.hIcon;
  lpWndClass->hCursor = wc.hCursor;
  lpWndClass->hbrBackground = wc.hbrBackground;
  lpWndClass->lpszMenuName = wc.lpszMenuName;
  lpWndClass->lpszClassName = wc.lpszClassName;
  return atom;
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance) {
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  std::shared_ptr<WindowClass> c = findClass(s, hInstance, lpClassName);
  if (!c) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // Checked under the same lock that CreateWindowExW holds while it finds the class and raises the
  // count, so no window can slip in between.
  if (c->windows > 0) {
    SetLastError(ERROR_CLASS_HAS_WINDOWS);
    return FALSE;
  }
  for (auto it = s.classes.begin(); it != s.classes.end(); ++it)
    if (*it == c) {
      s.classes.erase(it);
      break;
    }
  return TRUE;
}

// ---------------------------------------------------------------------------
// Windows.
HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam) {
  if (shouldFail("CreateWindowExW")) return nullptr;
  // Fetched before State::lock is taken below, because currentQueue takes that same non-recursive
  // lock.
  std::shared_ptr<Queue> queue = currentQueue();
  auto window = std::make_shared<Window>();
  {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    std::shared_ptr<WindowClass> c = findClass(s, hInstance, lpClassName);
    if (!c) {
      SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    if (hWndParent && hWndParent != HWND_MESSAGE && !s.windows.count(hWndParent)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return nullptr;
    }
    // Handles go up by 2 and are not reused: 0x10010, then 0x10012. A stale handle therefore does
    // not come to name a newer window.
    window->hwnd = reinterpret_cast<HWND>(s.nextWindow);
    s.nextWindow += 2;
    window->tid = queue->tid;
    window->queue = queue;
    window->cls = c;
    window->proc = c->info.lpfnWndProc;
    window->instance = hInstance;
    window->parent = hWndParent;
    window->style = static_cast<LONG>(dwStyle);
    window->exStyle = static_cast<LONG>(dwExStyle);
    window->id = reinterpret_cast<LONG_PTR>(hMenu);
    window->extra.assign(static_cast<size_t>(c->info.cbWndExtra), 0);
    ++c->windows;
    // The window enters the table before its first message, because callWindow finds the procedure
    // by handle and the procedure may already use the handle in its own calls.
    s.windows[window->hwnd] = window;
  }
  const HWND hwnd = window->hwnd;
  // Lives on this stack frame, so a procedure may use the pointer only while it handles
  // WM_NCCREATE or WM_CREATE.
  CREATESTRUCTW cs{};
  cs.lpCreateParams = lpParam;
  cs.hInstance = hInstance;
  cs.hMenu = hMenu;
  cs.hwndParent = hWndParent;
  cs.cy = nHeight;
  cs.cx = nWidth;
  cs.y = Y;
  cs.x = X;
  cs.style = static_cast<LONG>(dwStyle);
  cs.lpszName = lpWindowName;
  cs.lpszClass = lpClassName;
  cs.dwExStyle = dwExStyle;
  // A zero answer refuses the window: it gets WM_NCDESTROY but no WM_DESTROY.
  if (!callWindow(hwnd, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
    callWindow(hwnd, WM_NCDESTROY, 0, 0);
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // The procedure may have destroyed the window already. Lowering the count only when an entry
    // was really erased keeps it from dropping twice.
    if (s.windows.erase(hwnd)) --window->cls->windows;
    return nullptr;
  }
  // Only -1 refuses here, and this path goes through DestroyWindow, so the procedure sees both
  // WM_DESTROY and WM_NCDESTROY.
  if (callWindow(hwnd, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    DestroyWindow(hwnd);
    return nullptr;
  }
  return hwnd;
}

// Only the owning thread may destroy a window. The window stays in the table while the two
// messages run, so its procedure can still read its data, and it is removed afterwards.
BOOL WINAPI DestroyWindow(HWND hWnd) {
  std::shared_ptr<Window> window = findWindow(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  if (window->tid != currentThreadId()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // A nested call from within WM_DESTROY ends here with success; without the flag it would send
    // the messages again and recurse.
    if (window->destroying) return TRUE;
    window->destroying = true;
  }
  callWindow(hWnd, WM_DESTROY, 0, 0);
  callWindow(hWnd, WM_NCDESTROY, 0, 0);
  {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.windows.erase(hWnd)) --window->cls->windows;
  }
  // Messages still posted to the window go with it.
  std::lock_guard<std::mutex> guard(window->queue->lock);
  auto &posted = window->queue->posted;
  // Erasing from a deque invalidates its iterators, so the loop goes on from the one that erase
  // returns.
  for (auto it = posted.begin(); it != posted.end();) it = it->hwnd == hWnd ? posted.erase(it) : it + 1;
  return TRUE;
}

BOOL WINAPI IsWindow(HWND hWnd) { return findWindow(hWnd) ? TRUE : FALSE; }

// The table holds only windows of this process, so the process id is the caller's own.
DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
  std::shared_ptr<Window> window = findWindow(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (lpdwProcessId) *lpdwProcessId = static_cast<DWORD>(getpid());
  return window->tid;
}

// WM_NCCREATE must give nonzero here or CreateWindowExW would fail for procedures that pass it on.
// WM_CREATE falls to the default 0, which lets creation go on because only -1 refuses.
LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM, LPARAM) {
  switch (Msg) {
  case WM_NCCREATE: return TRUE;
  case WM_CLOSE: DestroyWindow(hWnd); return 0;
  case WM_DEVICECHANGE: return TRUE; // grants queries such as a query-remove
  default: return 0;
  }
}

// Calls the given procedure directly on the current thread, without looking at the window. A
// procedure that replaced another uses this to pass messages on to it.
LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  return lpPrevWndFunc ? lpPrevWndFunc(hWnd, Msg, wParam, lParam) : 0;
}

// ---------------------------------------------------------------------------
// Window data: the class's extra bytes (index >= 0) and the GWL/GWLP values.
namespace {

// Reads the old value and, if `set`, stores the new one under a single State::lock, so the pair
// cannot be split by another thread. On failure the error code is set and `previous` is left
// untouched.
template <class T> bool windowData(HWND hWnd, int nIndex, bool set, T value, T &previous) {
  std::shared_ptr<Window> window = findWindow(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return false;
  }
  State &s = state();
  std::lock_guard<std::mutex> guard(s.lock);
  if (nIndex >= 0) {
    // The whole value must fit: with 12 extra bytes, an 8-byte value at index 4 ends at 12 and is
    // accepted, while index 5 is refused.
    if (static_cast<size_t>(nIndex) + sizeof(T) > window->extra.size()) {
      SetLastError(ERROR_INVALID_INDEX);
      return false;
    }
    // Copied bytewise because the index need not be a multiple of the value's size.
    std::memcpy(&previous, window->extra.data() + nIndex, sizeof(T));
    if (set) std::memcpy(window->extra.data() + nIndex, &value, sizeof(T));
    return true;
  }
  // Where LONG is narrower than a pointer, the LONG functions would cut these values short, so the
  // procedure, instance and parent are then open only to the pointer-sized functions.
  const bool pointerSized = sizeof(T) == sizeof(LONG_PTR);
  switch (nIndex) {
  case GWLP_USERDATA:
    previous = static_cast<T>(window->userData);
    if (set) window->userData = static_cast<LONG_PTR>(value);
    return true;
  case GWLP_ID:
    previous = static_cast<T>(window->id);
    if (set) window->id = static_cast<LONG_PTR>(value);
    return true;
  case GWL_STYLE:
    previous = static_cast<T>(window->style);
    if (set) window->style = static_cast<LONG>(value);
    return true;
  case GWL_EXSTYLE:
    previous = static_cast<T>(window->exStyle);
    if (set) window->exStyle = static_cast<LONG>(value);
    return true;
  case GWLP_WNDPROC:
    if (!pointerSized) break;
    previous = static_cast<T>(reinterpret_cast<LONG_PTR>(window->proc));
    if (set) window->proc = reinterpret_cast<WNDPROC>(static_cast<LONG_PTR>(value));
    return true;
  case GWLP_HINSTANCE:
    if (!pointerSized) break;
    previous = static_cast<T>(reinterpret_cast<LONG_PTR>(window->instance));
    if (set) window->instance = reinterpret_cast<HINSTANCE>(static_cast<LONG_PTR>(value));
    return true;
  case GWLP_HWNDPARENT:
    // The parent can be read but not changed; setting it ends in ERROR_INVALID_INDEX.
    if (!pointerSized || set) break;
    previous = static_cast<T>(reinterpret_cast<LONG_PTR>(window->parent));
    return true;
  default: break;
  }
  SetLastError(ERROR_INVALID_INDEX);
  return false;
}

} // namespace

// A result of 0 may be the real previous value or a failure. Only a failure sets the error code,
// and success does not clear it, so a caller that must know resets it beforehand.
LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
  LONG previous = 0;
  return windowData<LONG>(hWnd, nIndex, true, dwNewLong, previous) ? previous : 0;
}

LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex) {
  LONG value = 0;
  return windowData<LONG>(hWnd, nIndex, false, 0, value) ? value : 0;
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong) {
  LONG_PTR previous = 0;
  return windowData<LONG_PTR>(hWnd, nIndex, true, dwNewLong, previous) ? previous : 0;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex) {
  LONG_PTR value = 0;
  return windowData<LONG_PTR>(hWnd, nIndex, false, 0, value) ? value : 0;
}

// ---------------------------------------------------------------------------
// Messages.
BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
  std::shared_ptr<Queue> queue = currentQueue();
  if (!lpMsg) {
    SetLastError(ERROR_NOACCESS);
    return -1;
  }
  if (!validFilter(hWnd, queue->tid)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  for (;;) {
    handleSentMessages(*queue);
    std::unique_lock<std::mutex> lock(queue->lock);
    // A message may have been sent between the drain above and taking the lock. Going round again
    // handles it before any posted message and before sleeping; the lock is released on the way.
    if (!queue->sent.empty()) continue;
    // WM_QUIT gives 0, which ends the usual loop. Errors give -1, which also counts as true, so
    // callers need to test for it.
    if (takeMessage(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true)) return lpMsg->message != WM_QUIT;
    // Waiting releases the lock in one step, and messages are added under that lock, so none can
    // arrive unnoticed. A wake-up for a message outside the filter just leads to another wait.
    queue->wake.wait(lock);
  }
}

// Does not wait for a message, but still runs the procedures of sent messages, even without
// PM_REMOVE. FALSE means that nothing matched or that an argument was wrong.
BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
  std::shared_ptr<Queue> queue = currentQueue();
  if (!lpMsg) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  if (!validFilter(hWnd, queue->tid)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  handleSentMessages(*queue);
  std::lock_guard<std::mutex> guard(queue->lock);
  return takeMessage(*queue, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0);
}

BOOL WINAPI TranslateMessage(const MSG *) { return FALSE; } // no keyboard input here

LRESULT WINAPI DispatchMessageW(const MSG *lpMsg) {
  if (!lpMsg || !lpMsg->hwnd) return 0; // thread messages have no window procedure
  std::shared_ptr<Window> window = findWindow(lpMsg->hwnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Procedures run on the owner's thread only; a message structure passed to another thread is
  // refused here.
  if (window->tid != currentThreadId()) {
    SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
    return 0;
  }
  return callWindow(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (shouldFail("PostMessageW")) return FALSE;
  // Without a window the message goes to the calling thread's own queue, which is created if
  // needed.
  if (!hWnd) return post(currentQueue(), nullptr, Msg, wParam, lParam) ? TRUE : FALSE;
  std::shared_ptr<Window> window = findWindow(hWnd);
  if (!window || !post(window->queue, hWnd, Msg, wParam, lParam)) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
  if (shouldFail("PostThreadMessageW")) return FALSE;
  std::shared_ptr<Queue> queue;
  {
    State &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // Only looks the queue up and does not create one for the target thread.
    auto it = s.queues.find(idThread);
    if (it != s.queues.end()) queue = it->second;
  }
  // A thread that never used a window or message function has no queue.
  if (!queue || !post(queue, nullptr, Msg, wParam, lParam)) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return TRUE;
}

// Does not end the loop at once: messages already posted are still delivered first. A second call
// before the request is taken replaces the exit code.
void WINAPI PostQuitMessage(int nExitCode) {
  std::shared_ptr<Queue> queue = currentQueue();
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->quit = true;
    queue->quitCode = nExitCode;
  }
  queue->wake.notify_all();
}

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<Window> window = findWindow(hWnd);
  if (!window) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // A send within the thread is a plain call. It bypasses the queue and so runs ahead of messages
  // that are waiting there.
  if (window->tid == currentThreadId()) return callWindow(hWnd, Msg, wParam, lParam);
  std::shared_ptr<Queue> self = currentQueue();
  auto sent = std::make_shared<SentMessage>();
  sent->hwnd = hWnd;
  sent->message = Msg;
  sent->wParam = wParam;
  sent->lParam = lParam;
  sent->sender = self;
  {
    std::lock_guard<std::mutex> guard(window->queue->lock);
    // Tested under the lock with which queueThreadExit collects unanswered messages. A message is
    // either queued in time and answered with 0 at exit, or turned away here; it cannot be left
    // behind in a dead queue.
    if (!window->queue->alive) return 0;
    window->queue->sent.push_back(sent);
  }
  window->queue->wake.notify_all();
  for (;;) {
    // Serves incoming sends while waiting. If A sends to B and B's procedure sends back to A, A
    // answers here, B can finish, and A then gets its result.
    handleSentMessages(*self);
    std::unique_lock<std::mutex> lock(self->lock);
    // Checked before the pending sends: once the answer is there the call returns, and other
    // messages wait for the thread's next message call.
    if (sent->done) return sent->result;
    if (!self->sent.empty()) continue;
    self->wake.wait(lock);
  }
}

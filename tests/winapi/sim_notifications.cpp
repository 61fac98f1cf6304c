// Device-change notifications from the machine: sent WM_DEVICECHANGE messages
// with the right records, handled on the registered window's own thread.
#include <windows.h>
#include <cfgmgr32.h>
#include <dbt.h>
#include <winapi_detail/faults.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "sim_machine.h"
#include "support/watchdog.h"

namespace {

using testsupport::Watchdog;

// A copy of what one message carried. The record behind lParam belongs to the sender and is not to
// be used once the message has been handled. Fields that do not apply to the record's type keep
// their defaults.
struct Event {
  WPARAM code = 0;
  DWORD type = 0;
  DWORD thread = 0;
  std::wstring path;     // interface events
  GUID classGuid{};      // interface events
  HANDLE handle = nullptr;
  HDEVNOTIFY notify = nullptr;
  DWORD size = 0;
};

GUID toGuid(const sim::Guid &g) {
  GUID out;
  // Copies the bytes as they are, which needs sim::Guid to have the layout and the 16 bytes of
  // GUID.
  std::memcpy(&out, &g, sizeof out);
  return out;
}

// A window on its own thread that records WM_DEVICECHANGE and answers query
// removals as told.
class NotifiedWindow {
public:
  // Returns once the window exists and can take messages, or after 10 seconds. The thread starts
  // in the body, when the members have been initialised, so it can use the lock and the list.
  NotifiedWindow() {
    ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, run, this, 0, &threadId_);
    WaitForSingleObject(ready_, 10000);
  }
  // The quit message ends the loop in run, which then destroys the window on the thread that owns
  // it. The thread uses this object until its end, so it has to be waited for before the members
  // go.
  ~NotifiedWindow() {
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    WaitForSingleObject(thread_, 10000);
    CloseHandle(thread_);
    CloseHandle(ready_);
  }
  HWND hwnd() const { return hwnd_; }
  DWORD threadId() const { return threadId_; }
  // Returns a copy made under the lock, as the window's thread may be adding events meanwhile.
  // Call it after waitIdle to see what a change has led to.
  std::vector<Event> events() {
    std::lock_guard<std::mutex> guard(lock_);
    return events_;
  }
  void denyQueries(bool deny) { deny_ = deny; }
  // Closes the handle named in a query-remove, as the detector does.
  void closeOnQuery(bool close) { closeOnQuery_ = close; }

  // Registers on the window's thread, as a window procedure would.
  HDEVNOTIFY registerFor(LPVOID filter, DWORD flags) {
    // SendMessageW returns after the window's thread has handled the message, so the caller's
    // filter stays valid throughout and the result can be handed straight back.
    return reinterpret_cast<HDEVNOTIFY>(
        SendMessageW(hwnd_, kRegister, reinterpret_cast<WPARAM>(filter), static_cast<LPARAM>(flags)));
  }

private:
  static constexpr UINT kRegister = WM_USER + 10;

  static DWORD WINAPI run(LPVOID p) {
    auto *self = static_cast<NotifiedWindow *>(p);
    WNDCLASSW wc{};
    wc.lpfnWndProc = proc;
    // Room in each window for the pointer to its NotifiedWindow, by which the shared window
    // procedure finds the object.
    wc.cbWndExtra = sizeof(void *);
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"winapi-sim-notified";
    RegisterClassW(&wc); // fails harmlessly when another test registered it
    self->hwnd_ = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    // Messages sent during CreateWindowExW come before this line; proc finds a null pointer for
    // them and leaves them to DefWindowProcW.
    SetWindowLongPtrW(self->hwnd_, 0, reinterpret_cast<LONG_PTR>(self));
    // Comes after hwnd_ and the window's pointer are set, because the constructor returns on this
    // signal and hwnd_ is then read without a lock.
    SetEvent(self->ready_);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    // A window can be destroyed only by the thread that created it, so this is done here and not
    // in the destructor.
    DestroyWindow(self->hwnd_);
    return 0;
  }

  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto *self = reinterpret_cast<NotifiedWindow *>(GetWindowLongPtrW(hwnd, 0));
    if (self && message == kRegister)
      return reinterpret_cast<LRESULT>(
          RegisterDeviceNotificationW(hwnd, reinterpret_cast<LPVOID>(wParam), static_cast<DWORD>(lParam)));
    if (self && message == WM_DEVICECHANGE) return self->onDeviceChange(wParam, lParam);
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }

  // Runs on the window's thread, inside the sender's call. It notes the event first and then gives
  // the answer, so a refused query is recorded too.
  LRESULT onDeviceChange(WPARAM code, LPARAM lParam) {
    Event e;
    e.code = code;
    e.thread = GetCurrentThreadId();
    const auto *header = reinterpret_cast<const DEV_BROADCAST_HDR *>(lParam);
    // Some device changes come without a record; their event holds the code and the thread alone.
    if (header) {
      e.type = header->dbch_devicetype;
      e.size = header->dbch_size;
      if (e.type == DBT_DEVTYP_DEVICEINTERFACE) {
        const auto *itf = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W *>(header);
        // The name runs on past the declared end of the structure up to its terminating null, and
        // is copied before the message returns.
        e.path = itf->dbcc_name;
        e.classGuid = itf->dbcc_classguid;
      } else if (e.type == DBT_DEVTYP_HANDLE) {
        const auto *h = reinterpret_cast<const DEV_BROADCAST_HANDLE *>(header);
        e.handle = h->dbch_handle;
        e.notify = h->dbch_hdevnotify;
      }
    }
    {
      // The lock covers just the append and is released before the handle is closed below, so
      // events() is not held up by the close.
      std::lock_guard<std::mutex> guard(lock_);
      events_.push_back(e);
    }
    if (code == DBT_DEVICEQUERYREMOVE) {
      // Refusing goes before closing: with both switches on, the handle stays open.
      if (deny_) return BROADCAST_QUERY_DENY;
      if (closeOnQuery_ && e.handle) CloseHandle(e.handle);
    }
    return TRUE;
  }

  HANDLE ready_ = nullptr;
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  HWND hwnd_ = nullptr;
  // Atomic, because the test's thread sets the switches while the window's thread reads them.
  std::atomic<bool> deny_{false};
  std::atomic<bool> closeOnQuery_{false};
  std::mutex lock_;
  std::vector<Event> events_;
};

DEV_BROADCAST_DEVICEINTERFACE_W interfaceFilter(const GUID &cls) {
  DEV_BROADCAST_DEVICEINTERFACE_W f{};
  f.dbcc_size = sizeof f;
  f.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  f.dbcc_classguid = cls;
  return f;
}

std::vector<WPARAM> codes(const std::vector<Event> &events) {
  std::vector<WPARAM> out;
  for (const Event &e : events) out.push_back(e.code);
  return out;
}

class Notifications : public EchoDeviceTest {};

} // namespace

TEST_F(Notifications, InterfaceArrivalAndRemovalReachTheWindowOnItsThread) {
  Watchdog dog;
  NotifiedWindow window;
  const GUID hid = toGuid(sim::kHidInterfaceGuid);
  auto filter = interfaceFilter(hid);
  // Registered after the fixture has plugged its own device, so that device's arrival is not among
  // the events.
  HDEVNOTIFY n = window.registerFor(&filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(n, nullptr);

  auto second = sim::makeGenericModel(sim::GenericHidConfig::simple(0x1234, 0x9999));
  const sim::DeviceId id = sim::machine().plug(second);
  ASSERT_TRUE(sim::machine().waitIdle(5000));
  // Looked up while the device is still plugged in, for comparison with the removal message as
  // well.
  const std::wstring secondPath = interfacePath(id, sim::kHidInterfaceGuid);
  sim::machine().unplug(id);
  ASSERT_TRUE(sim::machine().waitIdle(5000));

  const std::vector<Event> events = window.events();
  // The device also has a USB interface, but the filter names the HID class, so there is one
  // arrival and one removal.
  ASSERT_EQ(codes(events), (std::vector<WPARAM>{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE}));
  for (const Event &e : events) {
    EXPECT_EQ(e.thread, window.threadId());
    EXPECT_EQ(e.type, static_cast<DWORD>(DBT_DEVTYP_DEVICEINTERFACE));
    EXPECT_TRUE(e.classGuid == hid);
    // Device paths are compared without regard to case.
    EXPECT_EQ(_wcsicmp(e.path.c_str(), secondPath.c_str()), 0);
    // The size must cover the whole path and its terminating null. The name starts at offset 28,
    // so a path of 80 characters gives 28 + 81 * 2 = 190 bytes.
    EXPECT_EQ(e.size, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (e.path.size() + 1) * sizeof(wchar_t));
  }
  EXPECT_TRUE(UnregisterDeviceNotification(n));
  // The first call has used up the registration, so a second one has nothing to end.
  EXPECT_FALSE(UnregisterDeviceNotification(n));
}

TEST_F(Notifications, OnlyTheRegisteredClassesAreDelivered) {
  Watchdog dog;
  NotifiedWindow usbOnly, all, unregistered;
  auto usb = interfaceFilter(toGuid(sim::kUsbDeviceInterfaceGuid));
  ASSERT_NE(usbOnly.registerFor(&usb, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
  // The flag in the next line asks for all classes, so the class in this filter does not count.
  auto any = interfaceFilter(GUID{});
  ASSERT_NE(all.registerFor(&any, DEVICE_NOTIFY_ALL_INTERFACE_CLASSES), nullptr);
  auto hid = interfaceFilter(toGuid(sim::kHidInterfaceGuid));
  HDEVNOTIFY gone = unregistered.registerFor(&hid, DEVICE_NOTIFY_WINDOW_HANDLE);
  // Ended before the device is plugged in; this window has to stay without events although its
  // filter would match.
  ASSERT_TRUE(UnregisterDeviceNotification(gone));

  sim::machine().plug(sim::makeGenericModel(sim::GenericHidConfig::simple(0x1234, 0x9999)));
  ASSERT_TRUE(sim::machine().waitIdle(5000));

  const auto usbEvents = usbOnly.events();
  ASSERT_EQ(usbEvents.size(), 1u);
  EXPECT_TRUE(usbEvents[0].classGuid == toGuid(sim::kUsbDeviceInterfaceGuid));
  // Looks for both classes without counting, since this window gets the interfaces of every class.
  bool sawHid = false, sawUsb = false;
  for (const Event &e : all.events()) {
    sawHid = sawHid || e.classGuid == toGuid(sim::kHidInterfaceGuid);
    sawUsb = sawUsb || e.classGuid == toGuid(sim::kUsbDeviceInterfaceGuid);
  }
  EXPECT_TRUE(sawHid && sawUsb);
  EXPECT_TRUE(unregistered.events().empty());
}

TEST_F(Notifications, HandleQueryRemoveIsAnsweredByTheWindows) {
  Watchdog dog;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  NotifiedWindow window;
  DEV_BROADCAST_HANDLE filter{};
  filter.dbch_size = sizeof filter;
  filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
  filter.dbch_handle = file;
  HDEVNOTIFY n = window.registerFor(&filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(n, nullptr);

  // First the window refuses: the device stays.
  window.denyQueries(true);
  // Filled by the callback when the removal is decided. The callback refers to this local, so the
  // test waits for it before going on.
  std::promise<bool> refused;
  sim::machine().requestRemoval(device, [&](bool granted) { refused.set_value(granted); });
  auto refusedResult = refused.get_future();
  ASSERT_EQ(refusedResult.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(refusedResult.get());
  ASSERT_TRUE(sim::machine().waitIdle(5000));
  // A window that was asked is also told that the removal will not take place after all.
  EXPECT_EQ(codes(window.events()), (std::vector<WPARAM>{DBT_DEVICEQUERYREMOVE, DBT_DEVICEQUERYREMOVEFAILED}));

  // Then it closes its handle and grants: the device goes.
  window.denyQueries(false);
  // An open handle would stand in the way of the removal, so the window closes it while handling
  // the query.
  window.closeOnQuery(true);
  std::promise<bool> allowed;
  sim::machine().requestRemoval(device, [&](bool granted) { allowed.set_value(granted); });
  auto allowedResult = allowed.get_future();
  ASSERT_EQ(allowedResult.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(allowedResult.get());
  ASSERT_TRUE(sim::machine().waitIdle(5000));

  const std::vector<Event> events = window.events();
  // Two events from the refused removal plus at least a query and a completion from this one.
  // Index 2 is therefore the second query, and further messages may lie between it and the last.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[2].code, static_cast<WPARAM>(DBT_DEVICEQUERYREMOVE));
  EXPECT_EQ(events.back().code, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
  for (const Event &e : events) {
    EXPECT_EQ(e.thread, window.threadId());
    EXPECT_EQ(e.type, static_cast<DWORD>(DBT_DEVTYP_HANDLE));
    // The window has closed the handle by now; it serves here as a plain value that tells which
    // registration was meant.
    EXPECT_EQ(e.handle, file);
    EXPECT_EQ(e.notify, n);
  }
  UnregisterDeviceNotification(n);
}

// From a query-remove to its answer the device's nodes say that it is going
// (DN_WILL_BE_REMOVED) and no handle can be opened on it; a veto ends that,
// a grant ends with the device gone.
TEST_F(Notifications, TheDeviceIsGoingUntilTheQueryIsAnswered) {
  Watchdog dog;
  for (const bool vetoed : {true, false}) {
    SCOPED_TRACE(vetoed ? "vetoed" : "granted");
    const auto plugged = plug(sim::makeGenericModel(sim::GenericHidConfig::simple(0x1234, vetoed ? 0x0A01 : 0x0A02)));
    std::wstring instanceId;
    // Picks the device's HID node, the one whose status is followed below, from among the nodes of
    // the whole machine.
    for (const sim::DevNode &n : sim::machine().nodes())
      if (n.device == plugged.id && n.enumerator == L"HID") instanceId = n.instanceId;
    ASSERT_FALSE(instanceId.empty());
    // Locates the node anew on each call, so it returns false once the device is gone.
    auto status = [&instanceId](ULONG &bits) {
      DEVINST node = 0;
      ULONG problem = 0;
      // CM_Locate_DevNodeW takes a pointer to non-const characters, hence the copy with its own
      // terminating null.
      std::vector<WCHAR> id(instanceId.begin(), instanceId.end());
      id.push_back(0);
      return CM_Locate_DevNodeW(&node, id.data(), 0) == CR_SUCCESS &&
             CM_Get_DevNode_Status(&bits, &problem, node, 0) == CR_SUCCESS;
    };
    // This handle has no notification registered, so nobody can be asked to close it, and being
    // open it vetoes the removal. In the other round nothing is open and the removal is granted.
    HANDLE veto = vetoed ? CreateFileW(plugged.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr)
                         : INVALID_HANDLE_VALUE;
    ULONG during = 0;
    DWORD openError = 0;
    std::promise<bool> answer;
    sim::machine().requestRemoval(plugged.id, [&](bool granted) { answer.set_value(granted); });
    // On the bus after the query's start and before its answer, which is due later.
    sim::machine().schedule(sim::kRemovalPeriodMs / 2, [&] {
      // Runs on the bus, so it stores its findings and leaves the checks to the test's thread.
      status(during);
      HANDLE h = CreateFileW(plugged.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      // The error is fetched before any other call can replace it; 0 records that the open
      // succeeded.
      openError = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
      if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    });
    auto answered = answer.get_future();
    // The scheduled look comes before the answer, so once the answer is here, during and openError
    // have been written and can be read.
    ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answered.get(), !vetoed);
    EXPECT_NE(during & DN_WILL_BE_REMOVED, 0u) << std::hex << during;
    // A device that is going is reported like one that is not there, not as a sharing clash.
    EXPECT_EQ(openError, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    ULONG after = 0;
    if (vetoed) {
      ASSERT_TRUE(status(after));
      EXPECT_EQ(after & DN_WILL_BE_REMOVED, 0u) << std::hex << after;
      // The vetoing handle is still open at this point, so both opens have to share reading and
      // writing.
      HANDLE h = CreateFileW(plugged.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      EXPECT_NE(h, INVALID_HANDLE_VALUE) << "opens again once the removal was vetoed";
      CloseHandle(h);
      CloseHandle(veto);
    } else {
      EXPECT_FALSE(status(after)) << "the node is gone";
    }
  }
}

TEST_F(Notifications, RegistrationChecksItsArguments) {
  NotifiedWindow window;
  auto hid = interfaceFilter(toGuid(sim::kHidInterfaceGuid));
  DEV_BROADCAST_HANDLE notADevice{};
  notADevice.dbch_size = sizeof notADevice;
  notADevice.dbch_devicetype = DBT_DEVTYP_HANDLE;
  // A valid handle, but of an event, so the refusal is due to its kind.
  notADevice.dbch_handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Claims to be an interface filter but has the 12 bytes of the bare header, less than the 28
  // that come before the name.
  DEV_BROADCAST_HDR tooShort{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_DEVICEINTERFACE, 0};
  struct Case {
    const char *what;
    HANDLE recipient;
    LPVOID filter;
    DWORD error;
  };
  // Each case has one wrong argument and is otherwise in order, so the error can be traced to it.
  const Case cases[] = {
      {"no window", nullptr, &hid, ERROR_INVALID_WINDOW_HANDLE},
      {"no filter", window.hwnd(), nullptr, ERROR_INVALID_PARAMETER},
      {"filter too short", window.hwnd(), &tooShort, ERROR_INVALID_DATA},
      {"handle of no device", window.hwnd(), &notADevice, ERROR_INVALID_HANDLE},
  };
  for (const Case &c : cases) {
    SetLastError(0);
    EXPECT_EQ(RegisterDeviceNotificationW(c.recipient, c.filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  CloseHandle(notADevice.dbch_handle);
}

// Unplugging asks nobody: the window is told of the completed removal for its handle and must not
// see a query.
TEST_F(Notifications, SurpriseRemovalCompletesTheHandleRegistration) {
  Watchdog dog;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  NotifiedWindow window;
  DEV_BROADCAST_HANDLE filter{};
  filter.dbch_size = sizeof filter;
  filter.dbch_devicetype = DBT_DEVTYP_HANDLE;
  filter.dbch_handle = file;
  HDEVNOTIFY n = window.registerFor(&filter, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(n, nullptr);
  sim::machine().unplug(device);
  ASSERT_TRUE(sim::machine().waitIdle(5000));
  const std::vector<Event> events = window.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().code, static_cast<WPARAM>(DBT_DEVICEREMOVECOMPLETE));
  EXPECT_EQ(events.back().handle, file);
  for (const Event &e : events) EXPECT_NE(e.code, static_cast<WPARAM>(DBT_DEVICEQUERYREMOVE));
  UnregisterDeviceNotification(n);
  // The window was not told to close the handle, so it is still open although its device is gone.
  CloseHandle(file);
}

TEST_F(Notifications, AWindowWhoseThreadEndedHoldsNothingUp) {
  Watchdog dog;
  auto filter = interfaceFilter(toGuid(sim::kHidInterfaceGuid));
  {
    NotifiedWindow window;
    // The registration's result is not kept, so it is still in place when the window and its
    // thread end with this block.
    ASSERT_NE(window.registerFor(&filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
  } // the thread ends without unregistering
  NotifiedWindow alive;
  ASSERT_NE(alive.registerFor(&filter, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
  sim::machine().plug(sim::makeGenericModel(sim::GenericHidConfig::simple(0x1234, 0x9999)));
  // If the machine waited for an answer from the dead window, it would not become idle within the
  // 5 seconds.
  ASSERT_TRUE(sim::machine().waitIdle(5000));
  // The live window, registered after the dead one, still gets its single HID arrival.
  EXPECT_EQ(codes(alive.events()), std::vector<WPARAM>{DBT_DEVICEARRIVAL});
}

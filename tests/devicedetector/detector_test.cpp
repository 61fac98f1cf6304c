// The Windows detector over the simulated machine: lifecycle, enumeration,
// resolution, removals, query-remove and the handles it opens for its users.
#include "DetectorText.h"
#include "DeviceDetector.h"

#include <windows.h>
extern "C" {
#include <hidsdi.h>
}
#include <dbt.h>

#include "devices/generic/generic_hid_model.h"
#include "sim/machine.h"
#include "winapi_detail/faults.h"

#include "support/cerr_capture.h"
#include "support/sim_fixture.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <dirent.h>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using testsupport::CerrCapture;
using testsupport::Watchdog;

int threadCount() {
  int n = 0;

  if (DIR *dir = opendir("/proc/self/task")) {
    while (dirent *e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

// A thread whose handle is signalled may still be leaving the process: give
// the count a bounded moment to settle.
bool threadCountSettlesAt(int expected) {
  for (int i = 0; i < 200; ++i) {
    if (threadCount() == expected) return true;
    std::this_thread::sleep_for(10ms);
  }
  return threadCount() == expected;
}

std::string narrow(const std::wstring &w) { return std::string(w.begin(), w.end()); }

// Records every callback (with copies of the records) and lets a test wait for
// a condition on them, bounded. Hooks let a test act inside a callback.
class RecordingListener : public DeviceDetectorListener {
public:
  struct Event {
    std::string kind; // "arrived", "removed", "changed", "complete"
    DeviceInstance record;
    HANDLE oldHandle = nullptr, newHandle = nullptr;
    int count = -1;
  };

  std::function<void(DeviceInstance *)> onArrived, onRemoved;
  std::function<void(DeviceInstance *, HANDLE, HANDLE)> onChanged;
  std::function<void(int)> onComplete;

  void deviceArrived(DeviceInstance *instance) override {
    add({"arrived", *instance});
    if (onArrived) onArrived(instance);
  }
  void deviceRemoved(DeviceInstance *instance) override {
    add({"removed", *instance});
    if (onRemoved) onRemoved(instance);
  }
  void deviceHandleChanged(DeviceInstance *instance, void *oldHandle, void *newHandle) override {
    add({"changed", *instance, oldHandle, newHandle});
    if (onChanged) onChanged(instance, oldHandle, newHandle);
  }
  void deviceEnumerationComplete(int count) override {
    Event e{"complete", DeviceInstance()};
    e.count = count;
    add(e);
    if (onComplete) onComplete(count);
  }

  bool waitFor(const std::function<bool(const std::vector<Event> &)> &done,
               std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, limit, [&] { return done(events); });
  }
  bool waitCount(const std::string &kind, size_t n, std::chrono::milliseconds limit = 5s) {
    return waitFor([&](const std::vector<Event> &ev) { return countOf(ev, kind) >= n; }, limit);
  }
  std::vector<Event> snapshot() {
    std::lock_guard<std::mutex> l(m);
    return events;
  }
  std::string kinds() {
    std::string out;
    for (const Event &e : snapshot())
      out += e.kind + (e.kind == "complete" ? "(" + std::to_string(e.count) + ")" : "") + " ";
    return out;
  }
  static size_t countOf(const std::vector<Event> &ev, const std::string &kind) {
    size_t n = 0;
    for (const Event &e : ev) n += e.kind == kind;
    return n;
  }

private:
  void add(const Event &e) {
    {
      std::lock_guard<std::mutex> l(m);
      events.push_back(e);
    }
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<Event> events;
};

sim::GenericHidConfig simpleDevice(uint16_t vid, uint16_t pid, const std::wstring &serial) {
  sim::GenericHidConfig c = sim::GenericHidConfig::simple(vid, pid);
  c.identity.serialNumber = serial;
  c.identity.description = L"Generic HID";
  return c;
}

// Two HID interfaces and an audio interface: a composite device.
sim::GenericHidConfig compositeDevice(uint16_t vid, uint16_t pid, const std::wstring &serial) {
  sim::GenericHidConfig c = simpleDevice(vid, pid, serial);
  sim::HidCollection col;
  col.inputReportLength = 65;
  col.outputReportLength = 65;
  sim::UsbInterface hid0{0, true, L"HID one", {col}};
  sim::UsbInterface audio{1, false, L"Audio", {}};
  sim::UsbInterface hid2{2, true, L"HID two", {col}};
  c.identity.interfaces = {hid0, audio, hid2};
  return c;
}

// A second window that vetoes every query-remove of one handle and, while doing
// so, creates an event: the event takes a handle value freed just before.
class HandleSquatter {
public:
  explicit HandleSquatter(HANDLE watched_) : watched(watched_) {
    ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread = std::thread([this] { run(); });
    WaitForSingleObject(ready, 5000);
  }
  ~HandleSquatter() {
    PostThreadMessageW(threadId, WM_QUIT, 0, 0);
    thread.join();
    if (event.load()) CloseHandle(event.load());
    CloseHandle(ready);
  }
  HANDLE taken() const { return event.load(); }

private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto *self = reinterpret_cast<HandleSquatter *>(GetWindowLongPtrW(hwnd, 0));
    if (self && message == WM_DEVICECHANGE && wParam == DBT_DEVICEQUERYREMOVE) {
      if (!self->event.load()) self->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      return BROADCAST_QUERY_DENY;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  void run() {
    threadId = GetCurrentThreadId();
    WNDCLASSW wc;
    std::memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = &HandleSquatter::proc;
    wc.cbWndExtra = sizeof(void *);
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"DetectorTestSquatter";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(this));
    DEV_BROADCAST_HANDLE request;
    std::memset(&request, 0, sizeof request);
    request.dbch_size = sizeof request;
    request.dbch_devicetype = DBT_DEVTYP_HANDLE;
    request.dbch_handle = watched;
    HDEVNOTIFY n = RegisterDeviceNotificationW(hwnd, &request, DEVICE_NOTIFY_WINDOW_HANDLE);
    SetEvent(ready);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    if (n) UnregisterDeviceNotification(n);
    DestroyWindow(hwnd);
  }
  HANDLE watched;
  HANDLE ready = nullptr;
  std::atomic<HANDLE> event{nullptr};
  DWORD threadId = 0;
  std::thread thread;
};

// A window on its own thread that watches one handle and runs `onQuery` when
// its removal is queried (inside the query, so in the removal's in-between
// period), then refuses the removal.
class QueryWatcher {
public:
  QueryWatcher(HANDLE watched_, std::function<void()> onQuery_) : watched(watched_), onQuery(std::move(onQuery_)) {
    ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread = std::thread([this] { run(); });
    WaitForSingleObject(ready, 5000);
  }
  ~QueryWatcher() {
    PostThreadMessageW(threadId, WM_QUIT, 0, 0);
    thread.join();
    CloseHandle(ready);
  }

private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    auto *self = reinterpret_cast<QueryWatcher *>(GetWindowLongPtrW(hwnd, 0));
    if (self && message == WM_DEVICECHANGE && wParam == DBT_DEVICEQUERYREMOVE) {
      self->onQuery();
      return BROADCAST_QUERY_DENY;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  void run() {
    threadId = GetCurrentThreadId();
    WNDCLASSW wc;
    std::memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = &QueryWatcher::proc;
    wc.cbWndExtra = sizeof(void *);
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"DetectorTestQueryWatcher";
    RegisterClassW(&wc);
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    SetWindowLongPtrW(hwnd, 0, reinterpret_cast<LONG_PTR>(this));
    DEV_BROADCAST_HANDLE request;
    std::memset(&request, 0, sizeof request);
    request.dbch_size = sizeof request;
    request.dbch_devicetype = DBT_DEVTYP_HANDLE;
    request.dbch_handle = watched;
    HDEVNOTIFY n = RegisterDeviceNotificationW(hwnd, &request, DEVICE_NOTIFY_WINDOW_HANDLE);
    SetEvent(ready);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    if (n) UnregisterDeviceNotification(n);
    DestroyWindow(hwnd);
  }
  HANDLE watched;
  std::function<void()> onQuery;
  HANDLE ready = nullptr;
  DWORD threadId = 0;
  std::thread thread;
};

class DetectorTest : public testsupport::SimMachineFixture {
protected:
  void SetUp() override {
    SimMachineFixture::SetUp();
    detector = DeviceDetector::create();
    ASSERT_NE(detector, nullptr);
  }
  void TearDown() override {
    stopBounded();
    DeviceDetector::destroy(detector);
    SimMachineFixture::TearDown();
  }
  static sim::Machine &machine() { return sim::machine(); }

  // Plugs without waiting: a test waits for what it needs (idle(), the listener).
  sim::DeviceId plug(const sim::GenericHidConfig &config, const sim::PlugOptions &options = sim::PlugOptions()) {
    return machine().plug(sim::makeGenericModel(config), options);
  }
  bool startHid(uint16_t vid = 0, uint16_t pid = 0) {
    const DeviceFilter filter(DeviceInterfaceKindHid, vid, pid);
    return detector->start(&listener, &filter, 1);
  }
  void stopBounded() {
    Watchdog w("detector stop", 10s);
    detector->stop();
  }
  // Everything due now, and the answer of a query-remove asked just before.
  void idle() { ASSERT_TRUE(machine().waitIdle(5000, sim::kRemovalPeriodMs)); }

  DeviceDetector *detector = nullptr;
  RecordingListener listener;
};

// ---------------------------------------------------------------- lifecycle

TEST_F(DetectorTest, StartRefusesMissingArgumentsWithoutThreads) {
  const DeviceFilter filter(DeviceInterfaceKindHid, 0, 0);
  const int before = threadCount();
  EXPECT_FALSE(detector->start(nullptr, &filter, 1));
  EXPECT_FALSE(detector->start(&listener, nullptr, 1));
  EXPECT_FALSE(detector->start(&listener, &filter, 0));
  EXPECT_EQ(detector->listener, nullptr);
  EXPECT_TRUE(threadCountSettlesAt(before));
}

TEST_F(DetectorTest, EmptyMachineCompletesAtOnceAndAgainOnTheNextWake) {
  ASSERT_TRUE(startHid());
  ASSERT_TRUE(listener.waitCount("complete", 1));
  plug(simpleDevice(0x1234, 0x5678, L"A1"));
  ASSERT_TRUE(listener.waitCount("arrived", 1));
  // The marker queued at start is processed before the arrival.
  EXPECT_EQ(listener.kinds(), "complete(0) complete(0) arrived ");
}

TEST_F(DetectorTest, SecondStartWhileRunningKeepsFiltersAndListener) {
  ASSERT_TRUE(startHid(0x1111, 0));
  RecordingListener other;
  const DeviceFilter otherFilter(DeviceInterfaceKindHid, 0x2222, 0);
  EXPECT_TRUE(detector->start(&other, &otherFilter, 1));
  EXPECT_EQ(detector->listener, &listener);
  plug(simpleDevice(0x2222, 1, L"B"));
  plug(simpleDevice(0x1111, 1, L"A"));
  ASSERT_TRUE(listener.waitCount("arrived", 1));
  idle();
  ASSERT_TRUE(listener.waitFor([](const auto &) { return true; }));
  const auto events = listener.snapshot();
  EXPECT_EQ(RecordingListener::countOf(events, "arrived"), 1u);
  EXPECT_TRUE(other.snapshot().empty());
}

// Each failure ends start with false and no thread of the detector; a later
// start on the same detector works and stops in bounded time.
TEST_F(DetectorTest, FailedStartsLeaveNoThreadAndAllowAnotherStart) {
  struct Case {
    const char *function;
    unsigned nth, count;
  } cases[] = {
      {"CreateEventW", 1, 1},
      {"CreateThread", 1, 1},
      {"CreateThread", 2, 1},
      {"RegisterClassW", 1, 1},
      {"CreateWindowExW", 1, 2}, // the plain window and the message-only one
      {"RegisterDeviceNotificationW", 1, 1},
  };
  plug(simpleDevice(0x1234, 0x5678, L"F1"));
  idle();
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.function) + " #" + std::to_string(c.nth));
    DeviceDetector *d = DeviceDetector::create();
    RecordingListener l;
    const DeviceFilter filter(DeviceInterfaceKindHid, 0, 0);
    const int before = threadCount();
    winapi_detail::injectFailure(c.function, c.nth, ERROR_NOT_ENOUGH_MEMORY, c.count);
    {
      Watchdog w("failed start", 10s);
      EXPECT_FALSE(d->start(&l, &filter, 1));
    }
    winapi_detail::clearInjectedFailures();
    EXPECT_TRUE(threadCountSettlesAt(before));
    {
      Watchdog w("start after a failed start", 10s);
      ASSERT_TRUE(d->start(&l, &filter, 1));
    }
    EXPECT_TRUE(l.waitCount("complete", 1));
    EXPECT_EQ(RecordingListener::countOf(l.snapshot(), "arrived"), 1u);
    {
      Watchdog w("stop after a failed start", 10s);
      d->stop();
    }
    EXPECT_TRUE(threadCountSettlesAt(before));
    DeviceDetector::destroy(d);
  }
}

TEST_F(DetectorTest, StopFromCallbackIsRefusedAndTheDetectorGoesOn) {
  std::atomic<bool> refused{false};
  listener.onComplete = [&](int) {
    detector->stop(); // must return at once without stopping anything
    refused = true;
  };
  CerrCapture capture;
  ASSERT_TRUE(startHid());
  for (int i = 0; i < 500 && !refused; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(refused);
  // Still running: an arrival is reported.
  plug(simpleDevice(0x1234, 0x5678, L"C1"));
  EXPECT_TRUE(listener.waitCount("arrived", 1));
  stopBounded();
  EXPECT_NE(capture.str().find("DD: stop refused: called from a detector callback\n"), std::string::npos);
}

TEST_F(DetectorTest, StopWhileInstallationsArePendingEndsInBoundedTime) {
  plug(simpleDevice(0x1234, 0x5678, L"P1"));
  sim::PlugOptions pending;
  pending.installDelayMs = 3600 * 1000;
  plug(simpleDevice(0x1234, 0x5679, L"P2"), pending);
  ASSERT_GT(machine().pendingInstalls(), 0);
  ASSERT_TRUE(startHid());
  std::this_thread::sleep_for(50ms); // the worker is now waiting for the installations
  const int beforeStop = threadCount();
  const auto t0 = std::chrono::steady_clock::now();
  stopBounded();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE(threadCountSettlesAt(beforeStop - 2));
  // Nothing was resolved while installations were pending.
  EXPECT_EQ(RecordingListener::countOf(listener.snapshot(), "arrived"), 0u);
}

// -------------------------------------------------------------- enumeration

TEST_F(DetectorTest, EnumerationReportsMatchingInterfacesThenCompletes) {
  sim::GenericHidConfig named = simpleDevice(0x1234, 0x5678, L"E1");
  named.identity.friendlyName = L"Friendly One";
  plug(named);
  plug(simpleDevice(0x1234, 0x5678, L"E2"));
  plug(simpleDevice(0x1234, 0x9999, L"E3")); // another product id
  idle();
  ASSERT_TRUE(startHid(0x1234, 0x5678));
  ASSERT_TRUE(listener.waitCount("complete", 1));
  const auto events = listener.snapshot();
  ASSERT_EQ(events.size(), 3u) << listener.kinds();
  EXPECT_EQ(events[2].count, 2);
  GUID hid;
  HidD_GetHidGuid(&hid);
  for (int i = 0; i < 2; ++i) {
    const DeviceInstance &r = events[i].record;
    SCOPED_TRACE(narrow(r.path));
    EXPECT_EQ(events[i].kind, "arrived");
    EXPECT_EQ(r.identity.vendorId, 0x1234);
    EXPECT_EQ(r.identity.productId, 0x5678);
    EXPECT_EQ(r.identity.selector, 1u);
    EXPECT_TRUE(GuidEquals(r.identity.interfaceGuid, hid));
    EXPECT_EQ(r.path.rfind(L"\\\\?\\hid#vid_1234&pid_5678", 0), 0u);
    EXPECT_EQ(r.instanceId.rfind(L"hid\\vid_1234&pid_5678", 0), 0u);
    EXPECT_FALSE(r.parentDeviceId.empty());
    EXPECT_FALSE(r.name.empty());
    EXPECT_FALSE(r.removing);
  }
  EXPECT_NE(events[0].record.parentDeviceId, events[1].record.parentDeviceId);
  // The friendly name when the node has one, else its description.
  for (int i = 0; i < 2; ++i) {
    const DeviceInstance &r = events[i].record;
    const bool named = r.parentDeviceId.size() >= 2 && r.parentDeviceId.substr(r.parentDeviceId.size() - 2) == L"E1";
    EXPECT_EQ(r.nameIsFriendly, named);
    if (named) EXPECT_EQ(r.name, L"Friendly One");
    else EXPECT_NE(r.name, L"Friendly One");
  }
}

// Names are read into a buffer of 260 characters: 259 and the terminator fit,
// a longer friendly name gives way to the description.
TEST_F(DetectorTest, NamesUpToTheBufferAreRead) {
  struct Case {
    size_t length;
    bool friendly;
  } cases[] = {{259, true}, {260, false}};
  for (const Case &c : cases) {
    sim::GenericHidConfig config = simpleDevice(0x1234, static_cast<uint16_t>(c.length), L"L" + std::to_wstring(c.length));
    config.identity.friendlyName = std::wstring(c.length, L'n');
    plug(config);
  }
  idle();
  ASSERT_TRUE(startHid(0x1234, 0));
  ASSERT_TRUE(listener.waitCount("complete", 1));
  std::map<uint16_t, DeviceInstance> byProduct;
  for (const auto &e : listener.snapshot())
    if (e.kind == "arrived") byProduct[e.record.identity.productId] = e.record;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    ASSERT_EQ(byProduct.count(static_cast<uint16_t>(c.length)), 1u);
    const DeviceInstance &r = byProduct[static_cast<uint16_t>(c.length)];
    EXPECT_EQ(r.nameIsFriendly, c.friendly);
    if (c.friendly) EXPECT_EQ(r.name, std::wstring(c.length, L'n'));
    else EXPECT_FALSE(r.name.empty());
  }
}

TEST_F(DetectorTest, TwoFiltersOfOneClassReportAnInterfaceOnce) {
  plug(simpleDevice(0x1234, 0x5678, L"T1"));
  idle();
  const DeviceFilter filters[] = {DeviceFilter(DeviceInterfaceKindHid, 0x1234, 0),
                                  DeviceFilter(DeviceInterfaceKindHid, 0, 0x5678)};
  ASSERT_TRUE(detector->start(&listener, filters, 2));
  ASSERT_TRUE(listener.waitCount("complete", 1));
  EXPECT_EQ(listener.kinds(), "arrived complete(1) ");
}

// ---------------------------------------------------------------- resolution

TEST_F(DetectorTest, ResolutionGivesTheUsbDeviceNodeAsParentInEveryTree) {
  plug(simpleDevice(0x1234, 0x0001, L"SIMPLE1"));
  plug(compositeDevice(0x1234, 0x0002, L"COMPO1"));
  idle();
  ASSERT_TRUE(startHid(0x1234, 0));
  ASSERT_TRUE(listener.waitCount("complete", 1));
  std::map<uint16_t, std::vector<DeviceInstance>> byProduct;
  for (const auto &e : listener.snapshot())
    if (e.kind == "arrived") byProduct[e.record.identity.productId].push_back(e.record);
  ASSERT_EQ(byProduct[1].size(), 1u);
  ASSERT_EQ(byProduct[2].size(), 2u); // the two HID interfaces, not the audio one
  // The USB device nodes as the machine has them.
  std::map<std::wstring, std::wstring> usbIdBySerial;
  for (const sim::DevNode &n : machine().nodes())
    if (n.enumerator == L"USB" && n.instanceId.find(L"&MI_") == std::wstring::npos)
      usbIdBySerial[n.instanceId.substr(n.instanceId.rfind(L'\\') + 1)] = n.instanceId;
  EXPECT_EQ(byProduct[1][0].parentDeviceId, usbIdBySerial[L"SIMPLE1"]);
  for (const DeviceInstance &r : byProduct[2]) {
    SCOPED_TRACE(narrow(r.instanceId));
    EXPECT_EQ(r.parentDeviceId, usbIdBySerial[L"COMPO1"]);
    EXPECT_NE(r.instanceId.find(L"&mi_0"), std::wstring::npos);
  }
  EXPECT_NE(byProduct[2][0].path, byProduct[2][1].path);
}

// USB device nodes named by serial numbers "1" and "12": the instance id of the
// first is a leading part of the second's interface path, but not a whole
// component of it, so each interface resolves to its own node.
TEST_F(DetectorTest, InstanceIdMatchesWholePathComponentsOnly) {
  sim::GenericHidConfig one = simpleDevice(0x1234, 0x5678, L"1");
  one.identity.friendlyName = L"Serial One";
  sim::GenericHidConfig twelve = simpleDevice(0x1234, 0x5678, L"12");
  twelve.identity.friendlyName = L"Serial Twelve";
  plug(one);
  plug(twelve);
  idle();
  const DeviceFilter filter(DeviceInterfaceKindUsbDevice, 0x1234, 0x5678);
  ASSERT_TRUE(detector->start(&listener, &filter, 1));
  ASSERT_TRUE(listener.waitCount("complete", 1));
  std::map<std::wstring, DeviceInstance> byInstance;
  for (const auto &e : listener.snapshot())
    if (e.kind == "arrived") byInstance[e.record.instanceId] = e.record;
  ASSERT_EQ(byInstance.size(), 2u) << listener.kinds();
  const DeviceInstance &r1 = byInstance[L"usb\\vid_1234&pid_5678\\1"];
  const DeviceInstance &r12 = byInstance[L"usb\\vid_1234&pid_5678\\12"];
  EXPECT_EQ(r1.name, L"Serial One");
  EXPECT_EQ(r12.name, L"Serial Twelve");
  EXPECT_NE(r1.path, r12.path);
  EXPECT_NE(r12.path.find(L"#12#"), std::wstring::npos);
}

// ------------------------------------------------------------------ removals

TEST_F(DetectorTest, RemovalReportsTheRecordAndForgetsIt) {
  const sim::DeviceId id = plug(simpleDevice(0x1234, 0x5678, L"R1"));
  idle();
  ASSERT_TRUE(startHid());
  ASSERT_TRUE(listener.waitCount("complete", 1));
  const DeviceInstance copy = listener.snapshot()[0].record;
  machine().unplug(id);
  ASSERT_TRUE(listener.waitCount("removed", 1));
  const auto events = listener.snapshot();
  EXPECT_EQ(events.back().record.path, copy.path);
  // The copy names an interface the detector no longer knows.
  EXPECT_EQ(detector->openDevice(&copy, 3, 3, nullptr, 0), INVALID_HANDLE_VALUE);
}

TEST_F(DetectorTest, RemovalOfAQueuedArrivalReportsNothing) {
  ASSERT_TRUE(startHid());
  ASSERT_TRUE(listener.waitCount("complete", 1));
  // A pending installation keeps the worker from resolving the queue.
  sim::PlugOptions pending;
  pending.installDelayMs = 2000;
  plug(simpleDevice(0x1234, 0x0007, L"LATE"), pending);
  const sim::DeviceId quick = plug(simpleDevice(0x1234, 0x0008, L"QUICK"));
  idle();
  machine().unplug(quick);
  idle();
  machine().setClockScale(50); // let the installation finish
  ASSERT_TRUE(listener.waitCount("arrived", 1, 10s));
  idle();
  for (const auto &e : listener.snapshot()) {
    if (e.kind == "arrived" || e.kind == "removed") {
      EXPECT_EQ(e.record.identity.productId, 0x0007) << e.kind;
    }
  }
  EXPECT_EQ(RecordingListener::countOf(listener.snapshot(), "removed"), 0u);
}

// ---------------------------------------------------- handles and query-remove

TEST_F(DetectorTest, OpenConvertsModesAndRefusesUnknownRecords) {
  plug(simpleDevice(0x1234, 0x5678, L"O1"));
  idle();
  ASSERT_TRUE(startHid());
  ASSERT_TRUE(listener.waitCount("complete", 1));
  const DeviceInstance record = listener.snapshot()[0].record;

  DeviceInstance stranger = record;
  stranger.path += L"x";
  {
    CerrCapture capture;
    EXPECT_EQ(detector->openDevice(&stranger, 3, 3, nullptr, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(capture.str(), "");
  }
  // Exclusive: a second open fails; shared: it works.
  HANDLE exclusive = detector->openDevice(&record, 3, 0, nullptr, 0);
  ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
  EXPECT_EQ(detector->openDevice(&record, 3, 3, nullptr, 0), INVALID_HANDLE_VALUE);
  EXPECT_TRUE(detector->releaseHandle(exclusive));
  EXPECT_TRUE(CloseHandle(exclusive));
  HANDLE shared1 = detector->openDevice(&record, 3, 3, nullptr, 0);
  HANDLE shared2 = detector->openDevice(&record, 1, 3, nullptr, 0);
  EXPECT_NE(shared1, INVALID_HANDLE_VALUE);
  EXPECT_NE(shared2, INVALID_HANDLE_VALUE);
  for (HANDLE h : {shared1, shared2}) {
    EXPECT_TRUE(detector->releaseHandle(h));
    EXPECT_TRUE(CloseHandle(h));
  }
  EXPECT_TRUE(detector->releaseHandle(reinterpret_cast<HANDLE>(0x7777))); // unknown: the caller's
}

TEST_F(DetectorTest, ProblemNodeIsRefusedWithTheStatusLine) {
  const sim::DeviceId id = plug(simpleDevice(0x1234, 0x5678, L"D1"));
  idle();
  ASSERT_TRUE(startHid());
  ASSERT_TRUE(listener.waitCount("complete", 1));
  const DeviceInstance copy = listener.snapshot()[0].record;
  std::atomic<bool> done{false};
  machine().disable(id, [&](bool) { done = true; });
  ASSERT_TRUE(listener.waitCount("removed", 1));
  idle();
  sim::DevNode node;
  bool found = false;
  for (const sim::DevNode &n : machine().nodes())
    if (detector_text::lowerAscii(n.instanceId) == copy.instanceId) node = n, found = true;
  ASSERT_TRUE(found);
  CerrCapture capture;
  EXPECT_EQ(detector->openDevice(&copy, 3, 3, nullptr, 0), INVALID_HANDLE_VALUE);
  char expected[128];
  std::snprintf(expected, sizeof expected, "Device with status %x has problem 0x%x (%u)\n", node.status, node.problem,
                node.problem);
  EXPECT_EQ(capture.str(), expected);
}

// While a removal is under way the interface's node says so
// (DN_WILL_BE_REMOVED): a user's reopen in that period is refused with the
// status line; once the removal is vetoed the detector's reopen, and a user's,
// work again.
TEST_F(DetectorTest, AReopenWhileTheRemovalIsUnderWayIsRefused) {
  const sim::DeviceId id = plug(simpleDevice(0x1234, 0x5678, L"W1"));
  idle();
  listener.onArrived = [&](DeviceInstance *r) { detector->openDevice(r, 3, 3, nullptr, 0); };
  ASSERT_TRUE(startHid());
  ASSERT_TRUE(listener.waitCount("complete", 1));
  const DeviceInstance record = listener.snapshot()[0].record;
  HANDLE veto = CreateFileW(record.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(veto, INVALID_HANDLE_VALUE);
  std::atomic<HANDLE> during{nullptr};
  std::atomic<int> granted{-1};
  std::string text;
  {
    CerrCapture capture; // the lines come one after another from the windows the query is sent to
    QueryWatcher watcher(veto, [&] { during = detector->openDevice(&record, 3, 3, nullptr, 0); });
    machine().requestRemoval(id, [&](bool g) { granted = g; });
    ASSERT_TRUE(listener.waitCount("changed", 1));
    idle();
    text = capture.str();
  }
  EXPECT_EQ(granted, 0);
  EXPECT_EQ(during.load(), INVALID_HANDLE_VALUE);
  const size_t at = text.find("Device with status ");
  ASSERT_NE(at, std::string::npos) << text;
  unsigned status = 0, problem = 1, decimal = 1;
  ASSERT_EQ(std::sscanf(text.c_str() + at, "Device with status %x has problem 0x%x (%u)", &status, &problem, &decimal),
            3);
  EXPECT_NE(status & 0x40000u, 0u) << "DN_WILL_BE_REMOVED";
  EXPECT_EQ(problem, 0u);
  const RecordingListener::Event changed = listener.snapshot().back();
  HIDD_ATTRIBUTES attributes;
  attributes.Size = sizeof attributes;
  EXPECT_TRUE(HidD_GetAttributes(changed.newHandle, &attributes)) << "the detector's reopen after the veto";
  HANDLE again = detector->openDevice(&record, 3, 3, nullptr, 0);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(detector->releaseHandle(again));
  EXPECT_TRUE(CloseHandle(again));
  EXPECT_TRUE(CloseHandle(veto));
}

// The detector closes its user's handle on a query-remove; a granted removal
// leaves the value owed: releaseHandle says not to close it.
TEST_F(DetectorTest, GrantedQueryRemoveClosesTheHandleOnce) {
  const sim::DeviceId id = plug(simpleDevice(0x1234, 0x5678, L"Q1"));
  idle();
  std::atomic<HANDLE> opened{INVALID_HANDLE_VALUE};
  listener.onArrived = [&](DeviceInstance *r) { opened = detector->openDevice(r, 3, 0, nullptr, 0); };
  ASSERT_TRUE(startHid());
  ASSERT_TRUE(listener.waitCount("complete", 1));
  ASSERT_NE(opened.load(), INVALID_HANDLE_VALUE);
  std::atomic<int> granted{-1};
  machine().requestRemoval(id, [&](bool g) { granted = g; });
  ASSERT_TRUE(listener.waitCount("removed", 1));
  idle();
  EXPECT_EQ(granted, 1);
  // A handle of someone else may now reuse the value; it must survive.
  HANDLE unrelated = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_FALSE(detector->releaseHandle(opened)); // closed by the detector: do not close
  EXPECT_TRUE(SetEvent(unrelated));
  EXPECT_TRUE(CloseHandle(unrelated));
}

// A value the detector closed stays its user's until released: a new open of
// the returning device gets another value, even where the system reuses it,
// for a shared and for an exclusive open alike.
TEST_F(DetectorTest, OwedHandleValueIsNotHandedOutAgain) {
  ASSERT_TRUE(startHid());
  ASSERT_TRUE(listener.waitCount("complete", 1));
  size_t arrivals = 0, removals = 0;
  for (const ShareFlags share : {ShareFlags(3), ShareFlags(0)}) {
    SCOPED_TRACE(share);
    const sim::GenericHidConfig config = simpleDevice(0x1234, 0x5678, share ? L"Q3" : L"Q4");
    const sim::DeviceId id = plug(config);
    ASSERT_TRUE(listener.waitCount("arrived", ++arrivals));
    const DeviceInstance first = listener.snapshot().back().record;
    HANDLE owed = detector->openDevice(&first, 3, share, nullptr, 0);
    ASSERT_NE(owed, INVALID_HANDLE_VALUE);
    machine().requestRemoval(id);
    ASSERT_TRUE(listener.waitCount("removed", ++removals));
    plug(config);
    ASSERT_TRUE(listener.waitCount("arrived", ++arrivals));
    idle();
    const DeviceInstance again = listener.snapshot().back().record;
    ASSERT_EQ(again.path, first.path);
    HANDLE fresh = detector->openDevice(&again, 3, share, nullptr, 0);
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    EXPECT_NE(fresh, owed);
    EXPECT_FALSE(detector->releaseHandle(owed));
    EXPECT_TRUE(detector->releaseHandle(fresh));
    EXPECT_TRUE(CloseHandle(fresh));
  }
}

TEST_F(DetectorTest, ReleasedHandleIsNotClosedOnQueryRemove) {
  const sim::DeviceId id = plug(simpleDevice(0x1234, 0x5678, L"Q2"));
  idle();
  ASSERT_TRUE(startHid());
  ASSERT_TRUE(listener.waitCount("complete", 1));
  const DeviceInstance record = listener.snapshot()[0].record;
  HANDLE h = detector->openDevice(&record, 3, 3, nullptr, 0);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(detector->releaseHandle(h));
  std::atomic<int> granted{-1};
  machine().requestRemoval(id, [&](bool g) { granted = g; });
  idle();
  EXPECT_EQ(granted, 0); // our open handle vetoes
  HIDD_ATTRIBUTES attributes;
  attributes.Size = sizeof attributes;
  EXPECT_TRUE(HidD_GetAttributes(h, &attributes)); // still open
  EXPECT_TRUE(CloseHandle(h));
}

// Vetoed by an open handle of another user: the detector reopens and reports
// the new handle, which works; the old value is owed unless it came back.
void vetoedRemoval(DeviceDetector *d, RecordingListener &l, bool takeFreedValue) {
  const sim::DeviceId id = sim::machine().plug(sim::makeGenericModel(simpleDevice(0x1234, 0x5678, L"V1")));
  ASSERT_TRUE(sim::machine().waitIdle(5000, 0));
  std::atomic<HANDLE> opened{INVALID_HANDLE_VALUE};
  l.onArrived = [&](DeviceInstance *r) { opened = d->openDevice(r, 3, 3, nullptr, 0); };
  const DeviceFilter filter(DeviceInterfaceKindHid, 0, 0);
  ASSERT_TRUE(d->start(&l, &filter, 1));
  ASSERT_TRUE(l.waitCount("complete", 1));
  const DeviceInstance record = l.snapshot()[0].record;
  HANDLE veto = CreateFileW(record.path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(veto, INVALID_HANDLE_VALUE);
  std::unique_ptr<HandleSquatter> squatter;
  if (takeFreedValue) squatter.reset(new HandleSquatter(veto));
  std::atomic<int> granted{-1};
  sim::machine().requestRemoval(id, [&](bool g) { granted = g; });
  ASSERT_TRUE(l.waitCount("changed", 1));
  ASSERT_TRUE(sim::machine().waitIdle(5000, 0));
  EXPECT_EQ(granted, 0);
  const auto events = l.snapshot();
  const RecordingListener::Event &changed = events.back();
  std::printf("handle %p reopened as %p\n", changed.oldHandle, changed.newHandle);
  EXPECT_EQ(changed.kind, "changed");
  EXPECT_EQ(changed.oldHandle, opened.load());
  EXPECT_EQ(changed.record.path, record.path);
  HIDD_ATTRIBUTES attributes;
  attributes.Size = sizeof attributes;
  EXPECT_TRUE(HidD_GetAttributes(changed.newHandle, &attributes));
  EXPECT_EQ(attributes.VendorID, 0x1234);
  if (changed.newHandle != changed.oldHandle) {
    // The old value is owed: its user must not close it.
    EXPECT_FALSE(d->releaseHandle(changed.oldHandle));
  }
  if (squatter) {
    // The squatter's event took the freed value: the reopen had to use another
    // one, and no one closed the squatter's handle.
    ASSERT_NE(squatter->taken(), nullptr);
    if (squatter->taken() == changed.oldHandle) {
      EXPECT_NE(changed.newHandle, changed.oldHandle);
    }
    EXPECT_TRUE(SetEvent(squatter->taken()));
    squatter.reset();
  }
  // The new handle is tracked like the first: the next query-remove closes it
  // and is granted.
  EXPECT_TRUE(CloseHandle(veto));
  granted = -1;
  sim::machine().requestRemoval(id, [&](bool g) { granted = g; });
  ASSERT_TRUE(l.waitCount("removed", 1));
  ASSERT_TRUE(sim::machine().waitIdle(5000, 0));
  EXPECT_EQ(granted, 1);
  EXPECT_FALSE(d->releaseHandle(changed.newHandle));
}

TEST_F(DetectorTest, VetoedQueryRemoveReopens) { vetoedRemoval(detector, listener, false); }

TEST_F(DetectorTest, VetoedQueryRemoveReopensUnderANewValue) { vetoedRemoval(detector, listener, true); }

// One line per notification the detector handles, exactly these texts; a
// remove-pending notification writes none.
TEST_F(DetectorTest, NotificationLines) {
  CerrCapture capture; // before start and after stop: no detector thread writes meanwhile
  const sim::GenericHidConfig config = simpleDevice(0x1234, 0x5678, L"N1");
  const sim::DeviceId first = plug(config);
  idle();
  listener.onArrived = [&](DeviceInstance *r) { detector->openDevice(r, 3, 3, nullptr, 0); };
  ASSERT_TRUE(startHid());
  ASSERT_TRUE(listener.waitCount("complete", 1));
  // Vetoed by another user's handle, then granted.
  HANDLE veto = CreateFileW(listener.snapshot()[0].record.path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(veto, INVALID_HANDLE_VALUE);
  machine().requestRemoval(first);
  ASSERT_TRUE(listener.waitCount("changed", 1));
  idle();
  EXPECT_TRUE(CloseHandle(veto));
  std::atomic<int> granted{-1};
  machine().requestRemoval(first, [&](bool g) { granted = g; });
  ASSERT_TRUE(listener.waitCount("removed", 1));
  idle();
  ASSERT_EQ(granted, 1);
  plug(config);
  ASSERT_TRUE(listener.waitCount("arrived", 2));
  idle();
  stopBounded();
  const std::string text = capture.str();
  std::map<std::string, int> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) ++lines[line];
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_GE(lines["DD: DBT_DEVICEQUERYREMOVE"], 1) << text;
  EXPECT_GE(lines["DD: DBT_DEVICEREMOVECOMPLETE"], 1) << text;
  EXPECT_GE(lines["DD: DBT_DEVICEARRIVAL"], 1) << text;
  EXPECT_GE(lines["DD: DBT_DEVICEQUERYREMOVEFAILED"], 1) << text;
  lines.erase("DD: DBT_DEVICEQUERYREMOVEFAILED");
  lines.erase("DD: DBT_DEVICEQUERYREMOVE");
  lines.erase("DD: DBT_DEVICEREMOVECOMPLETE");
  lines.erase("DD: DBT_DEVICEARRIVAL");
  EXPECT_TRUE(lines.empty()) << text; // nothing for the remove-pending notification
}

// ---------------------------------------------------------------------- storm

// Plugs, surprise removals and granted query-removes of a few devices for a
// bounded time, with a listener that opens every arrival and gives its handles
// back by the rules. Every path alternates arrival and removal, every close
// succeeds, and nothing stays open.
TEST_F(DetectorTest, StormOfPlugsAndRemovals) {
  std::mutex m;
  std::map<std::wstring, HANDLE> open;
  std::set<std::wstring> present;
  int violations = 0, failedCloses = 0, arrivals = 0, removals = 0, changes = 0;
  listener.onArrived = [&](DeviceInstance *r) {
    HANDLE h = detector->openDevice(r, 3, 3, nullptr, 0);
    std::lock_guard<std::mutex> g(m);
    ++arrivals;
    if (!present.insert(r->path).second) ++violations;
    if (h != INVALID_HANDLE_VALUE) open[r->path] = h;
  };
  listener.onRemoved = [&](DeviceInstance *r) {
    std::lock_guard<std::mutex> g(m);
    ++removals;
    if (!present.erase(r->path)) ++violations;
    auto it = open.find(r->path);
    if (it == open.end()) return;
    if (detector->releaseHandle(it->second) && !CloseHandle(it->second)) ++failedCloses;
    open.erase(it);
  };
  listener.onChanged = [&](DeviceInstance *r, HANDLE oldHandle, HANDLE newHandle) {
    std::lock_guard<std::mutex> g(m);
    ++changes;
    if (oldHandle != newHandle) detector->releaseHandle(oldHandle);
    open[r->path] = newHandle;
  };
  ASSERT_TRUE(startHid(0x4321, 0));
  ASSERT_TRUE(listener.waitCount("complete", 1));

  const int kDevices = 4;
  sim::DeviceId ids[kDevices] = {};
  // A device whose query-remove is not answered yet is left alone meanwhile.
  std::shared_ptr<std::atomic<bool>> asking[kDevices];
  for (auto &a : asking) a = std::make_shared<std::atomic<bool>>(false);
  unsigned step = 0;
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < end) {
    const int i = static_cast<int>((step * 7) % kDevices);
    const std::shared_ptr<std::atomic<bool>> answered = asking[i];
    if (answered->load()) {
    } else if (ids[i] == 0 || !machine().isPlugged(ids[i])) {
      ids[i] = plug(simpleDevice(0x4321, static_cast<uint16_t>(0x100 + i), L"S" + std::to_wstring(i)));
    } else if (step % 5 == 0) {
      // Vetoed by a handle of another user, closed once the veto is answered.
      HANDLE veto = INVALID_HANDLE_VALUE;
      for (const sim::DevNode &n : machine().nodes())
        if (n.device == ids[i] && !n.interfaces.empty())
          veto = CreateFileW(n.interfaces[0].path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
      if (veto != INVALID_HANDLE_VALUE) {
        *answered = true;
        machine().requestRemoval(ids[i], [veto, answered](bool) {
          CloseHandle(veto);
          *answered = false;
        });
      }
    } else if (step % 3 == 0) {
      *answered = true;
      machine().requestRemoval(ids[i], [answered](bool) { *answered = false; });
    } else {
      machine().unplug(ids[i]);
    }
    ++step;
    std::this_thread::sleep_for(std::chrono::milliseconds(1 + step % 3));
  }
  for (sim::DeviceId id : ids)
    if (id && machine().isPlugged(id)) machine().unplug(id);
  ASSERT_TRUE(machine().waitIdle(10000, 0));
  ASSERT_TRUE(listener.waitFor(
      [&](const auto &) {
        std::lock_guard<std::mutex> g(m);
        return present.empty();
      },
      10s));
  stopBounded();
  std::lock_guard<std::mutex> g(m);
  EXPECT_GT(arrivals, 0);
  EXPECT_EQ(arrivals, removals);
  EXPECT_EQ(violations, 0);
  EXPECT_EQ(failedCloses, 0);
  EXPECT_TRUE(open.empty());
  EXPECT_GT(changes, 0);
  std::printf("storm: %u steps, %d arrivals, %d reopened handles\n", step, arrivals, changes);
}

} // namespace

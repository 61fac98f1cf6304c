// The update process frame on its own: the image check, the start, the handles
// and the result lines, with a stand-in protocol.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "AbstractUpdateProcess.h"
#include "DDListener.h"

namespace {
class FakeProcess : public AbstractUpdateProcess {
public:
  ~FakeProcess() { waitForEnd(); }
  bool checkImage(const std::wstring &path) override { return path.rfind(L"good", 0) == 0; }
  bool update(const std::wstring &path) override {
    updated = path;
    progress(95);
    return result;
  }
  bool abort() override { return aborted = true; }
  std::wstring updated;
  bool result = true;
  std::atomic<bool> aborted{false};
};

// Keeps the handle contract of the detector: a value it closed on a query-remove
// is released without being closed by the user; opens give fresh events.
class RecordingDetector : public DeviceDetector {
public:
  // Like the detector, never hands out a value it still owes to a user.
  HANDLE openDevice(const DeviceInstance *, AccessFlags, ShareFlags, SECURITY_ATTRIBUTES *, uint32_t) override {
    HANDLE h;
    {
      std::lock_guard<std::mutex> g(lock);
      std::vector<HANDLE> owed;
      h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      while (closedHere.count(h)) {
        owed.push_back(h);
        h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      }
      for (HANDLE o : owed) CloseHandle(o);
    }
    // What may happen before the caller has the value in hand.
    if (beforeReturn) beforeReturn(h);
    return h;
  }
  std::function<void(HANDLE)> beforeReturn;
  bool releaseHandle(HANDLE handle) override {
    std::lock_guard<std::mutex> g(lock);
    released.push_back(handle);
    return closedHere.erase(handle) == 0;
  }
  // What a query-remove does to a handle it hands back later under another value.
  void closeOnQueryRemove(HANDLE handle) {
    std::lock_guard<std::mutex> g(lock);
    CloseHandle(handle);
    closedHere.insert(handle);
  }
  std::vector<HANDLE> releases() {
    std::lock_guard<std::mutex> g(lock);
    return released;
  }

private:
  std::mutex lock;
  std::set<HANDLE> closedHere;
  std::vector<HANDLE> released;
};

bool isOpen(HANDLE handle) { return WaitForSingleObject(handle, 0) != WAIT_FAILED; }

// Its update reopens every handle once it is let go, then waits to be let go again.
class ReopeningProcess : public AbstractUpdateProcess {
public:
  ReopeningProcess() {
    go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    reopened = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  }
  ~ReopeningProcess() {
    SetEvent(go);
    waitForEnd();
    CloseHandle(go);
    CloseHandle(reopened);
  }
  bool checkImage(const std::wstring &) override { return true; }
  bool update(const std::wstring &) override {
    if (WaitForSingleObject(go, 10000) != WAIT_OBJECT_0) return false;
    reopenResult = reopenDevices();
    SetEvent(reopened);
    return WaitForSingleObject(go, 10000) == WAIT_OBJECT_0;
  }
  bool abort() override { return false; }
  HANDLE go, reopened;
  std::atomic<bool> reopenResult{false};
};

DeviceInstance record(const wchar_t *path, const wchar_t *parent) {
  DeviceInstance r;
  r.path = path;
  r.parentDeviceId = parent;
  return r;
}
} // namespace

TEST(UpdateProcess, ImagePathIsKeptOnlyWhenItPassesTheCheck) {
  FakeProcess p;
  EXPECT_TRUE(p.setImagePath(L"good.bin"));
  EXPECT_EQ(p.imagePath, L"good.bin");
  EXPECT_FALSE(p.setImagePath(L"bad.bin"));
  EXPECT_TRUE(p.imagePath.empty());
}

TEST(UpdateProcess, RunsOnceAndReportsItsResult) {
  FakeProcess p;
  p.doneEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_TRUE(p.setImagePath(L"good.bin"));
  std::ostringstream out;
  std::streambuf *old = std::cout.rdbuf(out.rdbuf());
  ASSERT_TRUE(p.start());
  EXPECT_FALSE(p.start());
  EXPECT_EQ(WaitForSingleObject(p.doneEvent, 10000), WAIT_OBJECT_0);
  p.waitForEnd();
  std::cout.rdbuf(old);
  EXPECT_EQ(out.str(), "Progress: 95\nFinished: success\n");
  EXPECT_EQ(p.updated, L"good.bin");
  // Running: the device and the image stay as they were.
  EXPECT_FALSE(p.setImagePath(L"good2.bin"));
  p.setDevice(1, 2, nullptr);
  EXPECT_EQ(p.vid, 0);
  EXPECT_TRUE(p.abortIfRunning());
  CloseHandle(p.doneEvent);
}

TEST(UpdateProcess, HandlesKeepArrivalOrderAndTheirFirstRecord) {
  FakeProcess p;
  EXPECT_FALSE(p.abortIfRunning());
  EXPECT_FALSE(p.hasDevices());
  const auto a = record(L"a", L"usb\\1"), b = record(L"b", L"usb\\1"), other = record(L"c", L"usb\\2");
  HANDLE h1 = reinterpret_cast<HANDLE>(0x30), h2 = reinterpret_cast<HANDLE>(0x10);
  p.addDevice(h1, &a);
  p.addDevice(h2, &b);
  p.addDevice(h1, &b);
  EXPECT_EQ(p.deviceHandles(), (std::vector<HANDLE>{h1, h2}));
  EXPECT_TRUE(p.belongsToDevice(b));
  EXPECT_FALSE(p.belongsToDevice(other));
  // A handle the detector reopened after a vetoed removal takes the old one's place.
  HANDLE h3 = reinterpret_cast<HANDLE>(0x50);
  EXPECT_TRUE(p.replaceHandle(h1, h3));
  EXPECT_FALSE(p.replaceHandle(h1, h3));
  EXPECT_EQ(p.deviceHandles(), (std::vector<HANDLE>{h3, h2}));
  // Without a detector nothing can be reopened.
  EXPECT_FALSE(p.reopenDevices());
}

// Once an update has started, a late end of the enumeration neither clears the
// flag nor ends the wait: the entry point must not report "no update".
TEST(Listener, ALateEnumerationEndLeavesAStartedUpdateAlone) {
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DDListener listener(0x1FC9, 0x100, 0xFFC2, {}, L"x.bin", nullptr, done, true);
  processStarted = true;
  listener.deviceEnumerationComplete(1);
  EXPECT_TRUE(processStarted.load());
  EXPECT_EQ(WaitForSingleObject(done, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  processStarted = false;
  listener.deviceEnumerationComplete(0);
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
  CloseHandle(done);
}

// A handle the detector reopened under another value leaves the old value marked
// in the detector until it is released: before the start at once, during the
// update when the update thread next reopens its handles (it may still hold a
// copy of the old value until then), before it gives up and opens any other,
// and at the end of the update.
TEST(UpdateProcess, TheOldValueOfAFollowedHandleChangeIsReleasedOnceUnused) {
  RecordingDetector detector;
  ReopeningProcess p;
  p.setDevice(1, 2, &detector);
  p.doneEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const auto a = record(L"a", L"usb\\1");
  HANDLE h1 = detector.openDevice(&a, 3, 0, nullptr, 0);
  p.addDevice(h1, &a);

  detector.closeOnQueryRemove(h1);
  HANDLE h2 = detector.openDevice(&a, 3, 0, nullptr, 0);
  ASSERT_TRUE(p.replaceHandle(h1, h2));
  EXPECT_EQ(detector.releases(), (std::vector<HANDLE>{h1}));
  // The same value handed back needs no release: it is the new handle.
  ASSERT_TRUE(p.replaceHandle(h2, h2));
  EXPECT_EQ(detector.releases(), (std::vector<HANDLE>{h1}));

  std::ostringstream out;
  std::streambuf *old = std::cout.rdbuf(out.rdbuf());
  ASSERT_TRUE(p.start());
  detector.closeOnQueryRemove(h2);
  HANDLE h3 = detector.openDevice(&a, 3, 0, nullptr, 0);
  ASSERT_TRUE(p.replaceHandle(h2, h3));
  EXPECT_EQ(detector.releases(), (std::vector<HANDLE>{h1}));
  SetEvent(p.go);
  ASSERT_EQ(WaitForSingleObject(p.reopened, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(p.reopenResult.load());
  EXPECT_EQ(detector.releases(), (std::vector<HANDLE>{h1, h2, h3}));

  HANDLE h4 = p.deviceHandles().at(0);
  detector.closeOnQueryRemove(h4);
  HANDLE h5 = detector.openDevice(&a, 3, 0, nullptr, 0);
  ASSERT_TRUE(p.replaceHandle(h4, h5));
  SetEvent(p.go);
  ASSERT_EQ(WaitForSingleObject(p.doneEvent, 10000), WAIT_OBJECT_0);
  p.waitForEnd();
  std::cout.rdbuf(old);
  EXPECT_EQ(out.str(), "Finished: success\n");
  EXPECT_EQ(detector.releases(), (std::vector<HANDLE>{h1, h2, h3, h4}));

  // At the end every handle left is released and closed.
  p.releaseAllDevices();
  EXPECT_EQ(detector.releases(), (std::vector<HANDLE>{h1, h2, h3, h4, h5}));
  EXPECT_FALSE(isOpen(h5));
  EXPECT_TRUE(p.deviceHandles().empty());
  CloseHandle(p.doneEvent);
}

// Before the update starts, the listener follows a handle change and gives the
// old value back; a removal of the device gives up the handles of the forgotten
// process instead of leaking them.
TEST(Listener, AnUnstartedProcessGivesItsHandlesBackOnChangeAndRemoval) {
  // In the working folder, so that the test also runs on Windows.
  const std::string path = "devflash_listener_image.bin";
  std::vector<char> image(300, 0);
  const char tag[] = {0x40, 0x40, char(0xC9), 0x1F, 0x00, 0x01};
  std::copy(std::begin(tag), std::end(tag), image.begin() + 256);
  ASSERT_TRUE(std::ofstream(path, std::ios::binary).write(image.data(), std::streamsize(image.size())).good());

  RecordingDetector detector;
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  {
    DDListener listener(0x1FC9, 0x100, 0, {L"p"}, std::wstring(path.begin(), path.end()), &detector, done, true);
    DeviceInstance instance = record(L"p", L"usb\\1");
    instance.identity = DeviceFilter(DeviceInterfaceKindHid, 0x1FC9, 0x100);
    listener.deviceArrived(&instance);
    ASSERT_NE(listener.process, nullptr);
    const std::vector<HANDLE> held = listener.process->deviceHandles();
    ASSERT_EQ(held.size(), 1u);
    // Not an updater interface: the process waits for more and does not start.
    EXPECT_FALSE(listener.process->isRunning());

    detector.closeOnQueryRemove(held[0]);
    HANDLE fresh = detector.openDevice(&instance, 3, 0, nullptr, 0);
    listener.deviceHandleChanged(&instance, held[0], fresh);
    EXPECT_EQ(listener.process->deviceHandles(), (std::vector<HANDLE>{fresh}));
    EXPECT_EQ(detector.releases(), (std::vector<HANDLE>{held[0]}));

    listener.deviceRemoved(&instance);
    EXPECT_EQ(listener.process, nullptr);
    EXPECT_EQ(detector.releases(), (std::vector<HANDLE>{held[0], fresh}));
    EXPECT_FALSE(isOpen(fresh));
  }
  EXPECT_EQ(detector.releases().size(), 2u);
  CloseHandle(done);
  std::remove(path.c_str());
}

// A removal asked about and refused right after the update thread was given a
// fresh handle, before it stored it: the detector's change of that handle goes
// to the entry being opened, the fresh value is given back, the new handle kept.
TEST(UpdateProcess, AHandleChangedBeforeTheReopenStoredItIsFollowed) {
  RecordingDetector detector;
  ReopeningProcess p;
  p.setDevice(1, 2, &detector);
  p.doneEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const auto a = record(L"a", L"usb\\1");
  HANDLE h1 = detector.openDevice(&a, 3, 0, nullptr, 0);
  p.addDevice(h1, &a);
  std::atomic<HANDLE> fresh{nullptr}, replacement{nullptr};
  std::atomic<bool> followed{false};
  detector.beforeReturn = [&](HANDLE h) {
    if (fresh.load()) return; // the detector's own reopen below
    fresh = h;
    detector.closeOnQueryRemove(h);
    replacement = detector.openDevice(&a, 3, 0, nullptr, 0);
    followed = p.replaceHandle(h, replacement, &a);
  };

  std::ostringstream out;
  std::streambuf *old = std::cout.rdbuf(out.rdbuf());
  ASSERT_TRUE(p.start());
  SetEvent(p.go);
  ASSERT_EQ(WaitForSingleObject(p.reopened, 10000), WAIT_OBJECT_0);
  EXPECT_TRUE(followed.load());
  EXPECT_TRUE(p.reopenResult.load());
  EXPECT_EQ(p.deviceHandles(), (std::vector<HANDLE>{replacement.load()}));
  EXPECT_TRUE(isOpen(replacement));
  EXPECT_EQ(detector.releases(), (std::vector<HANDLE>{h1, fresh.load()}));
  SetEvent(p.go);
  ASSERT_EQ(WaitForSingleObject(p.doneEvent, 10000), WAIT_OBJECT_0);
  p.waitForEnd();
  std::cout.rdbuf(old);
  p.releaseAllDevices();
  EXPECT_FALSE(isOpen(replacement));
  CloseHandle(p.doneEvent);
}

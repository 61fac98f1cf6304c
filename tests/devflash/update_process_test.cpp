// The update process frame on its own: the image check, the start, the handles
// and the result lines, with a stand-in protocol.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <iostream>
#include <sstream>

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

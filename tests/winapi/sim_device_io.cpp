// Overlapped transfers on simulated device files: pending and completed
// transfers, the OVERLAPPED record and its event, cancellation by thread, by
// record and by closing (ending after the call, as on Windows), transfers
// refused at once, the end of a device, and the collections the system keeps.
#include <windows.h>

#include <hidsdi.h>

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim_machine.h"
#include "winapi_detail/test_hooks.h"
#include "support/watchdog.h"

namespace {

using testsupport::Watchdog;

// Length in bytes of the whole reports sent and read here: the report id in byte 0 and 64 data
// bytes after it. The tests put their marker in byte 1, the first data byte.
constexpr DWORD kReport = 65;

// Keeps the record, its event and the buffer together, because the system writes to all three
// until the transfer ends. The destructor does not wait for that end, so a test has to see it
// before the Transfer goes out of scope. Copying is ruled out: the system holds the address of ov,
// and two copies would close one event twice.
struct Transfer {
  OVERLAPPED ov{};
  std::vector<uint8_t> buffer = std::vector<uint8_t>(kReport, 0);
  // Manual-reset and unsignalled, so a wait that finds the event signalled leaves it so for the
  // next wait.
  Transfer() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~Transfer() { CloseHandle(ov.hEvent); }
  Transfer(const Transfer &) = delete;
  Transfer &operator=(const Transfer &) = delete;
};

// Gives each test an overlapped handle of its own on the echo device that the base fixture plugs
// in. The helpers split a transfer into its stages (started, still pending, ended), so that a test
// can act between them.
class DeviceIo : public EchoDeviceTest {
protected:
  void SetUp() override {
    EchoDeviceTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone; without this check the
    // open below would go ahead with no device or path.
    if (HasFatalFailure()) return;
    handle = open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    // A test that closes the handle itself sets it to INVALID_HANDLE_VALUE first, or the value
    // would be closed a second time here.
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    EchoDeviceTest::TearDown();
  }
  // Shares reading and writing, so that further handles can be opened beside the fixture's own.
  // FILE_FLAG_OVERLAPPED in flags gives a handle for pending transfers, 0 a synchronous one.
  HANDLE open(DWORD flags) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, flags | FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  // Starts a read that stays pending (the device has sent nothing).
  void startPendingRead(Transfer &t) { startPendingRead(handle, t); }
  // Takes the handle as an argument for transfers on a handle other than the fixture's. A failed
  // ASSERT here leaves this helper but not the test that called it.
  static void startPendingRead(HANDLE on, Transfer &t) {
    SetEvent(t.ov.hEvent); // the layer must reset it when the transfer starts
    // No byte count is asked for here, since the count of a pending transfer is known at its end,
    // through GetOverlappedResult.
    ASSERT_FALSE(ReadFile(on, t.buffer.data(), kReport, nullptr, &t.ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    // The event was signalled on purpose above, so a time-out here shows that starting the read
    // has reset it.
    EXPECT_EQ(WaitForSingleObject(t.ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  }
  // Asks in two ways: GetOverlappedResult without waiting has to fail as incomplete, and
  // HasOverlappedIoCompleted reads the status in the record itself. A layer that updated one and
  // not the other would be noticed.
  void expectPending(Transfer &t) {
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(handle, &t.ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
    EXPECT_FALSE(HasOverlappedIoCompleted(&t.ov));
  }
  // An error of 0 stands for success. The result is asked for through the fixture's handle, so
  // tests whose handle is closed or their own do these steps themselves.
  void expectEnded(Transfer &t, DWORD error) {
    ASSERT_EQ(WaitForSingleObject(t.ov.hEvent, 5000), WAIT_OBJECT_0);
    DWORD bytes = 1234;
    // Need not wait: the event has already told that the transfer ended.
    const BOOL ok = GetOverlappedResult(handle, &t.ov, &bytes, FALSE);
    if (error == 0) {
      EXPECT_TRUE(ok);
    } else {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), error);
    }
  }
  // Writes one output report and waits for its end.
  void writeReport(uint8_t marker) {
    // Byte 0 stays 0 as the report id. The record is local, so the function must not return before
    // the write has ended.
    Transfer w;
    w.buffer[1] = marker;
    DWORD written = 0;
    // An overlapped write may finish at once or stay pending, and both are accepted; in the second
    // case the waiting GetOverlappedResult supplies the count.
    if (!WriteFile(handle, w.buffer.data(), kReport, &written, &w.ov)) {
      ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
      ASSERT_TRUE(GetOverlappedResult(handle, &w.ov, &written, TRUE));
    }
    EXPECT_EQ(written, kReport);
  }

  HANDLE handle = INVALID_HANDLE_VALUE;
};

} // namespace

TEST_F(DeviceIo, ReadStaysPendingUntilTheDeviceSendsAReport) {
  Watchdog dog;
  Transfer read;
  startPendingRead(read);
  expectPending(read);
  writeReport(0x5A); // echoed back as an input report
  expectEnded(read, 0);
  DWORD bytes = 0;
  ASSERT_TRUE(GetOverlappedResult(handle, &read.ov, &bytes, TRUE));
  EXPECT_EQ(bytes, kReport);
  // The system also leaves the byte count in the record, and it has to agree with the count handed
  // out by the call: 65 in both.
  EXPECT_EQ(read.ov.InternalHigh, kReport);
  EXPECT_EQ(read.buffer[1], 0x5A);
}

// Each open handle has its own queue of input reports, so the echoes of 0x21 and 0x22 are queued
// twice, once for handle and once for other.
TEST_F(DeviceIo, FlushQueueDropsOnlyThisHandlesQueuedReports) {
  Watchdog dog;
  HANDLE other = open(FILE_FLAG_OVERLAPPED);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  writeReport(0x21);
  writeReport(0x22);
  // Both echoes must be in the queues before the flush. One that came later would survive it and
  // complete the read that is expected to stay pending.
  ASSERT_TRUE(sim::machine().waitIdle(5000));
  ASSERT_TRUE(HidD_FlushQueue(handle));
  Transfer read;
  startPendingRead(read);
  expectPending(read);
  writeReport(0x23);
  expectEnded(read, 0);
  EXPECT_EQ(read.buffer[1], 0x23) << "the flushed reports are gone";
  std::vector<uint8_t> in(kReport, 0);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD bytes = 0;
  // By now other has 0x21, 0x22 and 0x23 queued, and a read takes the oldest. As the reports are
  // there already, the read may complete at once or pend.
  if (!ReadFile(other, in.data(), kReport, &bytes, &ov)) {
    ASSERT_TRUE(GetOverlappedResult(other, &ov, &bytes, TRUE));
  }
  EXPECT_EQ(in[1], 0x21) << "another handle keeps its queue";
  CloseHandle(ov.hEvent);
  CloseHandle(other);
  EXPECT_FALSE(HidD_FlushQueue(INVALID_HANDLE_VALUE));
}

TEST_F(DeviceIo, WaitingForTheResultBlocksUntilTheEnd) {
  Watchdog dog;
  Transfer read;
  startPendingRead(read);
  std::thread writer([this] {
    // Gives the main thread time to be inside the wait before the report is sent.
    Sleep(30);
    writeReport(0x11);
  });
  DWORD bytes = 0;
  // EXPECT rather than ASSERT, because returning from the test before the join would destroy a
  // running std::thread, which terminates the process.
  EXPECT_TRUE(GetOverlappedResult(handle, &read.ov, &bytes, TRUE));
  EXPECT_EQ(bytes, kReport);
  writer.join();
}

// CancelIo goes by the thread that started a transfer, CancelIoEx by its record, whichever thread
// calls it. Two reads on one handle, started by two threads, show the difference.
TEST_F(DeviceIo, CancelIoCancelsOnlyTheCallingThreadsTransfers) {
  Watchdog dog;
  Transfer mine, theirs;
  HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE finish = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread other([&] {
    startPendingRead(theirs);
    SetEvent(started);
    WaitForSingleObject(finish, 10000); // stays alive: its end would cancel its I/O
  });
  // The other thread's read must be pending before CancelIo is called, or its survival would prove
  // nothing.
  ASSERT_EQ(WaitForSingleObject(started, 5000), WAIT_OBJECT_0);
  startPendingRead(mine);
  ASSERT_TRUE(CancelIo(handle));
  expectEnded(mine, ERROR_OPERATION_ABORTED);
  expectPending(theirs);
  // Called from a thread that did not start this read, which CancelIo could not have reached.
  ASSERT_TRUE(CancelIoEx(handle, &theirs.ov));
  expectEnded(theirs, ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(CancelIoEx(handle, &theirs.ov)) << "nothing left to cancel";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));
  SetEvent(finish);
  other.join();
  CloseHandle(started);
  CloseHandle(finish);
}

TEST_F(DeviceIo, CancelIoExWithoutRecordCancelsEveryTransfer) {
  Watchdog dog;
  Transfer a, b;
  startPendingRead(a);
  startPendingRead(b);
  ASSERT_TRUE(CancelIoEx(handle, nullptr));
  expectEnded(a, ERROR_OPERATION_ABORTED);
  expectEnded(b, ERROR_OPERATION_ABORTED);
}

TEST_F(DeviceIo, EndOfTheStartingThreadCancelsItsTransfers) {
  Watchdog dog;
  Transfer read;
  // The join returns after the thread has ended. The record is declared outside the thread, so it
  // is still there when the cancellation is written to it.
  std::thread([&] { startPendingRead(read); }).join();
  expectEnded(read, ERROR_OPERATION_ABORTED);
}

TEST_F(DeviceIo, ClosingTheHandleCancelsItsTransfers) {
  Watchdog dog;
  Transfer read;
  startPendingRead(read);
  ASSERT_TRUE(CloseHandle(handle));
  const HANDLE closed = handle;
  // Keeps TearDown from closing the value again; by then it might name another object.
  handle = INVALID_HANDLE_VALUE;
  // expectEnded cannot be used, as it asks through the fixture's handle, which has just been given
  // up.
  ASSERT_EQ(WaitForSingleObject(read.ov.hEvent, 5000), WAIT_OBJECT_0);
  DWORD bytes = 0;
  // The handle is closed, so the expected error has to come from the finished record and not from
  // the handle.
  EXPECT_FALSE(GetOverlappedResult(closed, &read.ov, &bytes, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_FALSE(winapi_detail::isDeviceFile(closed));
}

// A cancelled transfer ends after the call that cancelled it has returned, on
// the machine's bus thread (held here until the call is back), as on Windows:
// its record and buffer must outlive the call.
TEST_F(DeviceIo, CancellationEndsTheTransferAfterTheCallHasReturned) {
  Watchdog dog;
  struct Case {
    const char *what;
    std::function<BOOL(HANDLE, OVERLAPPED *)> cancel;
    // True when the cancelling call has closed the handle itself, so that the loop does not close
    // it once more.
    bool closes;
  };
  const Case cases[] = {
      {"CancelIo", [](HANDLE h, OVERLAPPED *) { return CancelIo(h); }, false},
      {"CancelIoEx with the record", [](HANDLE h, OVERLAPPED *ov) { return CancelIoEx(h, ov); }, false},
      {"CancelIoEx without a record", [](HANDLE h, OVERLAPPED *) { return CancelIoEx(h, nullptr); }, false},
      {"CloseHandle", [](HANDLE h, OVERLAPPED *) { return CloseHandle(h); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new handle for each case, since the last one closes it and a cancellation without a record
    // would reach other reads on a shared one.
    HANDLE own = open(FILE_FLAG_OVERLAPPED);
    ASSERT_NE(own, INVALID_HANDLE_VALUE);
    Transfer read;
    startPendingRead(own, read);
    {
      // The bus thread stands still until the end of this block, so the end of the transfer cannot
      // slip in between the call and the checks.
      testsupport::BusHold hold;
      ASSERT_TRUE(hold.held());
      ASSERT_TRUE(c.cancel(own, &read.ov));
      EXPECT_EQ(WaitForSingleObject(read.ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "ended inside the call";
      EXPECT_FALSE(HasOverlappedIoCompleted(&read.ov));
    }
    // With the hold gone the bus thread goes on and ends the read, which signals the event.
    ASSERT_EQ(WaitForSingleObject(read.ov.hEvent, 5000), WAIT_OBJECT_0);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(own, &read.ov, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    if (!c.closes) CloseHandle(own);
  }
}

// What the class driver refuses before the device sees it fails the call at
// once and leaves the record and its event alone (a wait on them would hang);
// what the device itself fails is pending first and ends with the event.
TEST_F(DeviceIo, ATransferRefusedAtOnceSignalsNothing) {
  Watchdog dog;
  sim::Fault stall;
  stall.kind = sim::Fault::Stall;
  stall.call = "write";
  stall.nth = 1;
  // One transfer and its expected outcome; before, if set, prepares the device right ahead of it.
  // With atOnce the error comes from the call itself, otherwise from the finished transfer.
  struct Case {
    const char *what;
    bool write;
    DWORD length;
    uint8_t reportId;
    std::function<void()> before;
    DWORD error;
    bool atOnce;
  };
  // The order matters: the cases share one device, and the last unplugs it, after which no other
  // case could reach it.
  const Case cases[] = {
      {"a report id the collection does not declare", true, kReport, 5, nullptr, ERROR_INVALID_PARAMETER, true},
      {"a write shorter than the report", true, 10, 0, nullptr, ERROR_INVALID_USER_BUFFER, true},
      {"a read shorter than the report", false, 10, 0, nullptr, ERROR_INVALID_USER_BUFFER, true},
      {"a stalled write", true, kReport, 0, [&] { sim::machine().addFault(device, stall); }, ERROR_GEN_FAILURE, false},
      {"a removed device", true, kReport, 0, [&] { sim::machine().unplug(device); }, ERROR_DEVICE_NOT_CONNECTED, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.before) c.before();
    Transfer t;
    t.buffer[0] = c.reportId;
    const BOOL ok = c.write ? WriteFile(handle, t.buffer.data(), c.length, nullptr, &t.ov)
                            : ReadFile(handle, t.buffer.data(), c.length, nullptr, &t.ov);
    EXPECT_FALSE(ok);
    // The event was created unsignalled and the transfer never started, so nothing may have
    // touched it.
    if (c.atOnce) {
      EXPECT_EQ(GetLastError(), c.error);
      EXPECT_EQ(WaitForSingleObject(t.ov.hEvent, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the event was signalled";
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
      expectEnded(t, c.error);
    }
  }
}

TEST_F(DeviceIo, UnpluggedDeviceEndsItsTransfers) {
  Watchdog dog;
  Transfer read;
  startPendingRead(read);
  // The pending read ends with the error of a missing device, not with the one of a cancelled
  // transfer.
  sim::machine().unplug(device);
  expectEnded(read, ERROR_DEVICE_NOT_CONNECTED);
}

TEST_F(DeviceIo, SynchronousHandleTransfersAtOnce) {
  Watchdog dog;
  HANDLE sync = open(0);
  ASSERT_NE(sync, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> report(kReport, 0);
  report[1] = 0x77;
  DWORD bytes = 0;
  ASSERT_TRUE(WriteFile(sync, report.data(), kReport, &bytes, nullptr));
  EXPECT_EQ(bytes, kReport);
  std::vector<uint8_t> in(kReport, 0);
  // Without a record the call itself waits for the echo and returns with the full 65 bytes.
  ASSERT_TRUE(ReadFile(sync, in.data(), kReport, &bytes, nullptr));
  EXPECT_EQ(bytes, kReport);
  EXPECT_EQ(in[1], 0x77);
  CloseHandle(sync);
}

TEST_F(DeviceIo, OpeningFailsForUnknownPathsAndSharingClashes) {
  struct Case {
    const wchar_t *what;
    std::wstring path;
    DWORD share;
    DWORD error;
  };
  // The second case clashes because the fixture's handle is open for reading and writing while
  // this open offers to share neither.
  const Case cases[] = {
      {L"unknown interface", L"\\\\?\\hid#vid_0000&pid_0000#0#{4d1e55b2-f16f-11cf-88cb-001111000030}",
       FILE_SHARE_READ | FILE_SHARE_WRITE, ERROR_FILE_NOT_FOUND},
      {L"exclusive while open", path, 0, ERROR_SHARING_VIOLATION},
  };
  for (const Case &c : cases) {
    HANDLE h = CreateFileW(c.path.c_str(), GENERIC_READ | GENERIC_WRITE, c.share, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    EXPECT_EQ(h, INVALID_HANDLE_VALUE) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

TEST_F(DeviceIo, DeviceFilesAreNoRegularFiles) {
  EXPECT_EQ(GetFileSize(handle, nullptr), INVALID_FILE_SIZE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
  Transfer t;
  EXPECT_FALSE(ReadFile(handle, t.buffer.data(), kReport, nullptr, nullptr)) << "overlapped handle without record";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The system keeps keyboards and mice for itself: their collections open only
// without read or write access (for their attributes and strings), as on
// Windows; other collections open either way.
TEST_F(DeviceIo, KeyboardAndMouseCollectionsOpenOnlyWithoutAccess) {
  sim::GenericHidConfig config = sim::GenericHidConfig::simple(0x1234, 0x7777);
  // Serves as the pattern for the four collections below, which differ from it in usage page and
  // usage alone.
  sim::HidCollection base = config.identity.interfaces[0].collections[0];
  struct Kind {
    const char *what;
    uint16_t usagePage, usage;
    bool kept;
  };
  const Kind kinds[] = {
      {"keyboard", 0x01, 0x06, true},
      {"mouse", 0x01, 0x02, true},
      {"consumer control", 0x0C, 0x01, false},
      {"vendor-defined", 0xFF00, 0x01, false},
  };
  // The collections are added in the order of kinds, so index i below names the same entry in
  // both.
  config.identity.interfaces[0].collections.clear();
  for (const Kind &k : kinds) {
    sim::HidCollection c = base;
    c.usagePage = k.usagePage;
    c.usage = k.usage;
    config.identity.interfaces[0].collections.push_back(c);
  }
  const auto keyboardEtc = plug(sim::makeGenericModel(config));
  // Four kinds with four accesses make 16 opens. The two kept kinds refuse the three that ask for
  // access, so 6 fail and 10 succeed.
  const DWORD accesses[] = {0, GENERIC_READ, GENERIC_WRITE, GENERIC_READ | GENERIC_WRITE};
  for (size_t i = 0; i < std::size(kinds); ++i) {
    const std::wstring collection = testsupport::interfacePath(keyboardEtc.id, sim::kHidInterfaceGuid, i);
    ASSERT_FALSE(collection.empty()) << kinds[i].what;
    for (DWORD access : accesses) {
      SCOPED_TRACE(std::string(kinds[i].what) + ", access " + std::to_string(access));
      HANDLE h = CreateFileW(collection.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED, nullptr);
      if (kinds[i].kept && access != 0) {
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        continue;
      }
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      HIDD_ATTRIBUTES attributes{};
      attributes.Size = sizeof attributes;
      // Also has to work on a handle opened with access 0, which is what such a handle is for. The
      // product id tells this device from the fixture's, 0x5678.
      EXPECT_TRUE(HidD_GetAttributes(h, &attributes));
      EXPECT_EQ(attributes.ProductID, 0x7777);
      CloseHandle(h);
    }
  }
}

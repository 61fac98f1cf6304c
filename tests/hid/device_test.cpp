// A WindowsHidDevice against a simulated generic HID device: states, feature
// and string requests, output and input reports through the completion thread.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "simdevice.h"
#include "winapi_detail/faults.h"
#include "support/cerr_capture.h"
#include "support/watchdog.h"

using testsupport::CerrCapture;
using testsupport::Watchdog;
using Result = AbstractHidDevice::AsyncOpResult;

class HidDevice : public hidtest::SimFixture {};

// Follows one object through never opened, open, closed and open again, because the closed state
// differs from the first one: the capabilities read by the first open are kept.
TEST_F(HidDevice, OpenCloseReopenAndCapabilities) {
  auto p = plug(simple());
  auto d = device(p.path);
  EXPECT_FALSE(d->isOpen());
  EXPECT_EQ(d->handle(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(d->reportLength(2), 0);
  EXPECT_EQ(d->usage(), -1);
  EXPECT_FALSE(d->getReportBuffer(2)) << "no capabilities before the first open";

  ASSERT_TRUE(d->open(3, 3));
  const HANDLE h = d->handle();
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(d->open(3, 3));
  EXPECT_EQ(d->handle(), h) << "a second open keeps the old handle";
  // The input length (type 0) counts the report id byte, while the output and feature lengths (1
  // and 2) leave it out, since callers pass the id separately. That is why 65-byte reports show up
  // as 65, 64 and 64. Types outside 0 to 2 give 0.
  struct {
    HidReportType type;
    int length;
  } lengths[] = {{0, 65}, {1, 64}, {2, 64}, {3, 0}, {-1, 0}};
  for (const auto &l : lengths)
    EXPECT_EQ(d->reportLength(l.type), l.length) << "type " << l.type;
  EXPECT_EQ(d->usagePage(), 0xFF00);
  EXPECT_EQ(d->usage(), 1);
  auto pooled = d->getReportBuffer(2);
  ASSERT_TRUE(pooled);
  EXPECT_EQ(pooled->size(), 64u);

  EXPECT_TRUE(d->close());
  // The return value tells whether there was an open handle to close, so a repeated close is
  // harmless but reports false.
  EXPECT_FALSE(d->close());
  EXPECT_FALSE(d->isOpen());
  EXPECT_EQ(d->reportLength(2), 0);
  EXPECT_EQ(d->usagePage(), 0xFF00) << "capabilities survive the close";
  // Unlike before the first open, this is a real but empty vector: the capabilities are known
  // while the report length is 0 without a handle. Callers have to check for null and for size.
  auto afterClose = d->createReportBuffer(2);
  ASSERT_TRUE(afterClose);
  EXPECT_TRUE(afterClose->empty());

  // Opened again with the worker in use: the requests are still served.
  ASSERT_TRUE(d->open(3, 3));
  // get() on a future waits without a limit, so the watchdog has to stand before the first request
  // that could get lost.
  Watchdog dog("request after reopen");
  auto r = d->setFeature(0x07, d->getReportBuffer(2)).get();
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.count, 64);
}

TEST_F(HidDevice, OpenOfAMissingPathFailsWithTheError) {
  auto d = device(L"\\\\?\\hid#vid_dead&pid_beef#0#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  CerrCapture err;
  EXPECT_FALSE(d->open(3, 3));
  EXPECT_FALSE(d->isOpen());
  // 2 is ERROR_FILE_NOT_FOUND. The line is part of the tested behaviour, so a change to its
  // wording has to be made here too.
  EXPECT_EQ(err.str(), "WindowsHidDevice::open_impl CreateFile: 2\n");
}

// create() accepts both an empty pointer and a plain base object; the lack of a usable path only
// shows as a failed open.
TEST_F(HidDevice, OpenNeedsAWindowsDescriptor) {
  std::unique_ptr<AbstractHidDevice> d(AbstractHidDevice::create(std::shared_ptr<HidDescriptorHandleBase>()));
  EXPECT_FALSE(d->open(3, 3));
  std::unique_ptr<AbstractHidDevice> e(AbstractHidDevice::create(std::make_shared<HidDescriptorHandleBase>()));
  EXPECT_FALSE(e->open(3, 3));
}

TEST_F(HidDevice, RequestsOnAClosedDeviceFailAtOnce) {
  auto p = plug(simple());
  auto d = device(p.path);
  auto buf = bytes(8, 0x11);
  Watchdog dog("closed-device requests");
  // All four requests are made before the first get(). The elements of a braced list are const, so
  // the futures are copied out of it, which requires a future type that can be copied.
  for (auto f : {d->setFeature(0x07, buf), d->getFeature(0x07, buf), d->setReport(0x01, buf), d->getReport(buf)}) {
    Result r = f.get();
    EXPECT_FALSE(r.success);
    // Count 0 with error 0 marks a request that never reached the system; a call that was made and
    // failed gives -1 and an error. The report id is 0 here even where 0x07 was passed.
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.buffer, buf);
    EXPECT_EQ(r.reportId, 0);
    EXPECT_EQ(r.win32Error, 0u);
  }
  for (auto f : {d->requestManufacturerString(), d->requestProductString(), d->requestSerialNumberString(),
                 d->requestIndexedString(1)}) {
    auto s = f.get();
    EXPECT_FALSE(s.success);
    EXPECT_TRUE(s.value.empty());
    EXPECT_EQ(s.win32Error, 0u);
  }
  EXPECT_EQ((*buf)[0], 0x11);
}

// The parameter says whether requests go to the worker thread (true) or run inside the call
// (false). Each test body below holds for both.
class HidFeature : public hidtest::SimFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(HidFeature, SetAndGetCarryThePayloadWithoutTheReportId) {
  auto config = simple();
  // The scripted reply starts with the report id, as on the wire; the caller's buffer must receive
  // only what follows it.
  config.featureReplies[0x07] = {0x07, 0xAA, 0xBB, 0xCC};
  auto p = plug(config);
  auto d = device(p.path);
  ASSERT_TRUE(d->open(3, 3));
  const bool inline_ = !GetParam();
  d->setUseWorkerThread(!inline_);
  Watchdog dog("feature requests");

  auto data = d->getReportBuffer(2);
  (*data)[0] = 0x42;
  (*data)[63] = 0x43;
  auto setFuture = d->setFeature(0xFF, data);
  // Checked for the inline mode alone: with the worker the request may still be queued when
  // setFeature returns.
  if (inline_) {
    EXPECT_EQ(p.model->featuresSet().size(), 1u) << "an inline request is done on return";
  }
  Result set = setFuture.get();
  EXPECT_TRUE(set.success);
  EXPECT_EQ(set.count, 64);
  EXPECT_EQ(set.reportId, 0xFF);
  EXPECT_EQ(set.buffer, data);
  ASSERT_EQ(p.model->featuresSet().size(), 1u);
  // The device sees a 65-byte frame with the id in front, so every payload byte moves up by one:
  // index 0 arrives at 1 and index 63 at 64.
  const auto sent = p.model->featuresSet()[0];
  ASSERT_EQ(sent.size(), 65u);
  EXPECT_EQ(sent[0], 0xFF);
  EXPECT_EQ(sent[1], 0x42);
  EXPECT_EQ(sent[64], 0x43);

  // Filled with 0x55 so that stale bytes would show. The reply has three bytes after its id, and
  // index 3 must read 0x00 afterwards, not 0x55.
  auto reply = bytes(64, 0x55);
  Result got = d->getFeature(0x07, reply).get();
  EXPECT_TRUE(got.success);
  EXPECT_EQ(got.count, 64);
  EXPECT_EQ(got.reportId, 0x07);
  EXPECT_EQ(got.buffer, reply);
  EXPECT_EQ((*reply)[0], 0xAA);
  EXPECT_EQ((*reply)[1], 0xBB);
  EXPECT_EQ((*reply)[2], 0xCC);
  EXPECT_EQ((*reply)[3], 0x00);
}

TEST_P(HidFeature, FailuresCarryTheErrorAndKeepTheBuffer) {
  auto p = plug(simple());
  // With call "any" and count 0 this single fault fails both the set and the get below, yet the
  // open in between still succeeds.
  sim::Fault fault;
  fault.call = "any";
  fault.count = 0;
  fault.error = 31;
  sim::machine().addFault(p.id, fault);
  auto d = device(p.path);
  ASSERT_TRUE(d->open(3, 3));
  d->setUseWorkerThread(GetParam());
  Watchdog dog("failing feature requests");

  auto buf = bytes(64, 0x5A);
  CerrCapture err;
  Result set = d->setFeature(0x07, buf).get();
  Result got = d->getFeature(0x07, buf).get();
  // Each error line has to be written before its future completes, or in worker mode this could
  // read the text too early. Waiting for the set before starting the get fixes the order of the
  // lines.
  EXPECT_EQ(err.str(), "HidD_SetFeature gle=31\nHidD_GetFeature gle=31\n");
  for (const Result &r : {set, got}) {
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.count, -1);
    EXPECT_EQ(r.win32Error, 31u);
    EXPECT_EQ(r.reportId, 0x07);
  }
  EXPECT_EQ(*buf, std::vector<uint8_t>(64, 0x5A)) << "a failed get leaves the buffer's bytes";
}

TEST_P(HidFeature, StringsUpToTheirBuffer) {
  auto config = simple();
  const std::wstring longText(300, L'x');
  // Longer than the indexed-string buffer, no longer than a USB string can be.
  const std::wstring longest(126, L'y');
  config.identity.indexedStrings[41] = L"CX20805";
  config.identity.indexedStrings[42] = longText;
  // 126 two-byte characters and the two-byte header make 254 bytes, within the 255 that a string
  // descriptor's one-byte length can state; one more character would need 256. Such a text must
  // come back whole.
  config.identity.indexedStrings[43] = longest;
  auto p = plug(config);
  auto d = device(p.path);
  ASSERT_TRUE(d->open(3, 3));
  d->setUseWorkerThread(GetParam());
  Watchdog dog("string requests");

  // Building the array starts all five requests, so in worker mode they are outstanding together
  // and each answer has to find its own future.
  struct {
    AbstractHidDevice::StrFuture future;
    const wchar_t *expected;
  } cases[] = {
      {d->requestManufacturerString(), L"Maker"},
      {d->requestProductString(), L"Gadget"},
      {d->requestSerialNumberString(), L"SN42"},
      {d->requestIndexedString(41), L"CX20805"},
      {d->requestIndexedString(43), longest.c_str()},
  };
  for (auto &c : cases) {
    auto s = c.future.get();
    EXPECT_TRUE(s.success);
    EXPECT_EQ(s.value, c.expected);
    EXPECT_EQ(s.win32Error, 0u);
  }

  // Index 7 is not among those configured above. Unlike a request on a closed device, this one is
  // really made, so it carries a system error.
  auto missing = d->requestIndexedString(7).get();
  EXPECT_FALSE(missing.success);
  EXPECT_TRUE(missing.value.empty());
  EXPECT_NE(missing.win32Error, 0u);

  // Longer than the indexed-string buffer: cut there or refused, never more.
  auto cut = d->requestIndexedString(42).get();
  if (cut.success) {
    EXPECT_EQ(cut.value.size(), 64u) << "a full buffer has no NUL to stop at";
  }
  EXPECT_LE(cut.value.size(), 64u);
  // The prefix is taken at the value's own length, so the check fits both outcomes: 64 characters
  // compare with the first 64, an empty value with an empty prefix.
  EXPECT_EQ(cut.value, longText.substr(0, cut.value.size()));
}

// The generator gives the runs readable names in place of /0 and /1; they have to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(InlineAndWorker, HidFeature, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Worker" : "Inline"; });

TEST_F(HidDevice, OutputReportComesBackAsInputThroughTheCompletionThread) {
  auto config = simple();
  config.echo = true;
  auto p = plug(config);
  auto d = device(p.path);
  ASSERT_TRUE(d->open(3, 3));
  Watchdog dog("report round trip");

  auto data = bytes(64);
  // A counting pattern makes any shift visible: data[63] is 63 and has to appear at index 64 of
  // the frame.
  for (size_t i = 0; i < data->size(); ++i)
    (*data)[i] = static_cast<uint8_t>(i);
  Result sent = d->setReport(0x00, data).get();
  EXPECT_TRUE(sent.success);
  // Here the count is the number of bytes transferred, id included, while a feature request of the
  // same payload reports 64.
  EXPECT_EQ(sent.count, 65);
  EXPECT_EQ(sent.win32Error, 0u);
  ASSERT_TRUE(sent.buffer);
  ASSERT_EQ(sent.buffer->size(), 65u) << "the framed buffer: report id, then the data";
  EXPECT_EQ((*sent.buffer)[0], 0x00);
  EXPECT_EQ((*sent.buffer)[64], 63);

  auto in = d->getReportBuffer(0);
  ASSERT_EQ(in->size(), 65u);
  // The read starts only after the write has completed, so the echoed report has to wait in the
  // device's input queue until then.
  Result got = d->getReport(in).get();
  EXPECT_TRUE(got.success);
  EXPECT_EQ(got.count, 65);
  EXPECT_EQ(got.buffer, in);
  EXPECT_EQ(*in, *sent.buffer);
}

TEST_F(HidDevice, TransfersThatDoNotStartFailAtOnceWithTheirLine) {
  auto p = plug(simple());
  auto d = device(p.path);
  ASSERT_TRUE(d->open(3, 3));
  Watchdog dog("transfers that do not start");
  struct Case {
    const char *call;
    bool write;
    const char *line;
  } cases[] = {
      {"WriteFile", true, "WindowsHidDevice::setReport WriteFile fail 31\n"},
      {"ReadFile", false, "WindowsHidDevice::getReport ReadFile fail 31\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.call);
    // A write takes the 64 data bytes without the id, a read needs room for all 65.
    auto buf = bytes(c.write ? 64 : 65, 0x11);
    winapi_detail::injectFailure(c.call, 1, 31);
    CerrCapture err;
    Result r = (c.write ? d->setReport(0x05, buf) : d->getReport(buf)).get();
    EXPECT_EQ(err.str(), c.line);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.count, 0);
    EXPECT_EQ(r.buffer, buf) << "the caller's buffer, not the frame";
    // The id 0x05 given to setReport is not passed on: a transfer that never started reports 0,
    // unlike a failed feature request, which keeps its id.
    EXPECT_EQ(r.reportId, 0);
    EXPECT_EQ(r.win32Error, 31u);
  }
  winapi_detail::clearInjectedFailures();
  d->close();
  CerrCapture err;
  d->cancelIo();
  // After the close there is no valid handle left, and 6 is ERROR_INVALID_HANDLE. The call prints
  // this and does not crash, so a late cancel is tolerated.
  EXPECT_EQ(err.str(), "CancelIo failed, 6\n");
}

TEST_F(HidDevice, ReadsEndWithTheErrorOfTheirEnd) {
  auto p = plug(simple());
  auto d = device(p.path);
  ASSERT_TRUE(d->open(3, 3));
  Watchdog dog("cancelled and failed reads");

  // Cancelled by CancelIo from the thread that started it.
  auto first = d->getReport(bytes(65));
  // CancelIo reaches only requests issued by the calling thread. This works because getReport
  // starts the read on the caller's thread; moving the start to another thread would leave the
  // read pending here.
  d->cancelIo();
  Result cancelled = first.get();
  EXPECT_FALSE(cancelled.success);
  EXPECT_EQ(cancelled.count, -2);
  // 995 is ERROR_OPERATION_ABORTED, the status with which the read itself ended. It is reported as
  // -2, cancelled, while other errors such as the 1167 below give -1.
  EXPECT_EQ(cancelled.win32Error, 995u);

  // Ended by the device leaving: a failure with the error of its end.
  auto second = d->getReport(bytes(65));
  sim::machine().unplug(p.id);
  Result failed = second.get();
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.count, -1);
  EXPECT_EQ(failed.win32Error, 1167u);
}

// close() completes the pending futures itself instead of waiting for the system to end the reads,
// hence -2 with error 0, where a read ended by CancelIo carries 995.
TEST_F(HidDevice, CloseFailsPendingTransfersInRegistrationOrder) {
  auto p = plug(simple());
  auto d = device(p.path);
  ASSERT_TRUE(d->open(3, 3));
  auto a = bytes(65), b = bytes(65);
  auto fa = d->getReport(a);
  auto fb = d->getReport(b);
  Watchdog dog("close with pending reads");
  EXPECT_TRUE(d->close());
  for (auto &pair : {std::make_pair(fa, a), std::make_pair(fb, b)}) {
    Result r = pair.first.get();
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.count, -2);
    EXPECT_EQ(r.win32Error, 0u);
    // Compares the pointers, not the bytes: each future has to hand back the very buffer its own
    // request was given.
    EXPECT_EQ(r.buffer, pair.second);
  }
  // The device object goes while the cancelled reads may still be ending.
  d.reset();
}

// WaitForMultipleObjects takes at most 64 handles, so the completion thread has to serve its
// transfers in groups. With 70 reads pending, 8 lie beyond the first 62, and the write comes after
// those.
TEST_F(HidDevice, MoreTransfersThanOneWaitHoldsAreAllServed) {
  auto quiet = plug(simple());
  auto config = simple();
  config.identity.productId = 0x5679;
  config.echo = true;
  auto echo = plug(config);
  auto reader = device(quiet.path);
  auto writer = device(echo.path);
  ASSERT_TRUE(reader->open(3, 3));
  ASSERT_TRUE(writer->open(3, 3));
  Watchdog dog("more than 62 transfers");

  // 70 reads that never end until the close, then a write behind them.
  std::vector<AbstractHidDevice::OpFuture> reads;
  for (int i = 0; i < 70; ++i)
    reads.push_back(reader->getReport(bytes(65)));
  Result w = writer->setReport(0x00, bytes(64, 1)).get();
  EXPECT_TRUE(w.success);
  Result echoed = writer->getReport(bytes(65)).get();
  EXPECT_TRUE(echoed.success);

  reader->close();
  for (auto &f : reads)
    EXPECT_EQ(f.get().count, -2);
}

TEST_F(HidDevice, AdoptedHandleWithoutPreparsedDataHasNoCapabilities) {
  auto p = plug(simple());
  HANDLE h = CreateFileW(p.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Has to be set before create(), because adopting a handle reads the capabilities at once, as
  // the captured line shows.
  winapi_detail::injectFailure("HidD_GetPreparsedData", 1, ERROR_INVALID_HANDLE);
  std::unique_ptr<AbstractHidDevice> d;
  {
    CerrCapture err;
    d.reset(AbstractHidDevice::create(h, nullptr));
    EXPECT_EQ(err.str(), "Failed to get preparsed data.\n");
  }
  winapi_detail::clearInjectedFailures();
  // Missing capabilities do not make the adoption fail: the device counts as open and keeps the
  // handle, but its lengths are 0 and it gives out neither buffers nor collections.
  EXPECT_TRUE(d->isOpen());
  EXPECT_EQ(d->handle(), h);
  EXPECT_EQ(d->reportLength(0), 0);
  EXPECT_EQ(d->reportLength(2), 0);
  EXPECT_FALSE(d->getReportBuffer(2));
  EXPECT_EQ(d->linkCollections(), nullptr);
  // Ownership of the handle passed to the object in create(), so the test must not call
  // CloseHandle itself.
  EXPECT_TRUE(d->close()) << "the adopted handle is closed with the object";
}

TEST_F(HidDevice, LinkCollectionsStandInIndexOrder) {
  auto config = simple();
  auto &collection = config.identity.interfaces[0].collections[0];
  // Entries 1 and 2 name 0 as parent; the sibling links say 2 comes first.
  collection.linkCollections = {
      {0x0001, 0xFF00, 0, 2, 0, 2, 1, false},
      {0x0002, 0xFF00, 0, 0, 0, 0, 2, false},
      {0x0003, 0xFF01, 0, 0, 1, 0, 0, true},
  };
  auto p = plug(config);
  auto d = device(p.path);
  ASSERT_TRUE(d->open(3, 3));
  // The caller owns the returned root, hence the unique_ptr; child() only lends its pointers.
  std::unique_ptr<HidLinkCollectionNode> root(d->linkCollections());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->usage(), 1u);
  EXPECT_EQ(root->collectionType(), 1u);
  // Entry 0 names itself as parent, so the root has to be left out when its children are gathered;
  // otherwise there would be three. The order is that of the table, entry 1 before entry 2, not
  // that of the sibling links.
  ASSERT_EQ(root->childCount(), 2u);
  EXPECT_EQ(root->child(0)->usage(), 2u);
  EXPECT_EQ(root->child(0)->collectionType(), 2u);
  EXPECT_EQ(root->child(1)->usage(), 3u);
  EXPECT_EQ(root->child(1)->usagePage(), 0xFF01u);
  EXPECT_TRUE(root->child(1)->isAlias());

  // The default table: one application collection, no children.
  auto single = plug([] {
    auto c = simple();
    c.identity.productId = 0x0002;
    return c;
  }());
  auto e = device(single.path);
  ASSERT_TRUE(e->open(3, 3));
  std::unique_ptr<HidLinkCollectionNode> alone(e->linkCollections());
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->childCount(), 0u);
}

namespace {
// The tree as usages: "1(2(3),4)" is root 1 with children 2 (child 3) and 4.
std::string shape(const HidLinkCollectionNode *node) {
  // Recurses down to the leaves, which get no brackets. It ends only because the nodes form a true
  // tree; a loop among the children would never return.
  std::string s = std::to_string(node->usage());
  if (node->childCount() == 0)
    return s;
  s += "(";
  for (size_t i = 0; i < node->childCount(); ++i)
    s += (i ? "," : "") + shape(node->child(i));
  return s + ")";
}
} // namespace

TEST_F(HidDevice, LinkCollectionTreesOfAnyDepthAndBrokenTables) {
  // In the last row entry 1 points to 9 in a table of six, entries 2 and 3 point to each other and
  // entry 4 to itself. Only entry 5, with usage 6, leads to the root, hence "1(6)".
  struct Case {
    const char *what;
    std::vector<uint16_t> parents; // entry i has usage i + 1
    const char *expected;
  } cases[] = {
      {"nested below earlier entries", {0, 0, 1, 2, 0}, "1(2(3(4)),5)"},
      {"a child listed before its parent", {0, 2, 0}, "1(3(2))"},
      // Out of range, a loop of two and a node that is its own parent reach no
      // root: they are left out instead of being read past or freed twice.
      {"broken parent links", {0, 9, 3, 2, 4, 0}, "1(6)"},
  };
  uint16_t productId = 0x0100;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto config = simple();
    config.identity.productId = productId++;
    auto &table = config.identity.interfaces[0].collections[0].linkCollections;
    table.clear();
    for (size_t i = 0; i < c.parents.size(); ++i) {
      // Only usage, page and parent are filled in; child counts and sibling links keep their
      // defaults. The tree therefore has to be built from the parent links alone.
      sim::LinkCollection entry;
      entry.usage = static_cast<uint16_t>(i + 1);
      entry.usagePage = 0xFF00;
      entry.parent = c.parents[i];
      table.push_back(entry);
    }
    auto p = plug(config);
    auto d = device(p.path);
    ASSERT_TRUE(d->open(3, 3));
    std::unique_ptr<HidLinkCollectionNode> root(d->linkCollections());
    ASSERT_TRUE(root);
    EXPECT_EQ(shape(root.get()), c.expected);
  }
}

TEST_F(HidDevice, ACancelledTransferKeepsItsMemoryUntilItHasEnded) {
  sim::PlugOptions slow;
  slow.latencyMs = 50; // the write is still in flight when the device is closed
  auto config = simple();
  config.echo = true;
  auto p = plug(config, slow);
  auto d = device(p.path);
  ASSERT_TRUE(d->open(3, 3));
  Watchdog dog("cancelled transfers");
  auto w = d->setReport(0x00, bytes(64, 3));
  auto r = d->getReport(bytes(65));
  // Destroyed without a close(), so the destructor has to cancel both transfers and complete their
  // futures; the get() calls below would hang otherwise.
  d.reset();
  EXPECT_EQ(w.get().count, -2);
  EXPECT_EQ(r.get().count, -2);
  // 120 ms outlasts the 50 ms latency, so the write ends after its device object is gone. Its
  // OVERLAPPED and buffers have to live on until then, since the system may still write to them.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_TRUE(sim::machine().waitIdle(5000));

  // The completion thread goes on serving other devices.
  auto other = simple();
  other.identity.productId = 0x0003;
  other.echo = true;
  auto q = plug(other);
  auto e = device(q.path);
  ASSERT_TRUE(e->open(3, 3));
  EXPECT_TRUE(e->setReport(0x00, bytes(64)).get().success);
}

TEST_F(HidDevice, FailedWaitsNeitherSpinNorLoseTransfers) {
  auto config = simple();
  config.echo = true;
  auto p = plug(config);
  auto d = device(p.path);
  ASSERT_TRUE(d->open(3, 3));
  Watchdog dog("failed waits", std::chrono::seconds(20));
  // Started before the failures are injected, so the read is already registered when the waits
  // begin to fail.
  auto read = d->getReport(bytes(65));

  // Every wait of the completion thread fails from now on, for half a second.
  winapi_detail::injectFailure("WaitForMultipleObjects", 1, ERROR_INVALID_HANDLE, 100000);
  // std::clock counts processor time of the whole process, so a sleeping thread adds almost
  // nothing. A thread spinning through the 500 ms would add about as much, well above the limit of
  // 250.
  const std::clock_t cpuBefore = std::clock();
  auto write = d->setReport(0x00, bytes(64, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpuMs = 1000.0 * static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
  winapi_detail::clearInjectedFailures();

  EXPECT_LT(cpuMs, 250.0) << "the completion thread spins on a failing wait";
  Result w = write.get();
  Result r = read.get();
  EXPECT_TRUE(w.success);
  EXPECT_TRUE(r.success) << "a transfer that ended while the waits failed is still completed";
  EXPECT_EQ(r.count, 65);
}

TEST_F(HidDevice, FailedWaitsStillReachTransfersBeyondOneWait) {
  auto quiet = plug(simple());
  auto config = simple();
  config.identity.productId = 0x5679;
  config.echo = true;
  auto echo = plug(config);
  auto reader = device(quiet.path);
  auto writer = device(echo.path);
  ASSERT_TRUE(reader->open(3, 3));
  ASSERT_TRUE(writer->open(3, 3));
  Watchdog dog("failed waits with more than 62 transfers", std::chrono::seconds(20));

  // 70 reads that never end fill the first group; the echo's read comes after them.
  std::vector<AbstractHidDevice::OpFuture> reads;
  // The first 62 reads fill one group and 8 start the next, which puts the echo device's read, the
  // 71st transfer, in the second group.
  for (int i = 0; i < 70; ++i)
    reads.push_back(reader->getReport(bytes(65)));
  auto in = writer->getReport(bytes(65));
  winapi_detail::injectFailure("WaitForMultipleObjects", 1, ERROR_INVALID_HANDLE, 100000);
  EXPECT_TRUE(writer->setReport(0x00, bytes(64, 7)).get().success);
  // Waited for while the failures are still active, unlike in the test before. The completion
  // thread therefore has to look at the transfers of every group even when its wait returns an
  // error.
  Result r = in.get();
  winapi_detail::clearInjectedFailures();
  EXPECT_TRUE(r.success);
  ASSERT_TRUE(r.buffer);
  // Byte 0 is the report id, so the first data byte of the echoed report is at index 1.
  EXPECT_EQ((*r.buffer)[1], 7);

  reader->close();
  for (auto &f : reads)
    EXPECT_EQ(f.get().count, -2);
}

TEST_F(HidDevice, AnAbandonedHandleIsNotClosedAgain) {
  auto p = plug(simple());
  HANDLE h = CreateFileW(p.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  std::unique_ptr<AbstractHidDevice> d(AbstractHidDevice::create(h, nullptr));
  Watchdog dog("abandoned handle");
  auto pending = d->getReport(bytes(65));

  // The owner (the detector, on a query-remove) closes the handle; its value
  // may then name a new object.
  ASSERT_TRUE(CloseHandle(h));
  HANDLE reuse = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ASSERT_NE(reuse, nullptr);

  // abandonHandle() is called through the Windows class, so the abstract pointer has to be cast
  // first.
  auto *windows = dynamic_cast<WindowsHidDevice *>(d.get());
  ASSERT_NE(windows, nullptr);
  // Unlike close(), this forgets the handle without closing it, but it still completes the pending
  // read as cancelled, so nobody is left waiting on a handle that is gone.
  EXPECT_TRUE(windows->abandonHandle());
  EXPECT_FALSE(d->isOpen());
  EXPECT_EQ(pending.get().count, -2);
  // The destructor must not close the remembered value either: by now it may belong to the event
  // created above, and SetEvent would then fail.
  d.reset();
  EXPECT_TRUE(SetEvent(reuse)) << "the new object behind the old value is still open";
  EXPECT_TRUE(CloseHandle(reuse));
}

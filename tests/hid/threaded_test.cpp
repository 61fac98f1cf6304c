// Many threads on one device, closes with queued and pending requests, and
// reopening, under the sanitizers. Every wait is bounded by a watchdog.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "simdevice.h"
#include "support/watchdog.h"

using testsupport::Watchdog;
using Result = AbstractHidDevice::AsyncOpResult;

// The parameter goes to setUseWorkerThread, so each test runs once with the worker thread and once
// without.
class HidThreads : public hidtest::SimFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(HidThreads, ManyThreadsShareOneDevice) {
  auto config = simple();
  // The test relies on a get returning the bytes last set under the same id.
  config.loopbackFeatures = true;
  auto p = plug(config);
  auto d = device(p.path);
  ASSERT_TRUE(d->open(3, 3));
  d->setUseWorkerThread(GetParam());
  Watchdog dog("many threads", std::chrono::seconds(60));

  const int threads = 8, rounds = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> users;
  for (int t = 0; t < threads; ++t) {
    users.emplace_back([&, t] {
      // Each thread has an id of its own, 1 to 8, all declared by simple(). No thread can
      // overwrite the value another is about to read back.
      const uint8_t id = static_cast<uint8_t>(t + 1);
      for (int i = 0; i < rounds; ++i) {
        // Pool buffers may carry bytes of an earlier round or another thread, so the whole buffer
        // is filled before it is sent.
        auto out = d->getReportBuffer(2);
        std::fill(out->begin(), out->end(), static_cast<uint8_t>(i));
        Result set = d->setFeature(id, out).get();
        auto in = d->getReportBuffer(2);
        Result got = d->getFeature(id, in).get();
        // The id travels as an argument, so data starts at index 0. Checking bytes 0 and 63 covers
        // both ends of the 64 data bytes, and the success flags rule out stale bytes in a reused
        // buffer.
        if (set.success && got.success && (*in)[0] == static_cast<uint8_t>(i) && (*in)[63] == static_cast<uint8_t>(i))
          ++good;
      }
    });
  }
  for (auto &u : users)
    u.join();
  EXPECT_EQ(good.load(), threads * rounds);
}

INSTANTIATE_TEST_SUITE_P(InlineAndWorker, HidThreads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Worker" : "Inline"; });

class HidClose : public hidtest::SimFixture {};

TEST_F(HidClose, QueuedAndPendingRequestsAllComplete) {
  sim::PlugOptions slow;
  // Slow answers keep the queue filled: 30 requests served one after another at 20 ms each take
  // about 600 ms, far longer than the close needs to arrive.
  slow.latencyMs = 20;
  auto p = plug(simple(), slow);
  auto d = device(p.path);
  ASSERT_TRUE(d->open(3, 3));
  Watchdog dog("close with queued requests", std::chrono::seconds(60));

  std::vector<AbstractHidDevice::OpFuture> features, reads;
  for (int i = 0; i < 30; ++i)
    features.push_back(d->getFeature(0x07, bytes(64)));
  // Nothing is written and echo is not switched on, so these reads stay pending until the close
  // ends them.
  for (int i = 0; i < 5; ++i)
    reads.push_back(d->getReport(bytes(65)));
  auto strings = d->requestProductString();

  // One waiter per request: the closer takes the first result, this thread the rest.
  Result first;
  std::thread closer([&] {
    first = features[0].get(); // the worker is busy with the queue now
    EXPECT_TRUE(d->close());
  });
  closer.join();
  EXPECT_TRUE(first.success);
  // Starts at 1 for the first request, whose result the closer took; the loop therefore begins at
  // index 1.
  int ran = 1, discarded = 0;
  for (size_t i = 1; i < features.size(); ++i) {
    Result r = features[i].get();
    // A discarded request is told by count -2 with no Windows error. A failure of another kind
    // raises neither counter, so the sum below falls short of 30.
    if (r.success)
      ++ran;
    else if (r.count == -2 && r.win32Error == 0)
      ++discarded;
  }
  EXPECT_EQ(ran + discarded, 30);
  EXPECT_GE(ran, 1);
  EXPECT_GE(discarded, 1) << "the close came while requests were queued";
  for (auto &f : reads)
    EXPECT_EQ(f.get().count, -2);
  // The string was requested behind all the feature reports, so the close discards it too.
  EXPECT_FALSE(strings.get().success);
}

TEST_F(HidClose, RequestsRacingCloseAndReopenNeverHang) {
  auto config = simple();
  config.echo = true;
  auto p = plug(config);
  auto d = device(p.path);
  ASSERT_TRUE(d->open(3, 3));
  Watchdog dog("close and reopen race", std::chrono::seconds(90));

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&, t] {
      while (!done) {
        auto feature = d->getFeature(0x07, bytes(64));
        auto str = d->requestManufacturerString();
        // Threads 0 and 2 also write and read; 1 and 3 keep to feature reports and strings.
        if (t % 2 == 0) {
          auto w = d->setReport(0x00, bytes(64, 9));
          auto r = d->getReport(bytes(65));
          // The results are not checked, since a request may meet a closed device. What counts is
          // that each get returns.
          w.get();
          r.get();
        }
        feature.get();
        str.get();
        ++answered;
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    d->close();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(d->open(3, 3));
  }
  // A read whose echo went to an earlier handle waits until a close ends it.
  done = true;
  // The flag is set first, so a user released by this close finds it at the end of its round and
  // leaves the loop.
  d->close();
  for (auto &u : users)
    u.join();
  EXPECT_GT(answered.load(), 0);

  // The device still serves its worker after all that.
  ASSERT_TRUE(d->open(3, 3));
  Result last = d->getFeature(0x07, bytes(64)).get();
  EXPECT_TRUE(last.success);
}

TEST_F(HidClose, DevicesOnSeveralThreadsShareTheCompletionThread) {
  const int n = 4;
  std::vector<hidtest::Plugged> plugged;
  for (int i = 0; i < n; ++i) {
    auto config = simple();
    // Product ids 0x100 to 0x103 keep the devices apart.
    config.identity.productId = static_cast<uint16_t>(0x100 + i);
    config.echo = true;
    plugged.push_back(plug(config));
  }
  Watchdog dog("several devices", std::chrono::seconds(60));
  std::atomic<int> good{0};
  std::vector<std::thread> users;
  for (int i = 0; i < n; ++i) {
    users.emplace_back([&, i] {
      auto d = device(plugged[i].path);
      // An early return adds nothing to the counter, so the final comparison reports the failed
      // open.
      if (!d->open(3, 3))
        return;
      for (int k = 0; k < 50; ++k) {
        auto out = bytes(64, static_cast<uint8_t>(k));
        auto in = bytes(65);
        // The write is finished before the read starts, so the echoed report has to be kept until
        // a read asks for it.
        Result w = d->setReport(0x00, out).get();
        Result r = d->getReport(in).get();
        // The output buffer has 64 bytes without an id, the input buffer 65 with the id first.
        // Output byte 0 therefore comes back as input byte 1.
        if (w.success && r.success && (*in)[1] == static_cast<uint8_t>(k))
          ++good;
      }
      // Leave a read pending for the close (and the destructor) to cancel.
      auto pending = d->getReport(bytes(65));
      // The device object is destroyed without an explicit close, and the future has to outlive it
      // and still be answered.
      d.reset();
      if (pending.get().count == -2)
        ++good;
    });
  }
  for (auto &u : users)
    u.join();
  // Each of the 4 threads scores 50 round trips and one cancelled read: 4 * 51 = 204.
  EXPECT_EQ(good.load(), n * 51);
}

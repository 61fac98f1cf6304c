/*
 * Tests the promise, future and event of hidutil that carry asynchronous results between threads.
 * A promise and the futures taken from it share one state: set_value fills it, and get waits until
 * it is filled and can be called again. The event underlies timed waits and resets itself after
 * releasing one. A Watchdog is created ahead of the blocking calls in the future tests, so a lost
 * wake-up is bounded.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "abstracthiddevice.h"
#include "hidfuture.h"
#include "support/watchdog.h"

using Result = AbstractHidDevice::AsyncOpResult;

TEST(HidFuture, ValueSetEarlierIsReturnedAtOnceAndAgain) {
  hidutil::promise<int> p;
  auto f = p.get_future();
  p.set_value(42);
  testsupport::Watchdog dog("get after set");
  EXPECT_EQ(f.get(), 42);
  EXPECT_EQ(f.get(), 42);
}

TEST(HidFuture, GetBlocksUntilAnotherThreadSetsTheValue) {
  hidutil::promise<int> p;
  auto f = p.get_future();
  std::atomic<bool> setDone{false};
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The flag is stored before the value is set, so a get that has returned must see it true. In
    // the other order the check could run too early.
    setDone = true;
    p.set_value(7);
  });
  {
    testsupport::Watchdog dog("get before set");
    EXPECT_EQ(f.get(), 7);
    EXPECT_TRUE(setDone.load());
  }
  setter.join();
}

TEST(HidFuture, StateOutlivesTheSetPromise) {
  hidutil::future<Result> f;
  auto buffer = std::make_shared<std::vector<uint8_t>>(3, 0xAB);
  {
    hidutil::promise<Result> p;
    f = p.get_future();
    Result r;
    r.success = true;
    r.count = 3;
    r.buffer = buffer;
    p.set_value(r);
  }
  testsupport::Watchdog dog("state outlives promise");
  Result got = f.get();
  EXPECT_TRUE(got.success);
  EXPECT_EQ(got.count, 3);
  EXPECT_EQ(got.buffer, buffer);
}

TEST(HidFuture, FailedOpFutureIsReadyWithTheGivenValues) {
  auto buffer = std::make_shared<std::vector<uint8_t>>(4);
  testsupport::Watchdog dog("failed future");
  Result r = hidutil::makeFailedOpFuture(buffer, 0x5A, 31).get();
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(r.buffer, buffer);
  EXPECT_EQ(r.reportId, 0x5A);
  EXPECT_EQ(r.win32Error, 31u);
}

TEST(HidFuture, ManyThreadsEachWaitForTheirOwnRequest) {
  const int n = 16;
  std::vector<hidutil::promise<int>> promises(n);
  std::vector<std::thread> waiters;
  std::atomic<int> sum{0};
  testsupport::Watchdog dog("many waiters");
  for (int i = 0; i < n; ++i) {
    auto f = promises[i].get_future();
    // The future is copied into the lambda, so it outlives the loop variable, and get runs on a
    // const copy.
    waiters.emplace_back([f, &sum] { sum += f.get(); });
  }
  for (int i = 0; i < n; ++i)
    promises[i].set_value(i);
  for (auto &t : waiters)
    t.join();
  // The values 0 to 15 add up to 16 * 15 / 2 = 120.
  EXPECT_EQ(sum.load(), n * (n - 1) / 2);
}

TEST(HidEvent, WaitForTimesOutWhenNotSetAndReturnsAtOnceWhenSet) {
  hidutil::event e;
  EXPECT_EQ(e.waitFor(1), static_cast<DWORD>(WAIT_TIMEOUT));
  e.set();
  EXPECT_EQ(e.waitFor(0), static_cast<DWORD>(WAIT_OBJECT_0));
  // Auto-reset: one signal releases one wait.
  EXPECT_EQ(e.waitFor(0), static_cast<DWORD>(WAIT_TIMEOUT));
}

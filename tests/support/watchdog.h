// A bound on how long one test may block: a test that hangs ends the process
// with a message instead of holding up the whole run. Uses std::thread only, so
// it also builds for Windows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace testsupport {

class Watchdog {
public:
  // Unnamed: after the limit prints how long the test blocked and aborts.
  explicit Watchdog(std::chrono::milliseconds limit = std::chrono::seconds(20))
      : Watchdog(std::string(), false, limit) {}
  // Named: after the limit prints "watchdog expired: <what>" and exits with 3.
  explicit Watchdog(std::string what, std::chrono::milliseconds limit = std::chrono::seconds(10))
      : Watchdog(std::move(what), true, limit) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

private:
  Watchdog(std::string what, bool named, std::chrono::milliseconds limit)
      : name_(std::move(what)), named_(named), thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; }))
            expire(limit);
        }) {}

  [[noreturn]] void expire(std::chrono::milliseconds limit) const {
    if (named_) {
      std::fprintf(stderr, "watchdog expired: %s\n", name_.c_str());
      std::fflush(stderr);
      std::_Exit(3);
    }
    std::fprintf(stderr, "watchdog: test blocked for more than %lld ms\n",
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::abort();
  }

  const std::string name_;
  const bool named_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_; // last: starts once the members it reads exist
};

} // namespace testsupport

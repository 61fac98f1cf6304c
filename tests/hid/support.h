// Helpers shared by the HID tests: a watchdog that fails a test instead of
// letting it hang, and a capture of the standard error stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace hidtest {

// Ends the process with a failure when it is not dismissed (destroyed) in time.
class Watchdog {
public:
  explicit Watchdog(const std::string &what, std::chrono::milliseconds limit = std::chrono::seconds(10))
      : name(what), thread([this, limit] {
          std::unique_lock<std::mutex> lock(m);
          if (!cv.wait_for(lock, limit, [this] { return done; })) {
            std::fprintf(stderr, "watchdog expired: %s\n", name.c_str());
            std::fflush(stderr);
            std::_Exit(3);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(m);
      done = true;
    }
    cv.notify_all();
    thread.join();
  }

private:
  std::string name;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread thread;
};

// Collects what is written to std::cerr while it lives.
class CerrCapture {
public:
  CerrCapture() : old(std::cerr.rdbuf(text.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(old); }
  std::string str() const { return text.str(); }

private:
  std::ostringstream text;
  std::streambuf *old;
};

} // namespace hidtest

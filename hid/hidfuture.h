// One-shot promise/future pair that carries the result of one HID request from
// whichever thread finishes it to the one thread that waits for it.
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>

namespace hidutil {

// An unnamed auto-reset Win32 event, not signalled at start.
class event {
public:
  event();
  ~event();
  event(const event &) = delete;
  event &operator=(const event &) = delete;

  void set();
  void wait();
  // Waits at most `milliseconds`; returns the result of the wait.
  DWORD waitFor(DWORD milliseconds);

private:
  HANDLE h;
};

namespace internal {

template <typename T> struct request_state_data {
  std::unique_ptr<T> value;
  std::atomic<bool> ready{false};
  hidutil::event event;
};

} // namespace internal

template <typename T> class future {
public:
  future() = default;
  explicit future(std::shared_ptr<internal::request_state_data<T>> s) : state(std::move(s)) {}

  // Waits (once, without a time-out) until the value is set, then returns a copy.
  T get() const {
    if (!state->ready.load())
      state->event.wait();
    return *state->value;
  }

private:
  std::shared_ptr<internal::request_state_data<T>> state;
};

template <typename T> class promise {
public:
  promise() : state(std::make_shared<internal::request_state_data<T>>()) {}

  future<T> get_future() const { return future<T>(state); }

  // Value first, then the flag, then the event: a waiter that wakes always finds the value.
  void set_value(const T &v) {
    state->value.reset(new T(v));
    state->ready.exchange(true);
    state->event.set();
  }

private:
  std::shared_ptr<internal::request_state_data<T>> state;
};

} // namespace hidutil

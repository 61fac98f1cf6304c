/*
 * Derives simulated time from the steady clock and runs delayed tasks one at a time on a single
 * bus thread. SimClock computes each reading from an anchor and a scale; Bus uses it to stamp due
 * times and to size its real waits. Posting keeps the queue sorted, starts the thread when needed
 * and wakes the loop, which runs tasks without the mutex so that they can post more. A scale
 * change does not wake a waiting loop by itself; Bus::wake does that.
 */
#include "machine_impl.h"

#include <algorithm>
#include <cmath>

namespace sim {

uint64_t SimClock::nowMs() const { return nowUs() / 1000; }

uint64_t SimClock::nowUs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  const double realMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - base_).count();
  // With baseMs_ 1000 and scale 2, 500 real ms after base_ give 2000 simulated ms, returned as
  // 2000000.
  return static_cast<uint64_t>((baseMs_ + realMs * scale_) * 1000);
}

std::chrono::nanoseconds SimClock::toReal(uint64_t simulatedMs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const double ns = static_cast<double>(simulatedMs) * 1e6 / scale_;
  // The cap keeps the conversion within int64_t for very long delays.
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(ns, 1e18)));
}

std::chrono::nanoseconds SimClock::toRealUs(uint64_t simulatedUs) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const double ns = static_cast<double>(simulatedUs) * 1e3 / scale_;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::min(ns, 1e18)));
}

void SimClock::setScale(double scale) {
  // Written as a negation so that NaN is refused too.
  if (!(scale > 0) || !std::isfinite(scale))
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Time passed so far is banked at the old scale before the switch, so the clock does not jump.
  baseMs_ += std::chrono::duration<double, std::milli>(now - base_).count() * scale_;
  base_ = now;
  scale_ = scale;
}

double SimClock::scale() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scale_;
}

void SimClock::restart() {
  std::lock_guard<std::mutex> lock(mutex_);
  base_ = std::chrono::steady_clock::now();
  baseMs_ = 0;
  scale_ = 1;
}

Bus::~Bus() { stop(); }

void Bus::post(uint64_t delayMs, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_)
    return;
  const uint64_t due = clock_.nowMs() + delayMs;
  Task t{due, seq_++, std::move(task)};
  // Tasks due at the same time run in the order they were posted, by seq.
  auto at = std::upper_bound(tasks_.begin(), tasks_.end(), t, [](const Task &a, const Task &b) {
    return a.due != b.due ? a.due < b.due : a.seq < b.seq;
  });
  tasks_.insert(at, std::move(t));
  if (!thread_.joinable()) {
    thread_ = std::thread([this] { loop(); });
    threadId_ = thread_.get_id();
  }
  cv_.notify_all();
}

bool Bus::onBusThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return thread_.joinable() && std::this_thread::get_id() == threadId_;
}

void Bus::wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  cv_.notify_all();
}

void Bus::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stopping_)
      return;
    if (tasks_.empty()) {
      cv_.wait(lock);
      continue;
    }
    const uint64_t now = clock_.nowMs();
    if (tasks_.front().due > now) {
      // A post or wake ends this wait early, and the queue's front is then looked at afresh.
      cv_.wait_for(lock, clock_.toReal(tasks_.front().due - now));
      continue;
    }
    std::function<void()> run = std::move(tasks_.front().run);
    tasks_.pop_front();
    // Tells waitIdle and dropAll that a task taken off the queue is still running.
    busy_ = true;
    lock.unlock();
    run();
    run = nullptr; // captured state goes without the lock held
    lock.lock();
    busy_ = false;
    idleCv_.notify_all();
  }
}

bool Bus::waitIdle(uint64_t timeoutMs, uint64_t horizonMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // With the clock at 1000 and a horizon of 500, a task due at 1501 does not prevent idleness.
    const bool idle = !busy_ && (tasks_.empty() || tasks_.front().due > clock_.nowMs() + horizonMs);
    if (idle)
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    idleCv_.wait_for(lock, std::chrono::milliseconds(5));
  }
}

void Bus::dropAll() {
  std::deque<Task> dropped;
  std::unique_lock<std::mutex> lock(mutex_);
  dropped.swap(tasks_);
  // On the bus thread the running task is the caller itself, so waiting for it would only time
  // out.
  if (thread_.joinable() && std::this_thread::get_id() != threadId_)
    idleCv_.wait_for(lock, std::chrono::seconds(5), [this] { return !busy_; });
  lock.unlock();
}

void Bus::stop() {
  std::deque<Task> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(tasks_);
    cv_.notify_all();
  }
  if (!thread_.joinable())
    return;
  // A thread cannot join itself, so a stop from within a task detaches instead.
  if (std::this_thread::get_id() != thread_.get_id())
    thread_.join();
  else
    thread_.detach();
}

} // namespace sim

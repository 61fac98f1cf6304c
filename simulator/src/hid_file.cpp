/*
 * Carries the traffic of one open handle between its user and the device model. Report and string
 * calls block in request(), which applies checks, scripted faults, latency and the model's lock.
 * Reads and writes submitted as transfers wait in pending_ until a bus task, pump(), cancel(),
 * fail() or the destructor takes them out; whoever removes an entry under mutex_ owns its
 * completion, so it runs once, and runs after mutex_ is released. Input reports pass through
 * queue_, from which a read can also complete at once. Once fail() has marked the file gone, later
 * requests are refused.
 */
#include "hid_file.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {
// When the ring is full the oldest report is lost: the 33rd pushes out the first.
constexpr size_t kInputBuffers = 32;       // the HID class driver's default ring
constexpr uint64_t kControlTimeoutMs = 5000; // the USB stack's control-transfer time-out

std::string result(uint32_t error) { return error == 0 ? "ok" : "error " + std::to_string(error); }

// Whether `id` may start a report of a type that declares `ids` (none: id 0).
bool declared(const std::vector<uint8_t> &ids, uint8_t id) {
  // With ids 1 and 2 declared, 0 is refused; with none declared, 0 is the only first byte
  // accepted.
  return ids.empty() ? id == 0 : std::find(ids.begin(), ids.end(), id) != ids.end();
}
} // namespace

HidFile::HidFile(std::shared_ptr<Device> device, uint64_t epoch, const Node &node, uint32_t access, uint32_t share,
                 std::wstring path)
    : device_(std::move(device)), epoch_(epoch), node_(node.info.devInst), hid_(node.hid), target_(node.target),
      caps_(node.collection), access_(access), share_(share), path_(std::move(path)) {}

HidFile::~HidFile() {
  // Whatever is still pending or cancelled ends with the file (a reset drops
  // the bus's work).
  std::vector<Pending> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    left.swap(pending_);
    left.insert(left.end(), std::make_move_iterator(cancelled_.begin()), std::make_move_iterator(cancelled_.end()));
    cancelled_.clear();
  }
  for (auto &p : left)
    p.done(err::kAborted, 0);
}

// Writes the error only when the file is gone and leaves it untouched otherwise.
bool HidFile::alive(uint32_t &error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_) {
    error = goneError_;
    return false;
  }
  return true;
}

// Returns true when the whole time has passed and false as soon as fail() marks the file gone,
// also if that happened before the wait began.
bool HidFile::sleepUnlessGone(uint64_t simulatedMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto until = std::chrono::steady_clock::now() + impl().clock.toReal(simulatedMs);
  return !goneCv_.wait_until(lock, until, [this] { return gone_; });
}

void HidFile::line(const std::string &text) {
  std::string who = device_->name;
  // For a device with several collections the line starts like "name(0.1)": interface index, then
  // collection index.
  if (device_->multiCollection())
    who += "(" + std::to_string(target_.interfaceIndex) + "." + std::to_string(target_.collectionIndex) + ")";
  impl().addTranscript(who + ": " + text);
}

// The order of the checks decides which error is seen: not HID, gone, no such report type,
// undeclared id, then the fault, and the model last.
uint32_t HidFile::request(const char *call, uint16_t reportLength, bool idDeclared,
                          const std::function<uint32_t(HidDeviceModel &)> &body) {
  uint32_t error = 0;
  if (!hid_)
    return err::kInvalidFunction;
  if (!alive(error))
    return error;
  if (reportLength == 0)
    return err::kInvalidFunction;
  // The class driver refuses it before it goes to the device.
  if (!idDeclared)
    return err::kInvalidParameter;
  Fault fault;
  // Taken only after the checks, so a call refused above does not count towards a fault's nth
  // call.
  const bool faulted = device_->takeFault(call, fault);
  if (faulted && fault.kind == Fault::Error)
    return fault.error;
  if (faulted && fault.kind == Fault::Stall)
    return err::kGenFailure;
  // A hang lasts the full time-out, then fails; if the device leaves first, the call ends early
  // with the removal's error. alive() is called here to fill in that error.
  if (faulted && fault.kind == Fault::Hang)
    return sleepUnlessGone(kControlTimeoutMs) ? err::kGenFailure : (alive(error), error);
  if (device_->options.latencyMs && !sleepUnlessGone(device_->options.latencyMs))
    return (alive(error), error);
  {
    // One call at a time enters the model. The file is checked again because the device may have
    // gone while this thread waited for the lock.
    std::lock_guard<std::mutex> lock(device_->modelMutex);
    if (!alive(error))
      return error;
    error = body(*device_->model);
  }
  // With an unplug fault the call still reaches the model and returns its result; the device
  // leaves afterwards.
  if (faulted && fault.kind == Fault::Unplug)
    device_->unplug(fault.delayMs);
  return error;
}

uint32_t HidFile::sendReport(const char *call, uint16_t n, const std::vector<uint8_t> &ids, SendReport send,
                             const uint8_t *data, uint32_t length) {
  // With n 0 the collection has no such report. The call goes on regardless, so that request()
  // picks the error, and data[0] is not read.
  if (!data || (n && length < n))
    return err::kInvalidParameter;
  // Exactly one report goes out: with a report length of 64, a 65-byte buffer is cut to 64.
  std::vector<uint8_t> report(data, data + std::min<uint32_t>(length, n));
  const uint32_t e = request(call, n, n == 0 || declared(ids, data[0]), [&](HidDeviceModel &m) {
    return (m.*send)(target_, report.data(), n);
  });
  if (n)
    line(std::string(call) + " " + hexBytes(report.data(), report.size()) + " -> " + result(e));
  return e;
}

uint32_t HidFile::readReport(const char *call, uint16_t n, const std::vector<uint8_t> &ids, ReadReport read,
                             uint8_t *data, uint32_t length) {
  if (!data || (n && length < n))
    return err::kInvalidParameter;
  // The model fills a zeroed buffer that starts with the id asked for, so after a failure the
  // caller's buffer is unchanged.
  std::vector<uint8_t> report(n, 0);
  if (n)
    report[0] = data[0];
  const uint32_t e = request(call, n, n == 0 || declared(ids, data[0]), [&](HidDeviceModel &m) {
    return (m.*read)(target_, report.data(), n);
  });
  if (n == 0)
    return e;
  if (e == 0) {
    report[0] = data[0]; // the class driver answers for the id asked
    std::memcpy(data, report.data(), n);
    line(std::string(call) + " " + hexBytes(report.data(), 1) + " -> ok " + hexBytes(report.data(), n));
  } else {
    line(std::string(call) + " " + hexBytes(report.data(), 1) + " -> " + result(e));
  }
  return e;
}

uint32_t HidFile::setFeature(const uint8_t *data, uint32_t length) {
  return sendReport("setFeature", caps_.featureReportLength, caps_.featureReportIds, &HidDeviceModel::setFeature, data,
                    length);
}

uint32_t HidFile::getFeature(uint8_t *data, uint32_t length) {
  return readReport("getFeature", caps_.featureReportLength, caps_.featureReportIds, &HidDeviceModel::getFeature, data,
                    length);
}

uint32_t HidFile::setOutputReport(const uint8_t *data, uint32_t length) {
  return sendReport("setOutputReport", caps_.outputReportLength, caps_.outputReportIds, &HidDeviceModel::outputReport,
                    data, length);
}

uint32_t HidFile::getInputReport(uint8_t *data, uint32_t length) {
  return readReport("getInputReport", caps_.inputReportLength, caps_.inputReportIds, &HidDeviceModel::getInputReport,
                    data, length);
}

uint32_t HidFile::getString(int kind, uint32_t index, std::wstring &out) {
  static const char *const names[] = {"", "manufacturer", "product", "serial number", "indexed"};
  std::wstring text;
  // Length 1 and "declared" only satisfy the report checks of request(); strings thus share its
  // faults, latency and locking.
  const uint32_t e = request("getString", 1, true, [&](HidDeviceModel &m) {
    return m.getString(target_, kind, index, text);
  });
  if (e == 0)
    out = text;
  // A kind outside 1 to 4 is logged as "?" but has been passed to the model like the others.
  const char *name = kind >= 1 && kind <= 4 ? names[kind] : "?";
  std::string what = std::string("getString ") + name + (kind == 4 ? " " + std::to_string(index) : "");
  line(what + " -> " + (e == 0 ? "ok \"" + narrow(text) + "\"" : result(e)));
  return e;
}

uint32_t HidFile::flushQueue() {
  uint32_t error = 0;
  if (!hid_)
    return err::kInvalidFunction;
  if (!alive(error))
    return error;
  size_t dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only reports that have arrived are dropped; reads that are waiting stay pending.
    dropped = queue_.size();
    queue_.clear();
  }
  if (dropped)
    line("flushQueue -> ok (" + std::to_string(dropped) + " dropped)");
  return 0;
}

uint32_t HidFile::startTransfer(uint16_t reportLength, const void *buffer, uint32_t length, uint64_t &id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The id is assigned before the checks, so the caller gets one even for a transfer that is
    // refused.
    id = nextId_++;
  }
  uint32_t error = 0;
  // The branch for a file that is gone is empty because alive() has already written the error.
  if (!hid_ || reportLength == 0)
    error = err::kInvalidFunction;
  else if (!alive(error))
    ;
  else if (!buffer || length < reportLength)
    error = err::kInvalidUserBuffer;
  return error;
}

// A nonzero return means refused, and the completion is not called. With 0 the result comes
// through the completion, for a hung write only on cancel, removal or the end of the file.
uint32_t HidFile::submitWrite(const uint8_t *data, uint32_t length, Completion done, uint64_t &id) {
  const uint16_t n = caps_.outputReportLength;
  if (const uint32_t error = startTransfer(n, data, length, id))
    return error;
  if (!declared(caps_.outputReportIds, data[0]))
    return err::kInvalidParameter;
  Fault fault;
  const bool faulted = device_->takeFault("write", fault);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Must be in the list before a task is posted, since the task finds the write by its id.
    pending_.push_back(Pending{id, false, faulted && fault.kind == Fault::Hang, nullptr, std::move(done)});
  }
  if (faulted && fault.kind == Fault::Hang) {
    line("write " + hexBytes(data, n) + " -> (no answer)");
    return 0;
  }
  if (faulted && (fault.kind == Fault::Error || fault.kind == Fault::Stall)) {
    failLater(id, fault.kind == Fault::Error ? fault.error : err::kGenFailure, "write " + hexBytes(data, n));
    return 0;
  }
  std::vector<uint8_t> copy(data, data + n);
  std::weak_ptr<HidFile> self = shared_from_this();
  // Shifted by one so that 0 can mean "no unplug": a delay of 0 is carried as 1 and becomes 0
  // again in the task.
  const uint64_t unplugAfter = faulted && fault.kind == Fault::Unplug ? fault.delayMs + 1 : 0;
  impl().bus.post(device_->options.latencyMs, [self, id, copy, unplugAfter]() mutable {
    if (auto file = self.lock()) {
      file->completeWrite(id, std::move(copy));
      if (unplugAfter)
        file->device_->unplug(unplugAfter - 1);
    }
  });
  return 0;
}

void HidFile::failLater(uint64_t id, uint32_t error, const std::string &text) {
  std::weak_ptr<HidFile> self = shared_from_this();
  impl().bus.post(device_->options.latencyMs, [self, id, error, text] {
    auto file = self.lock();
    if (!file)
      return;
    Completion done;
    {
      std::lock_guard<std::mutex> lock(file->mutex_);
      auto it = std::find_if(file->pending_.begin(), file->pending_.end(), [id](const Pending &p) { return p.id == id; });
      if (it == file->pending_.end())
        return; // cancelled or failed already
      done = std::move(it->done);
      file->pending_.erase(it);
    }
    file->line(text + " -> " + result(error));
    done(error, 0);
  });
}

void HidFile::completeWrite(uint64_t id, std::vector<uint8_t> data) {
  Completion done;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(pending_.begin(), pending_.end(), [id](const Pending &p) { return p.id == id; });
    if (it == pending_.end())
      return; // cancelled or failed already
    done = std::move(it->done);
    pending_.erase(it);
  }
  // Same lock order as in request(): the model's mutex first, then mutex_ inside alive(). Taking
  // them the other way round elsewhere could deadlock.
  uint32_t error = 0;
  {
    std::lock_guard<std::mutex> lock(device_->modelMutex);
    if (alive(error))
      error = device_->model->outputReport(target_, data.data(), static_cast<uint32_t>(data.size()));
  }
  line("write " + hexBytes(data.data(), data.size()) + " -> " + result(error));
  done(error, error ? 0 : static_cast<uint32_t>(data.size()));
}

// The buffer must stay valid until the completion runs, because pump() writes into it later. The
// caller must also expect the completion before this call returns, when a report is already
// queued.
uint32_t HidFile::submitRead(uint8_t *buffer, uint32_t length, Completion done, uint64_t &id) {
  const uint16_t n = caps_.inputReportLength;
  if (const uint32_t error = startTransfer(n, buffer, length, id))
    return error;
  Fault fault;
  const bool faulted = device_->takeFault("read", fault);
  std::vector<uint8_t> report;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool hang = faulted && fault.kind == Fault::Hang;
    const bool error = faulted && (fault.kind == Fault::Error || fault.kind == Fault::Stall);
    // An earlier read that still waits goes first, so a new one cannot take its report in the time
    // between enqueue() and pump().
    const bool waiting = std::any_of(pending_.begin(), pending_.end(), [](const Pending &p) { return p.read && !p.hung; });
    if (hang || error || queue_.empty() || waiting) {
      // A read that is to fail is also marked hung: pump() passes over it, and failLater() finds
      // it by id.
      pending_.push_back(Pending{id, true, hang || error, buffer, std::move(done)});
      if (!error)
        return 0;
    } else {
      report = std::move(queue_.front());
      queue_.pop_front();
    }
  }
  if (faulted && (fault.kind == Fault::Error || fault.kind == Fault::Stall)) {
    failLater(id, fault.kind == Fault::Error ? fault.error : err::kGenFailure, "read");
    return 0;
  }
  // enqueue() has brought each queued report to the input length, so n bytes are there to copy.
  std::memcpy(buffer, report.data(), n);
  line("read -> ok " + hexBytes(report.data(), n));
  done(0, n);
  if (faulted && fault.kind == Fault::Unplug)
    device_->unplug(fault.delayMs);
  return 0;
}

void HidFile::cancel(uint64_t requestId) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(pending_.begin(), pending_.end(),
                           [requestId](const Pending &p) { return p.id == requestId; });
    // Already completed, cancelled or unknown: nothing to do.
    if (it == pending_.end())
      return;
    // Once out of pending_, the request can no longer be completed by pump() or a write task.
    cancelled_.push_back(std::move(*it));
    pending_.erase(it);
  }
  // The cancelled request ends afterwards, on the bus thread, as a cancelled
  // request ends on Windows once CancelIo has returned. The task keeps the
  // file until then, also when its last handle is closed meanwhile.
  std::shared_ptr<HidFile> self = shared_from_this();
  impl().bus.post(0, [self] { self->endCancelled(); });
}

void HidFile::endCancelled() {
  std::vector<Pending> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes all that were cancelled so far, so the first task may end several requests and the
    // later ones find the list empty.
    ended.swap(cancelled_);
  }
  for (auto &p : ended)
    p.done(err::kAborted, 0);
}

void HidFile::fail(uint32_t error) {
  std::vector<Pending> left, cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first failure wins: its error is the one that later calls return.
    if (gone_)
      return;
    gone_ = true;
    goneError_ = error;
    left.swap(pending_);
    cancelled.swap(cancelled_);
    queue_.clear();
  }
  // Wakes calls that sleep for latency or a hang in sleepUnlessGone().
  goneCv_.notify_all();
  for (auto &p : left)
    p.done(error, 0);
  for (auto &p : cancelled)
    p.done(err::kAborted, 0);
}

void HidFile::enqueue(const std::vector<uint8_t> &report) {
  std::vector<uint8_t> sized(report);
  // Shorter reports are filled up with zeros and longer ones cut: 3 bytes at length 8 get five
  // zeros.
  sized.resize(caps_.inputReportLength, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  if (gone_ || sized.empty())
    return;
  queue_.push_back(std::move(sized));
  while (queue_.size() > kInputBuffers)
    queue_.pop_front();
}

void HidFile::pump() {
  const uint16_t n = caps_.inputReportLength;
  // Each round gives the oldest report to the oldest waiting read until one side runs out. The
  // lock is taken anew each time, so a completion may submit the next read.
  for (;;) {
    Completion done;
    std::vector<uint8_t> report;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find_if(pending_.begin(), pending_.end(), [](const Pending &p) { return p.read && !p.hung; });
      if (it == pending_.end() || queue_.empty())
        return;
      report = std::move(queue_.front());
      queue_.pop_front();
      // Copied under the lock, so cancel() or fail() cannot end the request while its buffer is
      // being written.
      std::memcpy(it->buffer, report.data(), n);
      done = std::move(it->done);
      pending_.erase(it);
    }
    line("read -> ok " + hexBytes(report.data(), n));
    done(0, n);
  }
}

} // namespace sim

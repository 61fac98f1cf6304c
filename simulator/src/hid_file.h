// One open device file: the HID class driver's view of a handle, with its own
// queue of input reports, its pending reads and writes.
#pragma once

#include <atomic>

#include "machine_impl.h"

namespace sim {

class HidFile : public DeviceFile, public std::enable_shared_from_this<HidFile> {
public:
  HidFile(std::shared_ptr<Device> device, uint64_t epoch, const Node &node, uint32_t access, uint32_t share,
          std::wstring path);
  ~HidFile() override;

  uint32_t submitWrite(const uint8_t *data, uint32_t length, Completion done, uint64_t &requestId) override;
  uint32_t submitRead(uint8_t *buffer, uint32_t length, Completion done, uint64_t &requestId) override;
  void cancel(uint64_t requestId) override;
  uint32_t setFeature(const uint8_t *data, uint32_t length) override;
  uint32_t getFeature(uint8_t *data, uint32_t length) override;
  uint32_t setOutputReport(const uint8_t *data, uint32_t length) override;
  uint32_t getInputReport(uint8_t *data, uint32_t length) override;
  uint32_t getString(int kind, uint32_t index, std::wstring &out) override;
  uint32_t flushQueue() override;
  uint64_t nodeId() const override { return node_; }
  std::wstring interfacePath() const override { return path_; }

  void close() override { closed_.store(true); }
  bool closed() const { return closed_.load(); }

  uint32_t access() const { return access_; }
  uint32_t share() const { return share_; }
  // The device left: pending requests and every later call fail with `error`
  // (requests cancelled before end with 995).
  void fail(uint32_t error);
  // An input report for this handle's queue (ring of 32, the oldest dropped).
  void enqueue(const std::vector<uint8_t> &report);
  // Hands queued reports to pending reads.
  void pump();

private:
  struct Pending {
    uint64_t id;
    bool read;
    bool hung; // takes no input report: it hangs, or fails on its way
    uint8_t *buffer;
    Completion done;
  };
  // Runs a synchronous request through faults, latency and the model;
  // `idDeclared` false: the report id is none the collection declares.
  uint32_t request(const char *call, uint16_t reportLength, bool idDeclared,
                   const std::function<uint32_t(HidDeviceModel &)> &body);
  // One whole report of `n` bytes given to, or read from, the model through
  // request(), with the checks and the line the calls have in common; `ids`
  // are the report ids the collection declares for the report's type.
  using SendReport = uint32_t (HidDeviceModel::*)(const HidTarget &, const uint8_t *, uint32_t);
  using ReadReport = uint32_t (HidDeviceModel::*)(const HidTarget &, uint8_t *, uint32_t);
  uint32_t sendReport(const char *call, uint16_t n, const std::vector<uint8_t> &ids, SendReport send,
                      const uint8_t *data, uint32_t length);
  uint32_t readReport(const char *call, uint16_t n, const std::vector<uint8_t> &ids, ReadReport read, uint8_t *data,
                      uint32_t length);
  bool alive(uint32_t &error);
  // Gives a transfer its id and checks that it may start; the error when not.
  uint32_t startTransfer(uint16_t reportLength, const void *buffer, uint32_t length, uint64_t &id);
  // Completes the cancelled requests (on the bus thread).
  void endCancelled();
  // Ends a started transfer after the device's latency, with `error`.
  void failLater(uint64_t id, uint32_t error, const std::string &text);
  bool sleepUnlessGone(uint64_t simulatedMs);
  void line(const std::string &text);
  void completeWrite(uint64_t id, std::vector<uint8_t> data);

  std::shared_ptr<Device> device_;
  uint64_t epoch_;
  uint32_t node_;
  bool hid_;
  HidTarget target_;
  HidCollection caps_;
  uint32_t access_, share_;
  std::wstring path_;

  std::mutex mutex_;
  std::condition_variable goneCv_;
  bool gone_ = false;
  std::atomic<bool> closed_{false};
  uint32_t goneError_ = 0;
  std::deque<std::vector<uint8_t>> queue_;
  std::vector<Pending> pending_;
  std::vector<Pending> cancelled_; // waiting for endCancelled
  uint64_t nextId_ = 1;
};

} // namespace sim

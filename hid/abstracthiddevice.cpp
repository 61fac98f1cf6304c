/*
 * Supplies the shared half of a HID device: ready-made failure answers, creation, and reuse of
 * report buffers. Requests that a subclass does not override return a future whose value is
 * already set, so get() does not wait. The public open and close forward to open_impl and
 * close_impl, and open passes along the descriptor that create stored.
 */
#include "abstracthiddevice.h"

#include <iostream>

#include "windowshiddevice.h"

void hidLogLine(const std::string &line) { std::cerr << (line + "\n") << std::flush; }

namespace hidutil {
AbstractHidDevice::AsyncOpResult makeOpResult(bool ok, int32_t count, const AbstractHidDevice::Buffer &buffer,
                                              uint8_t reportId, uint32_t error) {
  AbstractHidDevice::AsyncOpResult r;
  r.success = ok;
  r.count = count;
  r.buffer = buffer;
  r.reportId = reportId;
  r.win32Error = error;
  return r;
}

hidutil::future<AbstractHidDevice::AsyncOpResult>
makeFailedOpFuture(const AbstractHidDevice::Buffer &buffer, uint8_t reportId, uint32_t error) {
  // The future shares the promise's state, so the result outlives this local promise.
  hidutil::promise<AbstractHidDevice::AsyncOpResult> p;
  auto f = p.get_future();
  p.set_value(makeOpResult(false, 0, buffer, reportId, error));
  return f;
}
} // namespace hidutil

namespace {
hidutil::future<AbstractHidDevice::AsyncStrReqResult> readyStringFailure() {
  hidutil::promise<AbstractHidDevice::AsyncStrReqResult> p;
  auto f = p.get_future();
  p.set_value(AbstractHidDevice::AsyncStrReqResult());
  return f;
}
} // namespace

AbstractHidDevice::~AbstractHidDevice() = default;

AbstractHidDevice::OpFuture AbstractHidDevice::setFeature(uint8_t reportId, const Buffer &data) {
  hidLogLine("Not supported by current implementation.");
  // The error stays 0 here, so callers must test success, not win32Error.
  return hidutil::makeFailedOpFuture(data, reportId, 0);
}

AbstractHidDevice::OpFuture AbstractHidDevice::getFeature(uint8_t reportId, const Buffer &buffer) {
  hidLogLine("Not supported by current implementation.");
  return hidutil::makeFailedOpFuture(buffer, reportId, 0);
}

void AbstractHidDevice::setUseWorkerThread(bool) {}

AbstractHidDevice::StrFuture AbstractHidDevice::requestManufacturerString() { return readyStringFailure(); }
AbstractHidDevice::StrFuture AbstractHidDevice::requestProductString() { return readyStringFailure(); }
AbstractHidDevice::StrFuture AbstractHidDevice::requestSerialNumberString() { return readyStringFailure(); }
AbstractHidDevice::StrFuture AbstractHidDevice::requestIndexedString(uint32_t) { return readyStringFailure(); }

AbstractHidDevice *AbstractHidDevice::create(const std::shared_ptr<HidDescriptorHandleBase> &desc) {
  AbstractHidDevice *d = new WindowsHidDevice();
  // Set after construction, so the constructor cannot use the descriptor.
  d->descriptor = desc;
  return d;
}

AbstractHidDevice *AbstractHidDevice::create(HANDLE handle,
                                             const std::shared_ptr<HidDescriptorHandleBase> &desc) {
  AbstractHidDevice *d = new WindowsHidDevice(handle);
  d->descriptor = desc;
  return d;
}

bool AbstractHidDevice::open(AccessFlags access, ShareFlags share) {
  return open_impl(access, share, descriptor);
}

bool AbstractHidDevice::close() { return close_impl(); }

AbstractHidDevice::Buffer AbstractHidDevice::getReportBuffer(HidReportType type) {
  // Held through the scan and the copy into the return value, so two threads cannot both take the
  // same idle buffer.
  std::lock_guard<std::mutex> guard(poolLock);
  auto &pool = reportBuffers[type];
  // A count of 1 means only the pool holds the buffer; returning it makes 2 until the caller lets
  // go.
  for (const auto &b : pool)
    if (b && b.use_count() == 1)
      return b;
  // Runs under poolLock, which is not recursive, so createReportBuffer must not call
  // getReportBuffer.
  Buffer fresh = createReportBuffer(type);
  pool.push_back(fresh);
  return fresh;
}

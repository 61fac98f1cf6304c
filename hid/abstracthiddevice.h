// The HID device type the rest of the program sees: open/close, a report-buffer
// pool per report type, and report, feature and string requests answered by
// hidutil futures. The only implementation is WindowsHidDevice.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hiddescriptor.h"
#include "hidfuture.h"
#include "hidlinkcollectionnode.h"

// Bit 0 read, bit 1 write; other bits are ignored.
typedef uint32_t AccessFlags;
typedef uint32_t ShareFlags;

// 0 input, 1 output, 2 feature; any other value names no report.
typedef int HidReportType;

class AbstractHidDevice {
public:
  typedef std::shared_ptr<std::vector<uint8_t>> Buffer;

  struct AsyncOpResult {
    bool success = false;
    int32_t count = 0; // bytes transferred; -1 error; -2 cancelled
    Buffer buffer;
    uint8_t reportId = 0;
    uint32_t win32Error = 0;
  };

  struct AsyncStrReqResult {
    AsyncStrReqResult() = default;
    explicit AsyncStrReqResult(uint32_t error) : win32Error(error) {}
    AsyncStrReqResult(bool ok, const std::wstring &text, uint32_t error)
        : success(ok), value(text), win32Error(error) {}
    AsyncStrReqResult(const AsyncStrReqResult &) = default;
    AsyncStrReqResult &operator=(const AsyncStrReqResult &) = default;

    bool success = false;
    std::wstring value;
    uint32_t win32Error = 0;
  };

  typedef hidutil::future<AsyncOpResult> OpFuture;
  typedef hidutil::future<AsyncStrReqResult> StrFuture;

  AbstractHidDevice() = default;
  AbstractHidDevice(const AbstractHidDevice &) = delete;
  AbstractHidDevice &operator=(const AbstractHidDevice &) = delete;
  virtual ~AbstractHidDevice();

  virtual bool isOpen() = 0;
  virtual HANDLE handle() = 0;
  virtual OpFuture setReport(uint8_t reportId, const Buffer &data) = 0;
  virtual OpFuture getReport(const Buffer &buffer) = 0;
  virtual OpFuture setFeature(uint8_t reportId, const Buffer &data);
  virtual OpFuture getFeature(uint8_t reportId, const Buffer &buffer);
  virtual void cancelIo() = 0;
  virtual void setUseWorkerThread(bool use);
  virtual int usage() = 0;
  virtual int usagePage() = 0;
  // The caller owns the returned tree; null when there is none.
  virtual HidLinkCollectionNode *linkCollections() = 0;
  virtual StrFuture requestManufacturerString();
  virtual StrFuture requestProductString();
  virtual StrFuture requestSerialNumberString();
  virtual StrFuture requestIndexedString(uint32_t index);
  virtual int reportLength(HidReportType type) = 0;
  virtual bool open_impl(AccessFlags access, ShareFlags share,
                         const std::shared_ptr<HidDescriptorHandleBase> &descriptor) = 0;
  virtual bool close_impl() = 0;
  virtual Buffer createReportBuffer(HidReportType type) = 0;

  // A closed WindowsHidDevice that will open `descriptor`. The caller owns it.
  static AbstractHidDevice *create(const std::shared_ptr<HidDescriptorHandleBase> &descriptor);
  // A WindowsHidDevice that adopts the open `handle` (closed with the object).
  static AbstractHidDevice *create(HANDLE handle,
                                   const std::shared_ptr<HidDescriptorHandleBase> &descriptor);

  bool open(AccessFlags access, ShareFlags share);
  bool close();

  // A pooled buffer nobody else holds, unchanged since its last use, or a new one.
  Buffer getReportBuffer(HidReportType type);

protected:
  std::shared_ptr<HidDescriptorHandleBase> descriptor;

private:
  std::mutex poolLock;
  std::map<HidReportType, std::vector<Buffer>> reportBuffers;
};

namespace hidutil {
// The result of one transfer, as the devices and the completion thread answer.
AbstractHidDevice::AsyncOpResult makeOpResult(bool ok, int32_t count, const AbstractHidDevice::Buffer &buffer,
                                              uint8_t reportId, uint32_t error);
// A future that is ready at once with success false and count 0.
hidutil::future<AbstractHidDevice::AsyncOpResult>
makeFailedOpFuture(const AbstractHidDevice::Buffer &buffer, uint8_t reportId, uint32_t error);
} // namespace hidutil

// Every diagnostic of this layer is one whole line, written with one insertion and flushed,
// so that lines of several threads never interleave in a captured stream.
void hidLogLine(const std::string &line);

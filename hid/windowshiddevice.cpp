/*
 * Drives one HID device through a Windows handle and answers its requests through futures. Feature
 * and string requests become tasks that dispatch hands to the device's worker thread or runs in
 * the caller; report transfers start as overlapped I/O and pass to WindowsEventHandler. deviceLock
 * guards the handle and the capabilities, queueLock guards the task queue and the worker, and
 * where both are held deviceLock is taken first. Closing has a fixed order: queued tasks are
 * answered as discarded, the worker is joined, the event handler is told to cancel, and the handle
 * goes last.
 */
#include "windowshiddevice.h"

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "hidsdk.h"
#include "windowseventhandler.h"

namespace {

// String buffers, in characters: a WCHAR is not two bytes on every host.
const size_t manufacturerChars = 512;
const size_t productChars = 512;
const size_t serialNumberChars = 256;
const size_t indexedChars = 64;
// The longest string a USB device can give (126 characters) and a terminator.
const size_t longestStringChars = 127;

// What a request that was queued but never run answers: cancelled.
AbstractHidDevice::AsyncOpResult discardedResult(const AbstractHidDevice::Buffer &buffer, uint8_t reportId) {
  // The -2 tells a discarded request from one that ran and failed, which setFeature and getFeature
  // report as -1.
  return hidutil::makeOpResult(false, -2, buffer, reportId, 0);
}

// The capacity bounds the scan, so text without a NUL is taken whole and nothing past it is read.
// With capacity 4, the characters a, b, NUL, c give "ab".
std::wstring upToNul(const WCHAR *chars, size_t capacity) {
  size_t n = 0;
  while (n < capacity && chars[n] != 0)
    ++n;
  return std::wstring(chars, n);
}

// Touches the letters A to Z alone, so the result does not depend on the locale. parentVidPid
// relies on it because it searches for lower-case keys.
std::wstring asciiLower(std::wstring s) {
  for (auto &c : s)
    if (c >= L'A' && c <= L'Z')
      c = static_cast<wchar_t>(c - L'A' + L'a');
  return s;
}

// `id` is assigned on success alone; after a false return the caller's string is as it was.
bool readDeviceId(DEVINST node, std::wstring &id) {
  ULONG length = 0;
  if (CM_Get_Device_ID_Size(&length, node, 0) != CR_SUCCESS)
    return false;
  // CM_Get_Device_ID_Size leaves the terminator out of its count, hence the extra element: an id
  // of 20 characters gets a buffer of 21.
  std::vector<WCHAR> buffer(length + 1, 0);
  if (CM_Get_Device_IDW(node, buffer.data(), static_cast<ULONG>(buffer.size()), 0) != CR_SUCCESS)
    return false;
  id = upToNul(buffer.data(), buffer.size());
  return true;
}

} // namespace

HidOverlapped::HidOverlapped() {
  std::memset(&overlapped, 0, sizeof(overlapped));
  // A failed CreateEventW leaves hEvent null. The constructor cannot return that, so setReport and
  // getReport test the field before they start a transfer.
  overlapped.hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

HidOverlapped::~HidOverlapped() = default;

// The worker exists before any open, so the first open_impl finds it running and its startWorker
// call changes nothing.
WindowsHidDevice::WindowsHidDevice() : deviceHandle(INVALID_HANDLE_VALUE) { startWorker(); }

// No lock is needed around loadCaps, since no other thread can know the object yet. From here on
// the handle belongs to this object, whose destructor closes it.
WindowsHidDevice::WindowsHidDevice(HANDLE handle) : deviceHandle(handle) {
  loadCaps();
  startWorker();
}

// The qualified name spells out which version runs, as virtual dispatch in a destructor stops at
// this class. The call matters even for a device that was never opened: the worker captured
// `this`, and destroying a joinable std::thread terminates the process.
WindowsHidDevice::~WindowsHidDevice() { WindowsHidDevice::close_impl(); }

// Does nothing while a worker exists, so each open may call it. Clearing `stop`, raising the
// generation and starting the thread happen under one lock; the new worker must take that lock
// first and so sees them together.
void WindowsHidDevice::startWorker() {
  std::lock_guard<std::mutex> guard(queueLock);
  if (worker.joinable())
    return;
  stop = false;
  const uint64_t generation = ++workerGeneration;
  worker = std::thread([this, generation] { workerLoop(generation); });
}

// Takes one task at a time in queue order and runs it with queueLock released, so callers can
// queue more work while a slow device call is under way.
void WindowsHidDevice::workerLoop(uint64_t generation) {
  for (;;) {
    Task task;
    {
      std::unique_lock<std::mutex> lock(queueLock);
      // The queue is tested beside `wake` because one pass clears the flag: with three tasks
      // queued, the first pass resets `wake` and the other two are found through the non-empty
      // queue.
      queueCondition.wait(lock, [&] {
        return wake || stop || generation != workerGeneration || !queue.empty();
      });
      // Leaving here on a close strands no task: shutDown empties the queue in the same locked
      // section that sets `stop`.
      if (stop || generation != workerGeneration)
        return;
      wake = false;
      if (queue.empty())
        continue;
      task = std::move(queue.front());
      queue.pop_front();
    }
    task(false);
  }
}

// Runs under deviceLock, except in the constructor. If a new object gets no preparsed data, `caps`
// stays null, and usage then answers -1 and reportLength 0.
void WindowsHidDevice::loadCaps() {
  PHIDP_PREPARSED_DATA preparsed = nullptr;
  if (!HidD_GetPreparsedData(deviceHandle.load(), &preparsed)) {
    hidLogLine("Failed to get preparsed data.");
    return;
  }
  std::unique_ptr<HIDP_CAPS> fresh(new HIDP_CAPS());
  HidP_GetCaps(preparsed, fresh.get());
  // The block was allocated by the HID library and must go back through its own function, after
  // HidP_GetCaps has read from it.
  HidD_FreePreparsedData(preparsed);
  caps = std::move(fresh);
}

bool WindowsHidDevice::isOpen() {
  std::lock_guard<std::mutex> guard(deviceLock);
  return deviceHandle.load() != INVALID_HANDLE_VALUE;
}

// The value is a snapshot: another thread may close the device as soon as the lock is released. A
// request running inline holds deviceLock, so this call waits for it.
HANDLE WindowsHidDevice::handle() {
  std::lock_guard<std::mutex> guard(deviceLock);
  return deviceHandle.load();
}

// Affects later requests alone. Tasks already queued still run on the worker, so a request made
// inline after switching off can overtake them.
void WindowsHidDevice::setUseWorkerThread(bool use) { useWorkerThread = use; }

// Usages are 16-bit values, so -1 cannot be mistaken for one.
int WindowsHidDevice::usage() {
  std::lock_guard<std::mutex> guard(deviceLock);
  return caps ? static_cast<int>(caps->Usage) : -1;
}

int WindowsHidDevice::usagePage() {
  std::lock_guard<std::mutex> guard(deviceLock);
  return caps ? static_cast<int>(caps->UsagePage) : -1;
}

// Needs deviceLock held. Windows counts the report id byte in these lengths. An input buffer keeps
// that byte, while output and feature buffers hold the payload and get the id put in front when
// sent: a length of 65 gives 65 for input and 64 for the other two.
int WindowsHidDevice::reportLengthLocked(HidReportType type) const {
  if (!caps || deviceHandle.load() == INVALID_HANDLE_VALUE)
    return 0;
  int length = 0;
  switch (type) {
  case 0:
    length = caps->InputReportByteLength;
    break;
  case 1:
    length = caps->OutputReportByteLength - 1;
    break;
  case 2:
    length = caps->FeatureReportByteLength - 1;
    break;
  default:
    length = 0;
  }
  // A report type the device lacks has length 0, which the subtraction turns into -1; callers get
  // 0.
  return length < 0 ? 0 : length;
}

int WindowsHidDevice::reportLength(HidReportType type) {
  std::lock_guard<std::mutex> guard(deviceLock);
  return reportLengthLocked(type);
}

// Uses the locked variant because deviceLock is not recursive and reportLength would take it
// again. Without capabilities the result is a null Buffer, not an empty vector.
AbstractHidDevice::Buffer WindowsHidDevice::createReportBuffer(HidReportType type) {
  std::lock_guard<std::mutex> guard(deviceLock);
  if (!caps)
    return Buffer();
  return std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(reportLengthLocked(type)), 0);
}

bool WindowsHidDevice::open_impl(AccessFlags access, ShareFlags share,
                                 const std::shared_ptr<HidDescriptorHandleBase> &desc) {
  std::lock_guard<std::mutex> guard(deviceLock);
  if (deviceHandle.load() != INVALID_HANDLE_VALUE)
    return false;
  // dynamic_cast of a null pointer gives null, so the one test below rejects both an empty `desc`
  // and a descriptor of another type.
  auto *windowsDescriptor = dynamic_cast<const WindowsDeviceDescriptorHandle *>(desc.get());
  if (!windowsDescriptor)
    return false;

  // Bit 1 asks for reading and bit 2 for writing, here and in `share`: 3 sets both. Other bits are
  // ignored.
  DWORD desired = 0;
  if (access & 1)
    desired |= GENERIC_READ;
  if (access & 2)
    desired |= GENERIC_WRITE;
  DWORD shareMode = 0;
  if (share & 1)
    shareMode |= FILE_SHARE_READ;
  if (share & 2)
    shareMode |= FILE_SHARE_WRITE;

  const std::wstring path = windowsDescriptor->path();
  // FILE_FLAG_OVERLAPPED is required by setReport and getReport, which pass an OVERLAPPED record
  // and no byte counter.
  HANDLE h = CreateFileW(path.c_str(), desired, shareMode, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL, nullptr);
  const DWORD error = GetLastError();
  // Stored on failure too, because INVALID_HANDLE_VALUE is the closed state that isOpen tests. The
  // error was read first, before another call could replace it.
  deviceHandle = h;
  if (h == INVALID_HANDLE_VALUE) {
    hidLogLine(std::string("WindowsHidDevice::open_impl") + " CreateFile: " + std::to_string(error));
    return false;
  }
  loadCaps();
  // The worker of the first open ended with the last close: a device opened
  // again gets a new one, so queued requests keep being served.
  startWorker();
  return true;
}

bool WindowsHidDevice::close_impl() { return shutDown(true); }

bool WindowsHidDevice::abandonHandle() { return shutDown(false); }

// Stops the worker whether or not a handle is held, since an unopened device has one as well. The
// result is about the handle: false when there was none, so a second close returns false.
bool WindowsHidDevice::shutDown(bool handleIsOurs) {
  std::list<Task> discarded;
  std::thread oldWorker;
  {
    std::lock_guard<std::mutex> guard(queueLock);
    discarded.swap(queue);
    wake = false;
    stop = true;
    // Moving the thread out leaves `worker` not joinable, which lets a later startWorker create a
    // new one, and gives the thread to just one of two simultaneous closes.
    oldWorker = std::move(worker);
  }
  queueCondition.notify_all();
  for (auto &task : discarded)
    task(true);
  // Must run without queueLock, which the worker needs in order to see `stop`. After the join no
  // worker task can still use its copy of the handle value, so the close below cannot cut into
  // one.
  if (oldWorker.joinable())
    oldWorker.join();

  // Comes before the handle is closed, and tells the handler whether the value may still be used
  // for cancelling.
  WindowsEventHandler::instance()->cancelOperations(this, handleIsOurs);

  std::lock_guard<std::mutex> guard(deviceLock);
  HANDLE h = deviceHandle.load();
  if (h == INVALID_HANDLE_VALUE)
    return false;
  const bool closed = handleIsOurs ? CloseHandle(h) != FALSE : true;
  deviceHandle = INVALID_HANDLE_VALUE;
  return closed;
}

// Inline tasks run with the caller's deviceLock held, so no task may take that lock; the lambdas
// work on copies of the handle value instead.
void WindowsHidDevice::dispatch(Task task) {
  if (!useWorkerThread) {
    task(false);
    return;
  }
  {
    std::lock_guard<std::mutex> guard(queueLock);
    // shutDown sets `stop` under this same lock, so a task is either queued in time to be
    // discarded there or turned away here. Its promise gets an answer in both cases.
    if (!stop) {
      queue.push_back(std::move(task));
      wake = true;
      queueCondition.notify_all();
      return;
    }
  }
  // A close is under way and its worker is gone: answer as discarded.
  task(true);
}

// Queues or runs a feature write. A closed device gives a failed future with id 0 and error 0, a
// null buffer one with ERROR_INVALID_PARAMETER. The bytes are read when the task runs, so the
// caller must leave the buffer alone until the future is ready.
AbstractHidDevice::OpFuture WindowsHidDevice::setFeature(uint8_t reportId, const Buffer &data) {
  std::lock_guard<std::mutex> guard(deviceLock);
  const HANDLE h = deviceHandle.load();
  if (h == INVALID_HANDLE_VALUE)
    return hidutil::makeFailedOpFuture(data, 0, 0);
  if (!data)
    return hidutil::makeFailedOpFuture(data, reportId, ERROR_INVALID_PARAMETER);

  // Held by shared_ptr because Task is a std::function, which needs a copyable callable.
  auto promise = std::make_shared<hidutil::promise<AsyncOpResult>>();
  OpFuture result = promise->get_future();
  Buffer buffer = data;
  dispatch([h, buffer, promise, reportId](bool discard) {
    if (discard) {
      promise->set_value(discardedResult(buffer, reportId));
      return;
    }
    // The HID call expects the report id before the payload: id 5 with the bytes 1, 2 becomes the
    // frame 5, 1, 2.
    std::vector<uint8_t> frame(buffer->size() + 1);
    frame[0] = reportId;
    std::copy(buffer->begin(), buffer->end(), frame.begin() + 1);
    const BOOLEAN ok = HidD_SetFeature(h, frame.data(), static_cast<ULONG>(frame.size()));
    // Read at once, since logging may change the thread's last error.
    const DWORD error = GetLastError();
    if (!ok)
      hidLogLine("HidD_SetFeature gle=" + std::to_string(error));
    promise->set_value(hidutil::makeOpResult(ok != 0, ok ? static_cast<int32_t>(buffer->size()) : -1, buffer, reportId, error));
  });
  return result;
}

// Works like setFeature, but the reply replaces the contents of the caller's buffer, possibly on
// the worker thread. The buffer's size sets the length asked for, so it must be sized beforehand
// and not resized until the future is ready.
AbstractHidDevice::OpFuture WindowsHidDevice::getFeature(uint8_t reportId, const Buffer &bufferIn) {
  std::lock_guard<std::mutex> guard(deviceLock);
  const HANDLE h = deviceHandle.load();
  if (h == INVALID_HANDLE_VALUE)
    return hidutil::makeFailedOpFuture(bufferIn, 0, 0);
  if (!bufferIn)
    return hidutil::makeFailedOpFuture(bufferIn, reportId, ERROR_INVALID_PARAMETER);

  auto promise = std::make_shared<hidutil::promise<AsyncOpResult>>();
  OpFuture result = promise->get_future();
  Buffer buffer = bufferIn;
  dispatch([h, buffer, promise, reportId](bool discard) {
    if (discard) {
      promise->set_value(discardedResult(buffer, reportId));
      return;
    }
    std::vector<uint8_t> frame(buffer->size() + 1);
    frame[0] = reportId;
    std::copy(buffer->begin(), buffer->end(), frame.begin() + 1);
    const BOOLEAN ok = HidD_GetFeature(h, frame.data(), static_cast<ULONG>(frame.size()));
    const DWORD error = GetLastError();
    if (!ok)
      hidLogLine("HidD_GetFeature gle=" + std::to_string(error));
    // The reply without its report id, also on failure (the frame then holds the old bytes).
    std::copy(frame.begin() + 1, frame.end(), buffer->begin());
    promise->set_value(hidutil::makeOpResult(ok != 0, ok ? static_cast<int32_t>(buffer->size()) : -1, buffer, reportId, error));
  });
  return result;
}

// Serves the four string requests; a `kind` other than 1, 2 or 3 means the string at `index`. The
// second try concerns indexed strings alone, whose 64 characters are fewer than 127; the other
// buffers are longer already. If both tries fail, the error of the second is reported.
AbstractHidDevice::StrFuture WindowsHidDevice::stringRequest(int kind, uint32_t index) {
  std::lock_guard<std::mutex> guard(deviceLock);
  const HANDLE h = deviceHandle.load();
  if (h == INVALID_HANDLE_VALUE) {
    hidutil::promise<AsyncStrReqResult> p;
    auto f = p.get_future();
    p.set_value(AsyncStrReqResult());
    return f;
  }
  auto promise = std::make_shared<hidutil::promise<AsyncStrReqResult>>();
  StrFuture result = promise->get_future();
  dispatch([h, promise, kind, index](bool discard) {
    if (discard) {
      promise->set_value(AsyncStrReqResult());
      return;
    }
    size_t chars = kind == 1 ? manufacturerChars
                   : kind == 2 ? productChars
                   : kind == 3 ? serialNumberChars
                               : indexedChars;
    std::vector<WCHAR> text;
    auto ask = [&]() -> BOOLEAN {
      // Sizes the buffer for this try and wipes what an earlier try left. The calls below take
      // bytes, not characters: 64 characters are 128 bytes on Windows.
      text.assign(chars, 0);
      const ULONG bytes = static_cast<ULONG>(chars * sizeof(WCHAR));
      switch (kind) {
      case 1:
        return HidD_GetManufacturerString(h, text.data(), bytes);
      case 2:
        return HidD_GetProductString(h, text.data(), bytes);
      case 3:
        return HidD_GetSerialNumberString(h, text.data(), bytes);
      default:
        return HidD_GetIndexedString(h, index, text.data(), bytes);
      }
    };
    BOOLEAN ok = ask();
    if (!ok && chars < longestStringChars) {
      // The HID library fails a string that does not fit the buffer whole, and
      // the indexed-string buffer is shorter than a device's longest string.
      chars = longestStringChars;
      ok = ask();
    }
    if (ok)
      // A string that fills the whole buffer has no NUL: cut it at the buffer's end.
      promise->set_value(AsyncStrReqResult(true, upToNul(text.data(), text.size()), 0));
    else
      promise->set_value(AsyncStrReqResult(GetLastError()));
  });
  return result;
}

AbstractHidDevice::StrFuture WindowsHidDevice::requestManufacturerString() { return stringRequest(1, 0); }
AbstractHidDevice::StrFuture WindowsHidDevice::requestProductString() { return stringRequest(2, 0); }
AbstractHidDevice::StrFuture WindowsHidDevice::requestSerialNumberString() { return stringRequest(3, 0); }
AbstractHidDevice::StrFuture WindowsHidDevice::requestIndexedString(uint32_t index) {
  return stringRequest(4, index);
}

// Starts the write in the calling thread and never uses the worker. The payload is copied before
// the call returns, so the caller may reuse `data` at once.
AbstractHidDevice::OpFuture WindowsHidDevice::setReport(uint8_t reportId, const Buffer &data) {
  std::lock_guard<std::mutex> guard(deviceLock);
  const HANDLE h = deviceHandle.load();
  if (h == INVALID_HANDLE_VALUE)
    return hidutil::makeFailedOpFuture(data, 0, 0);
  if (!data)
    return hidutil::makeFailedOpFuture(data, 0, ERROR_INVALID_PARAMETER);

  // The system reads from this vector until the write ends, so it must outlive this method; it is
  // handed to the event handler along with the record.
  auto frame = std::make_shared<std::vector<uint8_t>>(data->size() + 1);
  (*frame)[0] = reportId;
  std::copy(data->begin(), data->end(), frame->begin() + 1);

  std::unique_ptr<HidOverlapped> record(new HidOverlapped());
  if (!record->overlapped.hEvent) {
    const DWORD error = GetLastError();
    hidLogLine(std::string("WindowsHidDevice::setReport") + " WriteFile fail " + std::to_string(error));
    return hidutil::makeFailedOpFuture(data, 0, error);
  }
  const BOOL ok = WriteFile(h, frame->data(), static_cast<DWORD>(frame->size()), nullptr, &record->overlapped);
  const DWORD error = GetLastError();
  // ERROR_IO_PENDING means the write is under way. A write that finishes immediately takes the
  // same path, since its event is signalled as well.
  if (!ok && error != ERROR_IO_PENDING) {
    hidLogLine(std::string("WindowsHidDevice::setReport") + " WriteFile fail " + std::to_string(error));
    // HidOverlapped does not close its event, so a transfer that never started must do it here;
    // the unique_ptr frees the record.
    CloseHandle(record->overlapped.hEvent);
    return hidutil::makeFailedOpFuture(data, 0, error);
  }
  hidutil::promise<AsyncOpResult> promise;
  OpFuture result = promise.get_future();
  // release() ends this method's ownership of the record: the handler now has the record, its
  // event and the frame.
  WindowsEventHandler::instance()->addOperation(this, frame, 0, record.release(), promise);
  return result;
}

// Reads straight into the caller's buffer, report id first, so the buffer should have the input
// length from reportLength. It must not be resized or reused before the future is ready, as the
// system writes to its memory.
AbstractHidDevice::OpFuture WindowsHidDevice::getReport(const Buffer &buffer) {
  std::lock_guard<std::mutex> guard(deviceLock);
  const HANDLE h = deviceHandle.load();
  if (h == INVALID_HANDLE_VALUE)
    return hidutil::makeFailedOpFuture(buffer, 0, 0);
  if (!buffer)
    return hidutil::makeFailedOpFuture(buffer, 0, ERROR_INVALID_PARAMETER);

  std::unique_ptr<HidOverlapped> record(new HidOverlapped());
  if (!record->overlapped.hEvent) {
    const DWORD error = GetLastError();
    hidLogLine(std::string("WindowsHidDevice::getReport") + " ReadFile fail " + std::to_string(error));
    return hidutil::makeFailedOpFuture(buffer, 0, error);
  }
  const BOOL ok = ReadFile(h, buffer->data(), static_cast<DWORD>(buffer->size()), nullptr, &record->overlapped);
  const DWORD error = GetLastError();
  if (!ok && error != ERROR_IO_PENDING) {
    hidLogLine(std::string("WindowsHidDevice::getReport") + " ReadFile fail " + std::to_string(error));
    CloseHandle(record->overlapped.hEvent);
    return hidutil::makeFailedOpFuture(buffer, 0, error);
  }
  hidutil::promise<AsyncOpResult> promise;
  OpFuture result = promise.get_future();
  WindowsEventHandler::instance()->addOperation(this, buffer, 0, record.release(), promise);
  return result;
}

// CancelIo reaches the transfers that the calling thread itself started on this handle, not those
// of other threads. A failure, as on a closed device, is just logged.
void WindowsHidDevice::cancelIo() {
  std::lock_guard<std::mutex> guard(deviceLock);
  if (!CancelIo(deviceHandle.load())) {
    const DWORD error = GetLastError();
    hidLogLine("CancelIo failed, " + std::to_string(error));
  }
}

// Builds a tree from the flat table of link collections, in which entries name their parent by
// index and entry 0 is the top-level collection. Returns null when the table cannot be had;
// otherwise the caller receives the root and, through it, its descendants.
HidLinkCollectionNode *WindowsHidDevice::linkCollections() {
  std::lock_guard<std::mutex> guard(deviceLock);
  if (!caps || caps->NumberLinkCollectionNodes == 0)
    return nullptr;
  PHIDP_PREPARSED_DATA preparsed = nullptr;
  if (!HidD_GetPreparsedData(deviceHandle.load(), &preparsed))
    return nullptr;
  std::vector<HIDP_LINK_COLLECTION_NODE> table(caps->NumberLinkCollectionNodes);
  ULONG filled = static_cast<ULONG>(table.size());
  const NTSTATUS status = HidP_GetLinkCollectionNodes(table.data(), &filled, preparsed);
  HidD_FreePreparsedData(preparsed);
  if (status != HIDP_STATUS_SUCCESS || filled == 0)
    return nullptr;
  const size_t count = std::min<size_t>(filled, table.size());

  std::vector<std::unique_ptr<HidLinkCollectionNode>> nodes(count);
  for (size_t i = 0; i < count; ++i) {
    nodes[i].reset(new HidLinkCollectionNode());
    nodes[i]->setIsAlias(table[i].IsAlias != 0);
    nodes[i]->setCollectionType(table[i].CollectionType);
    nodes[i]->setUsage(table[i].LinkUsage);
    nodes[i]->setUsagePage(table[i].LinkUsagePage);
  }
  // A node joins the tree only when its chain of parents reaches the top-level
  // collection: an index out of range or a loop would otherwise lose or free nodes twice.
  auto reachesRoot = [&](size_t i) {
    // The step limit ends a loop: entries 2 and 3 naming each other never reach 0, and after count
    // + 1 steps the answer is false. A chain 3, 1, 0 succeeds on the third pass.
    for (size_t steps = 0; steps <= count; ++steps) {
      if (i == 0)
        return true;
      const size_t parent = table[i].Parent;
      if (parent >= count || parent == i)
        return false;
      i = parent;
    }
    return false;
  };
  // Parents by address: a parent attached earlier no longer sits in `nodes`.
  std::vector<HidLinkCollectionNode *> byIndex(count);
  for (size_t i = 0; i < count; ++i)
    byIndex[i] = nodes[i].get();
  // A parent may have a higher index than its child and be attached later. That works because the
  // child's chain, which passed the test, includes the parent's.
  for (size_t i = 1; i < count; ++i) {
    if (reachesRoot(i))
      byIndex[table[i].Parent]->addChild(nodes[i].release());
  }
  // Children were attached in index order; every node not attached is dropped here.
  for (size_t i = 1; i < count; ++i)
    nodes[i].reset();
  return nodes[0].release();
}

// Letter case of the digits does not matter, but `key` must match exactly. An id of 0 looks the
// same as an absent key, and parentVidPid treats both as none.
uint16_t hexIdAfter(const std::wstring &deviceId, const std::wstring &key) {
  const size_t at = deviceId.find(key);
  if (at == std::wstring::npos)
    return 0;
  std::wstring digits = deviceId.substr(at + key.size(), 4);
  size_t first = 0;
  while (first < digits.size() && digits[first] == L'0')
    ++first;
  uint16_t value = 0;
  // Four hex digits at most fit 16 bits without overflow. For "00a3" the leading zeros are
  // skipped, then 10 and 10 * 16 + 3 give 163.
  for (size_t i = first; i < digits.size(); ++i) {
    const wchar_t c = digits[i];
    unsigned d = 0;
    if (c >= L'0' && c <= L'9')
      d = static_cast<unsigned>(c - L'0');
    else if (c >= L'a' && c <= L'f')
      d = static_cast<unsigned>(c - L'a' + 10);
    else if (c >= L'A' && c <= L'F')
      d = static_cast<unsigned>(c - L'A' + 10);
    value = static_cast<uint16_t>(value * 16 + d);
  }
  return value;
}

// Climbs one parent at a time and moves `result` up while the ids stay the same; the id of `node`
// itself is never read. If the ancestors carry 1234/0001, 1234/0001 and 1234/0002, the second is
// returned. Any failed call ends the climb with the best node so far.
DEVINST WindowsHidDevice::parentVidPid(DEVINST node) {
  DEVINST result = node;
  DEVINST current = 0;
  if (CM_Get_Parent(&current, node, 0) != CR_SUCCESS)
    return result;
  // Negative marks that no ids are remembered yet; real ids are never negative.
  int rememberedVid = -1;
  int rememberedPid = -1;
  for (;;) {
    std::wstring id;
    if (!readDeviceId(current, id))
      return result;
    id = asciiLower(id);
    const uint16_t vid = hexIdAfter(id, L"vid_");
    const uint16_t pid = hexIdAfter(id, L"pid_");
    if (vid == 0 || pid == 0)
      return result;
    if (rememberedVid < 0) {
      rememberedVid = vid;
      rememberedPid = pid;
    } else if (vid != rememberedVid || pid != rememberedPid) {
      return result;
    }
    result = current;
    DEVINST up = 0;
    if (CM_Get_Parent(&up, result, 0) != CR_SUCCESS)
      return result;
    current = up;
  }
}

// Looks at the first interface alone, index 0. An empty string stands for every failure as well as
// for no match.
std::wstring WindowsHidDevice::enumerateInterfaces(const std::wstring &enumerator, const GUID *interfaceClass) {
  HDEVINFO set = SetupDiGetClassDevsW(interfaceClass, enumerator.c_str(), nullptr,
                                      DIGCF_PRESENT | DIGCF_ALLCLASSES | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE)
    return std::wstring();
  std::wstring path;
  SP_DEVICE_INTERFACE_DATA data;
  std::memset(&data, 0, sizeof(data));
  data.cbSize = sizeof(data);
  if (SetupDiEnumDeviceInterfaces(set, nullptr, interfaceClass, 0, &data)) {
    DWORD required = 0;
    // This sizing call is expected to fail for want of a buffer; what counts is `required`, which
    // stays 0 if no size could be found and is then rejected below.
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
    const size_t fixedPart = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    if (required > fixedPart) {
      // DWORD storage keeps the record aligned.
      std::vector<DWORD> storage((required + sizeof(DWORD) - 1) / sizeof(DWORD) + 1, 0);
      auto *detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(storage.data());
      // The size of the record's fixed part as this platform lays it out.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr))
        path = upToNul(detail->DevicePath, (required - fixedPart) / sizeof(WCHAR));
    }
  }
  SetupDiDestroyDeviceInfoList(set);
  return path;
}

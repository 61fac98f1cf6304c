// Files: host files (firmware images, the standard streams) and simulated
// device files opened by interface path, with overlapped I/O and cancellation.
#include <windows.h>
#include <winapi_detail/faults.h>
#include <winapi_detail/test_hooks.h>

#include "internal/device_handles.h"
#include "internal/kernel_object.h"
#include "internal/objects.h"
#include "internal/text.h"

#include <sim/kernel_bridge.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <list>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace winapi_internal;
using winapi_detail::shouldFail;

namespace {

// ---------------------------------------------------------------------------
// Status values kept in OVERLAPPED::Internal, as NTSTATUS codes so that
// HasOverlappedIoCompleted and callers reading Internal see what Windows shows.
// Errors without a matching status travel in a customer-coded status.
struct StatusMap {
  DWORD status;
  DWORD error;
};
// The table is searched in both directions and the first match wins, so a status or an error must
// not appear in two rows, or a code would come back changed from the round trip.
constexpr StatusMap kStatusMap[] = {
    {0xC0000120u, ERROR_OPERATION_ABORTED},  {0xC000009Du, ERROR_DEVICE_NOT_CONNECTED},
    {0xC0000001u, ERROR_GEN_FAILURE},        {0xC000000Du, ERROR_INVALID_PARAMETER},
    {0xC0000010u, ERROR_INVALID_FUNCTION},   {0xC0000023u, ERROR_INSUFFICIENT_BUFFER},
    {0xC00000B5u, ERROR_SEM_TIMEOUT},        {0xC000009Cu, ERROR_CRC},
    {0xC0000022u, ERROR_ACCESS_DENIED},      {0xC0000008u, ERROR_INVALID_HANDLE},
    {0x80000005u, ERROR_MORE_DATA},          {0xC0000011u, ERROR_HANDLE_EOF},
    {0xC00000BBu, ERROR_NOT_SUPPORTED},
};
constexpr DWORD kCustomerStatus = 0xE0000000u;

// A failed transfer never turns into STATUS_PENDING here: the result is a table row or a value
// starting with 0xE000. A waiter in GetOverlappedResult relies on that to see the transfer as
// ended.
DWORD statusFromError(DWORD error) {
  if (error == 0) return 0;
  for (const StatusMap &m : kStatusMap)
    if (m.error == error) return m.status;
  // ERROR_BUSY, for example, is 170 (0xAA) and has no row, so it is kept as 0xE00000AA and
  // errorFromStatus gives 170 back. Just the low 16 bits of an error survive this way.
  return kCustomerStatus | (error & 0xFFFFu);
}

DWORD errorFromStatus(DWORD status) {
  if (status == 0) return 0;
  for (const StatusMap &m : kStatusMap)
    if (m.status == status) return m.error;
  if ((status & 0xFFFF0000u) == kCustomerStatus) return status & 0xFFFFu;
  // STATUS_PENDING would also end up here as a general failure, so a caller has to rule it out
  // first, as GetOverlappedResult does.
  return ERROR_GEN_FAILURE;
}

// The release store pairs with the acquire in loadStatus. A caller that polls the record without
// syncMutex() and sees the final status then also sees the byte count, provided InternalHigh was
// written before this call.
void storeStatus(LPOVERLAPPED ov, DWORD status) {
  __atomic_store_n(&ov->Internal, static_cast<ULONG_PTR>(status), __ATOMIC_RELEASE);
}
DWORD loadStatus(const OVERLAPPED *ov) {
  return static_cast<DWORD>(__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE));
}

// ---------------------------------------------------------------------------
class HostFile : public KernelObject {
public:
  HostFile(int fd, DWORD access, bool ownsFd) : KernelObject(ObjectKind::HostFile), fd(fd), access(access), ownsFd(ownsFd) {}
  // The descriptor is closed when the last reference goes, not when the handle is closed, so a
  // transfer still running on another thread keeps a valid descriptor. The standard streams are
  // opened with ownsFd false and stay open.
  ~HostFile() override {
    if (ownsFd && fd >= 0) ::close(fd);
  }
  bool waitable() const override { return true; }
  bool signalled(DWORD) const override { return state; }
  const int fd;
  const DWORD access;
  const bool ownsFd;
  bool state = true; // set when an I/O on the file ends (guarded by syncMutex)
};

class DeviceFileObject;

// One transfer on a device file; lives until its completion has run.
struct PendingIo {
  LPOVERLAPPED ov = nullptr; // the caller's record; untouched once completed
  // Holding the object itself lets the completion signal the event even when the caller has closed
  // its handle in the meantime.
  std::shared_ptr<EventObject> event;
  // Weak, because the file's pending list owns this record; a strong pointer back would form a
  // cycle and keep both alive until the transfer ended.
  std::weak_ptr<DeviceFileObject> file;
  // The thread that started the transfer. CancelIo and the clean-up at a thread's end pick
  // transfers by it.
  DWORD tid = 0;
  // Valid once idKnown is set, which happens after submit has returned. A cancel that comes
  // earlier can just set cancelRequested, and deviceTransfer carries it out.
  uint64_t requestId = 0;
  bool idKnown = false;
  bool cancelRequested = false;
  // Set once, by the first report of an end or by a refused submit; completeIo ignores whatever is
  // reported after that.
  bool completed = false;
  bool endedInSubmit = false; // ended before the machine's submit returned: no pending I/O
  DWORD error = 0;
  DWORD bytes = 0;
};

// An open device file. Transfers enter the pending list before they are submitted and leave it
// when they complete or are refused, so cancellation finds them through this list. Once the last
// handle is closed, `device` is null and new transfers fail with ERROR_INVALID_HANDLE.
class DeviceFileObject : public KernelObject {
public:
  DeviceFileObject(std::shared_ptr<sim::DeviceFile> device, DWORD access, bool overlapped)
      : KernelObject(ObjectKind::DeviceFile), device(std::move(device)), access(access), overlapped(overlapped) {}
  bool waitable() const override { return true; }
  bool signalled(DWORD) const override { return state; }
  void onLastHandleClosed() override;

  // Both guarded by syncMutex(); `device` is dropped at close so that the
  // machine sees the file closed.
  std::shared_ptr<sim::DeviceFile> device;
  std::list<std::shared_ptr<PendingIo>> pending;
  const DWORD access;
  const bool overlapped;
  // Cleared when a transfer starts and set when one ends. With several transfers in flight it says
  // that one of them has ended, not which one, so callers with overlapping transfers need events
  // of their own.
  bool state = true;
};

// Every open device file, so that a thread's end can cancel the transfers it
// started, as Windows does for I/O that is not tied to a completion port.
struct OpenDeviceFiles {
  std::mutex lock;
  std::vector<std::weak_ptr<DeviceFileObject>> files;
};
OpenDeviceFiles &openDeviceFiles() {
  // Never deleted, so the list can still be used by threads that end while static objects are
  // being destroyed. The same holds for views().
  static OpenDeviceFiles *f = new OpenDeviceFiles;
  return *f;
}

void cancelThreadIo(DWORD tid);

void rememberDeviceFile(const std::shared_ptr<DeviceFileObject> &file) {
  OpenDeviceFiles &open = openDeviceFiles();
  std::lock_guard<std::mutex> guard(open.lock);
  // Entries of destroyed files are dropped at each open; nothing else shrinks the list.
  open.files.erase(std::remove_if(open.files.begin(), open.files.end(),
                                  [](const std::weak_ptr<DeviceFileObject> &w) { return w.expired(); }),
                   open.files.end());
  open.files.push_back(file);
  addThreadExitHook(cancelThreadIo);
}

std::shared_ptr<sim::DeviceFile> deviceOf(const std::shared_ptr<DeviceFileObject> &file) {
  // The returned copy keeps the device object alive for the caller even if another thread closes
  // the file right after the lock is released.
  std::lock_guard<std::mutex> guard(syncMutex());
  return file->device;
}

// The transfer whose submit this thread is in, if any.
thread_local const PendingIo *t_submitting = nullptr;

// Runs when the machine reports the end of a transfer: from its bus thread, or
// inside submit when it succeeds at once. Nothing of ours is locked while the
// machine calls.
void completeIo(const std::shared_ptr<PendingIo> &io, uint32_t error, uint32_t bytes) {
  {
    std::lock_guard<std::mutex> guard(syncMutex());
    // A transfer ends once. This also drops a report for a transfer whose submit was refused, so
    // the caller's record, which may be gone by then, is not written.
    if (io->completed) return;
    io->completed = true;
    // t_submitting belongs to the running thread, so the comparison holds just when the machine
    // reports the end from inside this transfer's own submit. An end reported by the bus thread
    // finds another value there and leaves the flag false.
    io->endedInSubmit = t_submitting == io.get();
    io->error = error;
    io->bytes = bytes;
    // The file may already be destroyed when a late completion arrives; the caller's record and
    // event are still served below.
    if (std::shared_ptr<DeviceFileObject> file = io->file.lock()) {
      file->pending.remove(io);
      file->state = true;
    }
    if (io->ov) {
      // The count goes first: once the status is no longer STATUS_PENDING, a polling caller may
      // read InternalHigh or reuse the record.
      io->ov->InternalHigh = bytes;
      storeStatus(io->ov, statusFromError(error));
    }
    if (io->event) io->event->state = true;
  }
  syncCondition().notify_all();
}

// Starts a transfer; returns TRUE/FALSE as ReadFile and WriteFile do.
BOOL deviceTransfer(const std::shared_ptr<DeviceFileObject> &file, bool write, void *buffer, DWORD length,
                    LPDWORD transferred, LPOVERLAPPED ov) {
  // The reverse is allowed: a handle opened without FILE_FLAG_OVERLAPPED may pass a record. It is
  // filled in at the end, but the call still waits.
  if (file->overlapped && !ov) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD needed = write ? GENERIC_WRITE : GENERIC_READ;
  // Just the generic rights count. A handle opened with GENERIC_READ fails a write here, and one
  // opened with access 0 fails both directions.
  if (!(file->access & needed) && !(file->access & GENERIC_ALL)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!buffer && length > 0) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  auto io = std::make_shared<PendingIo>();
  io->ov = ov;
  io->file = file;
  io->tid = currentThreadId();
  if (ov && ov->hEvent) {
    // Looked up before anything is recorded, so a bad event handle fails the call with the record
    // untouched and nothing in the pending list.
    io->event = lookupAs<EventObject>(ov->hEvent, ObjectKind::Event);
    if (!io->event) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  std::shared_ptr<sim::DeviceFile> device;
  {
    std::lock_guard<std::mutex> guard(syncMutex());
    // The local copy keeps the device alive through submit and cancel. It is null when the last
    // handle was closed by another thread after this call had looked up the file.
    device = file->device;
    if (!device) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // All of this has to precede the submit. The transfer may end inside submit, and resetting the
    // record, the event or the file afterwards would wipe out that completion and leave a waiter
    // hanging.
    if (ov) {
      ov->InternalHigh = 0;
      storeStatus(ov, STATUS_PENDING);
    }
    if (io->event) io->event->state = false;
    file->state = false;
    file->pending.push_back(io);
  }
  // The callback holds its own reference to the transfer, so the record outlives this call when
  // the transfer is still running at the return.
  auto done = [io](uint32_t error, uint32_t bytes) { completeIo(io, error, bytes); };
  uint64_t id = 0;
  t_submitting = io.get();
  const uint32_t refused = write ? device->submitWrite(static_cast<const uint8_t *>(buffer), length, done, id)
                                 : device->submitRead(static_cast<uint8_t *>(buffer), length, done, id);
  t_submitting = nullptr;
  if (refused) {
    // Refused before it went to the device: as on Windows, the record is not
    // written and its event is not signalled, so a wait on either would hang.
    {
      std::lock_guard<std::mutex> guard(syncMutex());
      // Marked as completed so that neither a late report nor a cancel acts on it any more.
      io->completed = true;
      file->pending.remove(io);
    }
    SetLastError(refused);
    return FALSE;
  }
  bool cancelNow = false;
  {
    // The id is published under the same lock that cancelTransfers takes. A cancel therefore
    // either finds the id and uses it, or has left cancelRequested for this check; no request
    // falls between the two.
    std::unique_lock<std::mutex> lock(syncMutex());
    io->requestId = id;
    io->idKnown = true;
    cancelNow = io->cancelRequested && !io->completed;
    // A handle opened without FILE_FLAG_OVERLAPPED transfers synchronously.
    if (!file->overlapped && !cancelNow)
      while (!io->completed) syncCondition().wait(lock);
  }
  if (cancelNow) {
    // Called with syncMutex() released, because completeIo locks it and a completion reported from
    // within cancel would deadlock.
    device->cancel(id);
    // Cancelling is a request; a synchronous call must still wait for the reported end, since the
    // buffer stays in use until then.
    if (!file->overlapped) {
      std::unique_lock<std::mutex> lock(syncMutex());
      while (!io->completed) syncCondition().wait(lock);
    }
  }
  std::lock_guard<std::mutex> guard(syncMutex());
  // What went to the device is pending for the caller, even when it has ended
  // by now, as a request that the driver pended.
  if (file->overlapped && !io->endedInSubmit) {
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  // Reached by synchronous transfers and by overlapped ones that ended inside submit. The count is
  // stored before the error is checked, so a transfer that failed midway still reports its bytes.
  if (transferred) *transferred = io->bytes;
  if (io->error) {
    SetLastError(io->error);
    return FALSE;
  }
  return TRUE;
}

// Asks the machine to cancel the chosen transfers of a file. Transfers whose
// request id is not known yet are cancelled by their starter once it is.
// With `close`, the file lets go of its device afterwards.
template <class Pick> size_t cancelTransfers(DeviceFileObject &file, Pick pick, bool close = false) {
  std::vector<uint64_t> ids;
  std::shared_ptr<sim::DeviceFile> device;
  size_t found = 0;
  {
    std::lock_guard<std::mutex> guard(syncMutex());
    // The local reference keeps the device usable after file.device is reset, for the cancels and
    // the close below.
    device = file.device;
    if (close) file.device.reset();
    // Ids are collected under the lock and used after it is released. A completion takes the same
    // lock and removes its entry from this list, so cancelling inside the loop could deadlock or
    // break the iteration.
    for (auto &io : file.pending) {
      if (io->completed || !pick(*io)) continue;
      // Deferred cancels count as well, so CancelIoEx reports success for a transfer whose submit
      // has not returned yet.
      ++found;
      if (io->idKnown) ids.push_back(io->requestId);
      else io->cancelRequested = true;
    }
  }
  if (device) {
    // Cancels go out before the close, and the entries stay in the pending list until completeIo
    // removes them.
    for (uint64_t id : ids) device->cancel(id);
    if (close) device->close();
  }
  return found;
}

void cancelThreadIo(DWORD tid) {
  std::vector<std::shared_ptr<DeviceFileObject>> files;
  {
    OpenDeviceFiles &open = openDeviceFiles();
    std::lock_guard<std::mutex> guard(open.lock);
    // Strong references are taken first and the list's lock is dropped before cancelling, so that
    // lock and syncMutex() are not held together and no file is destroyed halfway through.
    for (auto &w : open.files)
      if (auto f = w.lock()) files.push_back(f);
  }
  for (auto &f : files) cancelTransfers(*f, [tid](const PendingIo &io) { return io.tid == tid; });
}

// Closing the handle cancels every transfer on it, whichever thread started it.
void DeviceFileObject::onLastHandleClosed() {
  // Resetting the device in the same locked step as picking the transfers leaves no gap: a
  // transfer started later finds a null device, and one already listed gets cancelled.
  cancelTransfers(*this, [](const PendingIo &) { return true; }, true);
}

// ---------------------------------------------------------------------------
// Host files.
DWORD errorFromErrno(int e) {
  // ENOENT alone cannot tell a missing file from a missing directory; openHostFile looks further,
  // while the other callers pass on ERROR_FILE_NOT_FOUND. An errno without a case becomes
  // ERROR_GEN_FAILURE.
  switch (e) {
  case ENOENT: return ERROR_FILE_NOT_FOUND;
  case ENOTDIR: return ERROR_PATH_NOT_FOUND;
  case EACCES:
  case EPERM:
  case EISDIR:
  case EROFS: return ERROR_ACCESS_DENIED;
  case EEXIST: return ERROR_FILE_EXISTS;
  case EMFILE:
  case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
  case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
  case ENOSPC: return ERROR_DISK_FULL;
  case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
  case EINVAL: return ERROR_INVALID_PARAMETER;
  case EBADF: return ERROR_INVALID_HANDLE;
  case EBUSY: return ERROR_BUSY;
  case EPIPE: return ERROR_BROKEN_PIPE;
  default: return ERROR_GEN_FAILURE;
  }
}

bool isDevicePath(const std::wstring &path) {
  return path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' && (path[2] == L'?' || path[2] == L'.') &&
         path[3] == L'\\';
}

HANDLE openHostFile(const std::wstring &path, DWORD access, DWORD disposition, DWORD flags) {
  int mode = O_RDONLY;
  const bool read = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
  const bool write = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  // Read and write access with OPEN_ALWAYS, for example, gives O_RDWR | O_CREAT. Without write
  // access, even with access 0, the descriptor is read-only.
  if (write) mode = read ? O_RDWR : O_WRONLY;
  switch (disposition) {
  case CREATE_NEW: mode |= O_CREAT | O_EXCL; break;
  case CREATE_ALWAYS: mode |= O_CREAT | O_TRUNC; break;
  case OPEN_EXISTING: break;
  case OPEN_ALWAYS: mode |= O_CREAT; break;
  case TRUNCATE_EXISTING:
    if (!write) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    mode |= O_TRUNC;
    break;
  default: SetLastError(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
  }
  const std::string native = toUtf8(path);
  struct stat before {};
  // Asked before the open, because afterwards a file that was just created looks the same as one
  // that was there.
  const bool existed = ::stat(native.c_str(), &before) == 0;
  // POSIX lets a directory be opened for reading, so the open alone would not refuse it.
  if (existed && S_ISDIR(before.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  const int fd = ::open(native.c_str(), mode | O_CLOEXEC, 0666);
  if (fd < 0) {
    DWORD error = errorFromErrno(errno);
    // A missing directory on the way is a missing path, as Windows tells it.
    if (error == ERROR_FILE_NOT_FOUND) {
      // For "fw/a.bin" the parent "fw" is checked; if it is missing, the error becomes
      // ERROR_PATH_NOT_FOUND. A bare name or a file directly under the root has no parent to check
      // and keeps ERROR_FILE_NOT_FOUND.
      const size_t slash = native.find_last_of('/');
      struct stat dir {};
      if (slash != std::string::npos && slash > 0 && ::stat(native.substr(0, slash).c_str(), &dir) != 0)
        error = ERROR_PATH_NOT_FOUND;
    }
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE h = insertHandle(std::make_shared<HostFile>(fd, access, true));
  (void)flags;
  const bool reportsExisting = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  // The last error is part of a successful result: CREATE_ALWAYS and OPEN_ALWAYS tell through it
  // whether the file was there before. It is set last so that no earlier step can overwrite it.
  SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return h;
}

BOOL hostTransfer(HostFile &file, bool write, void *buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED ov) {
  const DWORD needed = write ? GENERIC_WRITE : GENERIC_READ;
  if (!(file.access & needed) && !(file.access & GENERIC_ALL)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!buffer && length > 0) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  std::shared_ptr<EventObject> event;
  if (ov && ov->hEvent) {
    event = lookupAs<EventObject>(ov->hEvent, ObjectKind::Event);
    if (!event) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  // OffsetHigh 1 and Offset 0x10 give 0x100000010. With a record, pread and pwrite use this offset
  // and leave the descriptor's own position alone; without one, read and write use that position
  // and advance it.
  off_t offset = ov ? static_cast<off_t>((static_cast<uint64_t>(ov->OffsetHigh) << 32) | ov->Offset) : 0;
  DWORD done = 0;
  DWORD error = 0;
  char *p = static_cast<char *>(buffer);
  // A short count is not the end. If 4096 bytes are asked for and 1000 arrive, the next round asks
  // for 3096 at p + 1000. An error midway keeps the bytes counted so far.
  while (done < length) {
    ssize_t n;
    if (write) n = ov ? ::pwrite(file.fd, p + done, length - done, offset + done) : ::write(file.fd, p + done, length - done);
    else n = ov ? ::pread(file.fd, p + done, length - done, offset + done) : ::read(file.fd, p + done, length - done);
    if (n < 0) {
      // A signal interrupted the call before it moved a byte, so the same piece is tried again.
      if (errno == EINTR) continue;
      error = errorFromErrno(errno);
      break;
    }
    if (n == 0) break; // end of file
    done += static_cast<DWORD>(n);
  }
  // Reading at the end of the file is success with 0 bytes, except through an
  // OVERLAPPED record, where Windows reports the end.
  if (!error && ov && !write && done == 0 && length > 0) error = ERROR_HANDLE_EOF;
  if (transferred) *transferred = done;
  // The transfer has ended by now, so the record goes straight to its final status and never shows
  // STATUS_PENDING. The count is again written before the status.
  if (ov) {
    std::lock_guard<std::mutex> guard(syncMutex());
    ov->InternalHigh = done;
    storeStatus(ov, statusFromError(error));
    if (event) event->state = true;
    file.state = true;
  }
  // Without a record no waitable state was changed, so there is nobody to wake.
  if (ov) syncCondition().notify_all();
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

// Owns a duplicate of the file's descriptor, so a mapping stays usable after the file handle is
// closed. The size is fixed at creation and bounds the views that MapViewOfFile hands out.
class MappingObject : public KernelObject {
public:
  MappingObject(int fd, uint64_t size, bool writable)
      : KernelObject(ObjectKind::Mapping), fd(fd), size(size), writable(writable) {}
  ~MappingObject() override { ::close(fd); }
  const int fd;
  const uint64_t size;
  const bool writable;
};

// Lengths of the live views by start address. munmap needs the length, but UnmapViewOfFile is
// given just the address.
struct Views {
  std::mutex lock;
  std::map<const void *, size_t> lengths;
};
Views &views() {
  static Views *v = new Views;
  return *v;
}

} // namespace

// ---------------------------------------------------------------------------
namespace winapi_internal {
std::shared_ptr<sim::DeviceFile> deviceFileFromHandle(HANDLE handle) {
  std::shared_ptr<DeviceFileObject> file = lookupAs<DeviceFileObject>(handle, ObjectKind::DeviceFile);
  // Null has three causes: the handle is not open, it belongs to another kind of object, or the
  // file has already let go of its device.
  return file ? deviceOf(file) : nullptr;
}
} // namespace winapi_internal

bool winapi_detail::isDeviceFile(HANDLE handle) { return winapi_internal::deviceFileFromHandle(handle) != nullptr; }

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode, LPSECURITY_ATTRIBUTES,
                          DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes, HANDLE) {
  if (shouldFail("CreateFileW")) return INVALID_HANDLE_VALUE;
  if (!lpFileName || !*lpFileName) {
    // A null name is a bad parameter, while an empty one is a path that leads nowhere.
    SetLastError(lpFileName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const std::wstring path(lpFileName);
  if (!isDevicePath(path)) return openHostFile(path, dwDesiredAccess, dwCreationDisposition, dwFlagsAndAttributes);
  // A device cannot be created or truncated, so just the dispositions that open something existing
  // pass.
  if (dwCreationDisposition != OPEN_EXISTING && dwCreationDisposition != OPEN_ALWAYS) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  uint32_t error = 0;
  std::shared_ptr<sim::DeviceFile> device = sim::openDeviceFile(path, dwDesiredAccess, dwShareMode, error);
  if (!device) {
    // Falls back to ERROR_FILE_NOT_FOUND when the open failed without giving a reason, so that a
    // failure does not leave 0 as the last error.
    SetLastError(error ? error : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  const bool overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
  auto file = std::make_shared<DeviceFileObject>(std::move(device), dwDesiredAccess, overlapped);
  // Done before the handle exists, so no transfer can start on a file that cancelThreadIo would
  // not find.
  rememberDeviceFile(file);
  HANDLE h = insertHandle(file);
  SetLastError(ERROR_SUCCESS);
  return h;
}

static BOOL transfer(const char *name, HANDLE hFile, bool write, void *buffer, DWORD length, LPDWORD transferred,
                     LPOVERLAPPED ov) {
  // Comes before anything is written, so a failure injected here leaves the count and the record
  // as they were.
  if (shouldFail(name)) return FALSE;
  // Windows clears the count first, also for a transfer that stays pending.
  if (transferred) *transferred = 0;
  // This reference keeps the object alive for the whole transfer, even when another thread closes
  // the handle meanwhile.
  std::shared_ptr<KernelObject> object = lookupHandle(hFile);
  if (object && object->kind == ObjectKind::DeviceFile)
    return deviceTransfer(std::static_pointer_cast<DeviceFileObject>(object), write, buffer, length, transferred, ov);
  if (object && object->kind == ObjectKind::HostFile)
    return hostTransfer(static_cast<HostFile &>(*object), write, buffer, length, transferred, ov);
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped) {
  return transfer("ReadFile", hFile, false, lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped) {
  // The const is dropped just to share one signature; with `write` true the buffer is passed on
  // for reading only.
  return transfer("WriteFile", hFile, true, const_cast<void *>(lpBuffer), nNumberOfBytesToWrite,
                  lpNumberOfBytesWritten, lpOverlapped);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
  if (shouldFail("GetOverlappedResult")) return FALSE;
  if (!lpOverlapped) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // When the transfer has already ended, neither handle is looked at and the event keeps its
  // signal.
  if (loadStatus(lpOverlapped) == STATUS_PENDING) {
    if (!bWait) {
      SetLastError(ERROR_IO_INCOMPLETE);
      return FALSE;
    }
    // Without an event Windows waits on the file itself.
    std::shared_ptr<KernelObject> waitOn =
        lpOverlapped->hEvent ? lookupHandle(lpOverlapped->hEvent) : lookupHandle(hFile);
    if (!waitOn || !waitOn->waitable()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    // The loop watches the record's status, not the event or the file, since those may be
    // signalled by another transfer. completeIo changes the status under this mutex and then
    // notifies, so the wake-up cannot be missed.
    std::unique_lock<std::mutex> lock(syncMutex());
    while (loadStatus(lpOverlapped) == STATUS_PENDING) syncCondition().wait(lock);
    // The wait consumed the signal of an auto-reset event.
    if (waitOn->kind == ObjectKind::Event) acquireObject(waitOn, currentThreadId());
  }
  const DWORD error = errorFromStatus(loadStatus(lpOverlapped));
  // Stored for a failed transfer too, so a caller can see how much arrived before the error.
  // Reading it after the status relies on the acquire in loadStatus.
  if (lpNumberOfBytesTransferred) *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

BOOL WINAPI CancelIo(HANDLE hFile) {
  if (shouldFail("CancelIo")) return FALSE;
  std::shared_ptr<KernelObject> object = lookupHandle(hFile);
  if (!object || (object->kind != ObjectKind::DeviceFile && object->kind != ObjectKind::HostFile)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Picks just the calling thread's transfers and succeeds even when there are none. Host files
  // have nothing to cancel, because hostTransfer finishes before it returns.
  if (object->kind == ObjectKind::DeviceFile) {
    const DWORD tid = currentThreadId();
    cancelTransfers(static_cast<DeviceFileObject &>(*object), [tid](const PendingIo &io) { return io.tid == tid; });
  }
  return TRUE;
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
  if (shouldFail("CancelIoEx")) return FALSE;
  std::shared_ptr<KernelObject> object = lookupHandle(hFile);
  if (!object || (object->kind != ObjectKind::DeviceFile && object->kind != ObjectKind::HostFile)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Picks transfers of whichever thread; a null record picks all of them on this file. Success
  // means that cancellation was requested, and the end still arrives through completeIo. For a
  // host file the count stays 0, which gives ERROR_NOT_FOUND.
  size_t found = 0;
  if (object->kind == ObjectKind::DeviceFile)
    found = cancelTransfers(static_cast<DeviceFileObject &>(*object),
                            [lpOverlapped](const PendingIo &io) { return !lpOverlapped || io.ov == lpOverlapped; });
  if (found == 0) {
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}

static std::shared_ptr<HostFile> hostFile(HANDLE hFile) {
  std::shared_ptr<KernelObject> object = lookupHandle(hFile);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (object->kind != ObjectKind::HostFile) {
    // A device file is a valid handle that lacks these operations, hence a different error from
    // that for events, threads or mappings.
    SetLastError(object->kind == ObjectKind::DeviceFile ? ERROR_INVALID_FUNCTION : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return std::static_pointer_cast<HostFile>(object);
}

static BOOL fileSize(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  // Has no shouldFail check of its own, so GetFileSize and GetFileSizeEx are each tested under
  // their own name.
  std::shared_ptr<HostFile> file = hostFile(hFile);
  if (!file) return FALSE;
  struct stat st {};
  if (::fstat(file->fd, &st) != 0) {
    SetLastError(errorFromErrno(errno));
    return FALSE;
  }
  if (!lpFileSize) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  lpFileSize->QuadPart = static_cast<LONGLONG>(st.st_size);
  return TRUE;
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
  if (shouldFail("GetFileSizeEx")) return FALSE;
  return fileSize(hFile, lpFileSize);
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
  if (shouldFail("GetFileSize")) return INVALID_FILE_SIZE;
  LARGE_INTEGER size;
  if (!fileSize(hFile, &size)) return INVALID_FILE_SIZE;
  // A size of 0x100000005 gives 1 here and 5 as the return value.
  if (lpFileSizeHigh) *lpFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(size.QuadPart) >> 32);
  // A size whose low part looks like the error value is told apart by the last error.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size.QuadPart);
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod) {
  std::shared_ptr<HostFile> file = hostFile(hFile);
  if (!file) return FALSE;
  const int whence = dwMoveMethod == FILE_BEGIN ? SEEK_SET
                     : dwMoveMethod == FILE_CURRENT ? SEEK_CUR
                     : dwMoveMethod == FILE_END ? SEEK_END
                                                : -1;
  if (whence < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The target is worked out from a base so that a negative one can be refused by its own error.
  // From the end of a 100-byte file, -10 leads to 90, while -120 gives ERROR_NEGATIVE_SEEK.
  const off_t base = whence == SEEK_SET ? 0 : ::lseek(file->fd, 0, whence);
  if (base < 0 || (liDistanceToMove.QuadPart < 0 && -liDistanceToMove.QuadPart > base)) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return FALSE;
  }
  // A position past the end is accepted; the file grows when something is written there.
  const off_t position = ::lseek(file->fd, base + liDistanceToMove.QuadPart, SEEK_SET);
  if (position < 0) {
    SetLastError(errorFromErrno(errno));
    return FALSE;
  }
  if (lpNewFilePointer) lpNewFilePointer->QuadPart = position;
  return TRUE;
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod) {
  LARGE_INTEGER distance;
  // With a high part, the low part is an unsigned half: high 1 and low 0x80000000 make
  // 0x180000000, where sign extension would have overwritten the high half. High -1 with low -10
  // is -10. Without a high part the distance is a signed 32-bit number.
  distance.QuadPart = lpDistanceToMoveHigh
                          ? static_cast<LONGLONG>((static_cast<uint64_t>(static_cast<uint32_t>(*lpDistanceToMoveHigh))
                                                   << 32) |
                                                  static_cast<uint32_t>(lDistanceToMove))
                          : lDistanceToMove;
  LARGE_INTEGER position;
  if (!SetFilePointerEx(hFile, distance, &position, dwMoveMethod)) return INVALID_SET_FILE_POINTER;
  if (lpDistanceToMoveHigh) *lpDistanceToMoveHigh = static_cast<LONG>(position.QuadPart >> 32);
  // The low half of a valid position can equal INVALID_SET_FILE_POINTER; the cleared last error
  // tells that case from a failure.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(position.QuadPart);
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
  std::shared_ptr<HostFile> file = hostFile(hFile);
  if (!file) return FALSE;
  // fsync gives EINVAL for descriptors that cannot be synchronised, such as pipes and terminals,
  // and EROFS has nothing to write; both count as flushed.
  if (::fsync(file->fd) != 0 && errno != EINVAL && errno != EROFS) {
    SetLastError(errorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
  if (!lpFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  struct stat st {};
  if (::stat(toUtf8(lpFileName).c_str(), &st) != 0) {
    SetLastError(errorFromErrno(errno));
    return INVALID_FILE_ATTRIBUTES;
  }
  if (S_ISDIR(st.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
  // Goes by the owner's write bit, not by what the caller may really do: mode 0644 gives the
  // archive attribute, 0444 read-only.
  return (st.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_ARCHIVE : FILE_ATTRIBUTE_READONLY;
}

BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
  if (!lpFileName || ::unlink(toUtf8(lpFileName).c_str()) != 0) {
    // errno is meaningful just when unlink ran, and it does not run for a null name.
    SetLastError(lpFileName ? errorFromErrno(errno) : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return TRUE;
}

HANDLE WINAPI GetStdHandle(DWORD nStdHandle) {
  // Indexed by descriptor number and filled on first use, so repeated calls return the same handle
  // value. The lock keeps two first calls from inserting two handles.
  static HANDLE handles[3] = {nullptr, nullptr, nullptr};
  static std::mutex lock;
  int fd;
  DWORD access;
  switch (nStdHandle) {
  case STD_INPUT_HANDLE: fd = 0; access = GENERIC_READ; break;
  case STD_OUTPUT_HANDLE: fd = 1; access = GENERIC_WRITE; break;
  case STD_ERROR_HANDLE: fd = 2; access = GENERIC_WRITE; break;
  default: SetLastError(ERROR_INVALID_HANDLE); return INVALID_HANDLE_VALUE;
  }
  std::lock_guard<std::mutex> guard(lock);
  if (!handles[fd]) handles[fd] = insertHandle(std::make_shared<HostFile>(fd, access, false));
  return handles[fd];
}

HANDLE WINAPI CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES, DWORD flProtect, DWORD dwMaximumSizeHigh,
                                 DWORD dwMaximumSizeLow, LPCWSTR lpName) {
  if (shouldFail("CreateFileMappingW")) return nullptr;
  // Only views of open files are served; named and paging-file mappings are not.
  if (lpName) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  std::shared_ptr<HostFile> file = hostFile(hFile);
  if (!file) {
    // Replaces the ERROR_INVALID_FUNCTION that hostFile sets for a device file.
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The protection sits in the low byte; section flags above it, such as SEC_COMMIT, are ignored.
  const DWORD protection = flProtect & 0xFF;
  // PAGE_WRITECOPY counts as not writable: it needs just read access to the file and may not make
  // the file grow.
  const bool writable = protection == PAGE_READWRITE;
  if (protection != PAGE_READONLY && protection != PAGE_READWRITE && protection != PAGE_WRITECOPY) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if ((!(file->access & (GENERIC_READ | GENERIC_ALL))) || (writable && !(file->access & (GENERIC_WRITE | GENERIC_ALL)))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  struct stat st {};
  if (::fstat(file->fd, &st) != 0) {
    SetLastError(errorFromErrno(errno));
    return nullptr;
  }
  uint64_t size = (static_cast<uint64_t>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  // A maximum size of 0 means the current file size. An empty file then leaves nothing to map and
  // is refused.
  if (size == 0) size = fileSize;
  if (size == 0) {
    SetLastError(ERROR_FILE_INVALID);
    return nullptr;
  }
  if (size > fileSize) {
    if (!writable) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    // Mapping 10000 bytes of a 4096-byte file extends the file to 10000 first. Touching mapped
    // pages that lie wholly past the end of a file raises SIGBUS.
    if (::ftruncate(file->fd, static_cast<off_t>(size)) != 0) {
      SetLastError(errorFromErrno(errno));
      return nullptr;
    }
  }
  const int fd = ::dup(file->fd);
  if (fd < 0) {
    SetLastError(errorFromErrno(errno));
    return nullptr;
  }
  return insertHandle(std::make_shared<MappingObject>(fd, size, writable));
}

LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                            DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
  if (shouldFail("MapViewOfFile")) return nullptr;
  std::shared_ptr<MappingObject> mapping = lookupAs<MappingObject>(hFileMappingObject, ObjectKind::Mapping);
  if (!mapping) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  const uint64_t offset = (static_cast<uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
  const bool write = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
  // Views start at multiples of 64 KiB, Windows's allocation granularity. That also meets mmap's
  // need for a page-aligned offset with pages of up to 64 KiB.
  if (offset % 65536 != 0) {
    SetLastError(1132L); // ERROR_MAPPED_ALIGNMENT
    return nullptr;
  }
  // A copy view needs no writable mapping, because its changes stay in private pages and do not
  // reach the file.
  if (write && !mapping->writable && !(dwDesiredAccess & FILE_MAP_COPY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // The offset is checked first so that the subtraction cannot wrap. With a size of 100000 and an
  // offset of 65536, at most 34464 bytes can be mapped; asking for 0 bytes maps that whole rest.
  if (offset >= mapping->size || dwNumberOfBytesToMap > mapping->size - offset) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const size_t length = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : static_cast<size_t>(mapping->size - offset);
  const bool copy = (dwDesiredAccess & FILE_MAP_COPY) != 0;
  void *view = ::mmap(nullptr, length, PROT_READ | (write || copy ? PROT_WRITE : 0), copy ? MAP_PRIVATE : MAP_SHARED,
                      mapping->fd, static_cast<off_t>(offset));
  if (view == MAP_FAILED) {
    SetLastError(errorFromErrno(errno));
    return nullptr;
  }
  Views &v = views();
  std::lock_guard<std::mutex> guard(v.lock);
  // The view does not depend on the mapping object from here on: mmap keeps the pages after the
  // descriptor is closed, so the mapping handle may be closed first.
  v.lengths[view] = length;
  return view;
}

BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress) {
  size_t length = 0;
  {
    Views &v = views();
    std::lock_guard<std::mutex> guard(v.lock);
    auto it = v.lengths.find(lpBaseAddress);
    // Just the exact start address of a view is found; an address inside one, or a view already
    // unmapped, is refused.
    if (it == v.lengths.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    length = it->second;
    // Erased before munmap. Once the range is free, another thread's mmap may get the same address
    // and record it, and a later erase would remove that new entry.
    v.lengths.erase(it);
  }
  ::munmap(const_cast<void *>(lpBaseAddress), length);
  return TRUE;
}

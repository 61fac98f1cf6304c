#include "AbstractUpdateProcess.h"

#include <algorithm>
#include <iostream>
#include <system_error>

AbstractUpdateProcess::AbstractUpdateProcess() = default;

AbstractUpdateProcess::~AbstractUpdateProcess() {
  // Devflash never destroys a process; a test that does must not end the program.
  waitForEnd();
}

bool AbstractUpdateProcess::hasDevices() {
  std::lock_guard<std::mutex> g(devicesLock);
  return !devices.empty();
}

void AbstractUpdateProcess::setDevice(int newVid, int newPid, DeviceDetector *newDetector) {
  if (isRunning()) return;
  vid = newVid;
  pid = newPid;
  detector = newDetector;
}

bool AbstractUpdateProcess::setImagePath(const std::wstring &path) {
  if (isRunning()) return false;
  imagePath.clear();
  if (!checkImage(path)) return false;
  imagePath = path;
  return true;
}

void AbstractUpdateProcess::addDevice(HANDLE handle, const DeviceInstance *instance) {
  if (!instance) return;
  std::lock_guard<std::mutex> g(devicesLock);
  for (const auto &d : devices)
    if (d.first == handle) return;
  devices.emplace_back(handle, *instance);
}

std::vector<HANDLE> AbstractUpdateProcess::deviceHandles() const {
  std::lock_guard<std::mutex> g(devicesLock);
  std::vector<HANDLE> out;
  out.reserve(devices.size());
  for (const auto &d : devices) out.push_back(d.first);
  return out;
}

bool AbstractUpdateProcess::belongsToDevice(const DeviceInstance &instance) const {
  std::lock_guard<std::mutex> g(devicesLock);
  return devices.empty() || devices.front().second.parentDeviceId == instance.parentDeviceId;
}

bool AbstractUpdateProcess::replaceHandle(HANDLE oldHandle, HANDLE newHandle, const DeviceInstance *instance) {
  bool releaseNow = false;
  {
    std::lock_guard<std::mutex> g(devicesLock);
    auto it = devices.begin();
    while (it != devices.end() && !(it->first == oldHandle && oldHandle != INVALID_HANDLE_VALUE)) ++it;
    // The update thread may have the old value from openDevice without having
    // stored it yet: the change belongs to the entry it is opening.
    if (it == devices.end() && instance && opening < devices.size() && devices[opening].first == INVALID_HANDLE_VALUE &&
        devices[opening].second.path == instance->path)
      it = devices.begin() + static_cast<std::ptrdiff_t>(opening);
    if (it == devices.end()) return false;
    it->first = newHandle;
    // The same value is the new handle: the detector has already dropped its mark.
    if (newHandle == oldHandle) return true;
    // A running update may still be using a copy of the old value.
    if (isRunning() && !updateEnded) retiredHandles.push_back(oldHandle);
    else releaseNow = true;
  }
  if (releaseNow) releaseRetired({oldHandle});
  return true;
}

std::vector<HANDLE> AbstractUpdateProcess::takeRetiredHandles() {
  std::lock_guard<std::mutex> g(devicesLock);
  std::vector<HANDLE> out;
  out.swap(retiredHandles);
  return out;
}

void AbstractUpdateProcess::releaseRetired(const std::vector<HANDLE> &handles) {
  // The detector closed these values itself; they are only released, never
  // closed again (the value may name someone else's handle by now).
  if (!detector) return;
  for (HANDLE h : handles) detector->releaseHandle(h);
}

void AbstractUpdateProcess::releaseAllDevices() {
  std::vector<std::pair<HANDLE, DeviceInstance>> held;
  std::vector<HANDLE> retired;
  {
    std::lock_guard<std::mutex> g(devicesLock);
    held.swap(devices);
    retired.swap(retiredHandles);
  }
  for (const auto &d : held) releaseAndClose(d.first);
  releaseRetired(retired);
}

bool AbstractUpdateProcess::start() {
  bool expected = false;
  if (!running.compare_exchange_strong(expected, true)) return false;
  try {
    thread = std::thread(&AbstractUpdateProcess::run, this);
  } catch (const std::system_error &) {
    running = false;
    return false;
  }
  return true;
}

bool AbstractUpdateProcess::abortIfRunning() {
  if (!isRunning()) return false;
  return abort();
}

void AbstractUpdateProcess::waitForEnd() {
  if (!isRunning()) return;
  std::call_once(joined, [this] {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  });
}

void AbstractUpdateProcess::progress(int percent) {
  std::cout << "Progress: " << percent << std::endl;
}

void AbstractUpdateProcess::finished(bool success) {
  std::cout << "Finished: " << (success ? "success" : "fail") << std::endl;
  SetEvent(doneEvent);
}

void AbstractUpdateProcess::run() {
  const bool result = update(imagePath);
  std::vector<HANDLE> retired;
  {
    std::lock_guard<std::mutex> g(devicesLock);
    updateEnded = true;
    retired.swap(retiredHandles);
  }
  releaseRetired(retired);
  finished(result);
}

void AbstractUpdateProcess::releaseAndClose(HANDLE handle) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
  // The detector may have closed it on a query-remove; the value must not be closed twice.
  if (!detector || detector->releaseHandle(handle)) CloseHandle(handle);
}

bool AbstractUpdateProcess::reopenDevices() {
  if (!detector) return false;
  // Every value goes back to the detector before any interface is opened again.
  // A value the detector closed on a query-remove stays marked there until it is
  // released, and the detector refuses to hand a marked value out; were one still
  // held here, the next open could be given exactly that value and fail, and
  // every later reopen with it. The update thread holds no copy while it reopens.
  releaseRetired(takeRetiredHandles());
  size_t count;
  {
    std::lock_guard<std::mutex> g(devicesLock);
    count = devices.size();
  }
  for (size_t i = 0; i < count; ++i) {
    for (;;) {
      HANDLE old;
      {
        std::lock_guard<std::mutex> g(devicesLock);
        if (i >= devices.size() || devices[i].first == INVALID_HANDLE_VALUE) break;
        old = devices[i].first;
      }
      releaseAndClose(old);
      std::lock_guard<std::mutex> g(devicesLock);
      if (devices[i].first == old) {
        devices[i].first = INVALID_HANDLE_VALUE;
        break;
      }
      // The detector reopened the handle meanwhile after a vetoed removal; the
      // release above has already given the old value back. The new one is
      // given up in the next round.
      auto r = std::find(retiredHandles.begin(), retiredHandles.end(), old);
      if (r != retiredHandles.end()) retiredHandles.erase(r);
    }
  }
  for (size_t i = 0; i < count; ++i) {
    DeviceInstance record;
    {
      std::lock_guard<std::mutex> g(devicesLock);
      if (i >= devices.size()) break;
      record = devices[i].second;
      opening = i;
    }
    HANDLE fresh = detector->openDevice(&record, 3, 0, nullptr, FILE_FLAG_OVERLAPPED);
    if (fresh == nullptr) fresh = INVALID_HANDLE_VALUE;
    bool ok;
    {
      std::lock_guard<std::mutex> g(devicesLock);
      opening = kNotOpening;
      HANDLE &entry = devices[i].first;
      // Unless the detector already replaced the fresh handle with another one
      // (replaceHandle then put the fresh value among the retired ones).
      if (entry == INVALID_HANDLE_VALUE) entry = fresh;
      ok = entry != INVALID_HANDLE_VALUE;
    }
    // Nothing holds a retired value now; a marked value must not reach the next open.
    releaseRetired(takeRetiredHandles());
    // The rest stay INVALID_HANDLE_VALUE: closed, and tried again by the next reopen.
    if (!ok) return false;
  }
  return true;
}

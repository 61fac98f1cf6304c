// What the Windows API layer uses of the machine (sim/kernel_bridge.h): the
// clock, device files opened by interface path, the event sink.
#include "hid_file.h"
#include "machine_impl.h"

namespace sim {


Clock &clock() { return machine().impl().clock; }

std::shared_ptr<DeviceFile> openDeviceFile(const std::wstring &path, uint32_t access, uint32_t share,
                                           uint32_t &error) {
  Impl &m = machine().impl();
  const std::wstring key = lower(path);
  constexpr uint32_t kRead = 0x80000000u, kWrite = 0x40000000u, kShareRead = 1, kShareWrite = 2;
  std::vector<std::shared_ptr<HidFile>> keep; // released after the lock
  std::lock_guard<std::mutex> lock(m.mutex);
  for (auto &entry : m.nodes) {
    Node &node = entry.second;
    for (auto &itf : node.info.interfaces) {
      if (!itf.active || itf.path != key)
        continue;
      auto dev = m.devices.find(node.info.device);
      // Between a query-remove and its answer the device takes no new handle.
      if (dev == m.devices.end() || dev->second->removing) {
        error = err::kFileNotFound;
        return nullptr;
      }
      if (dev->second->opensToRefuse > 0) {
        --dev->second->opensToRefuse;
        error = dev->second->identity.refusedOpenError;
        const std::string line = dev->second->name + ": open refused (error " + std::to_string(error) + ")";
        m.bus.post(0, [&m, line] { m.addTranscript(line); }); // the transcript takes this lock
        return nullptr;
      }
      // The system keeps keyboards and mice for itself: only an open without
      // read or write access (attributes, strings) is let through.
      const bool keyboardOrMouse =
          node.hid && node.collection.usagePage == 0x01 && (node.collection.usage == 0x06 || node.collection.usage == 0x02);
      if (keyboardOrMouse && (access & (kRead | kWrite))) {
        error = err::kAccessDenied;
        return nullptr;
      }
      for (auto &w : node.files) {
        auto f = w.lock();
        if (!f)
          continue;
        keep.push_back(f);
        if (f->closed())
          continue;
        const bool clash = ((access & kRead) && !(f->share() & kShareRead)) ||
                           ((access & kWrite) && !(f->share() & kShareWrite)) ||
                           ((f->access() & kRead) && !(share & kShareRead)) ||
                           ((f->access() & kWrite) && !(share & kShareWrite));
        if (clash) {
          error = err::kSharingViolation;
          return nullptr;
        }
      }
      auto file = std::make_shared<HidFile>(dev->second, dev->second->epoch, node, access, share, path);
      node.files.push_back(file);
      error = 0;
      return file;
    }
  }
  error = err::kFileNotFound;
  return nullptr;
}

void setDeviceEventSink(DeviceEventSink *sink) {
  Impl &m = machine().impl();
  const bool fromBus = m.bus.onBusThread();
  std::unique_lock<std::mutex> lock(m.sinkMutex);
  // After this returns the old sink is no longer in use (unless called from a delivery).
  if (!fromBus)
    m.sinkCv.wait(lock, [&m] { return m.delivering == 0; });
  m.sink = sink;
}

} // namespace sim

// The synchronisation objects of kernel32. Their state is guarded by syncMutex().
#pragma once

#include "internal/kernel_object.h"

#include <string>
#include <thread>

namespace winapi_internal {

class EventObject : public KernelObject {
public:
  EventObject(bool manualReset, bool initialState)
      : KernelObject(ObjectKind::Event), manualReset(manualReset), state(initialState) {}
  bool waitable() const override { return true; }
  bool signalled(DWORD) const override { return state; }
  bool acquire(DWORD) override {
    if (!manualReset) state = false;
    return false;
  }
  const bool manualReset;
  bool state;
  std::wstring name;
};

class MutexObject : public KernelObject {
public:
  MutexObject() : KernelObject(ObjectKind::Mutex) {}
  bool waitable() const override { return true; }
  bool signalled(DWORD tid) const override { return owner == 0 || owner == tid; }
  bool acquire(DWORD tid) override;
  DWORD owner = 0;
  unsigned recursion = 0;
  bool abandoned = false;
  std::wstring name;
};

class ThreadObject : public KernelObject {
public:
  ThreadObject() : KernelObject(ObjectKind::Thread) {}
  bool waitable() const override { return true; }
  bool signalled(DWORD) const override { return exited; }
  DWORD tid = 0;
  bool exited = false;
  DWORD exitCode = STILL_ACTIVE;
  unsigned suspendCount = 0;
};

// Takes an object on behalf of the calling thread, with syncMutex() held
// (mutex ownership is remembered so that the thread's exit abandons it).
bool acquireObject(const std::shared_ptr<KernelObject> &object, DWORD tid);

} // namespace winapi_internal

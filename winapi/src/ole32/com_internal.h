// Shared by the COM runtime and the objects it creates.
#pragma once

#include <objbase.h>

#include <atomic>

namespace winapi_internal {

std::atomic<long> &liveComObjectCount();

// Reference counting shared by every object of the stand-in.
class ComObjectBase {
public:
  ComObjectBase() { ++liveComObjectCount(); }
  virtual ~ComObjectBase() { --liveComObjectCount(); }
  ULONG addRef() { return ++refs; }
  ULONG release() {
    const ULONG left = --refs;
    if (left == 0) delete this;
    return left;
  }

private:
  std::atomic<ULONG> refs{1};
};

// The classes CoCreateInstance knows: the object for `clsid` with one
// reference, or null when the class is not registered. `hr` receives a
// failure the model scripts for the creation.
IUnknown *createAudioObject(REFCLSID clsid, HRESULT &hr);

} // namespace winapi_internal

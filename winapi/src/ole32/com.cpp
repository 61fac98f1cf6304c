// The COM runtime of the stand-in: per-thread apartments, in-process object
// creation, task memory and property values.
#include <windows.h>
#include <objbase.h>
#include <ole2.h>
#include <propidl.h>
#include <winapi_detail/com.h>
#include <winapi_detail/faults.h>

#include "ole32/com_internal.h"
#include "sim/machine.h"

#include <cstdlib>
#include <cstring>

namespace winapi_internal {

// Keeps a per-thread count of COM initialisations and two process-wide counts, one of live objects
// and one of task memory blocks. CoCreateInstance works only while the calling thread's
// initialisation count is above zero; it has createAudioObject build the object and hands out the
// interface asked for. Strings and property values come from CoTaskMemAlloc, so they must go back
// through CoTaskMemFree or PropVariantClear for the block count to fall again.
std::atomic<long> &liveComObjectCount() {
  static std::atomic<long> count{0};
  return count;
}

} // namespace winapi_internal

namespace {

std::atomic<long> taskMemory{0};

struct Apartment {
  unsigned count = 0;
  DWORD model = 0;
};
thread_local Apartment apartment;

} // namespace

namespace winapi_detail {
long liveComObjects() { return winapi_internal::liveComObjectCount().load(); }
long outstandingTaskMemory() { return taskMemory.load(); }
} // namespace winapi_detail

HRESULT WINAPI CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved) return E_INVALIDARG;
  const DWORD model = dwCoInit & COINIT_APARTMENTTHREADED;
  // A refused call leaves the count alone, so it must not be paired with CoUninitialize.
  if (apartment.count > 0 && apartment.model != model) return RPC_E_CHANGED_MODE;
  apartment.model = model;
  // S_FALSE is a success too: the nested call is counted and needs its own CoUninitialize.
  return apartment.count++ == 0 ? S_OK : S_FALSE;
}

HRESULT WINAPI CoInitialize(LPVOID pvReserved) { return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED); }

void WINAPI CoUninitialize(void) {
  if (apartment.count > 0) --apartment.count;
}

HRESULT WINAPI CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid, LPVOID *ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (apartment.count == 0) return CO_E_NOTINITIALIZED;
  if (pUnkOuter) return CLASS_E_NOAGGREGATION;
  // Every class here is an in-process server.
  if (!(dwClsContext & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  sim::machine();  // the machine loads its scenario, audio endpoints included, on first use
  HRESULT hr = S_OK;
  IUnknown *object = winapi_internal::createAudioObject(rclsid, hr);
  if (FAILED(hr)) return hr;
  if (!object) return REGDB_E_CLASSNOTREG;
  hr = object->QueryInterface(riid, ppv);
  // Drops the creation reference: after a successful query the caller holds the only one, after a
  // failed query the object is destroyed here.
  object->Release();
  return hr;
}

HRESULT WINAPI OleRun(LPUNKNOWN pUnknown) { return pUnknown ? S_OK : E_INVALIDARG; }

LPVOID WINAPI CoTaskMemAlloc(SIZE_T cb) {
  // Zero bytes still yield a block of their own, so null means failure only.
  void *block = std::malloc(cb ? cb : 1);
  if (block) ++taskMemory;
  return block;
}

void WINAPI CoTaskMemFree(LPVOID pv) {
  if (!pv) return;
  --taskMemory;
  std::free(pv);
}

HRESULT WINAPI PropVariantClear(PROPVARIANT *pvar) {
  if (!pvar) return S_OK;
  switch (pvar->vt) {
  case VT_LPWSTR: CoTaskMemFree(pvar->pwszVal); break;
  case VT_LPSTR: CoTaskMemFree(pvar->pszVal); break;
  case VT_CLSID: CoTaskMemFree(pvar->puuid); break;
  case VT_BLOB: CoTaskMemFree(pvar->blob.pBlobData); break;
  default: break;
  }
  // Back to VT_EMPTY, so clearing the same value twice frees nothing twice.
  PropVariantInit(pvar);
  return S_OK;
}

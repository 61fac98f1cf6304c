// Core Audio's device enumerator, devices, collections and property stores,
// and the policy-configuration object that sets a default endpoint, over the
// simulated audio endpoints. Each object reads the model when it is asked,
// except a collection and a property store, which hold what was there when
// they were made (as Windows's do).
#include <windows.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <objbase.h>
#include <propidl.h>

#include "ole32/com_internal.h"
#include "sim/audio.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

// The policy-configuration interface has no header: it is declared here
// exactly as its callers declare it, so that both name the same type. Only
// the thirteenth method is implemented.
struct IPolicyConfig : public IUnknown {
    // The order of declaration is the order of the method table. These nine placeholders hold
    // their places so that a caller's call lands on SetDefaultEndpoint; removing or moving one
    // would shift it.
    virtual HRESULT STDMETHODCALLTYPE Unused1() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused2() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused3() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused4() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused5() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused6() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused7() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused8() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused9() = 0;
    // Three methods of IUnknown and nine placeholders come first: 3 + 9 + 1 makes this the
    // thirteenth.
    virtual HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(LPCWSTR endpointId, ERole role) = 0;
};

namespace {

using winapi_internal::ComObjectBase;

// The system's policy-configuration class and interface (unpublished).
const CLSID kClsidPolicyConfig = {0x294935CE, 0xF637, 0x4E7C, {0xA4, 0x1B, 0xAB, 0x25, 0x54, 0x60, 0xB8, 0x62}};
const IID kIidPolicyConfig = {0x568B9108, 0x44BF, 0x40B4, {0x90, 0x06, 0x86, 0xAF, 0xE5, 0xB5, 0xA6, 0x20}};

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
const HRESULT kAccessDenied = (HRESULT)0x80030005L;  // STG_E_ACCESSDENIED

// Asks the model whether `call` is to fail. S_OK is zero, so in the callers' `if (HRESULT hr =
// scripted(...))` it reads as false and the method goes on; any other value is returned as it is.
HRESULT scripted(const char *call) { return sim::audioEndpoints().scriptedFailure(call); }

// The QueryInterface of every class here: each object answers to IUnknown and to one interface of
// its own. Both give the same pointer, which keeps the object's COM identity.
template <typename Interface>
HRESULT queryInterface(Interface *self, REFIID riid, const IID &own, void **ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == own) {
    *ppv = static_cast<Interface *>(self);
    // The pointer handed out is a reference of its own, which the caller must release.
    self->AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// Copies the text and its terminator into task memory, which the caller frees with CoTaskMemFree.
// A three-character text takes (3 + 1) * sizeof(WCHAR) bytes. Null when the allocation fails,
// which callers turn into E_OUTOFMEMORY.
LPWSTR taskString(const std::wstring &text) {
  auto *copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (copy) std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return copy;
}

// A read-only store with one property at most, the friendly name; without a name it is empty. As
// in the other classes here, AddRef and Release forward to ComObjectBase, whose virtual destructor
// lets `delete this` there destroy the whole object.
class PropertyStore final : public IPropertyStore, private ComObjectBase {
public:
  explicit PropertyStore(std::optional<std::wstring> friendlyName) : friendlyName(std::move(friendlyName)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
    return queryInterface<IPropertyStore>(this, riid, IID_IPropertyStore, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }
  HRESULT STDMETHODCALLTYPE GetCount(DWORD *cProps) override {
    if (!cProps) return E_POINTER;
    *cProps = friendlyName ? 1 : 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetAt(DWORD iProp, PROPERTYKEY *pkey) override {
    if (!pkey) return E_POINTER;
    // The single property sits at index 0, so an empty store refuses every index.
    if (!friendlyName || iProp != 0) return E_INVALIDARG;
    *pkey = PKEY_DeviceInterface_FriendlyName;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT *pv) override {
    if (!pv) return E_POINTER;
    // Comes before any failure below, so that the caller may pass the value to PropVariantClear
    // whatever this method returns.
    PropVariantInit(pv);
    if (HRESULT hr = scripted("GetValue")) return hr;
    // A property the endpoint does not have reads as VT_EMPTY, with success.
    if (!friendlyName || !IsEqualPropertyKey(key, PKEY_DeviceInterface_FriendlyName)) return S_OK;
    pv->pwszVal = taskString(*friendlyName);
    if (!pv->pwszVal) return E_OUTOFMEMORY;
    // The type is set only once the string exists. Out of memory thus leaves VT_EMPTY, and
    // PropVariantClear does not look at the pointer.
    pv->vt = VT_LPWSTR;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return kAccessDenied; }
  HRESULT STDMETHODCALLTYPE Commit() override { return kAccessDenied; }

private:
  std::optional<std::wstring> friendlyName;
};

// Holds nothing but the endpoint's id and looks the endpoint up again for its state and
// properties. A device therefore outlives its endpoint: GetId still answers, GetState reports
// DEVICE_STATE_NOTPRESENT and OpenPropertyStore returns kNotFound.
class Device final : public IMMDevice, private ComObjectBase {
public:
  explicit Device(std::wstring id) : id(std::move(id)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
    return queryInterface<IMMDevice>(this, riid, IID_IMMDevice, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }
  // No interface can be activated on a device; the output is cleared so the caller is not left
  // with a stale pointer.
  HRESULT STDMETHODCALLTYPE Activate(REFIID, DWORD, PROPVARIANT *, void **ppInterface) override {
    if (ppInterface) *ppInterface = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD stgmAccess, IPropertyStore **ppProperties) override {
    if (!ppProperties) return E_POINTER;
    *ppProperties = nullptr;
    // A scripted failure wins over the checks of access mode and endpoint that follow.
    if (HRESULT hr = scripted("OpenPropertyStore")) return hr;
    if (stgmAccess != STGM_READ) return kAccessDenied;
    // The store gets the name as it is now; a store opened later may show another.
    std::optional<sim::AudioEndpoint> endpoint = sim::audioEndpoints().find(id);
    if (!endpoint) return kNotFound;
    *ppProperties = new PropertyStore(endpoint->friendlyName);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetId(LPWSTR *ppstrId) override {
    if (!ppstrId) return E_POINTER;
    *ppstrId = nullptr;
    if (HRESULT hr = scripted("GetId")) return hr;
    *ppstrId = taskString(id);
    return *ppstrId ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE GetState(DWORD *pdwState) override {
    if (!pdwState) return E_POINTER;
    // An endpoint that is gone is a state to report, not an error.
    std::optional<sim::AudioEndpoint> endpoint = sim::audioEndpoints().find(id);
    *pdwState = endpoint ? endpoint->state : DEVICE_STATE_NOTPRESENT;
    return S_OK;
  }

private:
  std::wstring id;
};

// Keeps ids rather than devices. Item makes a new Device at each call, so asking twice for one
// index gives two objects, each with its own reference to release.
class DeviceCollection final : public IMMDeviceCollection, private ComObjectBase {
public:
  explicit DeviceCollection(std::vector<std::wstring> ids) : ids(std::move(ids)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
    return queryInterface<IMMDeviceCollection>(this, riid, IID_IMMDeviceCollection, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }
  HRESULT STDMETHODCALLTYPE GetCount(UINT *pcDevices) override {
    if (!pcDevices) return E_POINTER;
    if (HRESULT hr = scripted("GetCount")) return hr;
    *pcDevices = static_cast<UINT>(ids.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Item(UINT nDevice, IMMDevice **ppDevice) override {
    if (!ppDevice) return E_POINTER;
    *ppDevice = nullptr;
    if (HRESULT hr = scripted("Item")) return hr;
    // The index counts from 0: with two ids, 0 and 1 are taken and 2 is refused.
    if (nDevice >= ids.size()) return E_INVALIDARG;
    *ppDevice = new Device(ids[nDevice]);
    return S_OK;
  }

private:
  std::vector<std::wstring> ids;
};

// Has no state of its own: each call asks the model, so one enumerator sees endpoints come and go,
// while a collection it returned earlier stays as it was.
class DeviceEnumerator final : public IMMDeviceEnumerator, private ComObjectBase {
public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
    return queryInterface<IMMDeviceEnumerator>(this, riid, IID_IMMDeviceEnumerator, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }
  HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD dwStateMask,
                                               IMMDeviceCollection **ppDevices) override {
    if (!ppDevices) return E_POINTER;
    *ppDevices = nullptr;
    // The mask needs at least one bit and none beyond the known states. The flow test relies on
    // the order eRender, eCapture, eAll.
    if (dataFlow < eRender || dataFlow > eAll || dwStateMask == 0 || (dwStateMask & ~DEVICE_STATEMASK_ALL))
      return E_INVALIDARG;
    if (HRESULT hr = scripted("EnumAudioEndpoints")) return hr;
    // Only the ids are carried over. When no endpoint matches, the caller gets an empty collection
    // and S_OK.
    std::vector<std::wstring> ids;
    for (const sim::AudioEndpoint &e : sim::audioEndpoints().list(dataFlow, dwStateMask)) ids.push_back(e.id);
    *ppDevices = new DeviceCollection(std::move(ids));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice **ppEndpoint) override {
    if (!ppEndpoint) return E_POINTER;
    *ppEndpoint = nullptr;
    // Unlike enumeration, this refuses eAll: a default belongs to one flow and one role.
    if (dataFlow < eRender || dataFlow > eCapture || role < eConsole || role > eCommunications) return E_INVALIDARG;
    if (HRESULT hr = scripted("GetDefaultAudioEndpoint")) return hr;
    const std::wstring id = sim::audioEndpoints().defaultId(dataFlow, role);
    std::optional<sim::AudioEndpoint> endpoint = sim::audioEndpoints().find(id);
    // Only an active endpoint serves as the default.
    if (id.empty() || !endpoint || endpoint->state != DEVICE_STATE_ACTIVE) return kNotFound;
    *ppEndpoint = new Device(id);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR pwstrId, IMMDevice **ppDevice) override {
    if (!ppDevice || !pwstrId) return E_POINTER;
    *ppDevice = nullptr;
    // The state is not looked at, so an endpoint that is not active can be opened by its id,
    // though it would not be returned as a default.
    if (!sim::audioEndpoints().find(pwstrId)) return kNotFound;
    *ppDevice = new Device(pwstrId);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient *pClient) override {
    return pClient ? S_OK : E_POINTER;
  }
  HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient *pClient) override {
    return pClient ? S_OK : E_POINTER;
  }
};

// Changes the model's default endpoints. It shares no data with the enumerator objects; they see
// the change because they ask the same model at their next call.
class PolicyConfig final : public IPolicyConfig, private ComObjectBase {
public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void **ppv) override {
    return queryInterface<IPolicyConfig>(this, riid, kIidPolicyConfig, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return addRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return release(); }
  HRESULT STDMETHODCALLTYPE Unused1() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused2() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused3() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused4() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused5() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused6() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused7() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused8() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused9() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(LPCWSTR endpointId, ERole role) override {
    if (!endpointId) return E_POINTER;
    if (role < eConsole || role > eCommunications) return E_INVALIDARG;
    if (HRESULT hr = scripted("SetDefaultEndpoint")) return hr;
    // The caller names no flow, so it is taken from the endpoint: a capture endpoint becomes the
    // capture default and the render default stays. Just the one role changes; a caller who wants
    // all three calls once for each.
    std::optional<sim::AudioEndpoint> endpoint = sim::audioEndpoints().find(endpointId);
    if (!endpoint || !sim::audioEndpoints().setDefault(endpoint->flow, role, endpointId)) return kNotFound;
    return S_OK;
  }
};

} // namespace

namespace winapi_internal {

// Tells two kinds of null apart: with a failure in `hr` the creation was scripted to fail, with
// S_OK the class is unknown, which CoCreateInstance reports as REGDB_E_CLASSNOTREG.
IUnknown *createAudioObject(REFCLSID clsid, HRESULT &hr) {
  hr = S_OK;
  if (clsid == CLSID_MMDeviceEnumerator) {
    // Asked before the object is made, so a scripted failure leaves nothing to release.
    if ((hr = scripted("CreateEnumerator"))) return nullptr;
    return static_cast<IMMDeviceEnumerator *>(new DeviceEnumerator);
  }
  if (clsid == kClsidPolicyConfig) {
    if ((hr = scripted("CreatePolicyConfig"))) return nullptr;
    return static_cast<IPolicyConfig *>(new PolicyConfig);
  }
  return nullptr;
}

} // namespace winapi_internal

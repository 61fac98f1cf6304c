#include "defaultaudioendpointsnapshot.h"

#include <windows.h>
#include <initguid.h>
#include <objbase.h>
#include <ole2.h>
#include <propidl.h>
#include <mmdeviceapi.h>
#include <functiondiscoverykeys_devpkey.h>

#include <QRegExp>
#include <QString>

#include <vector>

// The system's policy-configuration interface; only its thirteenth method
// (after IUnknown's three and nine unused ones) is called.
struct IPolicyConfig : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Unused1() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused2() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused3() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused4() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused5() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused6() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused7() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused8() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unused9() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDefaultEndpoint(LPCWSTR endpointId, ERole role) = 0;
};

namespace {

// The system's policy-configuration object, which is not published: it is
// reached by these identifiers and the position of its method.
const CLSID CLSID_PolicyConfigClient = {0x294935CE, 0xF637, 0x4E7C, {0xA4, 0x1B, 0xAB, 0x25, 0x54, 0x60, 0xB8, 0x62}};
const IID IID_IPolicyConfig = {0x568B9108, 0x44BF, 0x40B4, {0x90, 0x06, 0x86, 0xAF, 0xE5, 0xB5, 0xA6, 0x20}};

const int kRoleCount = 3;  // console, multimedia, communications

// Holds one reference to a COM interface and releases it at the end of its scope.
template <typename T>
class ComRef {
public:
    ComRef() = default;
    ComRef(const ComRef&) = delete;
    ComRef& operator=(const ComRef&) = delete;
    ~ComRef() { reset(); }

    void reset()
    {
        if (pointer)
            pointer->Release();
        pointer = nullptr;
    }
    // For an out-parameter: drops what is held first.
    T** out()
    {
        reset();
        return &pointer;
    }
    void** outVoid() { return reinterpret_cast<void**>(out()); }
    T* get() const { return pointer; }
    T* operator->() const { return pointer; }
    explicit operator bool() const { return pointer != nullptr; }

private:
    T* pointer = nullptr;
};

// Every object is made the same way: the class for IUnknown, run, then asked
// for the wanted interface.
template <typename T>
HRESULT createObject(REFCLSID clsid, REFIID iid, ComRef<T>& object)
{
    ComRef<IUnknown> unknown;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_ALL, IID_IUnknown, unknown.outVoid());
    if (FAILED(hr))
        return hr;
    if (!unknown)
        return E_POINTER;
    hr = OleRun(unknown.get());
    if (FAILED(hr))
        return hr;
    hr = unknown->QueryInterface(iid, object.outVoid());
    if (SUCCEEDED(hr) && !object)
        return E_POINTER;
    return hr;
}

// The endpoint's interface friendly name; false when it cannot be read or is
// not a string (an absent property reads as VT_EMPTY).
bool readFriendlyName(IMMDevice* device, std::wstring& name)
{
    ComRef<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, store.out())) || !store)
        return false;
    PROPVARIANT value;
    PropVariantInit(&value);
    const HRESULT hr = store->GetValue(PKEY_DeviceInterface_FriendlyName, &value);
    const bool ok = SUCCEEDED(hr) && value.vt == VT_LPWSTR && value.pwszVal;
    if (ok)
        name = value.pwszVal;
    PropVariantClear(&value);
    return ok;
}

// The endpoint's id; false when it cannot be read.
bool readId(IMMDevice* device, std::wstring& id)
{
    LPWSTR text = nullptr;
    const bool ok = SUCCEEDED(device->GetId(&text)) && text;
    if (ok)
        id = text;
    CoTaskMemFree(text);
    return ok;
}

HRESULT setDefaultEndpoint(const wchar_t* endpointId, int role)
{
    ComRef<IPolicyConfig> policy;
    const HRESULT hr = createObject(CLSID_PolicyConfigClient, IID_IPolicyConfig, policy);
    if (FAILED(hr))
        return hr;
    return policy->SetDefaultEndpoint(endpointId, static_cast<ERole>(role));
}

} // namespace

std::wstring normalizedEndpointName(const std::wstring& friendlyName)
{
    QRegExp pattern(QStringLiteral("(?:\\d*[- ]*)([A-Za-z ]+)"), Qt::CaseInsensitive, QRegExp::RegExp2);
    if (pattern.indexIn(QString::fromStdWString(friendlyName), 0) < 0)
        return std::wstring();
    return pattern.cap(1).toStdWString();
}

DefaultAudioEndpointSnapshot::DefaultAudioEndpointSnapshot()
{
    capture();
}

DefaultAudioEndpointSnapshot::~DefaultAudioEndpointSnapshot()
{
    restore();
}

void DefaultAudioEndpointSnapshot::capture()
{
    captureFlow(eRender, renderDefaults, renderDefaultEndpoints);
    captureFlow(eCapture, captureDefaults, captureDefaultEndpoints);
}

void DefaultAudioEndpointSnapshot::captureFlow(int flow, Records& records, Endpoints& endpoints)
{
    records.clear();
    endpoints.clear();
    ComRef<IMMDeviceEnumerator> enumerator;
    if (FAILED(createObject(CLSID_MMDeviceEnumerator, IID_IMMDeviceEnumerator, enumerator)))
        return;
    for (int role = 0; role < kRoleCount; ++role) {
        ComRef<IMMDevice> device;
        if (FAILED(enumerator->GetDefaultAudioEndpoint(static_cast<EDataFlow>(flow), static_cast<ERole>(role),
                                                       device.out()))
            || !device)
            continue;
        Endpoint endpoint;
        if (!readFriendlyName(device.get(), endpoint.name))
            continue;
        // Without its id the endpoint is still found by its name.
        readId(device.get(), endpoint.id);
        // Entries of one name keep the order of their roles.
        records.emplace(normalizedEndpointName(endpoint.name), role);
        endpoints[role] = endpoint;
    }
}

void DefaultAudioEndpointSnapshot::restore()
{
    restoreFlow(renderDefaults, renderDefaultEndpoints, eRender);
    restoreFlow(captureDefaults, captureDefaultEndpoints, eCapture);
}

void DefaultAudioEndpointSnapshot::restoreFlow(const Records& records, const Endpoints& endpoints, int flow)
{
    if (records.empty())
        return;
    ComRef<IMMDeviceEnumerator> enumerator;
    if (FAILED(createObject(CLSID_MMDeviceEnumerator, IID_IMMDeviceEnumerator, enumerator)))
        return;
    ComRef<IMMDeviceCollection> collection;
    if (FAILED(enumerator->EnumAudioEndpoints(static_cast<EDataFlow>(flow),
                                              DEVICE_STATE_ACTIVE | DEVICE_STATE_DISABLED | DEVICE_STATE_UNPLUGGED,
                                              collection.out()))
        || !collection)
        return;
    UINT count = 0;
    if (FAILED(collection->GetCount(&count)))
        return;

    // What can be read of each endpoint there is now; a failing call leaves
    // out only what it was for.
    struct Present {
        std::wstring id;  // empty: unreadable, so it cannot be made the default
        bool named = false;
        std::wstring name;
        std::wstring key;
    };
    std::vector<Present> present;
    for (UINT i = 0; i < count; ++i) {
        ComRef<IMMDevice> device;
        if (FAILED(collection->Item(i, device.out())) || !device)
            continue;
        Present p;
        p.named = readFriendlyName(device.get(), p.name);
        if (p.named)
            p.key = normalizedEndpointName(p.name);
        readId(device.get(), p.id);
        present.push_back(p);
    }

    auto target = [&present](const Endpoint& recorded, const std::wstring& key) -> const Present* {
        if (!recorded.id.empty()) {
            for (const Present& p : present)
                if (p.id == recorded.id)
                    return &p;
        }
        for (const Present& p : present)
            if (p.named && !p.id.empty() && p.name == recorded.name)
                return &p;
        // Two endpoints whose names normalise alike (two identical headsets,
        // names without Latin letters) cannot be told apart: neither is taken.
        // A name with nothing left to match identifies nothing.
        if (key.empty())
            return nullptr;
        const Present* only = nullptr;
        for (const Present& p : present) {
            if (!p.named || p.key != key)
                continue;
            if (only)
                return nullptr;
            only = &p;
        }
        return only && !only->id.empty() ? only : nullptr;
    };

    for (const auto& record : records) {
        const auto recorded = endpoints.find(record.second);
        if (recorded == endpoints.end())
            continue;
        if (const Present* p = target(recorded->second, record.first))
            setDefaultEndpoint(p->id.c_str(), record.second);
    }
}

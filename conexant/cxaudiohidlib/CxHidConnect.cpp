// Discovery: the walk over the present HID interfaces, the signature match and the opening of the
// handles the memory-access protocol needs.
#include "CxAudioHidLib.h"

#include "CxDeviceFactory.h"
#include "CxDeviceTables.h"
#include "CxLog.h"

#include <windows.h>

#include <cfgmgr32.h>
#include "CxHidSdk.h"
#include <setupapi.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

namespace {

// CreateFileW reports failure with INVALID_HANDLE_VALUE, while CreateEventW and CreateMutexW
// report it with null, so both values count as no handle.
bool validHandle(HANDLE h)
{
    return h != INVALID_HANDLE_VALUE && h != nullptr;
}

// The reference parameter is reset after the close, so a second call on the same variable does
// nothing and error paths may overlap without closing a handle twice.
void closeIfValid(HANDLE& h)
{
    if (validHandle(h))
        CloseHandle(h);
    h = INVALID_HANDLE_VALUE;
}

// The USB device node above a HID collection: its parent, or for a composite device the parent of
// the interface node. 0 when the tree cannot be read.
DEVINST physicalDevice(DEVINST collection)
{
    DEVINST parent = 0;
    if (CM_Get_Parent(&parent, collection, 0) != CR_SUCCESS)
        return 0;
    // The extra element and the zero fill keep the ID terminated even at its greatest length,
    // which the scan and wcsstr below rely on.
    wchar_t id[MAX_DEVICE_ID_LEN + 1];
    std::memset(id, 0, sizeof id);
    if (CM_Get_Device_IDW(parent, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS)
        return 0;
    // wcsstr is case-sensitive, so the ID is raised to capitals before the search for the
    // interface marker.
    for (wchar_t* c = id; *c; ++c)
        if (*c >= L'a' && *c <= L'z')
            *c = wchar_t(*c - L'a' + L'A');
    // A parent ID such as USB\VID_0572&PID_1410&MI_03 names one function of a composite device.
    // The node shared by all of its functions is one level higher, and that one is needed to
    // compare interfaces.
    if (std::wcsstr(id, L"&MI_")) {
        DEVINST device = 0;
        if (CM_Get_Parent(&device, parent, 0) != CR_SUCCESS)
            return 0;
        return device;
    }
    return parent;
}

// Returns a new[] copy including the terminating zero, or null when memory runs out. The record
// needs its own copy because the candidate's path ends with its detail buffer.
wchar_t* copyPath(const wchar_t* path)
{
    const size_t n = std::wcslen(path);
    wchar_t* copy = new (std::nothrow) wchar_t[n + 1];
    if (copy)
        std::memcpy(copy, path, (n + 1) * sizeof(wchar_t));
    return copy;
}

// What one interface of the walk is: its path, handles and HID facts.
struct Candidate {
    // Holds the variable-length detail record that `path` points into, so the path is valid only
    // as long as this buffer lives and is not refilled.
    std::vector<uint8_t> detailBuffer;
    const wchar_t* path = nullptr;
    DEVINST devInst = 0;
    // There is no destructor to close this handle: the walk must either close it or pass it on in
    // a CxHidDeviceInfo.
    HANDLE deviceHandle = INVALID_HANDLE_VALUE;
    HIDD_ATTRIBUTES attributes{};
    HIDP_CAPS caps{};
};

// The interface detail (path and device node); false skips the interface.
bool readDetail(HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data, Candidate& c, CxStatus& status)
{
    // The first call only asks for the size and is expected to fail with
    // ERROR_INSUFFICIENT_BUFFER. Success or a different error means there is no usable size, and
    // the interface is skipped.
    DWORD required = 0;
    if (SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        LogMessage(CX_LOG_CONNECTION, "  SetupDiGetDeviceInterfaceDetail (size) failed");
        return false;
    }
    try {
        c.detailBuffer.assign(required, 0);
    } catch (...) {
        LogMessage(CX_LOG_CONNECTION | CX_LOG_ERROR, "  No memory for the interface detail");
        // Running out of memory is the one failure written to `status`. Connect tests it in its
        // loop condition, so this ends the walk, while the other failures here cost just this
        // interface.
        status = CX_STATUS_INSUFFICIENT_MEMORY;
        return false;
    }
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(c.detailBuffer.data());
    // cbSize takes the size of the fixed structure, not of the allocated buffer; SetupAPI rejects
    // the call otherwise. The buffer's real length goes in as `required`.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA node{};
    node.cbSize = sizeof node;
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, &node)) {
        LogMessage(CX_LOG_CONNECTION, "  SetupDiGetDeviceInterfaceDetail failed");
        return false;
    }
    c.path = detail->DevicePath;
    c.devInst = node.DevInst;
    return true;
}

// Attributes and capabilities through a handle without access rights; false skips the interface.
bool describe(Candidate& c)
{
    // Asking for no access rights lets the attributes be read even where another program holds the
    // collection in a way that forbids reading or writing.
    c.deviceHandle = CreateFileW(c.path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (c.deviceHandle == INVALID_HANDLE_VALUE) {
        LogMessageStrW(CX_LOG_CONNECTION, "  CreateFile failed", c.path);
        return false;
    }
    c.attributes.Size = sizeof c.attributes;
    PHIDP_PREPARSED_DATA preparsed = nullptr;
    // The short-circuit matters: preparsed data is allocated only if both calls succeed, so the
    // free below belongs to exactly that case.
    bool ok = HidD_GetAttributes(c.deviceHandle, &c.attributes) && HidD_GetPreparsedData(c.deviceHandle, &preparsed);
    if (ok) {
        ok = HidP_GetCaps(preparsed, &c.caps) == HIDP_STATUS_SUCCESS;
        HidD_FreePreparsedData(preparsed);
    }
    if (!ok) {
        LogMessageStrW(CX_LOG_CONNECTION, "  HID attributes or capabilities not read", c.path);
        // On failure the handle is closed here, so a caller that gets false has nothing to clean
        // up. On success it stays open in the candidate.
        closeIfValid(c.deviceHandle);
    }
    return ok;
}

// All five values must be equal. The report lengths help to tell apart the several HID collections
// that one device can expose with the same usage.
bool fits(const CxDeviceSignature& row, const HIDP_CAPS& caps)
{
    return row.usagePage == caps.UsagePage && row.usage == caps.Usage &&
           row.featureReportLength == caps.FeatureReportByteLength &&
           row.inputReportLength == caps.InputReportByteLength &&
           row.outputReportLength == caps.OutputReportByteLength;
}

// Event, write and read handles (all overlapped, so that every transfer has its time-out) and the
// path copy, filled into `info`; on failure nothing is left open.
bool openTransfers(const Candidate& c, CxHidDeviceInfo& info)
{
    // Manual reset and initially signalled. ReadFile and WriteFile clear the event when they start
    // an overlapped transfer. Reads and writes of the interface share this one event, so only one
    // transfer may be under way at a time.
    info.event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    info.writeHandle = CreateFileW(c.path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
    // If the write handle failed, the read open is not tried and readHandle keeps the
    // INVALID_HANDLE_VALUE from emptyRecord, which therefore has to run before this function.
    if (info.writeHandle != INVALID_HANDLE_VALUE)
        info.readHandle = CreateFileW(c.path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    info.path = copyPath(c.path);
    if (info.event && info.writeHandle != INVALID_HANDLE_VALUE && info.readHandle != INVALID_HANDLE_VALUE &&
        info.path) {
        // Reports that were queued before the connection are nobody's answers.
        HidD_FlushQueue(info.readHandle);
        return true;
    }
    LogMessageStrW(CX_LOG_CONNECTION | CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "  Interface not opened", c.path);
    // Each member is put back to its empty value after its release. The candidate's deviceHandle
    // is not touched here; the caller closes it.
    closeIfValid(info.readHandle);
    closeIfValid(info.writeHandle);
    if (info.event)
        CloseHandle(info.event);
    info.event = nullptr;
    delete[] info.path;
    info.path = nullptr;
    return false;
}

// Copies the HID facts and hands the candidate's deviceHandle to the record, which from then on is
// responsible for closing it. Path, event and transfer handles were set by openTransfers, and the
// mutex is set by Connect for the first interface alone.
void fillRecord(CxHidDeviceInfo& info, int32_t chipType, uint32_t flags, const Candidate& c)
{
    info.chipType = chipType;
    info.flags = flags;
    info.vendorId = c.attributes.VendorID;
    info.productId = c.attributes.ProductID;
    info.versionNumber = c.attributes.VersionNumber;
    info.usagePage = c.caps.UsagePage;
    info.usage = c.caps.Usage;
    info.featureReportLength = c.caps.FeatureReportByteLength;
    info.inputReportLength = c.caps.InputReportByteLength;
    info.outputReportLength = c.caps.OutputReportByteLength;
    info.linkCollectionNodes = c.caps.NumberLinkCollectionNodes;
    info.inputButtonCaps = c.caps.NumberInputButtonCaps;
    info.inputValueCaps = c.caps.NumberInputValueCaps;
    info.inputDataIndices = c.caps.NumberInputDataIndices;
    info.outputButtonCaps = c.caps.NumberOutputButtonCaps;
    info.outputValueCaps = c.caps.NumberOutputValueCaps;
    info.outputDataIndices = c.caps.NumberOutputDataIndices;
    info.featureButtonCaps = c.caps.NumberFeatureButtonCaps;
    info.featureValueCaps = c.caps.NumberFeatureValueCaps;
    info.featureDataIndices = c.caps.NumberFeatureDataIndices;
    info.deviceHandle = c.deviceHandle;
}

void emptyRecord(CxHidDeviceInfo& info)
{
    // The zero fill must come first, since it would wipe the INVALID_HANDLE_VALUE entries. Event,
    // mutex and path stay null, which is their empty value.
    std::memset(&info, 0, sizeof info);
    info.chipType = CX_CHIP_NONE;
    info.deviceHandle = INVALID_HANDLE_VALUE;
    info.writeHandle = INVALID_HANDLE_VALUE;
    info.readHandle = INVALID_HANDLE_VALUE;
}

} // namespace

// Walks the present HID interfaces once. The first one that fits a signature row and the caller's
// filters becomes the device, and later ones of the same physical device are added to it.
// Interfaces enumerated before that first match are not looked at again. The result pointer and
// the status are separate: a failure after the device was created leaves the pointer set beside
// the error.
ICxAudioHidDev* Connect(int32_t chipType, uint16_t vendorId, uint16_t productId, uint32_t* statusOut)
{
    LogMessage(CX_LOG_CONNECTION, "====== Lib Version: 1.0.48.0");
    LogMessage(CX_LOG_CONNECTION, "Connect()");
    CxStatus status = CX_STATUS_OK;
    CxAudioHidDevice* device = nullptr;
    // Unnamed and not owned at creation, so it serialises only users of this handle. It is made
    // before the walk because the first interface record has to carry it.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    GUID hidGuid;
    HidD_GetHidGuid(&hidGuid);
    HDEVINFO set = INVALID_HANDLE_VALUE;
    if (!mutex) {
        LogMessage(CX_LOG_CONNECTION | CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "CreateMutex");
        status = CX_STATUS_SYSTEM_ERROR;
    } else {
        set = SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (set == INVALID_HANDLE_VALUE) {
            LogMessage(CX_LOG_CONNECTION | CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "SetupDiGetClassDevs");
            status = CX_STATUS_SYSTEM_ERROR;
        }
    }

    DEVINST foundDevice = 0;
    uint16_t foundVendor = 0;
    uint16_t foundProduct = 0;
    // The status is the loop condition, so an error set anywhere in the body ends the walk at the
    // next test, even after a `continue`.
    for (DWORD index = 0; status == CX_STATUS_OK; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, index, &data)) {
            // ERROR_NO_MORE_ITEMS is the regular end of the list; a different code means that the
            // enumeration itself failed.
            if (GetLastError() != ERROR_NO_MORE_ITEMS) {
                LogMessage(CX_LOG_CONNECTION | CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "SetupDiEnumDeviceInterfaces");
                status = CX_STATUS_SYSTEM_ERROR;
            }
            break;
        }
        Candidate c;
        if (!readDetail(set, data, c, status) || !describe(c))
            continue;
        LogMessageStrW(CX_LOG_CONNECTION, "  Interface", c.path);

        bool makesDevice = false;
        bool belongs = false;
        int32_t type = CX_CHIP_NONE;
        uint32_t flags = 0;
        if (!device) {
            // A USB string holds at most 126 wide characters, so 127 elements leave room for the
            // terminating zero. HidD_GetIndexedString takes the size in bytes, hence sizeof.
            wchar_t signature[127];
            std::memset(signature, 0, sizeof signature);
            const bool haveString = HidD_GetIndexedString(c.deviceHandle, 41, signature, sizeof signature) != FALSE;
            // Rows are tried in table order until one passes both the signature and the caller's
            // filters. A row that matches but fails a filter does not stop the search.
            for (int32_t row = 0; row < CX_CHIP_TYPES && !makesDevice; ++row) {
                const CxDeviceSignature& s = *CxSignatureRow(row);
                if (!fits(s, c.caps))
                    continue;
                // With a string, its first signatureLength characters decide. Without one, only
                // rows that do not insist on a signature can match, on the strength of their usage
                // and report lengths.
                const bool matches = haveString ? std::wcsncmp(signature, s.signature, s.signatureLength) == 0
                                                : !s.signatureRequired;
                if (!matches)
                    continue;
                type = row;
                // Reset for each matching row, because an earlier row may have set the retyped
                // flag and then failed the filters.
                flags = 0;
                // The retyping precedes the type filter. A device 0572:1410 that fits row 0 is
                // therefore found with chipType 1 or -1, but this row does not satisfy a request
                // for chipType 0.
                if (row == CX_CHIP_20562 && c.attributes.VendorID == 0x0572 && c.attributes.ProductID == 0x1410) {
                    type = CX_CHIP_2070X;
                    flags |= CX_DEVICE_FLAG_RETYPED;
                    LogMessage(CX_LOG_CONNECTION, "  Device type forced to CX20562-like CX2070x");
                }
                // Zero stands for any vendor or product, and -1 for any chip type.
                const bool vendorMatch = vendorId == 0 || vendorId == c.attributes.VendorID;
                const bool productMatch = productId == 0 || productId == c.attributes.ProductID;
                const bool typeMatch = chipType == -1 || chipType == type;
                makesDevice = vendorMatch && productMatch && typeMatch;
            }
        } else {
            // Further interfaces of the same physical device only, not of a second device of the model.
            belongs = c.attributes.VendorID == foundVendor && c.attributes.ProductID == foundProduct &&
                      foundDevice != 0 && physicalDevice(c.devInst) == foundDevice;
        }

        bool used = false;
        if (makesDevice || belongs) {
            CxHidDeviceInfo info;
            emptyRecord(info);
            if (!openTransfers(c, info)) {
                // An unopenable first interface ends the search with an error, while a further one
                // is merely left out. Both paths close deviceHandle themselves because they jump
                // past the clean-up at the end of the body.
                if (makesDevice) {
                    status = CX_STATUS_SYSTEM_ERROR;
                    closeIfValid(c.deviceHandle);
                    break;
                }
                closeIfValid(c.deviceHandle);
                continue;
            }
            fillRecord(info, type, flags, c);
            if (makesDevice) {
                info.mutex = mutex;
                device = CxCreateDevice(type, flags, &info);
                if (!device) {
                    // The mutex is taken out of the record before the release, since the local
                    // variable still holds it and closes it after the loop.
                    info.mutex = nullptr;
                    CxAudioHidDevice::ReleaseInterfaceRecord(info);
                    status = CX_STATUS_INSUFFICIENT_MEMORY;
                    break;
                }
                mutex = nullptr;  // the device owns it now
                device->AddRef();
                // If this gives 0, the device keeps its first interface alone, as no later one can
                // pass the test above.
                foundDevice = physicalDevice(c.devInst);
                foundVendor = c.attributes.VendorID;
                foundProduct = c.attributes.ProductID;
                LogMessageNum(CX_LOG_CONNECTION, "  Device found, chip type", uint32_t(type));
                used = true;
            } else {
                CxHidDeviceInfo first;
                device->GetHidInterfaceInfo(&first);
                // The signature search is skipped once a device exists, so `type` is still
                // CX_CHIP_NONE here; type and flags are copied from the first interface.
                info.chipType = first.chipType;
                info.flags = first.flags;
                status = device->AddHidInterface(&info);
                if (status != CX_STATUS_OK) {
                    // Not taken: what was opened for it goes again.
                    CxAudioHidDevice::ReleaseInterfaceRecord(info);
                } else {
                    LogMessageStrW(CX_LOG_CONNECTION, "  Interface added", c.path);
                }
                // Set on both outcomes: deviceHandle went into the record, which the device has
                // taken or which was just released, so it must not be closed again below.
                used = true;
            }
        }
        if (!used)
            closeIfValid(c.deviceHandle);
    }

    if (set != INVALID_HANDLE_VALUE && !SetupDiDestroyDeviceInfoList(set)) {
        LogMessage(CX_LOG_CONNECTION | CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "SetupDiDestroyDeviceInfoList");
        status = CX_STATUS_SYSTEM_ERROR;
    }
    // Still set only when no device took the mutex over.
    if (mutex)
        CloseHandle(mutex);
    // Not found is reported only when nothing else went wrong, so an earlier error is not hidden.
    if (status == CX_STATUS_OK && !device) {
        LogMessage(CX_LOG_CONNECTION | CX_LOG_ERROR, "Requested Conexant HID Audio device is not found");
        status = CX_STATUS_DEVICE_NOT_FOUND;
    }
    if (statusOut)
        *statusOut = status;
    return device;
}

// Opens the first present HID interface whose path carries both IDs and which can be opened for
// reading and writing; one that refuses is passed over. The handle is not overlapped, so calls on
// it block. The caller owns it, and INVALID_HANDLE_VALUE means none was opened.
HANDLE OpenDeviceByVendorProduct(uint16_t vendorId, uint16_t productId)
{
    wchar_t wanted[32];
    // The search in the path is case-sensitive, hence the lower-case pattern: 0x0572 and 0x1410
    // give vid_0572&pid_1410. The size argument counts wide characters, not bytes.
    std::swprintf(wanted, sizeof wanted / sizeof wanted[0], L"vid_%04x&pid_%04x", unsigned(vendorId),
                  unsigned(productId));
    GUID hidGuid;
    HidD_GetHidGuid(&hidGuid);
    HDEVINFO set = SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        LogMessage(CX_LOG_CONNECTION | CX_LOG_ERROR, "OC::SetupDiGetClassDevs");
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    CxStatus ignored = CX_STATUS_OK;
    for (DWORD index = 0; handle == INVALID_HANDLE_VALUE; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, index, &data))
            break;
        Candidate c;
        if (!readDetail(set, data, c, ignored) || !std::wcsstr(c.path, wanted))
            continue;
        handle = CreateFileW(c.path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
        LogMessageStrW(CX_LOG_CONNECTION, handle == INVALID_HANDLE_VALUE ? "OC::CreateFile failed" : "OC::Opened",
                       c.path);
    }
    SetupDiDestroyDeviceInfoList(set);
    return handle;
}

// Accepts the INVALID_HANDLE_VALUE of a failed open as nothing to do.
void CloseDeviceHandle(HANDLE handle)
{
    if (handle != INVALID_HANDLE_VALUE)
        CloseHandle(handle);
}

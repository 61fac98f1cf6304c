// The common device: construction, reference counting, interface records, parameters and the
// input-report listener.
#include "CxAudioHidDevice.h"

#include "CxDeviceTables.h"
#include "CxLog.h"
#include "CxS37Patch.h"
#include "CxText.h"

#include "CxHidSdk.h"

#include <cstring>
#include <map>
#include <mutex>

namespace {

void clearInterface(CxHidDeviceInfo& info)
{
    // Zeroing leaves path, event and mutex null; the three file handles then get
    // INVALID_HANDLE_VALUE, so a cleared record holds nothing to free.
    std::memset(&info, 0, sizeof info);
    info.chipType = CX_CHIP_NONE;
    info.deviceHandle = INVALID_HANDLE_VALUE;
    info.writeHandle = INVALID_HANDLE_VALUE;
    info.readHandle = INVALID_HANDLE_VALUE;
}

bool isPrimary(const CxHidDeviceInfo& info)
{
    return info.usagePage == 0x0C && info.usage == 1;
}

// Both values mean "no handle", because clearInterface leaves event and mutex null but the file
// handles at INVALID_HANDLE_VALUE.
bool validHandle(HANDLE h)
{
    return h != INVALID_HANDLE_VALUE && h != nullptr;
}

} // namespace

CxAudioHidDevice::CxAudioHidDevice()
{
    for (CxHidDeviceInfo& info : interfaces_)
        clearInterface(info);
    std::memset(memoryMap_, 0, sizeof memoryMap_);
    std::memset(&signature_, 0, sizeof signature_);
    std::memset(header_, 0, sizeof header_);
    std::memset(outputBuffer_, 0, sizeof outputBuffer_);
    std::memset(inputBuffer_, 0, sizeof inputBuffer_);
    // -1 marks a parameter without a value, the same answer GetParameter gives for an index out of
    // range.
    for (int32_t& p : parameters_)
        p = -1;
}

CxAudioHidDevice::CxAudioHidDevice(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info)
    : CxAudioHidDevice()
{
    InitializeDevice(chipType, flags, info);
}

CxAudioHidDevice::~CxAudioHidDevice()
{
    // The listener must end before the records are released: it reads through the handle of
    // interface 0, and StopInputReportThread returns only after waiting for the thread.
    if (validHandle(inputReportThread_))
        StopInputReportThread(inputReportThread_, 0);
    inputReportThread_ = INVALID_HANDLE_VALUE;
    for (int32_t i = 0; i < interfaceCount_ && i < int32_t(CX_MAX_INTERFACES); ++i)
        ReleaseInterfaceRecord(interfaces_[i]);
    interfaceCount_ = 0;
}

// Frees what the record owns: the path, allocated with new[], and its open handles. Clearing it
// afterwards makes a second call harmless.
void CxAudioHidDevice::ReleaseInterfaceRecord(CxHidDeviceInfo& info)
{
    delete[] info.path;
    for (HANDLE h : {info.readHandle, info.writeHandle, info.deviceHandle, info.event, info.mutex})
        if (validHandle(h))
            CloseHandle(h);
    clearInterface(info);
}

void* CxAudioHidDevice::QueryInterface(const char* name)
{
    if (CxNameEquals(name, "ICxAudioHidDev")) {
        AddRef();
        return static_cast<ICxAudioHidDev*>(this);
    }
    return nullptr;
}

uint32_t CxAudioHidDevice::AddRef()
{
    return ++refCount_;
}

// Counts down without going below zero: a call at 0 returns 0 and deletes nothing. Going from 1 to
// 0 deletes the object, so no member may be touched after that.
uint32_t CxAudioHidDevice::Release()
{
    uint32_t count = refCount_.load();
    // A failed exchange reloads count, so each round tests the current value for zero again before
    // subtracting.
    while (count != 0 && !refCount_.compare_exchange_weak(count, count - 1)) {
    }
    if (count == 0)
        return 0;
    if (count == 1)
        delete this;
    return count - 1;
}

// The status tells only whether the interface was added. An unknown chip type still returns that
// status, with chipType_ set to CX_CHIP_NONE and the signature, memory map and parameters left as
// they were.
CxStatus CxAudioHidDevice::InitializeDevice(uint32_t chipType, uint32_t flags, const CxHidDeviceInfo* info)
{
    const CxDeviceSignature* row = CxSignatureRow(int32_t(chipType));
    const CxStatus status = info ? AddHidInterface(info) : CX_STATUS_NULL_POINTER;
    chipType_ = row ? int32_t(chipType) : CX_CHIP_NONE;
    if (row) {
        signature_ = *row;
        if (row->memoryMap)
            std::memcpy(memoryMap_, row->memoryMap, sizeof memoryMap_);
        std::memcpy(parameters_, CxParameterRow(int32_t(chipType)), sizeof parameters_);
    }
    if (interfaceCount_ > 0)
        interfaces_[0].flags = flags;
    return status;
}

// The record is copied as it stands, so on success its path and handles belong to this device and
// are freed by ReleaseInterfaceRecord. On failure nothing is stored and they stay with the caller.
CxStatus CxAudioHidDevice::AddHidInterface(const CxHidDeviceInfo* info)
{
    if (!info)
        return CX_STATUS_NULL_POINTER;
    // Only the first collection of the chip's usage is interface 0; later ones are appended, so the
    // record that carries the device mutex is never overwritten.
    if (isPrimary(*info) && (interfaceCount_ == 0 || !isPrimary(interfaces_[0]))) {
        // Slot 0 may hold a collection of another usage that arrived first; it is released and
        // replaced, and the count stays the same.
        if (interfaceCount_ > 0)
            ReleaseInterfaceRecord(interfaces_[0]);
        else
            interfaceCount_ = 1;
        interfaces_[0] = *info;
        return CX_STATUS_OK;
    }
    if (interfaceCount_ >= int32_t(CX_MAX_INTERFACES)) {
        LogMessageNum(CX_LOG_CONNECTION | CX_LOG_ERROR, "AddHidInterface(too many interfaces)", interfaceCount_);
        return CX_STATUS_INSUFFICIENT_MEMORY;
    }
    interfaces_[interfaceCount_++] = *info;
    return CX_STATUS_OK;
}

// The copy shares its path and handles with the stored record, so the caller must not free them or
// use them after the device is gone.
CxStatus CxAudioHidDevice::GetHidInterfaceInfoByIndex(int32_t index, CxHidDeviceInfo* info)
{
    if (index < 0 || index >= interfaceCount_)
        return CX_STATUS_INVALID_OPERATION;
    if (!info)
        return CX_STATUS_NULL_POINTER;
    *info = interfaces_[index];
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDevice::GetHidInterfaceInfo(CxHidDeviceInfo* info)
{
    return GetHidInterfaceInfoByIndex(0, info);
}

int32_t CxAudioHidDevice::GetParameter(uint32_t index)
{
    if (index >= CX_DEVICE_PARAMETERS)
        return -1;
    // For the chip digit, 0 means "not looked up yet"; every other value, -1 included, is returned
    // without touching the EEPROM.
    if (index != CX_PARAM_CHIP_DIGIT || parameters_[index] != 0)
        return parameters_[index];
    // The address of the digit behind "CX" that follows the text the string pointer names; worked out
    // once and kept, also when there is none.
    int32_t result = -1;
    const int32_t pointerAt = parameters_[CX_PARAM_STRING_POINTER];
    if (parameters_[CX_PARAM_PATCHED] == 1 && parameters_[CX_PARAM_EEPROM_VALID] == 1 && pointerAt != -1) {
        uint16_t word = 0;
        if (EepromReadWord(uint32_t(pointerAt), &word) == CX_STATUS_OK && word != 0) {
            char text[100];
            if (EepromReadAsciiString(word, text, sizeof text) == CX_STATUS_OK) {
                // Skips the text and its terminator: with word 0x100 and five characters, behind
                // is 0x106, "CX" lies at 0x106 and 0x107, and the digit's address is 0x108.
                const uint32_t behind = word + uint32_t(std::strlen(text)) + 1;
                uint8_t bytes[3] = {0, 0, 0};
                if (EepromRead(behind, 3, bytes, 3, nullptr) == CX_STATUS_OK && bytes[0] == 'C' && bytes[1] == 'X' &&
                    bytes[2] >= '0' && bytes[2] <= '9')
                    result = int32_t(behind + 2);
            }
        }
    }
    // A failed EEPROM read is stored as -1 too, so the search runs again only after the parameter
    // is set back to 0.
    parameters_[index] = result;
    return result;
}

// Returns the previous value; -1 can therefore mean a bad index or a parameter that had no value.
int32_t CxAudioHidDevice::SetParameter(uint32_t index, int32_t value)
{
    if (index >= CX_DEVICE_PARAMETERS)
        return -1;
    const int32_t old = parameters_[index];
    parameters_[index] = value;
    return old;
}

int32_t CxAudioHidDevice::GetDefaultParameter(uint32_t chipType, uint32_t index)
{
    // A chip type beyond the table falls back to the CX_CHIP_NONE row.
    const int32_t* row = CxParameterRow(chipType < CX_CHIP_TYPES ? int32_t(chipType) : CX_CHIP_NONE);
    return row && index < CX_DEVICE_PARAMETERS ? row[index] : -1;
}

CxStatus CxAudioHidDevice::GetInputReport(HANDLE handle, void* buffer, uint32_t length)
{
    // Only the low 16 bits of the length count, here and in the call below: 0x1003E asks for 62
    // bytes, while 0x10000 becomes 0 and is refused. The buffer's first byte must already hold the
    // report ID.
    if (!validHandle(handle) || !buffer || (length & 0xFFFF) == 0)
        return CX_STATUS_INVALID_OPERATION;
    if (!HidD_GetInputReport(handle, buffer, length & 0xFFFF)) {
        LogMessage(CX_LOG_IO | CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "HidD_GetInputReport");
        return CX_STATUS_READ_ERROR;
    }
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDevice::SetOutputReport(HANDLE handle, const void* buffer, uint32_t length)
{
    if (!validHandle(handle) || !buffer || (length & 0xFFFF) == 0)
        return CX_STATUS_INVALID_OPERATION;
    if (!HidD_SetOutputReport(handle, const_cast<void*>(buffer), length & 0xFFFF)) {
        LogMessage(CX_LOG_IO | CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "HidD_SetOutputReport");
        return CX_STATUS_WRITE_ERROR;
    }
    return CX_STATUS_OK;
}

CxStatus CxAudioHidDevice::ApplyPatch(uint32_t memoryType, uint32_t options, const wchar_t* path,
                                      const char* const* lines, uint32_t lineCount, void* result)
{
    return ApplyS37Patch(this, progressCallback_, callbackContext_, memoryType, options, path, lines, lineCount,
                         result);
}

CxStatus CxAudioHidDevice::GetPatchFileInfo(const wchar_t* path, CxPatchFileInfo* info)
{
    if (!info)
        return CX_STATUS_NULL_POINTER;
    return ApplyPatch(0, 0, path, nullptr, 0, info);
}

// ---------------------------------------------------------------------------------------------------
// The input-report listener. Nothing in the programs starts it; it stops through an event rather than
// by terminating the thread, so that its read is never left running into freed memory.

namespace {

// One table for all devices, indexed by report ID. The entries are atomic because listener threads
// load them while SetInputReportHandler may be storing.
std::atomic<CxInputReportHandler> g_inputHandlers[16];

// Exists twice per listener: a heap copy that the thread deletes, and a copy in the table from
// which StopInputReportThread gets the stop event.
struct Listener {
    CxAudioHidDevice* device;
    HANDLE stop;
};

std::mutex& listenersMutex()
{
    static std::mutex m;
    return m;
}

std::map<HANDLE, Listener>& listeners()
{
    static std::map<HANDLE, Listener> table;
    return table;
}

DWORD WINAPI inputReportThread(LPVOID parameter)
{
    Listener* listener = static_cast<Listener*>(parameter);
    // The loop works on this copy of the record and never goes back to the device; the read handle
    // must stay open until the thread has ended.
    CxHidDeviceInfo info;
    const bool usable = listener->device->GetHidInterfaceInfo(&info) == CX_STATUS_OK &&
                        info.readHandle != INVALID_HANDLE_VALUE;
    HANDLE stop = listener->stop;
    delete listener;
    if (!usable)
        return 0;
    // A manual-reset event can serve every read, since ReadFile resets it when an overlapped read
    // begins.
    HANDLE readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!readEvent)
        return 0;
    uint8_t report[62];
    for (;;) {
        std::memset(report, 0, sizeof report);
        OVERLAPPED ov{};
        ov.hEvent = readEvent;
        DWORD n = 0;
        bool ok = ReadFile(info.readHandle, report, sizeof report, nullptr, &ov) != FALSE;
        DWORD error = ok ? 0 : GetLastError();
        if (!ok && error == ERROR_IO_PENDING) {
            HANDLE waits[2] = {readEvent, stop};
            // When both are signalled the lower index wins, so a report that has already arrived
            // is still delivered before the stop is seen.
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                CancelIoEx(info.readHandle, &ov);
                // Waits for the cancelled read to finish, because the system may write to report
                // and ov, both on this stack, until then.
                GetOverlappedResult(info.readHandle, &ov, &n, TRUE);
                break;
            }
            ok = GetOverlappedResult(info.readHandle, &ov, &n, FALSE) != FALSE;
            error = ok ? 0 : GetLastError();
        } else if (ok) {
            // ReadFile got no count pointer, so the length of a read that completed at once is
            // fetched here.
            GetOverlappedResult(info.readHandle, &ov, &n, FALSE);
        }
        if (ok) {
            const uint8_t id = report[0];
            const CxInputReportHandler handler = id < 16 ? g_inputHandlers[id].load() : nullptr;
            // The handler runs on the listener thread and holds up the next read. It must not stop
            // its own listener, since that call would wait for the thread it runs on.
            if (handler && n > 0)
                handler(id, report + 1, n);
            continue;
        }
        // A device that left ends the listener; other failures are tried again after a pause, so
        // that reads failing at once do not spin.
        if (error == ERROR_DEVICE_NOT_CONNECTED || error == ERROR_INVALID_HANDLE)
            break;
        // The pause waits on the stop event, so a stop request ends it early.
        if (WaitForSingleObject(stop, 10) == WAIT_OBJECT_0)
            break;
    }
    CloseHandle(readEvent);
    return 0;
}

} // namespace

CxStatus CxAudioHidDevice::StartInputReportThread(CxAudioHidDevice* device, HANDLE* thread, uint32_t* threadId)
{
    if (!device || !thread || !threadId)
        return CX_STATUS_NULL_POINTER;
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!stop)
        return CX_STATUS_SYSTEM_ERROR;
    Listener* listener = new Listener{device, stop};
    // Held from before the thread is created until its table entry exists, so a stop call cannot
    // look for the handle in between.
    std::lock_guard<std::mutex> lock(listenersMutex());
    DWORD id = 0;
    // With this flag 0x40000 is the reserved stack size, 256 KB, not the amount committed at the
    // start.
    HANDLE h = CreateThread(nullptr, 0x40000, inputReportThread, listener, STACK_SIZE_PARAM_IS_A_RESERVATION, &id);
    if (!h) {
        // No thread took over the heap copy, so it is freed here; otherwise inputReportThread
        // deletes it.
        delete listener;
        CloseHandle(stop);
        LogMessage(CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "StartInputReportThread(CreateThread)");
        return CX_STATUS_SYSTEM_ERROR;
    }
    listeners()[h] = Listener{device, stop};
    // The destructor finds the running listener through this field.
    device->inputReportThread_ = h;
    *thread = h;
    *threadId = id;
    return CX_STATUS_OK;
}

// The handler applies to the listeners of all devices; a null handler makes reports with that ID
// be dropped.
bool CxAudioHidDevice::SetInputReportHandler(uint8_t reportId, CxInputReportHandler handler)
{
    if (reportId >= 16)
        return false;
    g_inputHandlers[reportId] = handler;
    return true;
}

// Signals the stop event, waits without a time limit for the thread to end, then closes both
// handles. A thread that has already ended by itself is cleaned up the same way.
CxStatus CxAudioHidDevice::StopInputReportThread(HANDLE thread, uint32_t)
{
    if (!thread)
        return CX_STATUS_INVALID_HANDLE;
    Listener listener{nullptr, nullptr};
    {
        std::lock_guard<std::mutex> lock(listenersMutex());
        auto it = listeners().find(thread);
        if (it == listeners().end())
            return CX_STATUS_SYSTEM_ERROR;
        listener = it->second;
        // Taking the entry out under the lock gives one caller the right to close the handles; a
        // second call for the same thread gets CX_STATUS_SYSTEM_ERROR. The lock is dropped before
        // the wait, so other listeners can start and stop meanwhile.
        listeners().erase(it);
    }
    SetEvent(listener.stop);
    const bool ended = WaitForSingleObject(thread, INFINITE) == WAIT_OBJECT_0;
    // The field is reset only if it still names this thread, so a listener started later is not
    // forgotten.
    if (listener.device && listener.device->inputReportThread_ == thread)
        listener.device->inputReportThread_ = INVALID_HANDLE_VALUE;
    // Closed only after the wait, because the thread may be waiting on this event until it ends.
    CloseHandle(listener.stop);
    const bool closed = CloseHandle(thread) != FALSE;
    return ended && closed ? CX_STATUS_OK : CX_STATUS_SYSTEM_ERROR;
}

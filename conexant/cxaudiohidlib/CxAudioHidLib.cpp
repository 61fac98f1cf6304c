/*
 * Keeps one current device for the whole library and offers a few small services beside it. The
 * connect functions funnel into one helper, which drops the old device, runs Connect and stores
 * the result. The holder class goes through those same functions, so connecting one holder also
 * replaces the library's current device. The current device and a holder each give back a
 * reference of their own.
 */
#include "CxAudioHidLib.h"

#include <windows.h>

#include <new>

namespace {

// The device of the last connect operation; it holds one reference. Used from one thread.
ICxAudioHidDev* g_current = nullptr;

ICxAudioHidDev* replaceCurrent(int32_t chipType, uint16_t vendorId, uint16_t productId, uint32_t* status)
{
    // The old device goes first, so a failed search leaves no current device rather than the
    // previous one.
    Disconnect();
    g_current = Connect(chipType, vendorId, productId, status);
    return g_current;
}

struct ThreadStart {
    CxThreadRoutine routine;
    void* context;
};

DWORD WINAPI threadEntry(LPVOID parameter)
{
    // The record is copied and freed before the routine runs, so a routine that never returns does
    // not keep it allocated.
    const ThreadStart start = *static_cast<ThreadStart*>(parameter);
    delete static_cast<ThreadStart*>(parameter);
    return start.routine(start.context);
}

} // namespace

ICxAudioHidDev* ConnectAny(uint32_t* status)
{
    return replaceCurrent(-1, 0, 0, status);
}

ICxAudioHidDev* ConnectByDeviceType(int32_t chipType, uint32_t* status)
{
    return replaceCurrent(chipType, 0, 0, status);
}

ICxAudioHidDev* ConnectByVendorProduct(uint16_t vendorId, uint16_t productId, uint32_t* status)
{
    return replaceCurrent(-1, vendorId, productId, status);
}

uint32_t Disconnect()
{
    ICxAudioHidDev* device = g_current;
    g_current = nullptr;
    if (device)
        device->Release();
    return 0;
}

ICxAudioHidDev* GetConnectedDevice()
{
    return g_current;
}

bool IsConnected()
{
    return g_current != nullptr;
}

uint32_t IsConnectedDevice(ICxAudioHidDev* device)
{
    // A null argument gives 0 even when nothing is connected and both pointers are null.
    return device && device == g_current ? 1 : 0;
}

const char* GetLibraryVersion()
{
    return "1.0.48.0";
}

const char* GetLibraryName()
{
    return "CxAudioHidLib";
}

const wchar_t* GetLibraryNameW()
{
    return L"CxAudioHidLib";
}

CxStatus RunFunctionInASeparateThread(CxThreadRoutine routine, void* context)
{
    if (!routine)
        return CX_STATUS_INVALID_PARAMETER;
    ThreadStart* start = new (std::nothrow) ThreadStart{routine, context};
    if (!start)
        return CX_STATUS_SYSTEM_ERROR;
    // With this flag 0x40000 is the reserved stack size; without it, Windows would take it as the
    // amount to commit at the start.
    HANDLE thread = CreateThread(nullptr, 0x40000, threadEntry, start, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!thread) {
        // No thread exists to free the record, so ownership stays here.
        delete start;
        LogMessage(CX_LOG_ERROR | CX_LOG_KEEP_ERROR, "RunFunctionInASeparateThread(CreateThread)");
        return CX_STATUS_SYSTEM_ERROR;
    }
    // Closing the handle does not stop the thread. An error from here still means that the routine
    // was started.
    return CloseHandle(thread) ? CX_STATUS_OK : CX_STATUS_SYSTEM_ERROR;
}

CxStatus CxUnsupportedFunction()
{
    return CX_STATUS_NOT_IMPLEMENTED;
}

CxStatus CxUnsupportedFunction2(void*, void*)
{
    return CX_STATUS_NOT_IMPLEMENTED;
}

uint32_t CxAudioHidDevHolder::release()
{
    if (device_)
        device_->Release();
    device_ = nullptr;
    return 0;
}

ICxAudioHidDev* CxAudioHidDevHolder::connectByVendorProduct(uint16_t vendorId, uint16_t productId, uint32_t* status)
{
    // This gives up only the holder's reference; the current device's own one is released inside
    // the connect call that follows.
    release();
    device_ = ConnectByVendorProduct(vendorId, productId, status);
    return device_;
}

ICxAudioHidDev* CxAudioHidDevHolder::connectAny(uint32_t* status)
{
    release();
    device_ = ConnectAny(status);
    return device_;
}

ICxAudioHidDev* CxAudioHidDevHolder::connectByDeviceType(int32_t chipType, uint32_t* status)
{
    release();
    device_ = ConnectByDeviceType(chipType, status);
    return device_;
}

#pragma once
// The library's free functions: connecting to a device, the current device, version, name and the
// log settings. The connect functions replace the current device, which holds one reference of its own.

#include "CxLog.h"
#include "CxS37Patch.h"
#include "CxStatus.h"
#include "ICxAudioHidDev.h"

#include <cstdint>

// The search of all connect functions: chip type -1, vendor id 0 and product id 0 mean any. The
// result carries two references (one for the caller); it may come back with a non-zero status.
ICxAudioHidDev* Connect(int32_t chipType, uint16_t vendorId, uint16_t productId, uint32_t* status);

ICxAudioHidDev* ConnectAny(uint32_t* status);
ICxAudioHidDev* ConnectByDeviceType(int32_t chipType, uint32_t* status);
ICxAudioHidDev* ConnectByVendorProduct(uint16_t vendorId, uint16_t productId, uint32_t* status);
// Releases the current device and clears it; returns 0.
uint32_t Disconnect();
// Without AddRef.
ICxAudioHidDev* GetConnectedDevice();
bool IsConnected();
uint32_t IsConnectedDevice(ICxAudioHidDev* device);

const char* GetLibraryVersion();
const char* GetLibraryName();
const wchar_t* GetLibraryNameW();

typedef uint32_t (*CxThreadRoutine)(void* context);
// Starts the routine on a thread of its own (256 KB stack) and lets it go.
CxStatus RunFunctionInASeparateThread(CxThreadRoutine routine, void* context);

// Entry points kept for the library's layout; they answer 6.
CxStatus CxUnsupportedFunction();
CxStatus CxUnsupportedFunction2(void* first, void* second);

// Opens the first HID interface whose path holds "vid_%04x&pid_%04x" for reading and writing
// (synchronous); INVALID_HANDLE_VALUE when there is none.
HANDLE OpenDeviceByVendorProduct(uint16_t vendorId, uint16_t productId);
void CloseDeviceHandle(HANDLE handle);

// Holds one device pointer; each connect releases the held device first.
class CxAudioHidDevHolder {
public:
    ~CxAudioHidDevHolder() { release(); }
    uint32_t release();
    ICxAudioHidDev* connectByVendorProduct(uint16_t vendorId, uint16_t productId, uint32_t* status);
    ICxAudioHidDev* connectAny(uint32_t* status);
    ICxAudioHidDev* connectByDeviceType(int32_t chipType, uint32_t* status);
    ICxAudioHidDev* device() const { return device_; }

private:
    ICxAudioHidDev* device_ = nullptr;
};

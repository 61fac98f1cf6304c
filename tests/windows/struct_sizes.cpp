// Layouts of the Win32 records that the programs pass to the system, as the
// 32-bit x86 build must see them. A wrong packing or field type here would make
// the HID, SetupAPI, notification or service calls read garbage.
#include <windows.h>
#include <dbt.h>
#include <hidsdi.h>
#include <setupapi.h>
#include <winsvc.h>

#include <cstddef>

static_assert(sizeof(void *) == 4, "the programs target 32-bit x86");
static_assert(sizeof(GUID) == 16, "GUID");
static_assert(sizeof(WCHAR) == 2, "WCHAR on Windows");

static_assert(sizeof(OVERLAPPED) == 20, "OVERLAPPED");
static_assert(offsetof(OVERLAPPED, hEvent) == 16, "OVERLAPPED::hEvent");

static_assert(sizeof(HIDD_ATTRIBUTES) == 12, "HIDD_ATTRIBUTES");
static_assert(offsetof(HIDD_ATTRIBUTES, VendorID) == 4, "HIDD_ATTRIBUTES::VendorID");
static_assert(offsetof(HIDD_ATTRIBUTES, ProductID) == 6, "HIDD_ATTRIBUTES::ProductID");
static_assert(sizeof(HIDP_CAPS) == 64, "HIDP_CAPS");
static_assert(offsetof(HIDP_CAPS, FeatureReportByteLength) == 8, "HIDP_CAPS::FeatureReportByteLength");
static_assert(offsetof(HIDP_CAPS, NumberLinkCollectionNodes) == 44, "HIDP_CAPS::NumberLinkCollectionNodes");
static_assert(sizeof(HIDP_LINK_COLLECTION_NODE) == 20, "HIDP_LINK_COLLECTION_NODE");

static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 28, "SP_DEVICE_INTERFACE_DATA");
static_assert(sizeof(SP_DEVINFO_DATA) == 28, "SP_DEVINFO_DATA");
// cbSize of the detail record is the packed size of its fixed part: 6 on 32-bit.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 6, "SP_DEVICE_INTERFACE_DETAIL_DATA_W");
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4, "DevicePath");

static_assert(sizeof(DEV_BROADCAST_HDR) == 12, "DEV_BROADCAST_HDR");
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) == 12, "dbcc_classguid");
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) == 28, "dbcc_name");
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_handle) == 12, "dbch_handle");
static_assert(offsetof(DEV_BROADCAST_HANDLE, dbch_hdevnotify) == 16, "dbch_hdevnotify");

static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36, "SERVICE_STATUS_PROCESS");
static_assert(offsetof(SERVICE_STATUS_PROCESS, dwWaitHint) == 24, "SERVICE_STATUS_PROCESS::dwWaitHint");

int main() { return 0; }

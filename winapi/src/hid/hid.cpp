// hid.dll over the simulated machine: the requests go to the device file
// behind the handle; attributes, capabilities and link collections come from
// what the HID class driver learnt at enumeration.
#include <windows.h>

#include <hidclass.h>
#include <hidpi.h>
#include <hidsdi.h>

#include "internal/device_handles.h"
#include "sim/kernel_bridge.h"
#include "sim/machine.h"
#include "winapi_detail/faults.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>

// What PHIDP_PREPARSED_DATA points to here.
struct _HIDP_PREPARSED_DATA {
  // A copy taken in HidD_GetPreparsedData, so the HidP functions need no device handle and keep
  // working on it after the handle is closed.
  sim::HidCollection collection;
};

namespace {

// Guards the set returned by livePreparsed; take it before calling that function.
std::mutex preparsedMutex;
std::set<PHIDP_PREPARSED_DATA> &livePreparsed() {
  static std::set<PHIDP_PREPARSED_DATA> live;
  return live;
}

// Compares the pointer with the live set without reading through it, so null, freed or foreign
// pointers are turned down.
bool validPreparsed(PHIDP_PREPARSED_DATA data) {
  std::lock_guard<std::mutex> lock(preparsedMutex);
  return data && livePreparsed().count(data) != 0;
}

// The device file behind a handle, or null with the last error set.
std::shared_ptr<sim::DeviceFile> fileOf(HANDLE handle, const char *function) {
  // Injected failures come first and have already set the last error, so both null returns leave
  // one for the caller to read.
  if (winapi_detail::shouldFail(function))
    return nullptr;
  // This lookup sets no last error itself, hence the one set below. The shared pointer keeps the
  // device file alive for the rest of the call, even if the handle is closed meanwhile.
  auto file = winapi_internal::deviceFileFromHandle(handle);
  if (!file)
    SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

// The HID facts of the node the file is open on; fails as a removed device
// does, or as a handle that is not a HID collection.
bool nodeOf(const std::shared_ptr<sim::DeviceFile> &file, sim::HidNodeInfo &info) {
  // Asked anew on each call, so a device unplugged after the handle was opened is noticed here.
  if (!sim::machine().hidNode(file->nodeId(), info)) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return false;
  }
  if (!info.present) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return false;
  }
  return true;
}

// Turns a Windows error code into the BOOLEAN result. On 0 the last error is left as it was.
BOOLEAN finish(uint32_t error) {
  if (error) {
    SetLastError(error);
    return FALSE;
  }
  return TRUE;
}

// Common path of the calls that read a report into the caller's buffer. The member pointer selects
// the request, and the function name is the key for injected failures. The handle is checked
// before the buffer, so with both bad the caller sees the handle error.
BOOLEAN report(HANDLE handle, PVOID buffer, ULONG length, const char *function,
               uint32_t (sim::DeviceFile::*call)(uint8_t *, uint32_t)) {
  auto file = fileOf(handle, function);
  if (!file)
    return FALSE;
  if (!buffer || length == 0)
    return finish(ERROR_INVALID_PARAMETER);
  return finish(((*file).*call)(static_cast<uint8_t *>(buffer), length));
}

// The counterpart for calls that send a report; it differs in passing the buffer on as const.
BOOLEAN send(HANDLE handle, PVOID buffer, ULONG length, const char *function,
             uint32_t (sim::DeviceFile::*call)(const uint8_t *, uint32_t)) {
  auto file = fileOf(handle, function);
  if (!file)
    return FALSE;
  if (!buffer || length == 0)
    return finish(ERROR_INVALID_PARAMETER);
  return finish(((*file).*call)(static_cast<const uint8_t *>(buffer), length));
}

// A string into a byte-counted buffer. One that does not fit whole fails
// (ERROR_INVALID_USER_BUFFER) and writes nothing, as the class driver does;
// the terminator is written only where there is room for it.
BOOLEAN string(HANDLE handle, int kind, ULONG index, PVOID buffer, ULONG length, const char *function) {
  auto file = fileOf(handle, function);
  if (!file)
    return FALSE;
  if (!buffer || length == 0)
    return finish(ERROR_INVALID_PARAMETER);
  std::wstring text;
  const uint32_t error = file->getString(kind, index, text);
  if (error)
    return finish(error);
  // Bytes to whole characters; an odd last byte is not used. With 2-byte characters, 9 bytes give
  // room for 4: "abc" is stored with its terminator, "abcd" without one, and "abcde" fails.
  const size_t room = length / sizeof(WCHAR);
  if (text.size() > room)
    return finish(ERROR_INVALID_USER_BUFFER);
  WCHAR *out = static_cast<WCHAR *>(buffer);
  for (size_t i = 0; i < text.size(); ++i)
    out[i] = static_cast<WCHAR>(text[i]);
  if (text.size() < room)
    out[text.size()] = 0;
  return TRUE;
}

} // namespace

extern "C" {

void WINAPI HidD_GetHidGuid(LPGUID HidGuid) {
  if (HidGuid)
    *HidGuid = GUID_DEVINTERFACE_HID;
}

BOOLEAN WINAPI HidD_GetAttributes(HANDLE HidDeviceObject, PHIDD_ATTRIBUTES Attributes) {
  auto file = fileOf(HidDeviceObject, "HidD_GetAttributes");
  if (!file)
    return FALSE;
  if (!Attributes)
    return finish(ERROR_INVALID_PARAMETER);
  sim::HidNodeInfo info;
  // Comes after the argument check, so a null pointer is reported as such even when the device is
  // gone.
  if (!nodeOf(file, info))
    return FALSE;
  // Size is filled in here and not checked on entry, so a caller need not set it beforehand.
  Attributes->Size = sizeof(HIDD_ATTRIBUTES);
  Attributes->VendorID = info.vendorId;
  Attributes->ProductID = info.productId;
  Attributes->VersionNumber = info.version;
  return TRUE;
}

BOOLEAN WINAPI HidD_GetPreparsedData(HANDLE HidDeviceObject, PHIDP_PREPARSED_DATA *PreparsedData) {
  auto file = fileOf(HidDeviceObject, "HidD_GetPreparsedData");
  if (!file)
    return FALSE;
  if (!PreparsedData)
    return finish(ERROR_INVALID_PARAMETER);
  sim::HidNodeInfo info;
  if (!nodeOf(file, info))
    return FALSE;
  // Owned by the caller until HidD_FreePreparsedData. Each call makes its own copy, so two results
  // for one handle have to be freed separately.
  auto *data = new _HIDP_PREPARSED_DATA{info.collection};
  {
    std::lock_guard<std::mutex> lock(preparsedMutex);
    // Registered before the pointer is handed out; otherwise the HidP functions would reject it.
    livePreparsed().insert(data);
  }
  *PreparsedData = data;
  return TRUE;
}

BOOLEAN WINAPI HidD_FreePreparsedData(PHIDP_PREPARSED_DATA PreparsedData) {
  {
    std::lock_guard<std::mutex> lock(preparsedMutex);
    // Removing the entry under the lock decides who deletes: a second free of the same pointer
    // finds nothing, returns FALSE and does not touch the memory.
    if (!PreparsedData || livePreparsed().erase(PreparsedData) == 0) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  delete PreparsedData;
  return TRUE;
}

NTSTATUS WINAPI HidP_GetCaps(PHIDP_PREPARSED_DATA PreparsedData, PHIDP_CAPS Capabilities) {
  // The HidP functions report through their status and leave the last error alone. A null output
  // pointer gets the same status as bad preparsed data.
  if (!validPreparsed(PreparsedData) || !Capabilities)
    return HIDP_STATUS_INVALID_PREPARSED_DATA;
  const sim::HidCollection &c = PreparsedData->collection;
  // Cleared first, so fields not assigned below, the reserved ones included, read as zero.
  std::memset(Capabilities, 0, sizeof(*Capabilities));
  Capabilities->Usage = c.usage;
  Capabilities->UsagePage = c.usagePage;
  Capabilities->InputReportByteLength = c.inputReportLength;
  Capabilities->OutputReportByteLength = c.outputReportLength;
  Capabilities->FeatureReportByteLength = c.featureReportLength;
  // An empty table counts as 1 because HidP_GetLinkCollectionNodes then supplies a single
  // top-level node. The two must agree, since callers size their array by this number.
  Capabilities->NumberLinkCollectionNodes =
      static_cast<USHORT>(c.linkCollections.empty() ? 1 : c.linkCollections.size());
  Capabilities->NumberInputButtonCaps = c.numberInputButtonCaps;
  Capabilities->NumberInputValueCaps = c.numberInputValueCaps;
  Capabilities->NumberInputDataIndices = c.numberInputDataIndices;
  Capabilities->NumberOutputButtonCaps = c.numberOutputButtonCaps;
  Capabilities->NumberOutputValueCaps = c.numberOutputValueCaps;
  Capabilities->NumberOutputDataIndices = c.numberOutputDataIndices;
  Capabilities->NumberFeatureButtonCaps = c.numberFeatureButtonCaps;
  Capabilities->NumberFeatureValueCaps = c.numberFeatureValueCaps;
  Capabilities->NumberFeatureDataIndices = c.numberFeatureDataIndices;
  return HIDP_STATUS_SUCCESS;
}

NTSTATUS WINAPI HidP_GetLinkCollectionNodes(PHIDP_LINK_COLLECTION_NODE LinkCollectionNodes,
                                            PULONG LinkCollectionNodesLength, PHIDP_PREPARSED_DATA PreparsedData) {
  if (!validPreparsed(PreparsedData) || !LinkCollectionNodesLength)
    return HIDP_STATUS_INVALID_PREPARSED_DATA;
  std::vector<sim::LinkCollection> table = PreparsedData->collection.linkCollections;
  // Without a recorded table, one node is made up from the usage and usage page of the collection
  // itself.
  if (table.empty()) {
    sim::LinkCollection top;
    top.usage = PreparsedData->collection.usage;
    top.usagePage = PreparsedData->collection.usagePage;
    table.push_back(top);
  }
  // The length counts nodes, not bytes. With 3 nodes and room for 2, nothing is copied, the length
  // becomes 3 and the caller can retry; a null array works as a size query.
  if (*LinkCollectionNodesLength < table.size() || !LinkCollectionNodes) {
    *LinkCollectionNodesLength = static_cast<ULONG>(table.size());
    return HIDP_STATUS_BUFFER_TOO_SMALL;
  }
  for (size_t i = 0; i < table.size(); ++i) {
    HIDP_LINK_COLLECTION_NODE &n = LinkCollectionNodes[i];
    // Clears the bits and fields that are not assigned below before the bit-fields are set one by
    // one.
    std::memset(&n, 0, sizeof(n));
    n.LinkUsage = table[i].usage;
    n.LinkUsagePage = table[i].usagePage;
    n.Parent = table[i].parent;
    n.NumberOfChildren = table[i].numberOfChildren;
    n.NextSibling = table[i].nextSibling;
    n.FirstChild = table[i].firstChild;
    n.CollectionType = table[i].collectionType;
    n.IsAlias = table[i].isAlias ? 1 : 0;
  }
  *LinkCollectionNodesLength = static_cast<ULONG>(table.size());
  return HIDP_STATUS_SUCCESS;
}

BOOLEAN WINAPI HidD_SetFeature(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength) {
  return send(HidDeviceObject, ReportBuffer, ReportBufferLength, "HidD_SetFeature", &sim::DeviceFile::setFeature);
}

BOOLEAN WINAPI HidD_GetFeature(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength) {
  return report(HidDeviceObject, ReportBuffer, ReportBufferLength, "HidD_GetFeature", &sim::DeviceFile::getFeature);
}

BOOLEAN WINAPI HidD_GetInputReport(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength) {
  return report(HidDeviceObject, ReportBuffer, ReportBufferLength, "HidD_GetInputReport",
                &sim::DeviceFile::getInputReport);
}

BOOLEAN WINAPI HidD_SetOutputReport(HANDLE HidDeviceObject, PVOID ReportBuffer, ULONG ReportBufferLength) {
  return send(HidDeviceObject, ReportBuffer, ReportBufferLength, "HidD_SetOutputReport",
              &sim::DeviceFile::setOutputReport);
}

BOOLEAN WINAPI HidD_FlushQueue(HANDLE HidDeviceObject) {
  auto file = fileOf(HidDeviceObject, "HidD_FlushQueue");
  if (!file)
    return FALSE;
  return finish(file->flushQueue());
}

BOOLEAN WINAPI HidD_GetManufacturerString(HANDLE HidDeviceObject, PVOID Buffer, ULONG BufferLength) {
  // The second argument tells the device file which string is wanted: 1 manufacturer, 2 product, 3
  // serial number, 4 by index. The index matters for kind 4; the others pass 0.
  return string(HidDeviceObject, 1, 0, Buffer, BufferLength, "HidD_GetManufacturerString");
}

BOOLEAN WINAPI HidD_GetProductString(HANDLE HidDeviceObject, PVOID Buffer, ULONG BufferLength) {
  return string(HidDeviceObject, 2, 0, Buffer, BufferLength, "HidD_GetProductString");
}

BOOLEAN WINAPI HidD_GetSerialNumberString(HANDLE HidDeviceObject, PVOID Buffer, ULONG BufferLength) {
  return string(HidDeviceObject, 3, 0, Buffer, BufferLength, "HidD_GetSerialNumberString");
}

BOOLEAN WINAPI HidD_GetIndexedString(HANDLE HidDeviceObject, ULONG StringIndex, PVOID Buffer, ULONG BufferLength) {
  return string(HidDeviceObject, 4, StringIndex, Buffer, BufferLength, "HidD_GetIndexedString");
}

} // extern "C"

// setupapi.dll over the simulated device tree. A device information set is a
// snapshot of the tree at the moment it was made.
#include <windows.h>

#include <setupapi.h>

#include "sim/machine.h"
#include "winapi_detail/faults.h"
#include "internal/text.h"

#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using winapi_internal::equalNoCase;

// Answers SetupDi calls from copies of the simulated device tree. SetupDiGetClassDevsW filters the
// tree into a DeviceSet, whose address is the handle, and registers it among the live sets. The
// other calls resolve the handle through setOf, which also takes the one lock they share, and hold
// that lock until they return. Enumeration fills the caller's structures with a device's DevInst
// or an interface's position, and the detail and property calls find the entry again by these.
// SetupDiDestroyDeviceInfoList ends the set, and its handle is refused from then on.
struct InterfaceEntry {
  size_t device; // index in DeviceSet::devices
  sim::DevInterface itf;
};

// Both lists only grow while the set is built and stay fixed afterwards, so the positions stored
// in entries and in callers' structures hold for as long as the set lives.
struct DeviceSet {
  std::vector<sim::DevNode> devices;
  std::vector<InterfaceEntry> interfaces;
};

// Guards the registry and, through setOf, the sets in it.
std::mutex setsMutex;
std::set<DeviceSet *> &liveSets() {
  static std::set<DeviceSet *> sets;
  return sets;
}

GUID toGuid(const sim::Guid &g) {
  GUID out;
  // Stops the build if the two types ever differ in size, since the copy below is byte for byte.
  static_assert(sizeof(out) == sizeof(g), "both are the 16 bytes of a GUID");
  std::memcpy(&out, &g, sizeof(out));
  return out;
}

bool sameGuid(const sim::Guid &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(b)) == 0; }

// The set behind a handle; sets the last error when there is none. The lock
// keeps it alive while the caller reads it.
DeviceSet *setOf(HDEVINFO handle, std::unique_lock<std::mutex> &lock) {
  lock = std::unique_lock<std::mutex>(setsMutex);
  auto *set = static_cast<DeviceSet *>(handle);
  // The handle is only compared with known addresses, not followed, so a null, destroyed or
  // foreign one ends here. The lock stays with the caller in this case too.
  if (!liveSets().count(set)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return set;
}

// The device a SP_DEVINFO_DATA names in the set.
const sim::DevNode *deviceOf(DeviceSet *set, PSP_DEVINFO_DATA data) {
  // The size member tells whether the caller has set the structure up for this layout; it is
  // tested before DevInst is read.
  if (!data || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return nullptr;
  }
  // Matches by DevInst alone; the Reserved member written by fillDevinfo plays no part.
  for (auto &d : set->devices)
    if (d.devInst == data->DevInst)
      return &d;
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}

void fillDevinfo(PSP_DEVINFO_DATA out, const sim::DevNode &node, size_t index) {
  out->ClassGuid = toGuid(node.classGuid);
  out->DevInst = node.devInst;
  out->Reserved = index + 1;
}

// A property as registry data: REG_SZ or REG_MULTI_SZ of WCHARs.
bool property(const sim::DevNode &node, DWORD which, DWORD &type, std::vector<WCHAR> &data) {
  auto sz = [&](const std::wstring &s) {
    type = REG_SZ;
    data.assign(s.begin(), s.end());
    data.push_back(0);
    return true;
  };
  switch (which) {
  case SPDRP_DEVICEDESC:
    return !node.deviceDesc.empty() && sz(node.deviceDesc);
  case SPDRP_FRIENDLYNAME:
    return !node.friendlyName.empty() && sz(node.friendlyName);
  case SPDRP_ENUMERATOR_NAME:
    return !node.enumerator.empty() && sz(node.enumerator);
  case SPDRP_CLASSGUID: {
    std::wstring text = node.classGuid.text();
    // Only the hex letters a to f change, to upper case: 'a' is 97, and 97 - 32 = 65 is 'A'.
    for (auto &c : text)
      if (c >= L'a' && c <= L'f')
        c = static_cast<wchar_t>(c - 32);
    return sz(text);
  }
  case SPDRP_HARDWAREID:
    if (node.hardwareIds.empty())
      return false;
    type = REG_MULTI_SZ;
    data.clear();
    // Each id ends in a null and one more null ends the list: "A" and "BC" become A, 0, B, C, 0,
    // 0, six WCHARs.
    for (auto &id : node.hardwareIds) {
      data.insert(data.end(), id.begin(), id.end());
      data.push_back(0);
    }
    data.push_back(0);
    return true;
  default:
    return false;
  }
}

} // namespace

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID *ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags) {
  (void)hwndParent;
  // Failure is INVALID_HANDLE_VALUE, not null, in this call.
  if (winapi_detail::shouldFail("SetupDiGetClassDevsW"))
    return INVALID_HANDLE_VALUE;
  const bool allClasses = (Flags & DIGCF_ALLCLASSES) != 0;
  const bool interfaces = (Flags & DIGCF_DEVICEINTERFACE) != 0;
  const bool presentOnly = (Flags & DIGCF_PRESENT) != 0;
  // Past this check a null class GUID implies allClasses, and the tests below look at allClasses
  // before they follow the pointer.
  if (!ClassGuid && !allClasses) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // A null and an empty enumerator both mean no filter.
  const std::wstring enumerator = Enumerator ? Enumerator : L"";
  auto *set = new DeviceSet;
  for (const auto &node : sim::machine().nodes()) {
    if (presentOnly && !node.present)
      continue;
    if (!enumerator.empty()) {
      // With interfaces the enumerator may also be one device's instance id.
      const bool byId = interfaces && equalNoCase(enumerator, node.instanceId);
      if (!byId && !equalNoCase(enumerator, node.enumerator))
        continue;
    }
    std::vector<sim::DevInterface> mine;
    // For interfaces the class GUID is compared with each interface's class, not with the
    // device's. A device with no matching interface is left out, and with DIGCF_PRESENT inactive
    // interfaces do not count.
    if (interfaces) {
      for (const auto &itf : node.interfaces)
        if ((allClasses || sameGuid(itf.classGuid, *ClassGuid)) && (!presentOnly || itf.active))
          mine.push_back(itf);
      if (mine.empty())
        continue;
    } else if (!allClasses && !sameGuid(node.classGuid, *ClassGuid)) {
      continue;
    }
    // The device goes in first, so that size() - 1 is its index for the interfaces added next.
    set->devices.push_back(node);
    for (auto &itf : mine)
      set->interfaces.push_back({set->devices.size() - 1, itf});
  }
  // The set is built without the lock, as no other thread can know it yet. A set with no devices
  // is still a valid handle; enumerating it gives ERROR_NO_MORE_ITEMS at index 0.
  std::lock_guard<std::mutex> lock(setsMutex);
  liveSets().insert(set);
  return set;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet) {
  std::unique_lock<std::mutex> lock;
  DeviceSet *set = setOf(DeviceInfoSet, lock);
  if (!set)
    return FALSE;
  // Unregistered and deleted under the same lock, so no other call can be reading the set
  // meanwhile.
  liveSets().erase(set);
  delete set;
  return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData) {
  std::unique_lock<std::mutex> lock;
  DeviceSet *set = setOf(DeviceInfoSet, lock);
  if (!set)
    return FALSE;
  if (!DeviceInfoData || DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // This error is how a caller's loop over rising indexes learns that it has reached the end.
  if (MemberIndex >= set->devices.size()) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
  }
  fillDevinfo(DeviceInfoData, set->devices[MemberIndex], MemberIndex);
  return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID *InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData) {
  std::unique_lock<std::mutex> lock;
  DeviceSet *set = setOf(DeviceInfoSet, lock);
  if (!set)
    return FALSE;
  if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      !InterfaceClassGuid) {
    SetLastError(!InterfaceClassGuid ? ERROR_INVALID_PARAMETER : ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  const sim::DevNode *only = nullptr;
  // A device that is given but not found fails the call with deviceOf's error; a null one means
  // interfaces of all devices.
  if (DeviceInfoData && !(only = deviceOf(set, DeviceInfoData)))
    return FALSE;
  DWORD seen = 0;
  for (size_t i = 0; i < set->interfaces.size(); ++i) {
    const InterfaceEntry &e = set->interfaces[i];
    if (!sameGuid(e.itf.classGuid, *InterfaceClassGuid))
      continue;
    if (only && set->devices[e.device].devInst != only->devInst)
      continue;
    // MemberIndex counts matching interfaces only. With classes A, B, A in the set, index 1 of
    // class A passes over entry 0, skips entry 1 and stops at entry 2.
    if (seen++ != MemberIndex)
      continue;
    DeviceInterfaceData->InterfaceClassGuid = toGuid(e.itf.classGuid);
    DeviceInterfaceData->Flags = e.itf.active ? SPINT_ACTIVE : 0;
    // Position plus one, so that 0 can mean a structure no enumeration has filled.
    // SetupDiGetDeviceInterfaceDetailW reads it back.
    DeviceInterfaceData->Reserved = i + 1;
    return TRUE;
  }
  SetLastError(ERROR_NO_MORE_ITEMS);
  return FALSE;
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData) {
  std::unique_lock<std::mutex> lock;
  DeviceSet *set = setOf(DeviceInfoSet, lock);
  if (!set)
    return FALSE;
  // Reserved is an index into this very set, so the structure must come from an enumeration of the
  // same handle.
  if (!DeviceInterfaceData || DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) ||
      DeviceInterfaceData->Reserved == 0 || DeviceInterfaceData->Reserved > set->interfaces.size()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const InterfaceEntry &e = set->interfaces[DeviceInterfaceData->Reserved - 1];
  // The offset of the path, not the structure's size, which also counts the first character and
  // any padding.
  const DWORD fixed = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
  const DWORD required = static_cast<DWORD>(fixed + (e.itf.path.size() + 1) * sizeof(WCHAR));
  if (DeviceInterfaceDetailData) {
    // The size member holds the fixed part's size as this platform lays it out.
    if (DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) {
      SetLastError(ERROR_INVALID_USER_BUFFER);
      return FALSE;
    }
  } else if (DeviceInterfaceDetailDataSize != 0) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // Written before the buffer is judged, so a first call with a null buffer and size 0 fails with
  // ERROR_INSUFFICIENT_BUFFER but tells the size in bytes.
  if (RequiredSize)
    *RequiredSize = required;
  if (DeviceInfoData) {
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA)) {
      SetLastError(ERROR_INVALID_USER_BUFFER);
      return FALSE;
    }
    // Filled even when the path does not fit, so the sizing call can already yield the device.
    fillDevinfo(DeviceInfoData, set->devices[e.device], e.device);
  }
  if (!DeviceInterfaceDetailData || DeviceInterfaceDetailDataSize < required) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  WCHAR *out = DeviceInterfaceDetailData->DevicePath;
  for (size_t i = 0; i < e.itf.path.size(); ++i)
    out[i] = static_cast<WCHAR>(e.itf.path[i]);
  out[e.itf.path.size()] = 0;
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize) {
  std::unique_lock<std::mutex> lock;
  DeviceSet *set = setOf(DeviceInfoSet, lock);
  if (!set)
    return FALSE;
  const sim::DevNode *node = deviceOf(set, DeviceInfoData);
  if (!node)
    return FALSE;
  if (!DeviceInstanceId && DeviceInstanceIdSize) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  // Counted in characters with the terminator, not in bytes: an id of 10 characters needs 11.
  const DWORD required = static_cast<DWORD>(node->instanceId.size() + 1);
  if (RequiredSize)
    *RequiredSize = required;
  // Also stops a null buffer of size 0, since at least 1 is required.
  if (DeviceInstanceIdSize < required) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  for (size_t i = 0; i < node->instanceId.size(); ++i)
    DeviceInstanceId[i] = static_cast<WCHAR>(node->instanceId[i]);
  DeviceInstanceId[node->instanceId.size()] = 0;
  return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize) {
  std::unique_lock<std::mutex> lock;
  DeviceSet *set = setOf(DeviceInfoSet, lock);
  if (!set)
    return FALSE;
  const sim::DevNode *node = deviceOf(set, DeviceInfoData);
  if (!node)
    return FALSE;
  if (!PropertyBuffer && PropertyBufferSize) {
    SetLastError(ERROR_INVALID_USER_BUFFER);
    return FALSE;
  }
  DWORD type = REG_NONE;
  std::vector<WCHAR> data;
  if (!property(*node, Property, type, data)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  // This call counts in bytes, unlike the instance id.
  const DWORD bytes = static_cast<DWORD>(data.size() * sizeof(WCHAR));
  if (RequiredSize)
    *RequiredSize = bytes;
  if (PropertyRegDataType)
    *PropertyRegDataType = type;
  // Size and type are already stored, so a call with no buffer learns both. As `bytes` is above
  // zero, a null buffer does not reach the copy.
  if (PropertyBufferSize < bytes) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(PropertyBuffer, data.data(), bytes);
  return TRUE;
}

} // extern "C"

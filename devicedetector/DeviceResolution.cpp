// Turning an interface path into a record, and the handles opened for users.
#include "DeviceDetectorWindows.h"
#include "DetectorText.h"

#include <windows.h>
#include <cfgmgr32.h>
#include <dbt.h>
#include <setupapi.h>

#include <cstring>
#include <sstream>
#include <vector>

using detector_text::containsComponents;
using detector_text::equalsNoCase;
using detector_text::lowerAscii;
using detector_text::writeErrorLine;

namespace {

// Device-node status bits that make an interface unusable.
const ULONG kUnusableStatus = 0x400 /* DN_HAS_PROBLEM */ | 0x8000 /* DN_PRIVATE_PROBLEM */ |
                              0x40000 /* DN_WILL_BE_REMOVED */;

struct LockGuard {
  explicit LockGuard(CRITICAL_SECTION &cs_) : cs(cs_) { EnterCriticalSection(&cs); }
  ~LockGuard() { LeaveCriticalSection(&cs); }
  LockGuard(const LockGuard &) = delete;
  LockGuard &operator=(const LockGuard &) = delete;
  CRITICAL_SECTION &cs;
};

bool readDeviceId(DEVINST node, std::wstring &id) {
  ULONG size = 0;
  if (CM_Get_Device_ID_Size(&size, node, 0) != CR_SUCCESS) return false;
  std::vector<WCHAR> buffer(size + 1, 0);
  if (CM_Get_Device_IDW(node, buffer.data(), size + 1, 0) != CR_SUCCESS) return false;
  id.assign(buffer.data());
  return true;
}

// A registry string property into a buffer of 260 characters (520 bytes on
// Windows). One zeroed character more ends a value the system stored without
// its terminator.
bool readStringProperty(HDEVINFO set, SP_DEVINFO_DATA *device, DWORD property, std::wstring &out) {
  WCHAR buffer[261];
  std::memset(buffer, 0, sizeof buffer);
  if (!SetupDiGetDeviceRegistryPropertyW(set, device, property, nullptr, reinterpret_cast<PBYTE>(buffer),
                                         260 * sizeof(WCHAR), nullptr))
    return false;
  out.assign(buffer); // a multi-string gives its first string
  return true;
}

DWORD desiredAccess(AccessFlags access) {
  DWORD mode = 0;
  if (access & 1) mode |= GENERIC_READ;
  if (access & 2) mode |= GENERIC_WRITE;
  return mode;
}

DWORD shareMode(ShareFlags share) {
  DWORD mode = 0;
  if (share & 1) mode |= FILE_SHARE_READ;
  if (share & 2) mode |= FILE_SHARE_WRITE;
  return mode;
}

// Whether the node of an instance id may be opened; writes the status line when
// it has a problem. An empty id is not checked.
bool nodeUsable(const std::wstring &instanceId) {
  if (instanceId.empty()) return true;
  std::vector<WCHAR> id(instanceId.begin(), instanceId.end());
  id.push_back(0);
  DEVINST node = 0;
  ULONG status = 0, problem = 0;
  if (CM_Locate_DevNodeW(&node, id.data(), 0) != CR_SUCCESS) return false;
  if (CM_Get_DevNode_Status(&status, &problem, node, 0) != CR_SUCCESS) return false;
  if ((status & kUnusableStatus) == 0 && problem == 0) return true;
  std::ostringstream line;
  line << "Device with status " << std::hex << status << " has problem 0x" << problem << " (" << std::dec << problem
       << ")";
  writeErrorLine(line.str());
  return false;
}

} // namespace

static DEVINST topAncestorWithSameVidPid(DEVINST start) {
  return detector_text::topAncestorWithSameVidPid(
      start, [](uint32_t node, uint32_t &parent) {
        DEVINST found = 0;
        if (CM_Get_Parent(&found, node, 0) != CR_SUCCESS) return false;
        parent = found;
        return true;
      },
      [](uint32_t node, std::wstring &id) { return readDeviceId(node, id); });
}

bool DeviceDetectorWindows::fillDeviceInstance(const GUID &interfaceClass, const std::wstring &path,
                                               DeviceInstance *record) {
  GUID cls = interfaceClass;
  HDEVINFO set = SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE) return false;
  // An interface path is built from its node's instance id with "\" turned into "#".
  std::wstring key = lowerAscii(path);
  for (wchar_t &c : key)
    if (c == L'#') c = L'\\';
  record->identity.vendorId = 0;
  record->identity.productId = 0;
  bool found = false;
  std::wstring hardwareId;
  SP_DEVINFO_DATA device;
  for (DWORD index = 0;; ++index) {
    std::memset(&device, 0, sizeof device);
    device.cbSize = sizeof device;
    if (!SetupDiEnumDeviceInfo(set, index, &device)) break;
    WCHAR instanceBuffer[261];
    std::memset(instanceBuffer, 0, sizeof instanceBuffer);
    if (!SetupDiGetDeviceInstanceIdW(set, &device, instanceBuffer, 260, nullptr)) continue;
    const std::wstring id = lowerAscii(instanceBuffer);
    // Whole components only: "...\1" must not claim the interface of "...\12".
    if (!containsComponents(key, id)) continue;
    record->instanceId = id;
    DEVINST node = 0;
    std::vector<WCHAR> idBuffer(instanceBuffer, instanceBuffer + id.size() + 1);
    if (CM_Locate_DevNodeW(&node, idBuffer.data(), 0) == CR_SUCCESS) {
      DEVINST parent = 0;
      if (CM_Get_Parent(&parent, node, 0) == CR_SUCCESS) {
        std::wstring parentId;
        if (readDeviceId(topAncestorWithSameVidPid(parent), parentId)) record->parentDeviceId = parentId;
      }
    }
    std::wstring name;
    if (readStringProperty(set, &device, SPDRP_FRIENDLYNAME, name)) {
      record->name = name;
      record->nameIsFriendly = true;
    } else if (readStringProperty(set, &device, SPDRP_DEVICEDESC, name)) {
      record->name = name;
      record->nameIsFriendly = false;
    }
    std::wstring hardware, enumerator;
    if (readStringProperty(set, &device, SPDRP_HARDWAREID, hardware)) {
      hardwareId = lowerAscii(hardware);
      if (readStringProperty(set, &device, SPDRP_ENUMERATOR_NAME, enumerator) &&
          (equalsNoCase(enumerator, L"usb") || equalsNoCase(enumerator, L"hid"))) {
        found = true;
        break;
      }
    }
  }
  if (!found) {
    SetupDiDestroyDeviceInfoList(set);
    return false;
  }
  record->identity.vendorId = parseHexAfterToken(hardwareId, L"vid_");
  record->identity.productId = parseHexAfterToken(hardwareId, L"pid_");
  const bool ok = record->identity.vendorId != 0 && record->identity.productId != 0;
  SetupDiDestroyDeviceInfoList(set);
  if (ok) {
    record->identity.selector = 1;
    record->identity.interfaceGuid = interfaceClass;
  }
  return ok;
}

HANDLE DeviceDetectorWindows::openDevice(const DeviceInstance *instance, AccessFlags access, ShareFlags share,
                                         SECURITY_ATTRIBUTES *security, uint32_t flagsAndAttributes) {
  if (!instance) return INVALID_HANDLE_VALUE;
  if (!nodeUsable(instance->instanceId)) return INVALID_HANDLE_VALUE;
  LockGuard g(lock);
  auto known = knownDevices.find(lowerAscii(instance->path));
  if (known == knownDevices.end()) return INVALID_HANDLE_VALUE;
  return openLocked(known->second, access, share, security, flagsAndAttributes, INVALID_HANDLE_VALUE);
}

HANDLE DeviceDetectorWindows::openLocked(DeviceInstance *own, AccessFlags access, ShareFlags share,
                                         SECURITY_ATTRIBUTES *security, uint32_t flagsAndAttributes,
                                         HANDLE mayReuse) {
  auto open = [&] {
    return CreateFileW(own->path.c_str(), desiredAccess(access), shareMode(share), security, OPEN_EXISTING,
                       flagsAndAttributes, nullptr);
  };
  HANDLE handle = open();
  // The value is still owed to the user of a handle this detector closed; a
  // second owner could not tell whose it is. The file is closed again, the value
  // held by a placeholder and the interface opened anew, until the handle gets a
  // value nobody is owed. Closing before the next open lets an exclusive open
  // work too; each round holds one more value, so the rounds are bounded.
  std::vector<HANDLE> placeholders;
  while (handle != INVALID_HANDLE_VALUE && handle != mayReuse && closedHandles.count(handle)) {
    CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
    if (placeholders.size() > closedHandles.size()) break;
    placeholders.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!placeholders.back()) break;
    handle = open();
  }
  const DWORD openError = GetLastError();
  for (HANDLE p : placeholders)
    if (p) CloseHandle(p);
  if (handle == INVALID_HANDLE_VALUE) {
    SetLastError(openError);
    return handle;
  }
  DEV_BROADCAST_HANDLE request;
  std::memset(&request, 0, sizeof request);
  request.dbch_size = sizeof request;
  request.dbch_devicetype = DBT_DEVTYP_HANDLE;
  request.dbch_handle = handle;
  HDEVNOTIFY notification = window ? RegisterDeviceNotificationW(window, &request, DEVICE_NOTIFY_WINDOW_HANDLE)
                                   : nullptr;
  if (notification) {
    auto stale = handleRecords.find(handle);
    if (stale != handleRecords.end()) UnregisterDeviceNotification(stale->second.notification);
    OpenHandleRecord record;
    record.notification = notification;
    record.instance = own;
    record.access = access;
    record.share = share;
    record.flagsAndAttributes = flagsAndAttributes;
    handleRecords[handle] = record;
  }
  return handle;
}

bool DeviceDetectorWindows::releaseHandle(HANDLE handle) {
  LockGuard g(lock);
  const bool closedHere = closedHandles.erase(handle) > 0;
  auto it = handleRecords.find(handle);
  if (it != handleRecords.end()) {
    UnregisterDeviceNotification(it->second.notification);
    handleRecords.erase(it);
  }
  return !closedHere;
}

void DeviceDetectorWindows::onHandleQueryRemove(HANDLE handle) {
  // Only a handle still registered is closed: a released one belongs to its
  // user alone, who may have closed it already.
  LockGuard g(lock);
  auto it = handleRecords.find(handle);
  if (it == handleRecords.end() || it->second.closedByDetector) return;
  CloseHandle(handle);
  it->second.closedByDetector = true;
  closedHandles.insert(handle);
}

void DeviceDetectorWindows::onHandleQueryRemoveFailed(HANDLE handle) {
  LockGuard g(lock);
  auto it = handleRecords.find(handle);
  if (it == handleRecords.end() || !it->second.closedByDetector) return;
  const OpenHandleRecord old = it->second;
  UnregisterDeviceNotification(old.notification);
  // Dropped before the reopen: the new handle may get the same value.
  handleRecords.erase(it);
  if (!knownDevices.count(old.instance->path)) return;
  if (!nodeUsable(old.instance->instanceId)) return;
  const HANDLE fresh = openLocked(old.instance, old.access, old.share, nullptr, old.flagsAndAttributes, handle);
  if (fresh == INVALID_HANDLE_VALUE) return;
  // The same value names the user's handle again; a new value leaves the old one
  // marked until its user releases it.
  if (fresh == handle) closedHandles.erase(handle);
  listener->deviceHandleChanged(old.instance, handle, fresh);
}

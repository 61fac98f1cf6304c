// advapi32's service control manager over the simulated machine's services.
// Handles carry the access granted when they were opened; each call checks
// the right it needs, as Windows does, before it reaches the service.
#include <windows.h>
#include <winsvc.h>
#include <winapi_detail/faults.h>

#include "sim/machine.h"
#include "sim/services.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// What an SC_HANDLE points to: a manager or one service, with the access granted at open time.
// OpenSCManagerW and OpenServiceW create it, toHandle registers it, lookup copies it out for each
// later call, and CloseServiceHandle deletes it. A service object keeps no link to the manager it
// was opened through, so closing the manager leaves it usable.
struct ScObject {
  bool manager = false;
  DWORD access = 0;
  std::wstring service;  // as registered
};

// The set of live objects decides whether a handle is valid. The lock covers both the set and the
// lifetime of the objects in it.
struct HandleTable {
  std::mutex lock;
  std::set<ScObject *> open;
};

// Allocated once and never destroyed, so a handle can still be used or closed while static objects
// unwind at process exit.
HandleTable &table() {
  static HandleTable *t = new HandleTable;
  return *t;
}

SC_HANDLE toHandle(ScObject *object) {
  std::lock_guard<std::mutex> guard(table().lock);
  table().open.insert(object);
  return reinterpret_cast<SC_HANDLE>(object);
}

// A copy of what the handle stands for; false (last error set) for a handle
// that is not open or not of the wanted kind.
bool lookup(SC_HANDLE handle, bool manager, ScObject &out) {
  // The cast alone reads no memory. The pointer may be stale or made up, so it must be found in
  // the open set before its manager field is read; keep the order of the tests below.
  ScObject *object = reinterpret_cast<ScObject *>(handle);
  std::lock_guard<std::mutex> guard(table().lock);
  if (!handle || !table().open.count(object) || object->manager != manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Copied under the lock, so the caller can go on working with its copy even if another thread
  // closes the handle meanwhile.
  out = *object;
  return true;
}

// Returns false so that a BOOL function can set the error and leave in one statement; false
// converts to FALSE.
bool fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Rights without elevation: reading, never changing.
constexpr DWORD kManagerUnelevated = SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE |
                                     SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
// User-defined control codes count as allowed here, so ControlService can send them through a
// handle opened without elevation, while stop, pause and start need it.
constexpr DWORD kServiceUnelevated = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                     SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL | READ_CONTROL;

// Replaces the generic bits by the specific rights they stand for; specific bits pass through
// unchanged. This has to happen before the elevation test, which knows specific rights only.
// GENERIC_WRITE, for example, becomes a set with SC_MANAGER_CREATE_SERVICE in it, and that is
// refused without elevation.
DWORD mapManagerAccess(DWORD access) {
  DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) mapped |= READ_CONTROL | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;
  if (access & GENERIC_WRITE) mapped |= READ_CONTROL | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG;
  if (access & GENERIC_EXECUTE) mapped |= READ_CONTROL | SC_MANAGER_CONNECT | SC_MANAGER_LOCK;
  if (access & GENERIC_ALL) mapped |= SC_MANAGER_ALL_ACCESS;
  // Connecting is granted even when it was not asked for, so a manager handle opened with access 0
  // can still be passed to OpenServiceW.
  return mapped | SC_MANAGER_CONNECT;
}

// The same expansion for service rights, but with nothing added: access 0 gives a handle that no
// query or control call accepts. GENERIC_READ stays within the unelevated rights; GENERIC_EXECUTE
// does not, since it brings SERVICE_START and SERVICE_STOP.
DWORD mapServiceAccess(DWORD access) {
  DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ)
    mapped |= READ_CONTROL | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
              SERVICE_ENUMERATE_DEPENDENTS;
  if (access & GENERIC_WRITE) mapped |= READ_CONTROL | SERVICE_CHANGE_CONFIG;
  if (access & GENERIC_EXECUTE)
    mapped |= READ_CONTROL | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (access & GENERIC_ALL) mapped |= SERVICE_ALL_ACCESS;
  return mapped;
}

// Folds only A to Z, independent of locale; other characters must match exactly.
bool equalsIgnoringCase(const wchar_t *a, const wchar_t *b) {
  for (; *a && *b; ++a, ++b) {
    wchar_t ca = (*a >= L'A' && *a <= L'Z') ? static_cast<wchar_t>(*a - L'A' + L'a') : *a;
    wchar_t cb = (*b >= L'A' && *b <= L'Z') ? static_cast<wchar_t>(*b - L'A' + L'a') : *b;
    if (ca != cb) return false;
  }
  // The loop stops at the end of the shorter string, so this holds only if both ended together:
  // "Services" against "ServicesActive" compares the terminator with 'A' and fails.
  return *a == *b;
}

void toServiceStatus(const sim::ServiceStatus &in, SERVICE_STATUS &out) {
  out.dwServiceType = in.serviceType;
  out.dwCurrentState = in.currentState;
  out.dwControlsAccepted = in.controlsAccepted;
  out.dwWin32ExitCode = in.win32ExitCode;
  out.dwServiceSpecificExitCode = 0;
  out.dwCheckPoint = in.checkPoint;
  out.dwWaitHint = in.waitHint;
}

} // namespace

SC_HANDLE WINAPI OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess) {
  sim::machine();  // the machine loads its scenario, services included, on first use
  // A failure injected by a test comes before argument and handle checks, so even a call with bad
  // arguments counts towards the rule. The other entry points here do the same.
  if (winapi_detail::shouldFail("OpenSCManagerW")) return nullptr;
  if (lpMachineName && *lpMachineName) {
    SetLastError(1722);  // RPC_S_SERVER_UNAVAILABLE: the machine has no network
    return nullptr;
  }
  if (lpDatabaseName && !equalsIgnoringCase(lpDatabaseName, SERVICES_ACTIVE_DATABASEW)) {
    SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
    return nullptr;
  }
  const DWORD access = mapManagerAccess(dwDesiredAccess);
  // One right outside the unelevated set refuses the whole open; the access is never silently
  // reduced.
  if (!sim::services().elevated() && (access & ~kManagerUnelevated)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  ScObject *object = new ScObject;
  object->manager = true;
  object->access = access;
  return toHandle(object);
}

SC_HANDLE WINAPI OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess) {
  if (winapi_detail::shouldFail("OpenServiceW")) return nullptr;
  ScObject manager;
  if (!lookup(hSCManager, true, manager)) return nullptr;
  if (!(manager.access & SC_MANAGER_CONNECT)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (!lpServiceName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Yields the name as registered, or an empty string for an unknown service. The handle keeps the
  // registered spelling, which later calls pass back to the simulation.
  const std::wstring name = sim::services().canonicalName(lpServiceName);
  if (name.empty()) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  const DWORD access = mapServiceAccess(dwDesiredAccess);
  if (!sim::services().elevated() && (access & ~kServiceUnelevated)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  ScObject *object = new ScObject;
  object->access = access;
  object->service = name;
  return toHandle(object);
}

BOOL WINAPI CloseServiceHandle(SC_HANDLE hSCObject) {
  if (winapi_detail::shouldFail("CloseServiceHandle")) return FALSE;
  ScObject *object = reinterpret_cast<ScObject *>(hSCObject);
  {
    std::lock_guard<std::mutex> guard(table().lock);
    // Erasing under the lock is what claims the object: if two threads close the same handle, one
    // erase succeeds and the other call gets ERROR_INVALID_HANDLE, so it is deleted once.
    if (!hSCObject || !table().open.erase(object)) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  delete object;
  return TRUE;
}

BOOL WINAPI QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus) {
  if (winapi_detail::shouldFail("QueryServiceStatus")) return FALSE;
  ScObject service;
  if (!lookup(hService, false, service)) return FALSE;
  if (!(service.access & SERVICE_QUERY_STATUS)) return fail(ERROR_ACCESS_DENIED);
  if (!lpServiceStatus) return fail(ERROR_INVALID_PARAMETER);
  sim::ServiceStatus status;
  // The simulation returns 0 or a Windows error code, which becomes the last error. The caller's
  // structure is written only after success.
  if (DWORD error = sim::services().query(service.service, status)) return fail(error);
  toServiceStatus(status, *lpServiceStatus);
  return TRUE;
}

BOOL WINAPI QueryServiceStatusEx(SC_HANDLE hService, SC_STATUS_TYPE InfoLevel, LPBYTE lpBuffer, DWORD cbBufSize,
                                 LPDWORD pcbBytesNeeded) {
  if (winapi_detail::shouldFail("QueryServiceStatusEx")) return FALSE;
  ScObject service;
  if (!lookup(hService, false, service)) return FALSE;
  if (InfoLevel != SC_STATUS_PROCESS_INFO) return fail(ERROR_INVALID_LEVEL);
  if (!(service.access & SERVICE_QUERY_STATUS)) return fail(ERROR_ACCESS_DENIED);
  if (!pcbBytesNeeded) return fail(ERROR_INVALID_PARAMETER);
  // Asking for the size is an ordinary use: a null or short buffer yields the needed size together
  // with ERROR_INSUFFICIENT_BUFFER.
  if (!lpBuffer || cbBufSize < sizeof(SERVICE_STATUS_PROCESS)) {
    *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
    return fail(ERROR_INSUFFICIENT_BUFFER);
  }
  sim::ServiceStatus status;
  if (DWORD error = sim::services().query(service.service, status)) return fail(error);
  SERVICE_STATUS_PROCESS out;
  // Fields not set below, such as the service flags, stay zero.
  std::memset(&out, 0, sizeof out);
  out.dwServiceType = status.serviceType;
  out.dwCurrentState = status.currentState;
  out.dwControlsAccepted = status.controlsAccepted;
  out.dwWin32ExitCode = status.win32ExitCode;
  out.dwCheckPoint = status.checkPoint;
  out.dwWaitHint = status.waitHint;
  out.dwProcessId = status.processId;
  // Built in a local and copied bytewise, because a byte buffer from the caller need not be
  // aligned for the structure.
  std::memcpy(lpBuffer, &out, sizeof out);
  *pcbBytesNeeded = sizeof(SERVICE_STATUS_PROCESS);
  return TRUE;
}

BOOL WINAPI ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus) {
  if (winapi_detail::shouldFail("ControlService")) return FALSE;
  ScObject service;
  if (!lookup(hService, false, service)) return FALSE;
  // The right depends on the control code. Codes without a case of their own need the user-defined
  // right, and the simulation then decides whether the service takes them.
  DWORD needed = SERVICE_USER_DEFINED_CONTROL;
  switch (dwControl) {
  case SERVICE_CONTROL_STOP: needed = SERVICE_STOP; break;
  case SERVICE_CONTROL_PAUSE:
  case SERVICE_CONTROL_CONTINUE: needed = SERVICE_PAUSE_CONTINUE; break;
  case SERVICE_CONTROL_INTERROGATE: needed = SERVICE_INTERROGATE; break;
  default: break;
  }
  if (!(service.access & needed)) return fail(ERROR_ACCESS_DENIED);
  if (!lpServiceStatus) return fail(ERROR_INVALID_PARAMETER);
  sim::ServiceStatus status;
  const DWORD error = sim::services().control(service.service, dwControl, status);
  // Windows fills in the status on success and on these refusals.
  if (error == 0 || error == ERROR_INVALID_SERVICE_CONTROL || error == ERROR_SERVICE_CANNOT_ACCEPT_CTRL ||
      error == ERROR_SERVICE_NOT_ACTIVE)
    toServiceStatus(status, *lpServiceStatus);
  return error ? fail(error) : TRUE;
}

BOOL WINAPI StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR *lpServiceArgVectors) {
  (void)dwNumServiceArgs;
  (void)lpServiceArgVectors;
  if (winapi_detail::shouldFail("StartServiceW")) return FALSE;
  ScObject service;
  if (!lookup(hService, false, service)) return FALSE;
  if (!(service.access & SERVICE_START)) return fail(ERROR_ACCESS_DENIED);
  if (DWORD error = sim::services().start(service.service)) return fail(error);
  return TRUE;
}

BOOL WINAPI EnumDependentServicesW(SC_HANDLE hService, DWORD dwServiceState, LPENUM_SERVICE_STATUSW lpServices,
                                   DWORD cbBufSize, LPDWORD pcbBytesNeeded, LPDWORD lpServicesReturned) {
  if (winapi_detail::shouldFail("EnumDependentServicesW")) return FALSE;
  ScObject service;
  if (!lookup(hService, false, service)) return FALSE;
  if (!(service.access & SERVICE_ENUMERATE_DEPENDENTS)) return fail(ERROR_ACCESS_DENIED);
  if (!pcbBytesNeeded || !lpServicesReturned) return fail(ERROR_INVALID_PARAMETER);
  // At least one of the active and inactive bits is required and no others: 1, 2 and 3 pass, 0 and
  // 4 do not.
  if (dwServiceState == 0 || (dwServiceState & ~SERVICE_STATE_ALL)) return fail(ERROR_INVALID_PARAMETER);
  std::vector<sim::DependentService> found;
  if (DWORD error = sim::services().dependents(service.service, dwServiceState, found)) return fail(error);

  // The records first, then their strings, all in the caller's buffer.
  size_t needed = found.size() * sizeof(ENUM_SERVICE_STATUSW);
  // Each string is counted with its terminator: the names "ab" and "cde" take 3 + 4 = 7 WCHARs on
  // top of the record.
  for (const sim::DependentService &d : found)
    needed += (d.name.size() + 1 + d.displayName.size() + 1) * sizeof(WCHAR);
  *lpServicesReturned = 0;
  *pcbBytesNeeded = static_cast<DWORD>(needed);
  // With no dependents the call succeeds before the buffer is looked at, so a null buffer of size
  // 0 is fine.
  if (found.empty()) return TRUE;
  // All or nothing: a short buffer receives no records, the returned count stays 0, and the caller
  // can retry with the size just reported.
  if (!lpServices || cbBufSize < needed) return fail(ERROR_MORE_DATA);

  WCHAR *strings = reinterpret_cast<WCHAR *>(reinterpret_cast<BYTE *>(lpServices) +
                                             found.size() * sizeof(ENUM_SERVICE_STATUSW));
  for (size_t i = 0; i < found.size(); ++i) {
    ENUM_SERVICE_STATUSW &record = lpServices[i];
    // The record points into the caller's own buffer, so its strings live as long as that buffer
    // and there is nothing to free separately. The steps below must advance by the same lengths as
    // were summed above, or the last string would run past the end.
    record.lpServiceName = strings;
    std::memcpy(strings, found[i].name.c_str(), (found[i].name.size() + 1) * sizeof(WCHAR));
    strings += found[i].name.size() + 1;
    record.lpDisplayName = strings;
    std::memcpy(strings, found[i].displayName.c_str(), (found[i].displayName.size() + 1) * sizeof(WCHAR));
    strings += found[i].displayName.size() + 1;
    toServiceStatus(found[i].status, record.ServiceStatus);
  }
  *lpServicesReturned = static_cast<DWORD>(found.size());
  return TRUE;
}

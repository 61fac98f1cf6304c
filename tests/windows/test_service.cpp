// A Windows service for the Wine run of the audio-service stopper: it stands in
// for "audiosrv" and for a service that depends on it. Its behaviour comes from
// its command line, as the service control manager passes it:
//   test_service.exe <stop-ms> <start-ms> <wait-hint-ms>
// It reports START_PENDING for <start-ms>, then RUNNING; on the stop control it
// reports STOP_PENDING (with the wait hint) for <stop-ms>, then STOPPED.
#include <windows.h>
#include <winsvc.h>

#include <cstdlib>

namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;
HANDLE stopEvent = nullptr;
DWORD stopMs = 200;
DWORD startMs = 200;
DWORD waitHint = 2000;
DWORD checkPoint = 0;

void report(DWORD state, DWORD hint) {
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  status.dwWin32ExitCode = NO_ERROR;
  status.dwWaitHint = hint;
  status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++checkPoint;
  SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) {
    report(SERVICE_STOP_PENDING, waitHint);
    SetEvent(stopEvent);
    return NO_ERROR;
  }
  if (control == SERVICE_CONTROL_INTERROGATE) return NO_ERROR;
  return ERROR_CALL_NOT_IMPLEMENTED;
}

void WINAPI serviceMain(DWORD, LPWSTR *) {
  statusHandle = RegisterServiceCtrlHandlerExW(L"", handler, nullptr);
  if (!statusHandle) return;
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  report(SERVICE_START_PENDING, waitHint);
  Sleep(startMs);
  report(SERVICE_RUNNING, 0);
  WaitForSingleObject(stopEvent, INFINITE);
  // Stop pending for a while, advancing the check point as a real service would.
  for (DWORD waited = 0; waited < stopMs; waited += 100) {
    Sleep(100);
    report(SERVICE_STOP_PENDING, waitHint);
  }
  report(SERVICE_STOPPED, 0);
}

} // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc > 1) stopMs = static_cast<DWORD>(wcstoul(argv[1], nullptr, 10));
  if (argc > 2) startMs = static_cast<DWORD>(wcstoul(argv[2], nullptr, 10));
  if (argc > 3) waitHint = static_cast<DWORD>(wcstoul(argv[3], nullptr, 10));
  wchar_t name[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}

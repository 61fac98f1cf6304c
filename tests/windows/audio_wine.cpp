// Runs the audio-service stopper and the endpoint snapshot against the real
// service control manager and Core Audio of the system it runs on (Wine in the
// Windows check). The services "audiosrv" (and, where the system records
// dependencies, one dependent) are the test service of this folder, created by
// the check before this runs. Exit code 0 when every expectation held.
#include "defaultaudioendpointsnapshot.h"
#include "messagehandler.h"
#include "scopedaudioservicestopper.h"

#include <QtGlobal>

#include <windows.h>
#include <objbase.h>
#include <winsvc.h>

#include <cstdio>
#include <string>

namespace {

DWORD serviceState(const wchar_t *name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return 0;
  SC_HANDLE service = OpenServiceW(scm, name, SERVICE_QUERY_STATUS);
  DWORD state = 0;
  if (service) {
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status),
                             sizeof status, &needed))
      state = status.dwCurrentState;
    CloseServiceHandle(service);
  }
  CloseServiceHandle(scm);
  return state;
}

int failures = 0;
void expect(bool ok, const char *what) {
  std::fprintf(stdout, "%s: %s\n", ok ? "ok" : "FAILED", what);
  std::fflush(stdout);
  if (!ok) ++failures;
}

} // namespace

int main(int argc, char **argv) {
  qInstallMessageHandler(messageHandler);
  const bool withDependent = argc > 1 && std::string(argv[1]) == "--dependent";

  expect(serviceState(L"audiosrv") == SERVICE_RUNNING, "audiosrv runs before the stop");
  {
    ScopedAudioServiceStopper stopper;
    stopper.stop();
    expect(serviceState(L"audiosrv") == SERVICE_STOPPED, "stop() leaves audiosrv stopped");
    if (withDependent)
      expect(serviceState(L"testdep") == SERVICE_STOPPED, "stop() stopped the dependent");
  }
  expect(serviceState(L"audiosrv") == SERVICE_RUNNING, "the stopper's end starts audiosrv again");
  if (withDependent)
    expect(serviceState(L"testdep") == SERVICE_RUNNING, "the dependent runs again");

  // A second stopper on a stopped service: "already stopped", and still restarts.
  {
    ScopedAudioServiceStopper first;
    first.stop();
    ScopedAudioServiceStopper second;
    second.stop();
  }
  expect(serviceState(L"audiosrv") == SERVICE_RUNNING, "nested stoppers leave audiosrv running");

  // Core Audio with no endpoints: nothing recorded, nothing restored, no crash.
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  expect(SUCCEEDED(hr), "COM initialised");
  {
    DefaultAudioEndpointSnapshot snapshot;
    expect(snapshot.renderRecords().empty() && snapshot.captureRecords().empty(),
           "no endpoints, no records");
  }
  CoUninitialize();

  std::fprintf(stdout, "%s\n", failures == 0 ? "audio checks passed" : "audio checks failed");
  return failures == 0 ? 0 : 1;
}

#include "scopedaudioservicestopper.h"

#include <windows.h>
#include <winsvc.h>

#include <QtGlobal>

#include <algorithm>
#include <memory>
#include <type_traits>

namespace {

const wchar_t kServiceName[] = L"audiosrv";

// Time budgets of the phases of stop(), in milliseconds.
const DWORD kStopBudgetMs = 10000;
const DWORD kDependentsBudgetMs = 5000;
// Shortest poll: a service that reports a wait hint of 0 is not polled in a busy loop.
const DWORD kMinimumPollMs = 100;

// Service handles are closed when the routine that opened them returns.
using ServiceHandle = std::shared_ptr<std::remove_pointer<SC_HANDLE>::type>;

ServiceHandle holdHandle(SC_HANDLE handle)
{
    if (!handle)
        return ServiceHandle();
    return ServiceHandle(handle, [](SC_HANDLE h) { CloseServiceHandle(h); });
}

int lastError()
{
    return static_cast<int>(GetLastError());
}

// A tenth of the wait hint, kept between one and ten seconds.
DWORD clampedWait(DWORD waitHint)
{
    return std::min<DWORD>(std::max<DWORD>(waitHint / 10, 1000), 10000);
}

// Sleeps `waitMs` (at least the shortest poll) but never past the end of the
// phase's budget: it wakes just after the budget has run out, so the caller's
// check of the elapsed time ends the phase on time.
void sleepWithinBudget(DWORD waitMs, DWORD startTick, DWORD budgetMs)
{
    const DWORD elapsed = GetTickCount() - startTick;
    const DWORD remaining = elapsed >= budgetMs ? 0 : budgetMs - elapsed;
    Sleep(std::min(std::max(waitMs, kMinimumPollMs), remaining + 1));
}

bool queryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS& status)
{
    DWORD bytesNeeded = 0;
    return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                                &bytesNeeded) != FALSE;
}

// The status that ControlService hands back, as the current status.
void takeControlStatus(const SERVICE_STATUS& from, SERVICE_STATUS_PROCESS& to)
{
    to.dwServiceType = from.dwServiceType;
    to.dwCurrentState = from.dwCurrentState;
    to.dwControlsAccepted = from.dwControlsAccepted;
    to.dwWin32ExitCode = from.dwWin32ExitCode;
    to.dwServiceSpecificExitCode = from.dwServiceSpecificExitCode;
    to.dwCheckPoint = from.dwCheckPoint;
    to.dwWaitHint = from.dwWaitHint;
}

// Stops the active services that depend on `service`, in the order the
// manager lists them, within one budget for all of them. `stopped` receives
// the name of each one that was sent the stop control.
bool stopDependentServices(SC_HANDLE manager, SC_HANDLE service, std::vector<std::wstring>& stopped)
{
    const DWORD start = GetTickCount();

    DWORD bytesNeeded = 0;
    DWORD count = 0;
    if (EnumDependentServicesW(service, SERVICE_ACTIVE, nullptr, 0, &bytesNeeded, &count))
        return true;  // no active dependents
    if (GetLastError() != ERROR_MORE_DATA)
        return false;

    // Zero-filled and aligned for the records at its start.
    std::vector<ENUM_SERVICE_STATUSW> buffer((bytesNeeded + sizeof(ENUM_SERVICE_STATUSW) - 1)
                                             / sizeof(ENUM_SERVICE_STATUSW));
    const DWORD bufferSize = static_cast<DWORD>(buffer.size() * sizeof(ENUM_SERVICE_STATUSW));
    if (!EnumDependentServicesW(service, SERVICE_ACTIVE, buffer.data(), bufferSize, &bytesNeeded, &count))
        return false;

    for (DWORD i = 0; i < count && i < buffer.size(); ++i) {
        ServiceHandle dependent = holdHandle(
            OpenServiceW(manager, buffer[i].lpServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS));
        if (!dependent)
            return false;
        SERVICE_STATUS controlStatus = {};
        if (!ControlService(dependent.get(), SERVICE_CONTROL_STOP, &controlStatus))
            return false;
        stopped.push_back(buffer[i].lpServiceName);

        SERVICE_STATUS_PROCESS status = {};
        takeControlStatus(controlStatus, status);
        while (status.dwCurrentState != SERVICE_STOPPED) {
            sleepWithinBudget(status.dwWaitHint, start, kDependentsBudgetMs);
            if (!queryStatus(dependent.get(), status))
                return false;
            if (status.dwCurrentState == SERVICE_STOPPED)
                break;
            if (GetTickCount() - start > kDependentsBudgetMs)
                return false;
        }
    }
    return true;
}

// Starts again, in the reverse order of their stop, the dependents that were
// stopped with the service. Failures (one already running, for instance,
// because the manager started it with another) change nothing else.
void restartDependents(SC_HANDLE manager, const std::vector<std::wstring>& dependents)
{
    for (auto it = dependents.rbegin(); it != dependents.rend(); ++it) {
        ServiceHandle dependent = holdHandle(OpenServiceW(manager, it->c_str(), SERVICE_START | SERVICE_QUERY_STATUS));
        if (dependent)
            StartServiceW(dependent.get(), 0, nullptr);
    }
}

} // namespace

ScopedAudioServiceStopper::ScopedAudioServiceStopper() = default;

void ScopedAudioServiceStopper::stop()
{
    ServiceHandle manager = holdHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        qDebug("OpenSCManager failed (%d)", lastError());
        return;
    }
    ServiceHandle service = holdHandle(
        OpenServiceW(manager.get(), kServiceName, SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS));
    if (!service) {
        qDebug("OpenService failed (%d)", lastError());
        return;
    }
    SERVICE_STATUS_PROCESS status = {};
    if (!queryStatus(service.get(), status)) {
        qDebug("QueryServiceStatusEx failed (%d)", lastError());
        return;
    }
    if (status.dwCurrentState == SERVICE_STOPPED) {
        qDebug("Service is already stopped.");
        return;
    }

    DWORD start = GetTickCount();
    while (status.dwCurrentState == SERVICE_STOP_PENDING) {
        qDebug("Service stop pending...");
        sleepWithinBudget(clampedWait(status.dwWaitHint), start, kStopBudgetMs);
        if (!queryStatus(service.get(), status)) {
            qDebug("QueryServiceStatusEx failed (%d)", lastError());
            return;
        }
        if (status.dwCurrentState == SERVICE_STOPPED) {
            qDebug("Service stopped successfully.");
            return;
        }
        if (GetTickCount() - start > kStopBudgetMs) {
            qDebug("Service stop timed out.");
            return;
        }
    }

    stopDependentServices(manager.get(), service.get(), stoppedDependents);

    start = GetTickCount();
    SERVICE_STATUS controlStatus = {};
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &controlStatus)) {
        qDebug("ControlService failed (%d)", lastError());
        return;
    }
    takeControlStatus(controlStatus, status);
    while (status.dwCurrentState != SERVICE_STOPPED) {
        sleepWithinBudget(status.dwWaitHint, start, kStopBudgetMs);
        if (!queryStatus(service.get(), status)) {
            qDebug("QueryServiceStatusEx failed (%d)", lastError());
            return;
        }
        if (status.dwCurrentState == SERVICE_STOPPED)
            break;
        if (GetTickCount() - start > kStopBudgetMs) {
            qDebug("Wait timed out");
            return;
        }
    }
    qDebug("Service stopped successfully");
}

ScopedAudioServiceStopper::~ScopedAudioServiceStopper()
{
    ServiceHandle manager = holdHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        qDebug("OpenSCManager failed (%d)", lastError());
        return;
    }
    ServiceHandle service = holdHandle(OpenServiceW(manager.get(), kServiceName, SERVICE_ALL_ACCESS));
    if (!service) {
        qDebug("OpenService failed (%d)", lastError());
        return;
    }
    SERVICE_STATUS_PROCESS status = {};
    if (!queryStatus(service.get(), status)) {
        qDebug("QueryServiceStatusEx failed (%d)", lastError());
        return;
    }
    if (status.dwCurrentState != SERVICE_STOPPED && status.dwCurrentState != SERVICE_STOP_PENDING) {
        qDebug("Cannot start the service because it is already running");
        restartDependents(manager.get(), stoppedDependents);
        return;
    }

    DWORD start = GetTickCount();
    DWORD checkPoint = status.dwCheckPoint;
    while (status.dwCurrentState == SERVICE_STOP_PENDING) {
        Sleep(clampedWait(status.dwWaitHint));
        if (!queryStatus(service.get(), status)) {
            qDebug("QueryServiceStatusEx failed (%d)", lastError());
            return;
        }
        // A stopped service reports check point and wait hint 0: that is the
        // end of the wait, not a time-out.
        if (status.dwCurrentState != SERVICE_STOP_PENDING)
            break;
        if (status.dwCheckPoint > checkPoint) {
            start = GetTickCount();
            checkPoint = status.dwCheckPoint;
        } else if (GetTickCount() - start > status.dwWaitHint) {
            qDebug("Timeout waiting for service to stop");
            return;
        }
    }

    if (!StartServiceW(service.get(), 0, nullptr)) {
        qDebug("StartService failed (%d)", lastError());
        return;
    }
    qDebug("Service start pending...");
    if (!queryStatus(service.get(), status)) {
        qDebug("QueryServiceStatusEx failed (%d)", lastError());
        return;
    }

    start = GetTickCount();
    checkPoint = status.dwCheckPoint;
    while (status.dwCurrentState == SERVICE_START_PENDING) {
        Sleep(clampedWait(status.dwWaitHint));
        SERVICE_STATUS_PROCESS next = {};
        if (!queryStatus(service.get(), next)) {
            qDebug("QueryServiceStatusEx failed (%d)", lastError());
            break;
        }
        status = next;
        if (status.dwCheckPoint > checkPoint) {
            start = GetTickCount();
            checkPoint = status.dwCheckPoint;
        } else if (GetTickCount() - start > status.dwWaitHint) {
            break;
        }
    }

    if (status.dwCurrentState == SERVICE_RUNNING) {
        qDebug("Service started successfully.");
        restartDependents(manager.get(), stoppedDependents);
    } else {
        qDebug("Service not started. ");
        qDebug("  Current State: %d", static_cast<int>(status.dwCurrentState));
        qDebug("  Exit Code: %d", static_cast<int>(status.dwWin32ExitCode));
        qDebug("  Check Point: %d", static_cast<int>(status.dwCheckPoint));
        qDebug("  Wait Hint: %d", static_cast<int>(status.dwWaitHint));
    }
}

// The audio service stopper against the simulated service manager, and the
// service control functions of the stand-in that it relies on.
#include "audio_support.h"

#include "scopedaudioservicestopper.h"

#include <windows.h>
#include <winsvc.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <stdexcept>

namespace {

using audiotest::DebugLines;
using Lines = std::vector<std::string>;

// The duration is how long the pending state lasts and the wait hint is what the service reports
// meanwhile; the two need not agree. A stuck phase does not finish, so its duration has no bearing
// and the tests pass 0.
sim::ServicePhase phase(uint32_t durationMs, uint32_t waitHintMs, bool stuck = false)
{
    sim::ServicePhase p;
    p.durationMs = durationMs;
    p.waitHintMs = waitHintMs;
    p.stuck = stuck;
    return p;
}

// An ordinary service that takes 300 ms to stop and as long to start. The names in dependsOn are
// the services it needs, so this service is a dependent of each of them.
sim::ServiceConfig service(const std::wstring& name, uint32_t state = SERVICE_RUNNING,
                           std::vector<std::wstring> dependsOn = {})
{
    sim::ServiceConfig c;
    c.name = name;
    c.state = state;
    c.dependsOn = std::move(dependsOn);
    c.stop = phase(300, 200);
    c.start = phase(300, 2000);
    return c;
}

// audiosrv as the tests usually want it: a stop and a start that take a little while.
sim::ServiceConfig audiosrv(uint32_t state = SERVICE_RUNNING)
{
    // The stop lasts longer than its wait hint of 1000 ms and the start takes 800 ms, so the
    // stopper has to wait through a pending state both ways.
    sim::ServiceConfig c = service(L"audiosrv", state);
    c.stop = phase(1500, 1000);
    c.start = phase(800, 2000);
    return c;
}

// Adds nothing to the base fixture. Each test fills the service manager itself, before the stopper
// is used.
class AudioServiceStopperTest : public audiotest::MachineTest {};

TEST_F(AudioServiceStopperTest, StopsActiveDependentsFirstAndStartsThemAgainAfterTheService)
{
    // The services form a chain: DepB needs DepA, which needs audiosrv. DepIdle is a dependent too
    // but is not running, and Unrelated has no part in the chain, so neither may be touched.
    sim::services().add(audiosrv());
    sim::services().add(service(L"DepA", SERVICE_RUNNING, {L"audiosrv"}));
    sim::services().add(service(L"DepB", SERVICE_RUNNING, {L"DepA"}));
    sim::services().add(service(L"DepIdle", SERVICE_STOPPED, {L"audiosrv"}));
    sim::services().add(service(L"Unrelated"));

    auto stopper = std::make_unique<ScopedAudioServiceStopper>();
    EXPECT_EQ(sim::services().log("stop").size(), 0u) << "construction stops nothing";
    stopper->stop();
    // take() returns the lines logged since the last take, so each expectation covers only the
    // step before it.
    EXPECT_EQ(DebugLines::take(), Lines({"Service stopped successfully"}));
    Lines stops;
    // Each entry has a prefix before its first space, which is cut off so that only the request
    // and the service name are compared.
    for (const std::string& line : sim::services().log("stop"))
        stops.push_back(line.substr(line.find(' ') + 1));
    // The manager refuses to stop a service with active dependents, so the far end of the chain
    // has to go first.
    EXPECT_EQ(stops, Lines({"stop DepB", "stop DepA", "stop audiosrv"}));
    for (const wchar_t* name : {L"audiosrv", L"DepA", L"DepB"})
        EXPECT_EQ(sim::services().status(name).currentState, SERVICE_STOPPED);
    EXPECT_EQ(sim::services().status(L"Unrelated").currentState, SERVICE_RUNNING);

    // Destroying the stopper is what starts the services again.
    stopper.reset();
    EXPECT_EQ(DebugLines::take(), Lines({"Service start pending...", "Service started successfully."}));
    Lines starts;
    for (const std::string& line : sim::services().log("start"))
        starts.push_back(line.substr(line.find(' ') + 1));
    // The reverse of the stop order, since a service needs those it depends on to be running
    // first.
    EXPECT_EQ(starts, Lines({"start audiosrv", "start DepA", "start DepB"}));
    EXPECT_EQ(sim::services().status(L"DepIdle").currentState, SERVICE_STOPPED) << "it was not running before";
}

// The destructor starts the service even though stop() found it stopped and sent nothing. It does
// not matter who stopped it.
TEST_F(AudioServiceStopperTest, AlreadyStoppedServiceIsLeftAloneAndStartedOnDestruction)
{
    sim::services().add(audiosrv(SERVICE_STOPPED));
    {
        ScopedAudioServiceStopper stopper;
        stopper.stop();
        EXPECT_EQ(DebugLines::take(), Lines({"Service is already stopped."}));
        EXPECT_TRUE(sim::services().log("stop").empty());
    }
    EXPECT_EQ(DebugLines::take(), Lines({"Service start pending...", "Service started successfully."}));
    EXPECT_EQ(sim::services().status(L"audiosrv").currentState, SERVICE_RUNNING);
}

// A stop already pending is polled every tenth of its wait hint, kept
// between one and ten seconds.
TEST_F(AudioServiceStopperTest, PendingStopIsPolledAtTheClampedWait)
{
    struct Case {
        uint32_t waitHintMs;
        uint32_t durationMs;
        bool stuck;
        uint64_t expectedGapMs;
        const char* lastLine;
    };
    // A tenth of 2000 is 200, which is raised to 1000. A tenth of 50000 is 5000 and is used as it
    // is. A tenth of 200000 is 20000, which is lowered to 10000. The last service never stops, so
    // its case ends in the timeout.
    const Case cases[] = {
        {2000, 3500, false, 1000, "Service stopped successfully."},
        {50000, 7000, false, 5000, "Service stopped successfully."},
        {200000, 0, true, 10000, "Service stop timed out."},
    };
    // The gaps are read on the simulated clock, where each real millisecond
    // the machine is late in waking the poll counts scale-fold: a slower clock
    // keeps a loaded machine's delays inside the bound.
    sim::machine().setClockScale(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waitHintMs);
        sim::services().clear();
        // The service is already on its way down when the stopper first looks at it, which is the
        // only way into this polling routine.
        sim::ServiceConfig config = audiosrv(SERVICE_STOP_PENDING);
        config.stop = phase(c.durationMs, c.waitHintMs, c.stuck);
        sim::services().add(config);
        // The stopper of the previous case logged in its destructor, after that case had taken its
        // lines. Those lines are dropped here.
        DebugLines::take();

        ScopedAudioServiceStopper stopper;
        stopper.stop();
        Lines lines = DebugLines::take();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.front(), "Service stop pending...");
        EXPECT_EQ(lines.back(), c.lastLine);
        // The first query finds the stop pending and the second follows the first sleep, so the
        // difference between them is one polling interval.
        const std::vector<uint64_t> times = sim::services().queryTimes(L"audiosrv");
        ASSERT_GE(times.size(), 2u);
        const uint64_t gap = times[1] - times[0];
        EXPECT_GE(gap, c.expectedGapMs);
        // The margin of 2000 simulated ms is 200 real ms at a clock scale of 10.
        EXPECT_LT(gap, c.expectedGapMs + 2000);
        EXPECT_TRUE(sim::services().log("stop").empty()) << "no stop control while one is pending";
        sim::services().add(audiosrv(SERVICE_RUNNING));  // the destructor finds it running
    }
    // Drops what the destructor of the last case logged when the loop body ended.
    DebugLines::take();
}

TEST_F(AudioServiceStopperTest, WaitHintOfZeroDoesNotSpin)
{
    sim::ServiceConfig config = audiosrv();
    // A tenth of a hint of 0 would be no pause at all. At the shortest poll of 100 ms a stop of
    // 1000 ms takes about ten queries, and the limit of 14 leaves room for those around the wait.
    config.stop = phase(1000, 0);
    sim::services().add(config);
    ScopedAudioServiceStopper stopper;
    stopper.stop();
    EXPECT_EQ(DebugLines::take(), Lines({"Service stopped successfully"}));
    // One query per shortest poll (100 ms) at most, not a busy loop.
    EXPECT_LE(sim::services().queryTimes(L"audiosrv").size(), 14u);
}

TEST_F(AudioServiceStopperTest, LongWaitHintDoesNotSleepPastTheTenSecondBudget)
{
    sim::ServiceConfig config = audiosrv();
    // The service asks for a minute and never finishes, so only the stopper's own limit can end
    // the wait.
    config.stop = phase(0, 60000, true);
    sim::services().add(config);
    ScopedAudioServiceStopper stopper;
    const uint64_t start = nowMs();
    stopper.stop();
    const uint64_t elapsed = nowMs() - start;
    EXPECT_EQ(DebugLines::take(), Lines({"Wait timed out"}));
    // The lower bound shows that the stopper does not give up early, the upper one that the hint
    // of 60000 ms did not stretch its last sleep far beyond the limit.
    EXPECT_GE(elapsed, 10000u);
    EXPECT_LT(elapsed, 13000u);
    // Adding a service under an existing name replaces it, so the destructor no longer sees the
    // stop that hangs.
    sim::services().add(audiosrv(SERVICE_RUNNING));  // spares the destructor a minute of waiting
}

TEST_F(AudioServiceStopperTest, DependentThatDoesNotStopEndsTheDependentsButTheServiceIsStillAsked)
{
    sim::services().add(audiosrv());
    sim::ServiceConfig stuck = service(L"DepStuck", SERVICE_RUNNING, {L"audiosrv"});
    // Accepts the stop but stays pending, and a pending dependent still counts as active for the
    // manager.
    stuck.stop = phase(0, 1000, true);
    sim::services().add(stuck);

    ScopedAudioServiceStopper stopper;
    const uint64_t start = nowMs();
    stopper.stop();
    const uint64_t elapsed = nowMs() - start;
    // The manager refuses: a dependent is still active.
    EXPECT_EQ(DebugLines::take(), Lines({"ControlService failed (1051)"}));
    // The wait for dependents has a limit of about five seconds of its own, shorter than the ten
    // for the service itself. The request to audiosrv follows it and is refused at once.
    EXPECT_GE(elapsed, 5000u);
    EXPECT_LT(elapsed, 8000u);
}

// The service itself was never stopped, but a dependent was: the destructor
// finds the service running and still starts that dependent again.
TEST_F(AudioServiceStopperTest, DependentStoppedBeforeARefusedStopIsStartedAgain)
{
    sim::services().add(audiosrv());
    sim::services().add(service(L"DepA", SERVICE_RUNNING, {L"audiosrv"}));
    sim::ServiceConfig stuck = service(L"DepStuck", SERVICE_RUNNING, {L"audiosrv"});
    stuck.stop = phase(0, 1000, true);
    sim::services().add(stuck);
    {
        ScopedAudioServiceStopper stopper;
        stopper.stop();
        EXPECT_EQ(DebugLines::take(), Lines({"ControlService failed (1051)"}));
        // An ASSERT because the final check depends on it: if DepA had never been stopped, finding
        // it not stopped at the end would prove nothing.
        ASSERT_EQ(sim::services().status(L"DepA").currentState, SERVICE_STOPPED);
    }
    EXPECT_EQ(DebugLines::take(), Lines({"Cannot start the service because it is already running"}));
    // Compares with SERVICE_STOPPED and not with SERVICE_RUNNING, so a start that is still pending
    // is accepted as well.
    EXPECT_NE(sim::services().status(L"DepA").currentState, SERVICE_STOPPED);
}

// The start in the destructor, from the states it may find.
TEST_F(AudioServiceStopperTest, DestructorReportsHowTheStartEnded)
{
    struct Case {
        const char* name;
        // A function and not a finished configuration, so that each row can adjust the fields it
        // needs in place.
        std::function<sim::ServiceConfig()> make;
        Lines expected;
    };
    // Every row goes through the destructor alone, without a call to stop(). The state in the
    // configuration is what the destructor finds, and the expected lines tell whether it waited,
    // started the service or gave up.
    const Case cases[] = {
        {"running", [] { return audiosrv(SERVICE_RUNNING); },
         {"Cannot start the service because it is already running"}},
        {"start fails with an exit code",
         [] {
             // The start runs for 500 ms and then falls back to stopped. The report shows this as
             // current state 1, which is SERVICE_STOPPED, together with the exit code set here.
             sim::ServiceConfig c = audiosrv(SERVICE_STOPPED);
             c.start = phase(500, 2000);
             c.start.exitCode = 1067;
             return c;
         },
         {"Service start pending...", "Service not started. ", "  Current State: 1", "  Exit Code: 1067",
          "  Check Point: 0", "  Wait Hint: 0"}},
        {"start stuck",
         [] {
             sim::ServiceConfig c = audiosrv(SERVICE_STOPPED);
             // The service stays in state 2, SERVICE_START_PENDING, with its check point at 1. A
             // check point that does not advance within the hinted time ends the wait.
             c.start = phase(0, 2000, true);
             return c;
         },
         {"Service start pending...", "Service not started. ", "  Current State: 2", "  Exit Code: 0",
          "  Check Point: 1", "  Wait Hint: 2000"}},
        {"stop pending without progress",
         [] {
             sim::ServiceConfig c = audiosrv(SERVICE_STOP_PENDING);
             // Neither the state nor the check point moves, so the destructor times out and does
             // not try a start.
             c.stop = phase(0, 3000, true);
             return c;
         },
         {"Timeout waiting for service to stop"}},
        {"stop pending with progress",
         [] {
             sim::ServiceConfig c = audiosrv(SERVICE_STOP_PENDING);
             c.stop = phase(4000, 2000);
             // The stop takes 4000 ms, twice its wait hint. The check point moves every 500 ms,
             // and that progress keeps the destructor waiting until the stop is complete and the
             // start can follow.
             c.stop.checkPointEveryMs = 500;
             return c;
         },
         {"Service start pending...", "Service started successfully."}},
        {"disabled",
         [] {
             sim::ServiceConfig c = audiosrv(SERVICE_STOPPED);
             // The manager turns down the start request itself, so there is no pending line, only
             // the error code 1058, ERROR_SERVICE_DISABLED.
             c.disabled = true;
             return c;
         },
         {"StartService failed (1058)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::services().clear();
        sim::services().add(c.make());
        // Clears the log so that the next take holds nothing but the output of this row's
        // destructor.
        DebugLines::take();
        { ScopedAudioServiceStopper stopper; }
        EXPECT_EQ(DebugLines::take(), c.expected);
    }
}

// Failures of the manager end the routine with their message.
TEST_F(AudioServiceStopperTest, FailuresAreLoggedWithTheirErrorCode)
{
    struct Case {
        const char* name;
        // Runs after a running audiosrv has been added, so a row only has to describe what differs
        // from that.
        std::function<void()> arrange;
        Lines stopLines;
        Lines startLines;
    };
    // Rows that block access to the manager, the service or its status give the same message
    // twice, since stop() and the destructor each go through those calls. Rows where only the stop
    // is refused leave the service running, so the destructor reports that instead.
    const Case cases[] = {
        {"manager cannot be opened", [] { winapi_detail::injectFailure("OpenSCManagerW", 1, 5, 10); },
         {"OpenSCManager failed (5)"}, {"OpenSCManager failed (5)"}},
        {"not elevated", [] { sim::services().setElevated(false); }, {"OpenSCManager failed (5)"},
         {"OpenSCManager failed (5)"}},
        {"no audio service", [] { sim::services().clear(); }, {"OpenService failed (1060)"},
         {"OpenService failed (1060)"}},
        {"status unreadable", [] { winapi_detail::injectFailure("QueryServiceStatusEx", 1, 6, 10); },
         {"QueryServiceStatusEx failed (6)"}, {"QueryServiceStatusEx failed (6)"}},
        {"stop refused",
         [] {
             sim::ServiceConfig c = audiosrv();
             // Makes the stop control fail with this code, 1061, while the service keeps running.
             c.stop.refuseError = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
             sim::services().add(c);
         },
         {"ControlService failed (1061)"}, {"Cannot start the service because it is already running"}},
        {"stop not accepted",
         [] {
             sim::ServiceConfig c = audiosrv();
             // The service is running but does not take stop controls, for which the manager has a
             // different code, 1052.
             c.acceptsStop = false;
             sim::services().add(c);
         },
         {"ControlService failed (1052)"}, {"Cannot start the service because it is already running"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::services().clear();
        // Injected failures are separate from the service list, so clearing the services would not
        // remove those of the previous row.
        winapi_detail::clearInjectedFailures();
        sim::services().add(audiosrv());
        // Has to follow the add, because one row removes all services again and others replace the
        // one just added.
        c.arrange();
        DebugLines::take();
        {
            ScopedAudioServiceStopper stopper;
            stopper.stop();
            // Taken inside the block, before the destructor adds its own lines.
            EXPECT_EQ(DebugLines::take(), c.stopLines);
        }
        EXPECT_EQ(DebugLines::take(), c.startLines);
    }
}

// What a scenario file says, as the programs load it.
TEST_F(AudioServiceStopperTest, ScenarioSectionDescribesTheServices)
{
    // AudioDep names only its state and its dependency; the rest is left to the defaults of the
    // loader.
    sim::machine().loadScenario(nlohmann::json::parse(R"({
        "clockScale": 50,
        "services": {"elevated": true, "list": [
            {"name": "audiosrv", "displayName": "Audio", "state": "running",
             "stop": {"durationMs": 1500, "waitHintMs": 1000}, "start": {"durationMs": 800}},
            {"name": "AudioDep", "dependsOn": ["audiosrv"], "state": "running"}]}})"));
    {
        ScopedAudioServiceStopper stopper;
        stopper.stop();
        EXPECT_EQ(DebugLines::take(), Lines({"Service stopped successfully"}));
        // Read while the stopper is alive, since the destructor starts the dependent again.
        EXPECT_EQ(sim::services().dump()["states"]["AudioDep"]["state"], "stopped");
    }
    const nlohmann::json dump = sim::machine().dump()["services"];
    EXPECT_EQ(dump["states"]["audiosrv"]["state"], "running");
    EXPECT_EQ(dump["states"]["AudioDep"]["state"], "running");
    // Two stops and two starts, one of each for audiosrv and AudioDep. Any further request would
    // mean a retry or a service touched needlessly.
    EXPECT_EQ(dump["requests"].size(), 4u) << dump.dump();

    // A state name the loader does not know is an error and is not replaced by a default.
    EXPECT_THROW(sim::services().load(nlohmann::json::parse(R"([{"name": "x", "state": "sleeping"}])")),
                 std::runtime_error);
}

// As the controller runs it: the stop on one thread, the destruction on another.
TEST_F(AudioServiceStopperTest, StopAndRestartOnPoolThreads)
{
    sim::services().add(audiosrv());
    sim::services().add(service(L"DepA", SERVICE_RUNNING, {L"audiosrv"}));
    // Allocated with new because its lifetime ends on another thread than the one that calls
    // stop(). The second lambda takes over the deletion.
    auto* stopper = new ScopedAudioServiceStopper;
    // Joining before the next thread starts keeps stop() and the destructor from overlapping, so
    // what stop() remembered about the dependents is complete when the destructor reads it.
    std::thread([stopper] { stopper->stop(); }).join();
    EXPECT_EQ(sim::services().status(L"audiosrv").currentState, SERVICE_STOPPED);
    std::thread([stopper] { delete stopper; }).join();
    EXPECT_EQ(sim::services().status(L"audiosrv").currentState, SERVICE_RUNNING);
    EXPECT_NE(sim::services().status(L"DepA").currentState, SERVICE_STOPPED);
}

// ---------------------------------------------------------------------------
// The stand-in's service control functions.

class ServiceManagerStandInTest : public audiotest::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // Opened while the simulated process still counts as elevated; with full access the tests
        // can open services with whichever rights they need.
        manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override
    {
        // TearDown also runs when the ASSERT in SetUp has failed, and then there is no handle to
        // close.
        if (manager)
            CloseServiceHandle(manager);
        MachineTest::TearDown();
    }
    // The caller owns the handle and closes it. The check is an EXPECT because a fatal assertion
    // cannot be used in a function that returns a value.
    SC_HANDLE open(const wchar_t* name, DWORD access)
    {
        SC_HANDLE h = OpenServiceW(manager, name, access);
        EXPECT_NE(h, nullptr) << "OpenServiceW failed with " << GetLastError();
        return h;
    }

    SC_HANDLE manager = nullptr;
};

TEST_F(ServiceManagerStandInTest, DependentsComeInTwoCallsWithTheirStringsInTheBuffer)
{
    sim::services().add(audiosrv());
    sim::ServiceConfig a = service(L"DepA", SERVICE_RUNNING, {L"audiosrv"});
    a.displayName = L"Dependent A";
    sim::services().add(a);
    sim::services().add(service(L"DepB", SERVICE_RUNNING, {L"DepA"}));
    sim::services().add(service(L"DepIdle", SERVICE_STOPPED, {L"audiosrv"}));
    // Written in capitals on purpose: service names are looked up without regard to case.
    SC_HANDLE h = open(L"AUDIOSRV", SERVICE_ENUMERATE_DEPENDENTS);

    // The count starts at 99 to show that the failing call sets it to 0 and does not leave it
    // alone.
    DWORD needed = 0, count = 99;
    EXPECT_FALSE(EnumDependentServicesW(h, SERVICE_ACTIVE, nullptr, 0, &needed, &count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(count, 0u);
    // Two structures, followed by the service and display name of each. sizeof counts the
    // terminating zero, so the strings take 5 + 5 + 5 + 12 = 27 characters. DepB has no display
    // name, and its service name is used for both.
    const DWORD expected = 2 * sizeof(ENUM_SERVICE_STATUSW)
        + (sizeof("DepB") + sizeof("DepB") + sizeof("DepA") + sizeof("Dependent A")) * sizeof(WCHAR);
    EXPECT_EQ(needed, expected);

    // A vector of structures gives the buffer the alignment the entries need. The division rounds
    // down, and the extra element covers the remainder taken up by the strings.
    std::vector<ENUM_SERVICE_STATUSW> buffer(needed / sizeof(ENUM_SERVICE_STATUSW) + 1);
    // One byte less than needed is already too little. The next call passes the needed size on
    // again, so it relies on this failure reporting the full size once more.
    EXPECT_FALSE(EnumDependentServicesW(h, SERVICE_ACTIVE, buffer.data(), needed - 1, &needed, &count));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));

    ASSERT_TRUE(EnumDependentServicesW(h, SERVICE_ACTIVE, buffer.data(), needed, &needed, &count));
    ASSERT_EQ(count, 2u);
    // The entries point to strings in the same buffer, behind the array of structures. The loop
    // checks that each pointer lies between the end of the array and the end of the needed bytes,
    // so the names live as long as the buffer does.
    const auto* begin = reinterpret_cast<const BYTE*>(buffer.data());
    for (DWORD i = 0; i < count; ++i) {
        for (const wchar_t* text : {buffer[i].lpServiceName, buffer[i].lpDisplayName}) {
            const auto* p = reinterpret_cast<const BYTE*>(text);
            EXPECT_TRUE(p >= begin + count * sizeof(ENUM_SERVICE_STATUSW) && p < begin + needed);
        }
        EXPECT_EQ(buffer[i].ServiceStatus.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    }
    // Deepest first: the order in which they can be stopped.
    EXPECT_EQ(std::wstring(buffer[0].lpServiceName), L"DepB");
    EXPECT_EQ(std::wstring(buffer[1].lpServiceName), L"DepA");
    EXPECT_EQ(std::wstring(buffer[1].lpDisplayName), L"Dependent A");

    // The same buffer is large enough for the one inactive dependent, but the call overwrites the
    // entries read before.
    ASSERT_TRUE(EnumDependentServicesW(h, SERVICE_INACTIVE, buffer.data(), needed, &needed, &count));
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(std::wstring(buffer[0].lpServiceName), L"DepIdle");
    CloseServiceHandle(h);

    // Nothing depends on DepB, so there is nothing to store and the call succeeds even with a null
    // buffer of size 0.
    SC_HANDLE leaf = open(L"DepB", SERVICE_ENUMERATE_DEPENDENTS);
    EXPECT_TRUE(EnumDependentServicesW(leaf, SERVICE_ACTIVE, nullptr, 0, &needed, &count));
    EXPECT_EQ(count, 0u);
    CloseServiceHandle(leaf);
}

TEST_F(ServiceManagerStandInTest, HandlesNeedTheRightForEachCall)
{
    sim::services().add(audiosrv());
    // Each of the two handles carries a single right, so every refused call in the table fails for
    // want of exactly one right or for the wrong kind of handle.
    SC_HANDLE query = open(L"audiosrv", SERVICE_QUERY_STATUS);
    SC_HANDLE stopOnly = open(L"audiosrv", SERVICE_STOP);
    SERVICE_STATUS status = {};
    SERVICE_STATUS_PROCESS process = {};
    DWORD needed = 0, count = 0;
    // Captures by reference, so every query writes into the same status structure and the same
    // needed size.
    auto queryEx = [&](SC_HANDLE h) {
        return QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process), sizeof process,
                                    &needed);
    };
    struct Case {
        const char* name;
        std::function<BOOL()> call;
        DWORD error;
    };
    const Case cases[] = {
        {"stop without SERVICE_STOP", [&] { return ControlService(query, SERVICE_CONTROL_STOP, &status); },
         ERROR_ACCESS_DENIED},
        {"start without SERVICE_START", [&] { return StartServiceW(query, 0, nullptr); }, ERROR_ACCESS_DENIED},
        {"dependents without the right",
         [&] { return EnumDependentServicesW(query, SERVICE_ACTIVE, nullptr, 0, &needed, &count); },
         ERROR_ACCESS_DENIED},
        {"query without SERVICE_QUERY_STATUS", [&] { return queryEx(stopOnly); }, ERROR_ACCESS_DENIED},
        {"query on the manager's handle", [&] { return queryEx(manager); },
         ERROR_INVALID_HANDLE},
        {"query on no handle", [&] { return queryEx(nullptr); }, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the error, so that a code left by the previous row cannot pass for the result of
        // this one.
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), c.error);
    }
    // None of the refused stops reached the service.
    EXPECT_EQ(sim::services().status(L"audiosrv").currentState, SERVICE_RUNNING);

    EXPECT_TRUE(CloseServiceHandle(query));
    // The handle is no longer valid after the first close, and a second one is reported instead of
    // being ignored.
    EXPECT_FALSE(CloseServiceHandle(query));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    CloseServiceHandle(stopOnly);

    // Affects handles opened from now on. Without elevation the manager can be opened to connect
    // but not with full access, and a service can be opened to query its status but not to stop
    // it.
    sim::services().setElevated(false);
    EXPECT_EQ(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SC_HANDLE reader = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(OpenServiceW(reader, L"audiosrv", SERVICE_STOP), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SC_HANDLE readOnly = OpenServiceW(reader, L"audiosrv", SERVICE_QUERY_STATUS);
    EXPECT_NE(readOnly, nullptr);
    CloseServiceHandle(readOnly);
    CloseServiceHandle(reader);
}

TEST_F(ServiceManagerStandInTest, RequestsFailWithTheManagersErrorCodes)
{
    sim::services().add(audiosrv());
    sim::services().add(service(L"Dependent", SERVICE_RUNNING, {L"audiosrv"}));
    sim::services().add(service(L"Idle", SERVICE_STOPPED));
    sim::ServiceConfig slow = service(L"Slow");
    // Long enough to keep the service in its pending stop while the whole table runs.
    slow.stop = phase(5000, 3000);
    sim::services().add(slow);
    SC_HANDLE audio = open(L"audiosrv", SERVICE_ALL_ACCESS);
    SC_HANDLE idle = open(L"Idle", SERVICE_ALL_ACCESS);
    SC_HANDLE slowHandle = open(L"Slow", SERVICE_ALL_ACCESS);
    SERVICE_STATUS status = {};
    // Eight bytes cannot hold a SERVICE_STATUS_PROCESS, which consists of nine DWORDs, 36 bytes.
    BYTE small[8] = {};
    DWORD needed = 0;
    // Puts Slow into the pending stop that a later row needs; the second stop is then refused
    // because one is in progress.
    ASSERT_TRUE(ControlService(slowHandle, SERVICE_CONTROL_STOP, &status));

    struct Case {
        const char* name;
        std::function<BOOL()> call;
        DWORD error;
    };
    const Case cases[] = {
        {"unknown service", [&] { return OpenServiceW(manager, L"nosuch", SERVICE_ALL_ACCESS) != nullptr; },
         ERROR_SERVICE_DOES_NOT_EXIST},
        {"stop with dependents running", [&] { return ControlService(audio, SERVICE_CONTROL_STOP, &status); },
         ERROR_DEPENDENT_SERVICES_RUNNING},
        {"start a running service", [&] { return StartServiceW(audio, 0, nullptr); }, ERROR_SERVICE_ALREADY_RUNNING},
        {"stop a stopped service", [&] { return ControlService(idle, SERVICE_CONTROL_STOP, &status); },
         ERROR_SERVICE_NOT_ACTIVE},
        {"stop while stop pending", [&] { return ControlService(slowHandle, SERVICE_CONTROL_STOP, &status); },
         ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
        {"status buffer too small",
         [&] { return QueryServiceStatusEx(audio, SC_STATUS_PROCESS_INFO, small, sizeof small, &needed); },
         ERROR_INSUFFICIENT_BUFFER},
        {"unknown information level",
         [&] { return QueryServiceStatusEx(audio, static_cast<SC_STATUS_TYPE>(7), small, sizeof small, &needed); },
         ERROR_INVALID_LEVEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetLastError(0);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The row with the small buffer reported the size that would have been enough, and the row
    // with the unknown level after it must not have replaced it.
    EXPECT_EQ(needed, sizeof(SERVICE_STATUS_PROCESS));
    for (SC_HANDLE h : {audio, idle, slowHandle})
        CloseServiceHandle(h);
}

TEST_F(ServiceManagerStandInTest, PendingStopAdvancesItsCheckPointOnTheClock)
{
    sim::ServiceConfig c = audiosrv();
    // The stop takes 2000 ms and its check point moves every 500 ms, so a query halfway through
    // should see progress and one after the end a stopped service.
    c.stop = phase(2000, 3000);
    c.stop.checkPointEveryMs = 500;
    sim::services().add(c);
    SC_HANDLE h = open(L"audiosrv", SERVICE_STOP | SERVICE_QUERY_STATUS);
    SERVICE_STATUS status = {};
    ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(status.dwWaitHint, 3000u);
    // Kept as a starting point, as the test relies only on the value growing and not on where it
    // begins.
    const DWORD firstCheckPoint = status.dwCheckPoint;

    SERVICE_STATUS_PROCESS process = {};
    DWORD needed = 0;
    Sleep(1000);
    ASSERT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process), sizeof process,
                                     &needed));
    EXPECT_EQ(process.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_GT(process.dwCheckPoint, firstCheckPoint);
    // The process still exists while its service is stopping.
    EXPECT_NE(process.dwProcessId, 0u);

    // Together with the first sleep this makes 2500 ms, past the 2000 ms the stop takes.
    Sleep(1500);
    ASSERT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&process), sizeof process,
                                     &needed));
    EXPECT_EQ(process.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // Check point and wait hint have a meaning only while a change is pending, so both return to 0
    // once the service has stopped.
    EXPECT_EQ(process.dwCheckPoint, 0u);
    EXPECT_EQ(process.dwWaitHint, 0u);
    CloseServiceHandle(h);
}

} // namespace

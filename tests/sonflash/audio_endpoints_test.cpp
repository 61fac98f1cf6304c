// The default endpoint snapshot against the simulated audio endpoints, and
// the COM runtime and Core Audio objects of the stand-in that it relies on.
#include "audio_support.h"

#include "defaultaudioendpointsnapshot.h"

#include <windows.h>
#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <objbase.h>
#include <propidl.h>
#include <winapi_detail/com.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <optional>

namespace {

using Records = DefaultAudioEndpointSnapshot::Records;
// The values match the order of EDataFlow and ERole in Core Audio, so the same numbers serve for
// the simulated endpoints and for the role numbers in the expected Records, where 2 is the
// communications role.
const int kRender = 0, kCapture = 1;
const int kConsole = 0, kMultimedia = 1, kCommunications = 2;

// A name of std::nullopt makes an endpoint without a friendly name, which is not the same as an
// empty one: the property store then answers with VT_EMPTY.
void addEndpoint(const std::wstring& id, int flow, std::optional<std::wstring> name,
                 uint32_t state = DEVICE_STATE_ACTIVE)
{
    sim::AudioEndpoint e;
    e.id = id;
    e.flow = flow;
    e.friendlyName = std::move(name);
    e.state = state;
    sim::audioEndpoints().add(e);
}

// Without a list of roles the endpoint becomes the default for all three roles of the flow. The
// ASSERT leaves only this helper when the simulation rejects an id, so the remaining roles are
// skipped while the calling test goes on with a recorded failure.
void setDefaults(int flow, const std::wstring& id, std::initializer_list<int> roles = {0, 1, 2})
{
    for (int role : roles)
        ASSERT_TRUE(sim::audioEndpoints().setDefault(flow, role, id));
}

std::wstring defaultOf(int flow, int role)
{
    return sim::audioEndpoints().defaultId(flow, role);
}

// Gives each test an initialised COM apartment and checks afterwards that the test returned
// everything it took from COM. Tests that hold interfaces or task memory themselves must release
// them before their body ends, or TearDown reports them.
class EndpointTest : public audiotest::MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        // S_OK, and not S_FALSE, also shows that this thread had no apartment left open by an
        // earlier test.
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        // The counts are compared as a difference, so whatever exists at this point, after the
        // apartment is open, is not held against the test.
        objectsBefore = winapi_detail::liveComObjects();
        memoryBefore = winapi_detail::outstandingTaskMemory();
    }
    void TearDown() override
    {
        // Pairs with the CoInitializeEx in SetUp. A test that closes the apartment itself has to
        // open it again before it ends.
        CoUninitialize();
        // Every interface released, every endpoint id and property value freed.
        EXPECT_EQ(winapi_detail::liveComObjects(), objectsBefore);
        EXPECT_EQ(winapi_detail::outstandingTaskMemory(), memoryBefore);
        MachineTest::TearDown();
    }
    long objectsBefore = 0;
    long memoryBefore = 0;
};

using DefaultAudioEndpointSnapshotTest = EndpointTest;

// Takes a snapshot, lets the devices change, and destroys the snapshot to restore. The render
// headset comes back with another number and the microphone with the same name, so both the
// normalised and the exact name are put to use.
TEST_F(DefaultAudioEndpointSnapshotTest, RestoresRenamedAndReenumeratedEndpointsForEachRecordedRole)
{
    addEndpoint(L"render.headset", kRender, L"2- Gaming Headset");
    addEndpoint(L"render.speakers", kRender, L"Speakers");
    addEndpoint(L"capture.mic", kCapture, L"Headset (USB)");
    addEndpoint(L"capture.line", kCapture, L"Line In");
    setDefaults(kRender, L"render.headset", {kConsole, kMultimedia});
    setDefaults(kRender, L"render.speakers", {kCommunications});
    setDefaults(kCapture, L"capture.mic");

    auto snapshot = std::make_unique<DefaultAudioEndpointSnapshot>();
    // There is one record per role, not per endpoint: the headset holds two roles and appears
    // twice. Its name "2- Gaming Headset" is recorded without the number, as the number may change
    // when the device is enumerated again.
    EXPECT_EQ(snapshot->renderRecords(),
              Records({{L"Gaming Headset", 0}, {L"Gaming Headset", 1}, {L"Speakers", 2}}));
    // The name is cut at the parenthesis and the space before it stays, so "Headset (USB)" gives
    // "Headset " with a trailing space.
    EXPECT_EQ(snapshot->captureRecords(), Records({{L"Headset ", 0}, {L"Headset ", 1}, {L"Headset ", 2}}));

    // The update re-enumerates the device under new ids and a new number; the
    // system picks other defaults meanwhile.
    sim::audioEndpoints().remove(L"render.headset");
    sim::audioEndpoints().remove(L"capture.mic");
    addEndpoint(L"render.headset2", kRender, L"3- Gaming Headset");
    addEndpoint(L"capture.mic2", kCapture, L"Headset (USB)");
    setDefaults(kRender, L"render.speakers");
    setDefaults(kCapture, L"capture.line");

    // The destructor does the restoring, so the defaults must be in their changed state before
    // this and can only be checked after it. The id render.headset no longer exists, but "3-
    // Gaming Headset" normalises to the recorded "Gaming Headset" and leads to render.headset2.
    // The speakers kept their id.
    snapshot.reset();
    EXPECT_EQ(defaultOf(kRender, kConsole), L"render.headset2");
    EXPECT_EQ(defaultOf(kRender, kMultimedia), L"render.headset2");
    EXPECT_EQ(defaultOf(kRender, kCommunications), L"render.speakers");
    for (int role : {kConsole, kMultimedia, kCommunications})
        EXPECT_EQ(defaultOf(kCapture, role), L"capture.mic2");
}

// Endpoints a and b both normalise to "USB Headset". The defaults must return to a, and b must not
// become the default for a moment on the way there.
TEST_F(DefaultAudioEndpointSnapshotTest, FirstEndpointOfARecordedNameTakesAllItsRoles)
{
    addEndpoint(L"a", kRender, L"USB Headset");
    addEndpoint(L"b", kRender, L"2- USB Headset");
    addEndpoint(L"other", kRender, L"Speakers");
    setDefaults(kRender, L"a", {kConsole, kMultimedia});
    setDefaults(kRender, L"other", {kCommunications});
    {
        // The snapshot has to be built before b takes over the roles, and the end of the block
        // destroys it, which triggers the restore.
        DefaultAudioEndpointSnapshot snapshot;
        setDefaults(kRender, L"b", {kConsole, kMultimedia});
        setDefaults(kRender, L"b", {kCommunications});
    }
    EXPECT_EQ(defaultOf(kRender, kConsole), L"a");
    EXPECT_EQ(defaultOf(kRender, kMultimedia), L"a");
    EXPECT_EQ(defaultOf(kRender, kCommunications), L"other");
    // The final defaults alone would not reveal a detour through b, so the log of all changes is
    // examined as well.
    const std::vector<std::string> changes = sim::audioEndpoints().defaultChanges();
    int toB = 0;
    // Each entry ends with a space and the endpoint id, so the suffix " b" marks a change to b.
    // The size test comes first because size() - 2 would wrap around for a shorter string. The
    // condition adds 0 or 1 to the count.
    for (const std::string& change : changes)
        toB += change.size() > 2 && change.substr(change.size() - 2) == " b";
    EXPECT_EQ(toB, 3) << "only the three changes made by the test itself go to b";
}

// Endpoints whose names normalise alike share a normalised name, so the name
// alone cannot tell them apart: each default goes back to the endpoint it was,
// by its id, and by a name only where that name picks one endpoint.
TEST_F(DefaultAudioEndpointSnapshotTest, EndpointsWhoseNamesNormaliseAlikeKeepTheirOwnDefaults)
{
    struct Case {
        const char* name;
        // Order matters here: the loop makes the last entry the default before it takes the
        // snapshot, so a row needs at least one entry.
        std::vector<std::pair<std::wstring, std::wstring>> before;  // id, friendly name; the last is the default
        std::vector<std::wstring> gone;                              // removed during the update
        std::vector<std::pair<std::wstring, std::wstring>> added;    // arriving during the update
        std::wstring restored;                                       // the default afterwards
    };
    // The first four rows change no device, so the id alone decides. In the fifth, "USB Headset"
    // matches three exactly, though one normalises alike. In the sixth, "3- USB Headset" has no
    // exact match but is the only one that normalises to "USB Headset". In the last, one
    // normalises to that too, so no endpoint is picked and the default stays on other.
    const Case cases[] = {
        {"two identical headsets", {{L"one", L"USB Headset"}, {L"two", L"2- USB Headset"}}, {}, {}, L"two"},
        {"the same name twice", {{L"one", L"USB Headset"}, {L"two", L"USB Headset"}}, {}, {}, L"two"},
        {"names without Latin letters",
         {{L"one", L"\u0414\u0438\u043D\u0430\u043C\u0438\u043A\u0438"},
          {L"two", L"\u041D\u0430\u0443\u0448\u043D\u0438\u043A\u0438"}},
         {}, {}, L"two"},
        {"names whose Latin part is shared",
         {{L"one", L"\u041C\u0438\u043A\u0440\u043E\u0444\u043E\u043D (USB)"},
          {L"two", L"\u0413\u0430\u0440\u043D\u0438\u0442\u0443\u0440\u0430 (USB)"}},
         {}, {}, L"two"},
        {"back under a new id with its exact name",
         {{L"one", L"2- USB Headset"}, {L"two", L"USB Headset"}}, {L"two"}, {{L"three", L"USB Headset"}}, L"three"},
        {"back under a new id and number, alone under its normalised name",
         {{L"one", L"Speakers"}, {L"two", L"2- USB Headset"}}, {L"two"}, {{L"three", L"3- USB Headset"}}, L"three"},
        {"back under a new id and number beside its twin",
         {{L"one", L"USB Headset"}, {L"two", L"2- USB Headset"}}, {L"two"}, {{L"three", L"3- USB Headset"}},
         L"other"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows reuse the ids one, two and three, so each begins with no endpoints at all.
        sim::audioEndpoints().clear();
        for (const auto& e : c.before)
            addEndpoint(e.first, kRender, e.second);
        // This is the endpoint the system is made to choose during the update. Its name resembles
        // none of the others, so finding it as the default at the end means that nothing was
        // restored.
        addEndpoint(L"other", kRender, L"Monitor");
        setDefaults(kRender, c.before.back().first);
        {
            DefaultAudioEndpointSnapshot snapshot;
            // Unlike renderRecords(), renderEndpoints() keeps the id and the friendly name as they
            // were, number included. Both are needed later to tell apart endpoints that share a
            // normalised name.
            EXPECT_EQ(snapshot.renderEndpoints().at(kConsole).id, c.before.back().first);
            EXPECT_EQ(snapshot.renderEndpoints().at(kConsole).name, c.before.back().second);
            for (const std::wstring& id : c.gone)
                sim::audioEndpoints().remove(id);
            for (const auto& e : c.added)
                addEndpoint(e.first, kRender, e.second);
            // This comes last in the block, so that the destructor starts from a default which is
            // wrong in every row but the last.
            setDefaults(kRender, L"other");
        }
        for (int role : {kConsole, kMultimedia, kCommunications})
            EXPECT_EQ(defaultOf(kRender, role), c.restored) << role;
    }
}

// An endpoint that is unplugged or disabled can still be made the default again. One that is not
// present must not be chosen, even when it bears the recorded name.
TEST_F(DefaultAudioEndpointSnapshotTest, UnpluggedAndDisabledEndpointsAreMadeDefaultButAbsentOnesAreNot)
{
    // It shares the name "Speakers" with the real default and is added before it, so a search that
    // took the first match of that name without regard to state would end here.
    addEndpoint(L"render.gone", kRender, L"Speakers", DEVICE_STATE_NOTPRESENT);
    addEndpoint(L"render.speakers", kRender, L"Speakers");
    addEndpoint(L"render.other", kRender, L"Monitor");
    addEndpoint(L"capture.mic", kCapture, L"Microphone");
    addEndpoint(L"capture.other", kCapture, L"Line In");
    setDefaults(kRender, L"render.speakers");
    setDefaults(kCapture, L"capture.mic");
    {
        DefaultAudioEndpointSnapshot snapshot;
        // The states change while the snapshot is alive, so the endpoints were active when
        // recorded and are not when restored.
        sim::audioEndpoints().setState(L"render.speakers", DEVICE_STATE_UNPLUGGED);
        sim::audioEndpoints().setState(L"capture.mic", DEVICE_STATE_DISABLED);
        setDefaults(kRender, L"render.other");
        setDefaults(kCapture, L"capture.other");
    }
    for (int role : {kConsole, kMultimedia, kCommunications}) {
        EXPECT_EQ(defaultOf(kRender, role), L"render.speakers");
        EXPECT_EQ(defaultOf(kCapture, role), L"capture.mic");
    }
}

TEST_F(DefaultAudioEndpointSnapshotTest, EndpointWithoutANameIsSkippedWithoutHarm)
{
    addEndpoint(L"render.nameless", kRender, std::nullopt);
    addEndpoint(L"render.speakers", kRender, L"Speakers");
    // The nameless endpoint holds two of the three roles, so the snapshot should contain a single
    // record, for communications.
    setDefaults(kRender, L"render.nameless", {kConsole, kMultimedia});
    setDefaults(kRender, L"render.speakers", {kCommunications});
    {
        DefaultAudioEndpointSnapshot snapshot;
        EXPECT_EQ(snapshot.renderRecords(), Records({{L"Speakers", 2}}));
        EXPECT_TRUE(snapshot.captureRecords().empty()) << "no capture endpoint at all";
        // Moves the one recorded role away, so that the destructor has something to put back.
        setDefaults(kRender, L"render.nameless", {kCommunications});
    }
    EXPECT_EQ(defaultOf(kRender, kCommunications), L"render.speakers");
    // No record exists for the console role and the test did not move it, so the nameless endpoint
    // is expected to keep it.
    EXPECT_EQ(defaultOf(kRender, kConsole), L"render.nameless");
}

TEST_F(DefaultAudioEndpointSnapshotTest, WithoutComNothingIsRecordedOrRestored)
{
    addEndpoint(L"render.speakers", kRender, L"Speakers");
    addEndpoint(L"render.other", kRender, L"Monitor");
    setDefaults(kRender, L"render.speakers");
    // Closes the apartment opened in SetUp, so neither the constructor nor the destructor of the
    // snapshot can create COM objects on this thread.
    CoUninitialize();
    {
        DefaultAudioEndpointSnapshot snapshot;
        EXPECT_TRUE(snapshot.renderRecords().empty());
        setDefaults(kRender, L"render.other");
    }
    // The change made inside the block stands, since an empty snapshot restores nothing.
    EXPECT_EQ(defaultOf(kRender, kConsole), L"render.other");
    // Opens the apartment again, because TearDown closes one. S_OK confirms that the thread really
    // was without an apartment until here.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
}

// A failing call skips what it was for, and nothing else.
TEST_F(DefaultAudioEndpointSnapshotTest, FailingCallsSkipOnlyWhatTheyWereFor)
{
    struct Case {
        const char* name;
        const char* call;
        // Chooses when the failure is armed: false sets it before the constructor, so it affects
        // the recording, and true sets it just before the destructor, so it affects the restore.
        bool duringRestore;
        Records render;
        std::vector<std::wstring> restored;  // console, multimedia, communications of the render flow
    };
    // What a complete recording looks like, expected wherever the failure comes only during the
    // restore.
    const Records all = {{L"Headset", 0}, {L"Headset", 1}, {L"Headset", 2}};
    const std::wstring a = L"a", b = L"b", other = L"other";
    // One armed failure hits one call. With "SetDefaultEndpoint" the console role, which comes
    // first, stays on other while the two later roles return to a. A failed "EnumAudioEndpoints"
    // costs all three roles, since they depend on the same list of endpoints.
    const Case cases[] = {
        {"default of the console role", "GetDefaultAudioEndpoint", false, {{L"Headset", 1}, {L"Headset", 2}},
         {other, a, a}},
        {"enumerator of the render flow", "CreateEnumerator", false, {}, {other, other, other}},
        {"property store", "OpenPropertyStore", false, {{L"Headset", 1}, {L"Headset", 2}}, {other, a, a}},
        // Endpoint a cannot be made the default without its id, and b, whose
        // name only normalises alike, is not taken in its place.
        {"id of the recorded endpoint", "GetId", true, all, {other, other, other}},
        // The recorded endpoint is found by its id; its name is not needed.
        {"name of the first endpoint", "GetValue", true, all, {a, a, a}},
        // Recorded without its id, the endpoint is found by its exact name.
        {"id of the console default", "GetId", false, all, {a, a, a}},
        {"enumeration on restore", "EnumAudioEndpoints", true, all, {other, other, other}},
        {"policy object", "CreatePolicyConfig", true, all, {other, a, a}},
        {"setting the default", "SetDefaultEndpoint", true, all, {other, a, a}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::audioEndpoints().clear();
        addEndpoint(a, kRender, L"Headset");
        // Normalises to "Headset" like a, which makes it the wrong endpoint a careless search by
        // name would accept.
        addEndpoint(b, kRender, L"1 Headset");
        addEndpoint(other, kRender, L"Monitor");
        setDefaults(kRender, a);
        // Armed after the endpoints and defaults are arranged, directly before the snapshot is
        // built.
        if (!c.duringRestore)
            sim::audioEndpoints().failCall(c.call, E_FAIL);
        {
            DefaultAudioEndpointSnapshot snapshot;
            EXPECT_EQ(snapshot.renderRecords(), c.render);
            setDefaults(kRender, other);
            // Armed as the last step of the block, after the records were read and the defaults
            // moved, so the destructor is the first to meet the failure.
            if (c.duringRestore)
                sim::audioEndpoints().failCall(c.call, E_FAIL);
        }
        EXPECT_EQ(defaultOf(kRender, kConsole), c.restored[0]);
        EXPECT_EQ(defaultOf(kRender, kMultimedia), c.restored[1]);
        EXPECT_EQ(defaultOf(kRender, kCommunications), c.restored[2]);
    }
}

// What a scenario file says, as the programs load it.
TEST_F(DefaultAudioEndpointSnapshotTest, ScenarioSectionDescribesTheEndpoints)
{
    // The scenario makes the third GetDefaultAudioEndpoint call fail. The roles are asked for in
    // order, so console and multimedia are recorded and communications is not.
    sim::machine().loadScenario(nlohmann::json::parse(R"({
        "audio": {
            "endpoints": [
                {"id": "r.headset", "flow": "render", "name": "2- USB Headset"},
                {"id": "r.speakers", "flow": "render", "name": "Speakers"},
                {"id": "c.nameless", "flow": "capture", "state": "unplugged"}],
            "defaults": {"render": {"console": "r.headset", "multimedia": "r.headset",
                                    "communications": "r.speakers"}},
            "failures": [{"call": "GetDefaultAudioEndpoint", "hresult": "0x80070490", "nth": 3}]}})"));
    {
        DefaultAudioEndpointSnapshot snapshot;
        EXPECT_EQ(snapshot.renderRecords(), Records({{L"USB Headset", 0}, {L"USB Headset", 1}}));
        // All roles move to the speakers. The destructor takes console back to the headset, while
        // communications, having no record, stays where this puts it.
        setDefaults(kRender, L"r.speakers");
    }
    const nlohmann::json dump = sim::machine().dump()["audio"];
    EXPECT_EQ(dump["defaults"]["render"]["console"], "r.headset");
    EXPECT_EQ(dump["defaults"]["render"]["communications"], "r.speakers");
    // Index 2 is c.nameless, the third endpoint of the scenario. A name left out is dumped as null
    // and not as an empty string.
    EXPECT_TRUE(dump["endpoints"][2]["name"].is_null());

    // A default that names an unknown endpoint id is rejected on loading, so a misspelt scenario
    // is noticed at once.
    EXPECT_THROW(sim::audioEndpoints().load(nlohmann::json::parse(R"({"defaults": {"render": {"console": "x"}}})")),
                 std::runtime_error);
}

TEST(EndpointNameTest, NormalisedNameSurvivesANewNumber)
{
    // In these rows everything before the first letter is dropped and the name ends at the first
    // character after it that is neither letter nor space. "Speakers (2- USB Audio)" therefore
    // becomes "Speakers ", and "123", having no letter, becomes empty.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"2- USB Headset", L"USB Headset"},
        {L"USB Headset", L"USB Headset"},
        {L"12 - Gaming Headset", L"Gaming Headset"},
        {L"Headset (USB)", L"Headset "},
        {L"Speakers (2- USB Audio)", L"Speakers "},
        {L"--  Speakers 2", L"Speakers "},
        {L"123", L""},
        {L"", L""},
    };
    // The message narrows the name character by character, which loses nothing as the names in the
    // table are plain ASCII.
    for (const auto& c : cases)
        EXPECT_EQ(normalizedEndpointName(c.first), c.second) << std::string(c.first.begin(), c.first.end());
}

// ---------------------------------------------------------------------------
// The stand-in's COM runtime and Core Audio objects.

using ComStandInTest = EndpointTest;

TEST_F(ComStandInTest, ApartmentsAreCountedPerThread)
{
    IUnknown* unknown = nullptr;
    // A repeated call with the same model returns S_FALSE but still counts, so it needs a
    // CoUninitialize of its own.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
    // Asking for another threading model is refused and adds nothing to the count, so no
    // CoUninitialize belongs to this call.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    // Balances the S_FALSE call only. The apartment from SetUp remains, as the successful creation
    // after it shows.
    CoUninitialize();
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&unknown)),
              S_OK);
    unknown->Release();

    // Starts as S_OK so that the expected error can only come from the thread. The thread never
    // initialises COM, and the apartment of the test's own thread does not help it.
    HRESULT other = S_OK;
    std::thread([&other] {
        IUnknown* p = nullptr;
        other = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IUnknown,
                                 reinterpret_cast<void**>(&p));
    }).join();
    EXPECT_EQ(other, CO_E_NOTINITIALIZED);

    // A made-up class id that nothing registers.
    const GUID unknownClass = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};
    EXPECT_EQ(CoCreateInstance(unknownClass, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&unknown)),
              REGDB_E_CLASSNOTREG);
}

// Walks the path a client takes: enumerator, collection, device, property store, value. The
// reference counts returned by Release are checked at each level.
TEST_F(ComStandInTest, EndpointsThroughTheEnumerator)
{
    addEndpoint(L"r1", kRender, L"Speakers");
    addEndpoint(L"r2", kRender, std::nullopt, DEVICE_STATE_UNPLUGGED);
    addEndpoint(L"r3", kRender, L"Gone", DEVICE_STATE_NOTPRESENT);
    addEndpoint(L"c1", kCapture, L"Microphone");
    setDefaults(kRender, L"r1");

    IMMDeviceEnumerator* enumerator = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                               reinterpret_cast<void**>(&enumerator)),
              S_OK);
    IMMDevice* device = nullptr;
    // The microphone exists, but no capture default was set. The enumerator does not fall back on
    // the only endpoint; it reports E_NOTFOUND and leaves no device.
    EXPECT_EQ(enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &device), E_NOTFOUND);
    EXPECT_EQ(device, nullptr);

    IMMDeviceCollection* collection = nullptr;
    // The mask leaves out DEVICE_STATE_NOTPRESENT, so r3 is missing, and c1 belongs to the other
    // flow. That leaves r1 and r2, a count of 2.
    ASSERT_EQ(enumerator->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE | DEVICE_STATE_UNPLUGGED, &collection), S_OK);
    UINT count = 0;
    ASSERT_EQ(collection->GetCount(&count), S_OK);
    ASSERT_EQ(count, 2u);
    // Valid indexes run from 0 to count - 1, so 2 is the first one out of range.
    EXPECT_EQ(collection->Item(2, &device), E_INVALIDARG);

    struct Expected {
        const wchar_t* id;
        VARTYPE vt;
        const wchar_t* name;
    };
    // Follows the order in which the endpoints were added. VT_EMPTY with a null name stands for
    // the endpoint that has no friendly name.
    const Expected expected[] = {{L"r1", VT_LPWSTR, L"Speakers"}, {L"r2", VT_EMPTY, nullptr}};
    for (UINT i = 0; i < count; ++i) {
        ASSERT_EQ(collection->Item(i, &device), S_OK);
        LPWSTR id = nullptr;
        ASSERT_EQ(device->GetId(&id), S_OK);
        EXPECT_EQ(std::wstring(id), expected[i].id);
        // GetId hands out task memory that the caller owns; without this TearDown would find
        // memory outstanding.
        CoTaskMemFree(id);
        IPropertyStore* store = nullptr;
        // The store can only be opened for reading. Nothing is released after this call, so a
        // store handed out in spite of the error would show up in the object count of TearDown.
        EXPECT_NE(device->OpenPropertyStore(STGM_READWRITE, &store), S_OK);
        ASSERT_EQ(device->OpenPropertyStore(STGM_READ, &store), S_OK);
        PROPVARIANT value;
        PropVariantInit(&value);
        ASSERT_EQ(store->GetValue(PKEY_DeviceInterface_FriendlyName, &value), S_OK);
        EXPECT_EQ(value.vt, expected[i].vt);
        // Only a VT_LPWSTR value has a string in pwszVal, so the nameless endpoint must not get
        // this far.
        if (expected[i].name) {
            EXPECT_EQ(std::wstring(value.pwszVal), expected[i].name);
        }
        // Frees the string and sets the type back to VT_EMPTY, which makes the variable fit for
        // the next GetValue.
        PropVariantClear(&value);
        EXPECT_EQ(value.vt, VT_EMPTY);
        // This is a different key from PKEY_DeviceInterface_FriendlyName. A property that is
        // absent counts as success with an empty value, not as an error.
        ASSERT_EQ(store->GetValue(PKEY_Device_FriendlyName, &value), S_OK);
        EXPECT_EQ(value.vt, VT_EMPTY) << "a property the endpoint does not have";
        // Starts with a non-null value to show that a failed QueryInterface overwrites the pointer
        // with null.
        void* none = reinterpret_cast<void*>(1);
        EXPECT_EQ(store->QueryInterface(IID_IMMDevice, &none), E_NOINTERFACE);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(store->Release(), 0u);
        EXPECT_EQ(device->Release(), 0u);
    }
    EXPECT_EQ(collection->Release(), 0u);

    ASSERT_EQ(enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, &device), S_OK);
    // GetDefaultAudioEndpoint returns the device with one reference held by the caller, so AddRef
    // gives 2 and two releases are needed to reach 0.
    EXPECT_EQ(device->AddRef(), 2u);
    EXPECT_EQ(device->Release(), 1u);
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(enumerator->Release(), 0u);
}

} // namespace

// Devflash against the simulated NXP device, in process with a fast clock: the
// listener, the update process and the protocol for each transport, with the
// device's faults and what it stored.
#include <gtest/gtest.h>

#include <windows.h>
#include <timeapi.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "DDListener.h"
#include "DevflashMain.h"
#include "NxpAppUpdateProcess.h"
#include "devices/nxp/nxp_device.h"
#include "sim/machine.h"
#include "support/sim_fixture.h"
#include "support/watchdog.h"
#include "winapi_detail/faults.h"

using nlohmann::json;

namespace {
constexpr uint16_t kVid = 0x1FC9, kPid = 0x0100;
// Simulated time runs this much faster than real time; slow enough that the
// protocol's shortest pause (5 ms simulated) and a read time-out stay well
// above the scheduling delays of a loaded machine.
constexpr double kClockScale = 10;
// Watchdog of one run, in simulated milliseconds (a few real seconds).
constexpr DWORD kWatchdogMs = 600000;

std::vector<uint8_t> makeImage(size_t size, uint16_t vid = kVid, uint16_t pid = kPid) {
  std::vector<uint8_t> img(size);
  for (size_t i = 0; i < size; ++i) img[i] = static_cast<uint8_t>((i * 31 + 7) ^ (i >> 8));
  if (size >= 262) {
    img[256] = img[257] = 0x40;
    img[258] = vid & 0xFF;
    img[259] = vid >> 8;
    img[260] = pid & 0xFF;
    img[261] = pid >> 8;
  }
  return img;
}

std::wstring widen(const std::string &s) { return std::wstring(s.begin(), s.end()); }

// The lines of a whole update of `size` bytes that ends after `blocksDone` blocks.
std::vector<std::string> expectedLines(size_t size, size_t blocksDone, bool success) {
  std::vector<std::string> lines = {"Progress: 0", "Progress: 3", "Progress: 5"};
  for (size_t b = 1; b <= blocksDone; ++b)
    lines.push_back("Progress: " + std::to_string(10 + std::min(b * 256, size) * 80 / size));
  if (success) {
    lines.push_back("Progress: 95");
    lines.push_back("Progress: 100");
  }
  lines.push_back(success ? "Finished: success" : "Finished: fail");
  return lines;
}

std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The simulated device with a hook that runs right after each output report it
// takes, with the number of the report (from 1) and of the blocks committed so
// far: a test fixes its moment by the protocol's own steps rather than by the
// clock. The bus makes one call into a model at a time, so hooks run one at a time.
class HookedNxpDevice : public sim::NxpDevice {
public:
  using Hook = std::function<void(int report, int committedBlocks)>;
  HookedNxpDevice(const sim::DeviceKeys &keys, const json &config, Hook hook)
      : sim::NxpDevice(keys, config), afterReport(std::move(hook)) {}
  uint32_t outputReport(const sim::HidTarget &target, const uint8_t *data, uint32_t length) override {
    const uint32_t result = sim::NxpDevice::outputReport(target, data, length);
    if (result == 0) afterReport(++reports, dump()["committedBlocks"].get<int>());
    return result;
  }

private:
  Hook afterReport;
  std::atomic<int> reports{0};
};

// Once it has left the bus, another device (the same one after a reset) arrives
// a moment later: the re-arrival follows the removal, whatever the clock says.
class ReturningNxpDevice : public sim::NxpDevice {
public:
  ReturningNxpDevice(const sim::DeviceKeys &keys, const json &config, std::shared_ptr<sim::NxpDevice> next)
      : sim::NxpDevice(keys, config), successor(std::move(next)) {}
  void detached() override {
    sim::NxpDevice::detached();
    if (armed.exchange(false)) {
      std::shared_ptr<sim::NxpDevice> next = successor;
      sim::machine().schedule(100, [this, next] {
        sim::machine().plug(next);
        plugged = true;
      });
    }
  }
  // Before the machine is reset: its removal of every device is no departure.
  void disarm() { armed = false; }
  bool returned() const { return plugged.load(); }

private:
  std::shared_ptr<sim::NxpDevice> successor;
  std::atomic<bool> armed{true}, plugged{false};
};

class DevflashProtocol : public testsupport::SimMachineFixture {
protected:
  void SetUp() override {
    SimMachineFixture::SetUp();
    machine.setClockScale(kClockScale);
    char tmpl[] = "/tmp/devflash_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    SimMachineFixture::TearDown();
    std::remove((dir + "/image.bin").c_str());
    rmdir(dir.c_str());
  }

  // The ids and the start time every test device has, unless the test says otherwise.
  static json withDefaults(json config) {
    config.emplace("vid", kVid);
    config.emplace("pid", kPid);
    config.emplace("startReadyMs", 2000);
    return config;
  }
  static sim::DeviceKeys keysOf(const json &config) {
    return sim::DeviceKeys::fromJson(config, sim::nxpCollectionDefaults());
  }

  template <class Model>
  std::shared_ptr<Model> plugModel(std::shared_ptr<Model> device, std::vector<sim::Fault> faults = {},
                                   const std::string &name = "nxp") {
    sim::PlugOptions options;
    options.name = name;
    options.family = "nxp";
    options.faults = std::move(faults);
    ids.push_back(SimMachineFixture::plug(device, options).id);
    return device;
  }
  std::shared_ptr<sim::NxpDevice> plug(json config, std::vector<sim::Fault> faults = {},
                                       const std::string &name = "nxp") {
    config = withDefaults(std::move(config));
    return plugModel(std::make_shared<sim::NxpDevice>(keysOf(config), config), std::move(faults), name);
  }

  std::wstring writeImage(const std::vector<uint8_t> &img) {
    const std::string path = dir + "/image.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(img.data()),
                                                static_cast<std::streamsize>(img.size()));
    return widen(path);
  }

  // Runs Devflash's main part with stdout captured, with the timer resolution
  // the program asks for; returns the exit code.
  int run(const std::vector<std::wstring> &args) {
    std::ostringstream captured;
    std::streambuf *old = std::cout.rdbuf(captured.rdbuf());
    const auto begin = std::chrono::steady_clock::now();
    timeBeginPeriod(1);
    const int code = runDevflash(args, kWatchdogMs);
    timeEndPeriod(1);
    realMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    std::cout.rdbuf(old);
    lines = splitLines(captured.str());
    return code;
  }
  int runOn(const std::vector<uint8_t> &img, std::vector<std::wstring> extra = {}) {
    std::vector<std::wstring> args = {L"usb-vid=1fc9", L"usb-pid=100", L"hid-up=ffc2",
                                      L"image=" + writeImage(img)};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }

  sim::Machine &machine = sim::machine();
  std::vector<sim::DeviceId> ids;
  std::string dir;
  std::vector<std::string> lines;
  long long realMs = 0;
};

// One update per transport: feature reports (versions 1, 2 and an unreadable
// version) and output/input reports (3, 4).
class EveryTransport : public DevflashProtocol, public ::testing::WithParamInterface<const char *> {
protected:
  json device() const {
    json j;
    if (std::string(GetParam()) == "none") j["versionString"] = nullptr;
    else j["versionString"] = GetParam();
    return j;
  }
};

TEST_P(EveryTransport, CleanUpdateStoresTheImage) {
  auto dev = plug(device());
  const auto img = makeImage(257 + 256 * 3);
  EXPECT_EQ(runOn(img), 0);
  EXPECT_EQ(lines, expectedLines(img.size(), 5, true));
  EXPECT_EQ(dev->storedImage(), img);
  EXPECT_TRUE(dev->finished());
}

TEST_P(EveryTransport, BusyThenReadyAtTheStartAndAfterABlock) {
  json d = device();
  // Still busy when the first start is checked; busy through two queries of block 2.
  d["updaterFaults"] = json::array({{{"type", "busy"}, {"at", "start"}, {"ms", 5000}},
                             {{"type", "busy"}, {"at", 2}, {"ms", 25}}});
  auto dev = plug(d);
  const auto img = makeImage(800);
  EXPECT_EQ(runOn(img), 0);
  EXPECT_EQ(lines, expectedLines(img.size(), 4, true));
  EXPECT_EQ(dev->storedImage(), img);
  EXPECT_GE(dev->dump()["commands"]["start"], 2);
  EXPECT_GE(dev->dump()["commands"]["commit"], 4);
}

TEST_P(EveryTransport, RetriesTheStartAndABlockThatWereRefused) {
  json d = device();
  d["updaterFaults"] = json::array({{{"type", "refuse"}, {"at", "start"}, {"times", 1}},
                             {{"type", "refuse"}, {"at", 2}, {"times", 2}}});
  auto dev = plug(d);
  const auto img = makeImage(1024);
  EXPECT_EQ(runOn(img), 0);
  EXPECT_EQ(lines, expectedLines(img.size(), 4, true));
  EXPECT_EQ(dev->storedImage(), img);
  // A loaded machine may add a timed-out read, and so one more attempt, to the refusals.
  EXPECT_GE(dev->dump()["commands"]["start"], 2);
  EXPECT_GE(dev->dump()["commands"]["commit"], 6);
}

TEST_P(EveryTransport, ARefusedStartFailsAfterFiveAttempts) {
  json d = device();
  d["updaterFaults"] = json::array({{{"type", "refuse"}, {"at", "start"}, {"times", -1}}});
  auto dev = plug(d);
  EXPECT_EQ(runOn(makeImage(600)), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"Progress: 0", "Progress: 3", "Finished: fail"}));
  EXPECT_EQ(dev->dump()["commands"]["start"], 5);
  EXPECT_EQ(dev->dump()["commands"]["chunk"], 0);
}

// The retry counts: a status that stays busy is asked 3 times per query, and the
// start gives up after 5 attempts; a block refused for good after 6 attempts.
TEST_P(EveryTransport, AStartThatStaysBusyIsAskedThreeTimesInEachOfFiveAttempts) {
  json d = device();
  d["startReadyMs"] = 100000000; // after every start
  auto dev = plug(d);
  EXPECT_EQ(runOn(makeImage(600)), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"Progress: 0", "Progress: 3", "Finished: fail"}));
  EXPECT_EQ(dev->dump()["commands"]["start"], 5);
  EXPECT_EQ(dev->dump()["commands"]["query"], 15);
}

// Input reports too short for an answer: each status query fails its read three
// times, so each of the five starts is asked three times.
TEST_F(DevflashProtocol, AnswersThatCannotBeReadCostThreeQueriesPerStart) {
  auto dev = plug(json{{"versionString", "P3"},
                       {"interfaces", json::array({{{"collections", json::array({{{"input", 9}, {"output", 65}}})}}})}});
  EXPECT_EQ(runOn(makeImage(600)), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"Progress: 0", "Progress: 3", "Finished: fail"}));
  EXPECT_EQ(dev->dump()["commands"]["start"], 5);
  EXPECT_EQ(dev->dump()["commands"]["query"], 15);
}

TEST_P(EveryTransport, ABlockRefusedForGoodFailsAfterSixAttempts) {
  json d = device();
  d["updaterFaults"] = json::array({{{"type", "refuse"}, {"at", 1}, {"times", -1}}});
  auto dev = plug(d);
  EXPECT_EQ(runOn(makeImage(600)), 0);
  EXPECT_EQ(lines, expectedLines(600, 0, false));
  EXPECT_EQ(dev->dump()["commands"]["commit"], 6);
  EXPECT_EQ(dev->dump()["commands"]["chunk"], 6 * 5);
  EXPECT_EQ(dev->dump()["commands"]["finish"], 0);
}

TEST_P(EveryTransport, ASilentDeviceFailsInBoundedTime) {
  json d = device();
  d["updaterFaults"] = json::array({{{"type", "silent"}, {"at", 2}}});
  auto dev = plug(d);
  const auto img = makeImage(1024);
  EXPECT_EQ(runOn(img), 0);
  EXPECT_EQ(lines, expectedLines(img.size(), 1, false));
  EXPECT_EQ(dev->dump()["committedBlocks"], 2);
  EXPECT_LT(realMs, 10000);
}

TEST_P(EveryTransport, ADeviceRemovedMidwayFailsAndARearrivalStartsNothing) {
  json d = withDefaults(device());
  // The device leaves the bus right after it committed block 2.
  d["updaterFaults"] = json::array({{{"type", "remove"}, {"at", 2}}});
  const json same = withDefaults(json::object());
  auto again = std::make_shared<sim::NxpDevice>(keysOf(same), same);
  // The same device comes back while the update is still trying; no second update may start.
  auto dev = plugModel(std::make_shared<ReturningNxpDevice>(keysOf(d), d, again));
  const auto img = makeImage(1024);
  EXPECT_EQ(runOn(img), 0);
  EXPECT_EQ(lines, expectedLines(img.size(), 1, false));
  EXPECT_FALSE(dev->finished());
  EXPECT_EQ(dev->dump()["committedBlocks"], 2);
  ASSERT_TRUE(machine.waitIdle(5000));
  dev->disarm();
  EXPECT_TRUE(dev->returned());
  EXPECT_EQ(again->dump()["commands"]["start"], 0);
}

TEST_P(EveryTransport, AnImageForAnotherDeviceIsNeverSent) {
  auto dev = plug(device());
  EXPECT_EQ(runOn(makeImage(600, kVid, kPid + 1)), 3);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(dev->dump()["commands"]["start"], 0);
}

TEST_P(EveryTransport, WithoutStatusChecksNothingIsAsked) {
  auto dev = plug(device());
  const auto img = makeImage(700);
  EXPECT_EQ(runOn(img, {L"test-storage=false"}), 0);
  EXPECT_EQ(lines, expectedLines(img.size(), 3, true));
  EXPECT_EQ(dev->dump()["commands"]["query"], 0);
  EXPECT_EQ(dev->storedImage(), img);
}

// The bus itself: a read that never completes, a stalled pipe.
TEST_F(DevflashProtocol, AnInputReportThatNeverComesIsATimedOutRead) {
  sim::Fault hang;
  hang.kind = sim::Fault::Hang;
  hang.call = "read";
  hang.nth = 1;
  hang.count = 0;
  auto dev = plug(json{{"versionString", "P3"}}, {hang});
  EXPECT_EQ(runOn(makeImage(600)), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"Progress: 0", "Progress: 3", "Finished: fail"}));
  EXPECT_EQ(dev->dump()["commands"]["chunk"], 0);
  EXPECT_LT(realMs, 10000);
}

TEST_F(DevflashProtocol, AStalledWriteCostsOneChunkRetry) {
  sim::Fault stall;
  stall.kind = sim::Fault::Stall;
  stall.call = "write";
  stall.nth = 4; // the second chunk of block 1
  auto dev = plug(json{{"versionString", "P3"}}, {stall});
  const auto img = makeImage(600);
  EXPECT_EQ(runOn(img), 0);
  EXPECT_EQ(lines, expectedLines(img.size(), 3, true));
  EXPECT_EQ(dev->storedImage(), img);
}

// A failed FinishUpdate keeps "success" (every block was committed) and says so on stderr.
TEST_F(DevflashProtocol, AFailedFinishKeepsSuccessWithOneErrorLine) {
  sim::Fault error;
  error.kind = sim::Fault::Error;
  error.call = "write";
  // start, its query, block 1 (5 chunks, commit, query), block 2 (1 chunk, commit, query)
  error.nth = 13;
  auto dev = plug(json{{"versionString", "P3"}}, {error});
  const auto img = makeImage(300);
  std::ostringstream err;
  std::streambuf *old = std::cerr.rdbuf(err.rdbuf());
  const int code = runOn(img);
  std::cerr.rdbuf(old);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(lines, expectedLines(img.size(), 2, true));
  EXPECT_EQ(dev->storedImage(), img);
  EXPECT_FALSE(dev->finished());
  EXPECT_NE(err.str().find("FinishUpdate"), std::string::npos) << err.str();
}

// The version could not be read when the update started: feature reports from
// the first command to the last, although a later reading would say 3.
TEST_F(DevflashProtocol, TheTransportIsFixedWhenTheUpdateStarts) {
  sim::Fault noString;
  noString.kind = sim::Fault::Error;
  noString.call = "getString";
  noString.count = 2; // the readiness test and the start of the update
  auto dev = plug(json{{"versionString", "P3"},
                       {"interfaces", json::array({{{"collections", json::array({{{"input", 65}, {"output", 65},
                                                                                  {"feature", 65}}})}}})}},
                  {noString});
  const auto img = makeImage(600);
  EXPECT_EQ(runOn(img), 0);
  EXPECT_EQ(lines, expectedLines(img.size(), 3, true));
  EXPECT_EQ(dev->storedImage(), img);
  int features = 0;
  for (const std::string &line : machine.transcript()) {
    EXPECT_EQ(line.find(": write "), std::string::npos) << line;
    EXPECT_EQ(line.find(": read "), std::string::npos) << line;
    features += line.find(": setFeature ") != std::string::npos;
  }
  EXPECT_GT(features, 10);
}

// A safe removal asked for in the middle of the update is vetoed by a handle on
// the device's second interface: the detector closes the update's handle and
// opens it again, and the update goes on with the new one.
TEST_F(DevflashProtocol, AHandleReopenedAfterAVetoedRemovalIsFollowed) {
  auto dev = plug(json{{"versionString", "P3"},
                       {"interfaces", json::array({{{"collections", json::array({{{"input", 65}, {"output", 65}}})}},
                                                   {{"collections", json::array({{{"usagePage", 0xFF00}, {"input", 9}}})}}})}});
  std::wstring other;
  for (const sim::DevNode &n : machine.nodes())
    for (const sim::DevInterface &i : n.interfaces)
      if (i.classGuid == sim::kHidInterfaceGuid && n.instanceId.find(L"MI_01") != std::wstring::npos) other = i.path;
  ASSERT_FALSE(other.empty());
  HANDLE keep = CreateFileW(other.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  ASSERT_NE(keep, INVALID_HANDLE_VALUE);
  bool granted = true;
  std::atomic<bool> asked{false};
  machine.schedule(4200, [&] { machine.requestRemoval(ids.back(), [&](bool g) { granted = g; asked = true; }); });
  const auto img = makeImage(256 * 12);
  EXPECT_EQ(runOn(img), 0);
  EXPECT_EQ(lines, expectedLines(img.size(), 12, true));
  EXPECT_EQ(dev->storedImage(), img);
  ASSERT_TRUE(machine.waitIdle(5000));
  EXPECT_TRUE(asked.load());
  EXPECT_FALSE(granted);
  CloseHandle(keep);
}

// The same with the commands on one collection and the answers on another: the
// detector closes both handles, the device refuses opens until the removal is
// answered, and the detector reopens under the same or other values, possibly
// those the update has just given up. Each block meets one vetoed removal,
// asked for right after the given report of the block (counted from the commit
// of the one before; the first also counts the StartUpdate and its query), so
// that the seven runs together put one after every step of every block.
class VetoedRemovals : public DevflashProtocol, public ::testing::WithParamInterface<int> {};

TEST_P(VetoedRemovals, LeaveAnUpdateOnTwoCollectionsGoing) {
  const int step = GetParam();
  std::atomic<sim::DeviceId> self{0};
  std::atomic<int> requested{0}, asked{0}, granted{0};
  int block = 0, report = 0;
  bool asking = true;
  const json config = withDefaults(
      json{{"versionString", "P3"},
           {"interfaces", json::array({{{"collections", json::array({{{"output", 65}}, {{"input", 65}}})}},
                                       {{"collections", json::array({{{"usagePage", 0xFF00}, {"input", 9}}})}}})}});
  auto dev = plugModel(std::make_shared<HookedNxpDevice>(keysOf(config), config, [&](int, int committed) {
    // Once per block: a retried block is not asked about again.
    if (++report == step && asking) {
      asking = false;
      ++requested;
      machine.requestRemoval(self, [&](bool g) {
        granted += g;
        ++asked;
      });
    }
    if (committed != block) {
      block = committed;
      report = 0;
      asking = true;
    }
  }));
  self = ids.back();
  std::wstring other;
  for (const sim::DevNode &n : machine.nodes())
    for (const sim::DevInterface &i : n.interfaces)
      if (i.classGuid == sim::kHidInterfaceGuid && n.instanceId.find(L"MI_01") != std::wstring::npos) other = i.path;
  ASSERT_FALSE(other.empty());
  // The handle that vetoes every removal.
  HANDLE keep =
      CreateFileW(other.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(keep, INVALID_HANDLE_VALUE);
  const auto img = makeImage(3000);
  EXPECT_EQ(runOn(img), 0);
  EXPECT_EQ(lines, expectedLines(img.size(), 12, true));
  EXPECT_EQ(dev->storedImage(), img);
  ASSERT_TRUE(machine.waitIdle(5000));
  // Every block but the last, whose seventh report is its query, the last report.
  EXPECT_GE(requested.load(), 11);
  EXPECT_EQ(asked.load(), requested.load());
  EXPECT_EQ(granted.load(), 0);
  CloseHandle(keep);
}

// Block 1 counts the StartUpdate (1) and its query (2); the others their query (1),
// chunks (2 to 6) and commit (7).
INSTANTIATE_TEST_SUITE_P(AfterReport, VetoedRemovals, ::testing::Range(1, 8));

// The reopens of the first start's status query all fail: their handles are
// closed then, and the next start may not go to a closed value (which another
// object may have by now); it waits for a reopen that brings the interface back.
TEST_F(DevflashProtocol, AStartRetriedAfterFailedReopensGoesToTheReopenedInterface) {
  const json config = withDefaults(json{{"versionString", "P3"}});
  auto dev = plugModel(std::make_shared<HookedNxpDevice>(keysOf(config), config, [](int report, int) {
    if (report == 1) winapi_detail::injectFailure("CreateFileW", 1, ERROR_ACCESS_DENIED, 3);
  }));
  const auto img = makeImage(600);
  EXPECT_EQ(runOn(img), 0);
  EXPECT_EQ(lines, expectedLines(img.size(), 3, true));
  EXPECT_EQ(dev->storedImage(), img);
  EXPECT_EQ(dev->dump()["commands"]["start"], 2);
}

// Interfaces are taken in arrival order; a kind's handle and its report length
// come from the same interface.
TEST_F(DevflashProtocol, ReportLengthsComeFromTheInterfaceThatCarriesThem) {
  // The answers come on the first interface (129-byte input reports); the
  // commands go to the second, which has 65-byte input and output reports.
  auto dev = plug(json{{"versionString", "P3"},
                       {"replyOn", {0, 0}},
                       {"interfaces", json::array({{{"collections", json::array({{{"input", 129}}})}},
                                                   {{"collections", json::array({{{"input", 65}, {"output", 65}}})}}})}});
  const auto img = makeImage(600);
  EXPECT_EQ(runOn(img), 0);
  EXPECT_EQ(lines, expectedLines(img.size(), 3, true));
  EXPECT_EQ(dev->storedImage(), img);
}

TEST_F(DevflashProtocol, OnlyOneOfTwoDevicesWithTheSameIdsIsUpdated) {
  auto first = plug(json{{"versionString", "P3"}, {"serial", "A1"}}, {}, "first");
  auto second = plug(json{{"versionString", "P3"}, {"serial", "B2"}}, {}, "second");
  const auto img = makeImage(600);
  EXPECT_EQ(runOn(img), 0);
  EXPECT_EQ(lines, expectedLines(img.size(), 3, true));
  const bool firstGotIt = first->storedImage() == img, secondGotIt = second->storedImage() == img;
  EXPECT_NE(firstGotIt, secondGotIt);
  EXPECT_EQ((firstGotIt ? second : first)->dump()["commands"]["start"], 0);
}

TEST_F(DevflashProtocol, AnImageWithMoreBlocksThanTheBlockNumberCountsIsNotSent) {
  auto dev = plug(json{{"versionString", "P3"}, {"storageSize", 32 << 20}});
  EXPECT_EQ(runOn(makeImage(65535 * 256 + 1)), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"Finished: fail"}));
  EXPECT_EQ(dev->dump()["commands"]["start"], 0);
}

TEST_F(DevflashProtocol, NoDeviceMeansNoUpdate) {
  EXPECT_EQ(runOn(makeImage(600)), 3);
  EXPECT_TRUE(lines.empty());
}

TEST_F(DevflashProtocol, IdsAboveSixteenBitsNeverMatch) {
  auto dev = plug(json{{"versionString", "P3"}});
  EXPECT_EQ(run({L"usb-vid=11fc9", L"usb-pid=100", L"hid-up=ffc2", L"image=" + writeImage(makeImage(600))}), 3);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(dev->dump()["commands"]["start"], 0);
}

TEST_F(DevflashProtocol, AnEventThatCannotBeMadeEndsWithTwoBeforeTheDetectorStarts) {
  auto dev = plug(json{{"versionString", "P3"}});
  winapi_detail::injectFailure("CreateEventW", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(runOn(makeImage(600)), 2);
  EXPECT_EQ(dev->dump()["commands"]["start"], 0);
}

TEST_F(DevflashProtocol, ACommandLineThatCannotBeSplitEndsWithOne) {
  winapi_detail::injectFailure("LocalAlloc", 1, ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(devflashMain(), 1);
}

// Whether the process holds a finer timer resolution, asked with the public
// calls alone: a request is ended and asked for again.
bool fineTimerResolutionHeld() {
  if (timeEndPeriod(1) != TIMERR_NOERROR) return false;
  timeBeginPeriod(1);
  return true;
}

// The whole program asks for a 1 ms timer resolution at its start and gives it
// back on every way out: while it pauses first, while it updates, and nothing
// is left held once it has returned.
TEST_F(DevflashProtocol, TheFineTimerResolutionIsHeldForTheWholeRunOnEveryWayOut) {
  const std::wstring image = writeImage(makeImage(600));
  const std::wstring good = L"Devflash usb-vid=1fc9 usb-pid=100 hid-up=ffc2 image=\"" + image + L"\"";
  enum Device { None, Updates, Refuses };
  const struct {
    const char *what;
    std::wstring commandLine;
    Device device;
    const char *failingCall;
    int code;
  } cases[] = {
      {"no argument", L"Devflash", None, nullptr, 1},
      {"no product id", L"Devflash usb-vid=1fc9 image=x.bin", None, nullptr, 1},
      {"the command line cannot be split", good, None, "LocalAlloc", 1},
      {"no done event", good, None, "CreateEventW", 2},
      {"no device", good, None, nullptr, 3},
      {"an update that succeeds", good, Updates, nullptr, 0},
      {"an update that fails", good, Refuses, nullptr, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::resetMachine();
    std::atomic<int> heldWhile{-1};
    if (c.device == None) {
      // Real time: the first pause is long enough for the sample to fall inside it.
      machine.setClockScale(1);
      machine.schedule(500, [&] { heldWhile = fineTimerResolutionHeld(); });
    } else {
      machine.setClockScale(kClockScale);
      json config = withDefaults(json{{"versionString", "P3"}});
      if (c.device == Refuses)
        config["updaterFaults"] = json::array({{{"type", "refuse"}, {"at", "start"}, {"times", -1}}});
      plugModel(std::make_shared<HookedNxpDevice>(keysOf(config), config, [&](int report, int) {
        if (report == 1) heldWhile = fineTimerResolutionHeld();
      }));
    }
    if (c.failingCall) winapi_detail::injectFailure(c.failingCall, 1, ERROR_NOT_ENOUGH_MEMORY);
    int code;
    {
      testsupport::Watchdog watchdog(std::string("Devflash: ") + c.what, std::chrono::seconds(60));
      std::ostringstream captured;
      std::streambuf *old = std::cout.rdbuf(captured.rdbuf());
      code = devflashMain(c.commandLine.c_str());
      std::cout.rdbuf(old);
    }
    winapi_detail::clearInjectedFailures();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(heldWhile.load(), 1);
    EXPECT_EQ(timeEndPeriod(1), static_cast<MMRESULT>(TIMERR_NOCANDO));
  }
}

// The open failure reaches the process's standard error even after narrow output.
TEST_F(DevflashProtocol, TheOpenFailureLineReachesStandardError) {
  const std::string errPath = dir + "/stderr.txt";
  fflush(stderr);
  const int saved = dup(2);
  FILE *f = freopen(errPath.c_str(), "w", stderr);
  ASSERT_NE(f, nullptr);
  std::cerr << "narrow first" << std::endl;
  NxpAppUpdateProcess p;
  const std::wstring missing = widen(dir) + L"/missing.bin";
  EXPECT_FALSE(p.update(missing));
  // A name beyond ASCII arrives as UTF-8.
  EXPECT_FALSE(p.update(widen(dir) + L"/m\u00e4ngel \u20ac.bin"));
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::ifstream in(errPath);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(errPath.c_str());
  EXPECT_NE(text.find("Failed to open file " + dir + "/missing.bin gle=2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Failed to open file " + dir + "/m\xC3\xA4ngel \xE2\x82\xAC.bin gle=2\n"), std::string::npos)
      << text;
}

TEST(ProtocolVersion, IsReadWithoutExceptions) {
  const struct {
    const wchar_t *text;
    bool ok;
    int version;
  } cases[] = {{L"P3", true, 3},       {L"P 4", true, 4},  {L"P+2x", true, 2},  {L"P-1", true, -1},
               {L"P", false, 0},       {L"Px", false, 0},  {L"p3", false, 0},   {L"", false, 0},
               {L"P99999999999", false, 0}, {L"P2147483647", true, 2147483647}, {L"P-2147483648", true, INT_MIN}};
  for (const auto &c : cases) {
    int v = 0;
    EXPECT_EQ(parseProtocolVersion(c.text, v), c.ok) << c.version;
    if (c.ok) {
      EXPECT_EQ(v, c.version);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, EveryTransport, ::testing::Values("P1", "P2", "P3", "P4", "none"));

} // namespace

// Scenario files: devices, faults, timed events, transcript and dump files,
// and the first use of the machine through SIM_SCENARIO.
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

// mkdtemp writes the final name into its argument, so the pattern has to be a local array and not
// a pointer to a literal. The name is copied into the returned string before the array goes away.
// If no folder can be made, /tmp itself is used.
std::string tempDir() {
  char pattern[] = "/tmp/simscenarioXXXXXX";
  const char *dir = mkdtemp(pattern);
  return dir ? dir : "/tmp";
}

// A file that can't be opened gives an empty string, so the caller notices it through a failed
// search or a parse error.
std::string readFile(const std::string &path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Ids are given both as hex strings and as plain numbers, to cover both forms. At clock scale 2
// the plug at 50000 ms and the unplug at 100000 ms lie 25 and 50 real seconds ahead, so the first
// half of the test runs before either happens.
const char *kScenario = R"({
  "clockScale": 2,
  "transcript": "transcript.txt",
  "dump": "dump.json",
  "devices": [
    {"model": "generic", "name": "boot", "vid": "0x170d", "pid": "0x0100", "serial": "X1",
     "product": "Boot", "featureReplies": {"0x07": "07 01 02"}, "feature": 9, "input": 9, "output": 9,
     "featureReportIds": ["0x07"],
     "faults": [{"kind": "error", "call": "setFeature", "nth": 2, "error": 1117}]},
    {"model": "generic", "name": "late", "vid": 1, "pid": 2, "plugAtMs": 50000}
  ],
  "events": [{"atMs": 100000, "action": "unplug", "device": "boot"}]
})";

} // namespace

TEST(Scenario, LoadsDevicesFaultsEventsAndFiles) {
  sim::Machine &m = sim::machine();
  const std::string dir = tempDir();
  {
    // The stream is a temporary, closed and flushed at the end of the statement, so the file is
    // complete when it is loaded.
    std::ofstream(dir + "/s.json") << kScenario;
  }
  // The scenario names its transcript without a folder, and the test reads it from dir: relative
  // names are resolved beside the scenario file, not in the working directory.
  m.loadScenarioFile(dir + "/s.json");
  EXPECT_EQ(m.clockScale(), 2);
  const sim::DeviceId boot = m.deviceByName("boot");
  // deviceByName gives 0 for a name that isn't plugged, so 0 is never a usable id.
  ASSERT_NE(boot, 0u);
  EXPECT_EQ(m.deviceByName("late"), 0u) << "plugged only at 50 s";

  std::wstring path;
  for (auto &n : m.nodes())
    if (n.device == boot && n.enumerator == L"HID")
      path = n.interfaces[0].path;
  EXPECT_EQ(path.rfind(L"\\\\?\\hid#vid_170d&pid_0100#", 0), 0u);
  uint32_t error = 0;
  auto file = sim::openDeviceFile(path, 0xC0000000u, 3, error);
  ASSERT_TRUE(file);
  uint8_t report[9] = {7};
  EXPECT_EQ(file->getFeature(report, sizeof report), 0u);
  EXPECT_EQ(report[2], 2);
  // Sends back the bytes just read, which is why the transcript shows 07 01 02 for this call. The
  // fault is set for the second setFeature, so this one passes and the next gets 1117.
  EXPECT_EQ(file->setFeature(report, sizeof report), 0u);
  EXPECT_EQ(file->setFeature(report, sizeof report), 1117u);
  std::wstring product;
  EXPECT_EQ(file->getString(2, 0, product), 0u);
  EXPECT_EQ(product, L"Boot");

  // The timed part of the scenario, at once.
  m.setClockScale(1e6);
  // Waits for the scheduled plug and unplug as well. At this scale 100000 simulated milliseconds
  // take a tenth of a real one.
  ASSERT_TRUE(m.waitIdle(5000));
  EXPECT_NE(m.deviceByName("late"), 0u);
  EXPECT_FALSE(m.isPlugged(boot));
  EXPECT_EQ(file->getFeature(report, sizeof report), 1167u);

  // The transcript can be read while the machine still exists; it isn't held back until the
  // process ends.
  const std::string transcript = readFile(dir + "/transcript.txt");
  EXPECT_NE(transcript.find("boot: getFeature 07 -> ok 07 01 02 00 00 00 00 00 00\n"), std::string::npos);
  EXPECT_NE(transcript.find("boot: setFeature 07 01 02 00 00 00 00 00 00 -> error 1117\n"), std::string::npos);
  EXPECT_NE(transcript.find("boot: unplugged\n"), std::string::npos);

  ASSERT_TRUE(m.writeDump(dir + "/dump.json"));
  const auto dump = nlohmann::json::parse(readFile(dir + "/dump.json"));
  // Two devices, although "boot" is unplugged by now: the dump keeps a device after its removal,
  // with its memories. The feature report given as "0x07" appears there under the decimal key "7".
  ASSERT_EQ(dump["devices"].size(), 2u);
  EXPECT_EQ(dump["devices"][0]["name"], "boot");
  EXPECT_EQ(dump["devices"][0]["memories"]["features"]["7"], "07 01 02 00 00 00 00 00 00");
  EXPECT_TRUE(dump.contains("services"));
  // These tests have no fixture, so they must clean the shared machine themselves.
  m.reset();
}

TEST(Scenario, MalformedScenariosAreRejectedWithAReadableReason) {
  sim::Machine &m = sim::machine();
  m.reset();
  // Plugged before the loop as a witness: it must survive all the rejected scenarios.
  const sim::DeviceId kept = m.plug(sim::makeGenericModel(sim::GenericHidConfig::simple(1, 2)));
  struct Case {
    const char *json;
    const char *reason;
  };
  // The reason is a part of the expected message, not the whole text. Most rows break a single
  // rule; 70000, for example, is a proper number but doesn't fit the 16 bits of a product id. In
  // the row with devices "a" and "b" the device list is valid and the fault lies in the event.
  const Case cases[] = {
      {R"([1])", "a scenario is a JSON object"},
      {R"({"devices": [{"vid": 1}]})", "devices[0]: needs \"model\""},
      {R"({"devices": [{"model": "toaster"}]})", "unknown model \"toaster\""},
      {R"({"devices": [{"model": "generic", "vid": "0x1g"}]})", "\"vid\": not a number"},
      {R"({"devices": [{"model": "generic", "pid": 70000}]})", "\"pid\": out of range"},
      {R"({"devices": [{"model": "generic", "featureReplies": {"1": "0"}}]})", "odd number of hex digits"},
      {R"({"devices": [{"model": "generic", "featureReplies": {"x1": "00"}}]})", "bad report id x1"},
      {R"({"devices": [{"model": "generic", "featureReportIds": [0]}]})", "\"featureReportIds\": 0 is no report id"},
      {R"({"devices": [{"model": "generic", "interfaces": [{"inputReportIds": "0x01"}]}]})",
       "\"inputReportIds\": an array of report ids"},
      {R"({"devices": [{"model": "generic", "faults": [{"kind": "melt"}]}]})", "unknown fault kind"},
      {R"({"devices": [{"model": "generic", "serialNumber": "S1"}]})", "unknown key \"serialNumber\" for model \"generic\""},
      {R"({"devices": [{"model": "nxp", "featureReplies": {}}]})", "unknown key \"featureReplies\" for model \"nxp\""},
      {R"({"devices": [{"model": "generic", "interfaces": [{"collections": [{"input": -1}]}]}]})", "\"input\": not a non-negative number"},
      {R"({"devices": [{"model": "generic", "name": "a"}], "events": [{"action": "unplug", "device": "b"}]})",
       "no device named \"b\""},
      {R"({"clockScale": 0})", "\"clockScale\" must be above 0"},
      {R"({"clockScale": "fast"})", "\"clockScale\" must be a number"},
  };
  for (const Case &c : cases) {
    try {
      m.loadScenario(nlohmann::json::parse(c.json));
      // Not fatal, so one accepted scenario doesn't hide the results of the rows after it.
      ADD_FAILURE() << "accepted: " << c.json;
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(m.isPlugged(kept)) << "a rejected scenario changes nothing";
  m.reset();
}

// The family table, where every family adds its line: a name given twice (two
// edits of the table merged) would leave one of the two unreachable, and a
// family listing a key every device has would read it a second way.
TEST(Scenario, EachFamilyIsRegisteredOnceAndReadsOnlyItsOwnKeys) {
  std::set<std::string> names;
  const std::vector<std::string> &common = sim::DeviceKeys::names();
  for (const sim::DeviceFamily &f : sim::deviceFamilies()) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(names.insert(f.name).second) << "registered twice";
    EXPECT_TRUE(f.make);
    // Compares addresses: the lookup must return this very table entry. For a name entered twice
    // it could return just one of them, so the other would fail here.
    EXPECT_EQ(sim::findDeviceFamily(f.name), &f);
    std::set<std::string> own;
    for (const std::string &key : f.keys) {
      EXPECT_TRUE(own.insert(key).second) << key << " listed twice";
      EXPECT_EQ(std::find(common.begin(), common.end(), key), common.end()) << key << " is a common key";
    }
  }
  // A lower bound, so that adding a family doesn't break the test while an emptied table does.
  EXPECT_GE(names.size(), 5u);
}

// The programs' way in: the first use of the machine reads SIM_SCENARIO. Run
// in a fresh process so that the machine is not made yet.
TEST(ScenarioDeathTest, FirstUseReadsTheEnvironment) {
  // This style starts the test program anew for the child instead of continuing in a fork, so the
  // child's machine hasn't been used by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this body again from the start: it finds the parent's folder.
  const char *given = std::getenv("SIMTEST_DIR");
  const std::string dir = given ? given : tempDir();
  // Set before the death tests so that the child inherits it. Otherwise the child would make a
  // folder of its own, and the parent would look for out.json in the wrong place.
  setenv("SIMTEST_DIR", dir.c_str(), 1);
  {
    std::ofstream(dir + "/ok.json") << R"({"devices": [{"model": "generic", "name": "d"}], "dump": "out.json"})";
    std::ofstream(dir + "/bad.json") << R"({"devices": [{"model": "nope"}]})";
  }
  // The statement runs in the child, so its exit code is what carries the result of the lookup
  // back to the parent.
  EXPECT_EXIT(
      {
        setenv("SIM_SCENARIO", (dir + "/ok.json").c_str(), 1);
        std::exit(sim::machine().deviceByName("d") != 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  // The dump is written at exit.
  EXPECT_NE(readFile(dir + "/out.json").find("\"name\": \"d\""), std::string::npos);
  // Here the clock is the first thing used, and it must load the scenario as well. The exit with 0
  // is reached if the bad scenario is accepted, and then fails the expected code 70.
  EXPECT_EXIT(
      {
        setenv("SIM_SCENARIO", (dir + "/bad.json").c_str(), 1);
        sim::clock();
        std::exit(0);
      },
      ::testing::ExitedWithCode(70), "simulator: scenario .*unknown model \"nope\"");
}

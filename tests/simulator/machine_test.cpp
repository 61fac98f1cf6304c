// The machine's tree, events, device files, faults, transcript and clock.
#include "test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <future>
#include <regex>
#include <thread>

using namespace simtest;

namespace {

// Bounds the waits for work that should finish, so a lost event or completion fails a test after
// five seconds instead of hanging the run.
constexpr uint64_t kWatchdogMs = 5000;

// The machine is one object shared by the whole process, so state left by one test would leak into
// the next: it is reset on both sides of a test. The sink is a member of the fixture and dies with
// it, which is why TearDown takes its pointer out of the machine before the fixture is destroyed.
// Tests usually act on m, call settle(), then compare what sink.take() returns.
class Machine : public ::testing::Test {
protected:
  void SetUp() override {
    m.reset();
    sim::setDeviceEventSink(&sink);
  }
  void TearDown() override {
    m.reset();
    sim::setDeviceEventSink(nullptr);
  }
  // Call this before reading the sink, since events are delivered after the call that caused them.
  // A time-out is a fatal failure, but ASSERT_TRUE leaves just this helper, so the calling test
  // still runs on to its next check.
  void settle() { ASSERT_TRUE(m.waitIdle(kWatchdogMs)); }

  // Returns the first node whose instance id starts with the prefix, or null. The pointer goes
  // into the caller's vector, so that vector must outlive it; passing m.nodes() directly would
  // leave it dangling.
  const sim::DevNode *find(const std::vector<sim::DevNode> &nodes, const std::wstring &prefix) {
    for (auto &n : nodes)
      if (n.instanceId.rfind(prefix, 0) == 0)
        return &n;
    return nullptr;
  }
  // Takes the paths of the device's present HID nodes in the order of nodes(). A disabled device
  // or one still being installed has such a path too, so a result doesn't mean that it can be
  // opened. With too few nodes at() throws, which fails the test.
  std::wstring hidPath(sim::DeviceId dev, size_t which = 0) {
    std::vector<std::wstring> paths;
    for (auto &n : m.nodes())
      if (n.device == dev && n.enumerator == L"HID" && n.present)
        paths.push_back(n.interfaces.at(0).path);
    return paths.at(which);
  }
  // Gives 0 once the device has no present HID node, so tests read the node number before they
  // unplug and keep it for comparing the events.
  uint64_t hidNode(sim::DeviceId dev) {
    for (auto &n : m.nodes())
      if (n.device == dev && n.enumerator == L"HID" && n.present)
        return n.devInst;
    return 0;
  }

  sim::Machine &m = sim::machine();
  RecordingSink sink;
};

// Narrows character by character, which keeps the text intact for ASCII, as the ids and paths
// compared here are.
std::string s(const std::wstring &w) { return std::string(w.begin(), w.end()); }

// Waits for one completion of a device file request.
struct Done {
  std::promise<std::pair<uint32_t, uint32_t>> promise;
  // Initialised from promise, so it has to stay declared after it.
  std::future<std::pair<uint32_t, uint32_t>> future = promise.get_future();
  // The callback holds a pointer to this object, so a Done must outlive its request. It is good
  // for one request: a second set_value on the same promise would throw.
  sim::DeviceFile::Completion fn() {
    return [this](uint32_t e, uint32_t n) { promise.set_value({e, n}); };
  }
  // On a time-out it returns 0xFFFFFFFF, an error no test expects, so the comparison at the caller
  // fails. Reading the future uses it up: call this once, and don't ask pending() afterwards.
  std::pair<uint32_t, uint32_t> get() {
    if (future.wait_for(std::chrono::milliseconds(kWatchdogMs)) != std::future_status::ready)
      return {0xFFFFFFFF, 0};
    return future.get();
  }
  bool pending() { return future.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready; }
};

} // namespace

TEST_F(Machine, CompositeDeviceHasWindowsShapedNodesIdsAndPaths) {
  const sim::DeviceId dev = m.plug(sim::makeGenericModel(compositeConfig(0x1234, 0x5678)));
  const auto nodes = m.nodes();

  // The backslash at the end matters: without it the prefix would also match the interface nodes,
  // whose ids go on with "&MI_".
  const sim::DevNode *usb = find(nodes, L"USB\\VID_1234&PID_5678\\");
  const sim::DevNode *mi3 = find(nodes, L"USB\\VID_1234&PID_5678&MI_03\\");
  const sim::DevNode *col1 = find(nodes, L"HID\\VID_1234&PID_5678&MI_03&COL01\\");
  const sim::DevNode *col2 = find(nodes, L"HID\\VID_1234&PID_5678&MI_03&COL02\\");
  ASSERT_TRUE(usb && mi3 && col1 && col2 && find(nodes, L"USB\\VID_1234&PID_5678&MI_00\\"));
  // The first number of the last part grows with the depth in the tree: 5 for the USB device, 6
  // for its interface, 7 for the HID node. The hex run is left open. The tail tells siblings
  // apart: 0003 is the interface number, and 0001 is the second collection counted from zero,
  // although the same id says COL02.
  EXPECT_TRUE(std::regex_match(s(usb->instanceId), std::regex(R"(USB\\VID_1234&PID_5678\\5&[0-9A-F]+&0&1)")));
  EXPECT_TRUE(std::regex_match(s(mi3->instanceId), std::regex(R"(USB\\VID_1234&PID_5678&MI_03\\6&[0-9A-F]+&0&0003)")));
  EXPECT_TRUE(std::regex_match(s(col2->instanceId),
                               std::regex(R"(HID\\VID_1234&PID_5678&MI_03&COL02\\7&[0-9A-F]+&0&0001)")));

  // Parents: HID node -> interface node -> USB device -> root hub (no "vid_" in its ids).
  EXPECT_EQ(col1->parent, mi3->devInst);
  EXPECT_EQ(mi3->parent, usb->devInst);
  sim::DevNode hub;
  ASSERT_TRUE(m.node(usb->parent, hub));
  EXPECT_EQ(hub.instanceId.find(L"VID_"), std::wstring::npos);

  // The interface path is the instance id with '#' for '\', in lower case.
  std::wstring id = col1->instanceId;
  std::replace(id.begin(), id.end(), L'\\', L'#');
  ASSERT_EQ(col1->interfaces.size(), 1u);
  EXPECT_EQ(col1->interfaces[0].path, simtest::lower(L"\\\\?\\" + id) + L"#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  // Hardware ids keep "Col01" in mixed case, while the instance id of the same node has "COL01",
  // so the two can't be compared as plain text.
  EXPECT_EQ(col1->hardwareIds.at(0), L"HID\\VID_1234&PID_5678&REV_0100&MI_03&Col01");
  EXPECT_EQ(col1->hardwareIds.at(2), L"HID_DEVICE_UP:FF00_U:0001");
  EXPECT_EQ(col1->enumerator, L"HID");
  EXPECT_EQ(usb->enumerator, L"USB");
  EXPECT_EQ(col1->deviceDesc, L"HID-compliant vendor-defined device");
  // The description follows the usage page: compositeConfig gives the second collection page
  // 0x000C and leaves the first on the vendor page FF00.
  EXPECT_EQ(col2->deviceDesc, L"HID-compliant consumer control device");
  EXPECT_EQ(usb->deviceDesc, L"USB Composite Device");
  EXPECT_TRUE(col1->friendlyName.empty());
  EXPECT_EQ(col1->status & 0x8u, 0x8u); // DN_STARTED
  EXPECT_EQ(col1->problem, 0u);
  EXPECT_EQ(col1->device, dev);

  // A second device gets the next port; a serial number becomes the USB instance id's last part.
  auto cfg = sim::GenericHidConfig::simple(0x1234, 0x9999);
  // Given in lower case to show that the instance id carries it in upper case: ab12 becomes AB12.
  cfg.identity.serialNumber = L"ab12";
  m.plug(sim::makeGenericModel(cfg));
  // A new snapshot is needed, because the vector taken earlier doesn't change when a device is
  // plugged in.
  const auto later = m.nodes();
  const sim::DevNode *withSerial = find(later, L"USB\\VID_1234&PID_9999\\");
  ASSERT_TRUE(withSerial);
  EXPECT_EQ(withSerial->instanceId, L"USB\\VID_1234&PID_9999\\AB12");
  // Not composite: the HID node sits below the USB device node, without MI_.
  const sim::DevNode *single = find(later, L"HID\\VID_1234&PID_9999\\6&");
  ASSERT_TRUE(single);
  // With no interface node in between, the HID node is one level higher than in the composite
  // case, hence its id part starts with 6 and not 7.
  EXPECT_EQ(single->parent, withSerial->devInst);
}

TEST_F(Machine, NotificationsComeInWindowsOrder) {
  const sim::DeviceId dev = m.plug(sim::makeGenericModel(sim::GenericHidConfig::simple(0x1234, 0x5678)));
  settle();
  const uint64_t node = hidNode(dev);
  auto arrived = sink.take();
  // The USB interface is announced before the HID interface. Unplugging below goes the other way
  // round, with the HID node's removeComplete first.
  ASSERT_EQ(arrived.size(), 2u);
  EXPECT_EQ(arrived[0].rfind("arrived usb \\\\?\\USB#VID_1234&PID_5678#", 0), 0u) << arrived[0];
  EXPECT_EQ(arrived[1].rfind("arrived hid \\\\?\\HID#VID_1234&PID_5678#6&", 0), 0u) << arrived[1];
  // Notifications use another letter case than enumeration; the same path otherwise.
  const std::string notified = arrived[1].substr(std::string("arrived hid ").size());
  EXPECT_NE(notified, s(hidPath(dev)));
  EXPECT_EQ(s(simtest::lower(std::wstring(notified.begin(), notified.end()))), s(hidPath(dev)));

  m.unplug(dev);
  settle();
  auto removed = sink.take();
  // Pulling the plug asks nobody: there is no queryRemove, so neither a window nor an open handle
  // could veto it.
  ASSERT_EQ(removed.size(), 3u);
  EXPECT_EQ(removed[0], "removeComplete " + std::to_string(node));
  EXPECT_EQ(removed[1], "removed hid " + notified);
  EXPECT_EQ(removed[2].rfind("removed usb ", 0), 0u);
  EXPECT_FALSE(m.isPlugged(dev));
}

// Runs an orderly removal, which can be refused, through its outcomes. A veto comes either from
// the sink's answer or from a file still open on the device, and both end in queryRemoveFailed
// with the device still plugged. Disabling asks in the same way, but it takes away just the HID
// interface, without removeComplete or a USB removal.
TEST_F(Machine, QueryRemoveGrantedVetoedAndDisable) {
  struct Case {
    const char *name;
    bool deny, keepOpen, disable;
    std::vector<std::string> events; // "N" stands for the HID node
    bool granted;
  };
  const Case cases[] = {
      {"granted", false, false, false, {"queryRemove N", "removePending N", "removeComplete N", "removed hid", "removed usb"}, true},
      {"window denies", true, false, false, {"queryRemove N", "queryRemoveFailed N"}, false},
      {"open handle", false, true, false, {"queryRemove N", "queryRemoveFailed N"}, false},
      {"disable", false, false, true, {"queryRemove N", "removePending N", "removed hid"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    m.reset();
    const sim::DeviceId dev = m.plug(sim::makeGenericModel(sim::GenericHidConfig::simple(0x1234, 0x5678)));
    settle();
    // Drops the arrival events of the plug, so that the list compared below starts with the
    // request.
    sink.take();
    const uint64_t node = hidNode(dev);
    sink.deny = c.deny;
    uint32_t error = 0;
    // The variable lives to the end of the loop body, so in the "open handle" row the file stays
    // open while the request is decided.
    auto file = c.keepOpen ? sim::openDeviceFile(hidPath(dev), 0xC0000000u, 3, error) : nullptr;
    std::promise<bool> result;
    if (c.disable)
      m.disable(dev, [&](bool ok) { result.set_value(ok); });
    else
      m.requestRemoval(dev, [&](bool ok) { result.set_value(ok); });
    // The callback may have run already; the promise keeps its value until the future is read.
    auto f = result.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::milliseconds(kWatchdogMs)), std::future_status::ready);
    EXPECT_EQ(f.get(), c.granted);
    settle();
    auto got = sink.take();
    // Must be fatal, since the loop below indexes both lists by the same counter.
    ASSERT_EQ(got.size(), c.events.size());
    for (size_t i = 0; i < got.size(); ++i) {
      std::string want = c.events[i];
      // With node 7, "queryRemove N" becomes "queryRemove 7". The comparison then covers just the
      // length of the expected text, so "removed hid" matches whatever path follows it.
      if (want.back() == 'N')
        want = want.substr(0, want.size() - 1) + std::to_string(node);
      EXPECT_EQ(got[i].substr(0, want.size()), want);
    }
    sink.deny = false;
    if (c.disable) {
      sim::DevNode n;
      ASSERT_TRUE(m.node(static_cast<uint32_t>(node), n));
      // A disabled device stays in the tree as present with problem 22. Its path can still be
      // listed, but opening it fails with error 2, as for a path that doesn't exist.
      EXPECT_EQ(n.problem, 22u);
      EXPECT_TRUE(n.present);
      uint32_t e = 0;
      EXPECT_EQ(sim::openDeviceFile(hidPath(dev), 0xC0000000u, 3, e), nullptr);
      EXPECT_EQ(e, 2u);
      m.enable(dev);
      settle();
      auto back = sink.take();
      // One event and not two: the USB interface was never removed by disabling, so enabling
      // brings back the HID interface alone.
      ASSERT_EQ(back.size(), 1u);
      EXPECT_EQ(back[0].rfind("arrived hid", 0), 0u);
    } else {
      EXPECT_EQ(m.isPlugged(dev), !c.granted);
    }
  }
}

TEST_F(Machine, ReenumerationComesBackUnderTheNewIdentity) {
  auto model = sim::makeGenericModel(sim::GenericHidConfig::simple(0x1234, 0x5678));
  const sim::DeviceId dev = m.plug(model);
  settle();
  uint32_t error = 0;
  auto file = sim::openDeviceFile(hidPath(dev), 0xC0000000u, 3, error);
  ASSERT_TRUE(file);
  sink.take();

  // identity() is read into a local copy, so the changed product id takes effect through
  // setIdentity. That happens before reenumerate, which announces the device with the identity the
  // model has when it returns.
  auto boot = model->identity();
  boot.productId = 0x0100;
  model->setIdentity(boot);
  // At scale 50 the 1000 simulated milliseconds pass in 20 real ones, well within the limit of
  // settle().
  m.setClockScale(50);
  m.reenumerate(dev, 1000);
  settle();
  auto events = sink.take();
  // Three events of the removal, in the order of an unplug, then the USB and HID arrivals. That
  // puts the new product id at indexes 3 and 4.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[1].rfind("removed hid \\\\?\\HID#VID_1234&PID_5678", 0), 0u) << events[1];
  EXPECT_EQ(events[3].rfind("arrived usb \\\\?\\USB#VID_1234&PID_0100", 0), 0u) << events[3];
  EXPECT_EQ(events[4].rfind("arrived hid \\\\?\\HID#VID_1234&PID_0100", 0), 0u) << events[4];
  // The old handle is dead; the device is the same model under a new id.
  uint8_t report[65] = {0};
  EXPECT_EQ(file->setFeature(report, sizeof report), 1167u);
  EXPECT_TRUE(m.isPlugged(dev));
  // The path must be looked up again, because it contains the product id. The DeviceId stays the
  // same across the re-enumeration.
  EXPECT_TRUE(sim::openDeviceFile(hidPath(dev), 0xC0000000u, 3, error));
}

TEST_F(Machine, PendingInstallationDelaysTheHidInterfaces) {
  sim::PlugOptions options;
  options.installDelayMs = 60000;
  const sim::DeviceId dev = m.plug(sim::makeGenericModel(sim::GenericHidConfig::simple(1, 2)), options);
  EXPECT_EQ(m.pendingInstalls(), 1);
  uint32_t error = 0;
  // The HID node and its path are listed while the installation is pending, but the path can't be
  // opened yet.
  EXPECT_EQ(sim::openDeviceFile(hidPath(dev), 0xC0000000u, 3, error), nullptr);
  // The wait of 1 ms is meant to run out: false is the answer while the installation still has its
  // minute to go.
  EXPECT_FALSE(m.waitNoPendingInstalls(1));
  m.setClockScale(1e6); // the installation's minute passes at once
  ASSERT_TRUE(m.waitNoPendingInstalls(kWatchdogMs));
  settle();
  auto events = sink.take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].rfind("arrived hid", 0), 0u);
  EXPECT_TRUE(sim::openDeviceFile(hidPath(dev), 0xC0000000u, 3, error));
}

TEST_F(Machine, OpeningChecksPathsAndSharing) {
  const sim::DeviceId dev = m.plug(sim::makeGenericModel(sim::GenericHidConfig::simple(1, 2)));
  const std::wstring path = hidPath(dev);
  // Access bits for read and write. In the share values of the table, 1 lets others read and 3
  // lets them read and write.
  constexpr uint32_t R = 0x80000000u, W = 0x40000000u;
  struct Case {
    uint32_t firstAccess, firstShare, access, share, error;
  };
  // Sharing is checked in both directions. In row four the first file shares reading, so a second
  // one that wants to write gets 32. In row five the second shares reading and the first just
  // reads, so both fit. In row six the second doesn't share the writing that the first already
  // has, so it gets 32.
  const Case cases[] = {
      {R | W, 3, R | W, 3, 0},  {R | W, 0, R, 3, 32}, {R | W, 1, R, 3, 0},
      {R | W, 1, W, 3, 32},     {R, 3, R | W, 1, 0},  {W, 3, R, 1, 32},
  };
  for (const Case &c : cases) {
    // Starts at 99 so that an expected 0 proves that a successful open writes the error too.
    uint32_t e1 = 99, e2 = 99;
    auto first = sim::openDeviceFile(path, c.firstAccess, c.firstShare, e1);
    ASSERT_TRUE(first);
    // Opened by the upper-case form of the path, which shows that the lookup ignores letter case.
    auto second = sim::openDeviceFile(simtest::upper(path), c.access, c.share, e2);
    EXPECT_EQ(e2, c.error) << c.firstAccess << "/" << c.firstShare << " then " << c.access << "/" << c.share;
    EXPECT_EQ(second != nullptr, c.error == 0);
  }
  // A closed file stops counting for sharing although something (a transfer
  // being finished on the bus) still holds it.
  {
    uint32_t e1 = 99, e2 = 99;
    auto exclusive = sim::openDeviceFile(path, R | W, 0, e1);
    ASSERT_TRUE(exclusive);
    std::shared_ptr<sim::DeviceFile> heldByABusTask = exclusive;
    // The second pointer keeps the object alive, so its destructor can't run here. It is close()
    // that must end the exclusive use; dropping one reference wouldn't.
    exclusive->close();
    exclusive.reset();
    EXPECT_TRUE(sim::openDeviceFile(path, R | W, 0, e2)) << e2;
  }
  uint32_t e = 0;
  EXPECT_EQ(sim::openDeviceFile(L"\\\\?\\hid#nothing#{4d1e55b2-f16f-11cf-88cb-001111000030}", R, 3, e), nullptr);
  EXPECT_EQ(e, 2u);
}

TEST_F(Machine, FeatureEchoReadsAndRemovalThroughAFile) {
  auto cfg = sim::GenericHidConfig::simple(0x1234, 0x5678, 0xFF00, 9, 9, 9);
  cfg.echo = true;
  // Three bytes for a report of nine: the rest is filled with zeros, so feature[3] is 0 below.
  cfg.featureReplies[7] = {7, 0xAA, 0xBB};
  cfg.identity.interfaces[0].collections[0].featureReportIds = {7};
  auto model = sim::makeGenericModel(cfg);
  const sim::DeviceId dev = m.plug(model, sim::PlugOptions{"dev", 0, 0, {}, "generic"});
  uint32_t error = 0;
  auto file = sim::openDeviceFile(hidPath(dev), 0xC0000000u, 3, error);
  ASSERT_TRUE(file);

  // The first byte selects the report, here id 7, and the answer overwrites the buffer from there.
  uint8_t feature[9] = {7};
  ASSERT_EQ(file->getFeature(feature, sizeof feature), 0u);
  EXPECT_EQ(feature[1], 0xAA);
  EXPECT_EQ(feature[3], 0);
  EXPECT_EQ(file->getFeature(feature, 4), 87u) << "a buffer shorter than the report";

  // An output report comes back as an input report to the pending read.
  uint8_t in[9] = {0};
  uint64_t id = 0;
  Done read;
  // A return of 0 means accepted; the result comes later through the callback. The read goes in
  // before the write so that the echo meets a waiting read, and the buffer must stay valid until
  // then.
  EXPECT_EQ(file->submitRead(in, sizeof in, read.fn(), id), 0u);
  EXPECT_TRUE(read.pending());
  const uint8_t out[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  Done write;
  EXPECT_EQ(file->submitWrite(out, sizeof out, write.fn(), id), 0u);
  EXPECT_EQ(write.get(), std::make_pair(0u, 9u));
  EXPECT_EQ(read.get(), std::make_pair(0u, 9u));
  EXPECT_EQ(in[8], 8);

  // Cancel (it ends later, on the bus thread), then removal with a read pending.
  Done cancelled;
  // Stores a new id, replacing the one of the write, so the cancel below hits this read.
  EXPECT_EQ(file->submitRead(in, sizeof in, cancelled.fn(), id), 0u);
  file->cancel(id);
  EXPECT_EQ(cancelled.get().first, 995u);
  Done orphan;
  EXPECT_EQ(file->submitRead(in, sizeof in, orphan.fn(), id), 0u);
  m.unplug(dev);
  EXPECT_EQ(orphan.get().first, 1167u);
  EXPECT_EQ(file->getFeature(feature, sizeof feature), 1167u);
  Done late;
  // A transfer ends in one of two ways: refused by the return value, with no callback, or accepted
  // and then ended by the callback, as the orphaned read was.
  EXPECT_EQ(file->submitWrite(out, sizeof out, late.fn(), id), 1167u) << "refused at once";
  EXPECT_TRUE(late.pending()) << "a refused transfer never completes";

  const auto lines = m.transcript();
  const std::vector<std::string> want = {
      "dev: getFeature 07 -> ok 07 aa bb 00 00 00 00 00 00",
      "dev: write 00 01 02 03 04 05 06 07 08 -> ok",
      "dev: read -> ok 00 01 02 03 04 05 06 07 08",
  };
  // Each line is searched for in the whole transcript, so other entries may stand between them and
  // their order isn't checked.
  for (const auto &w : want)
    EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << w;
  EXPECT_EQ(m.dump()["devices"][0]["name"], "dev");
}

TEST_F(Machine, ScriptedFaults) {
  struct Case {
    const char *name;
    sim::Fault fault;
    std::vector<uint32_t> errors; // of four setFeature calls
    bool unpluggedAfter;
  };
  // The numbers after the call name are the first call hit and how many are hit, where 0 means no
  // end. So "2, 1" fails call 2 alone, and "3, 0" fails calls 3 and 4. The unplug fault lets its
  // own call succeed, and the next ones find the device gone with 1167.
  const Case cases[] = {
      {"error on the 2nd", {sim::Fault::Error, "setFeature", 2, 1, 1117, 0}, {0, 1117, 0, 0}, false},
      {"stall from the 3rd on", {sim::Fault::Stall, "any", 3, 0, 0, 0}, {0, 0, 31, 31}, false},
      {"other call untouched", {sim::Fault::Error, "getFeature", 1, 0, 5, 0}, {0, 0, 0, 0}, false},
      {"unplug after the 2nd", {sim::Fault::Unplug, "setFeature", 2, 1, 0, 0}, {0, 0, 1167, 1167}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    m.reset();
    sim::PlugOptions options;
    options.faults = {c.fault};
    auto cfg = sim::GenericHidConfig::simple(1, 2);
    cfg.identity.interfaces[0].collections[0].featureReportIds = {1};
    const sim::DeviceId dev = m.plug(sim::makeGenericModel(cfg), options);
    uint32_t error = 0;
    auto file = sim::openDeviceFile(hidPath(dev), 0xC0000000u, 3, error);
    ASSERT_TRUE(file);
    uint8_t report[65] = {1};
    for (size_t i = 0; i < c.errors.size(); ++i) {
      EXPECT_EQ(file->setFeature(report, sizeof report), c.errors[i]) << "call " << i + 1;
      // Done after the second call in each row; without it the third call could still reach the
      // device before the unplug.
      if (i == 1)
        settle(); // lets a scheduled unplug happen
    }
    EXPECT_EQ(m.isPlugged(dev), !c.unpluggedAfter);
  }
}

TEST_F(Machine, HungReadWaitsForCancelAndHungControlTimesOut) {
  m.setClockScale(200); // the 5 s control time-out passes in 25 ms
  sim::PlugOptions options;
  options.faults = {{sim::Fault::Hang, "read", 1, 1, 0, 0}, {sim::Fault::Hang, "getFeature", 1, 1, 0, 0}};
  auto cfg = sim::GenericHidConfig::simple(1, 2, 0xFF00, 9, 9, 9);
  cfg.echo = true;
  const sim::DeviceId dev = m.plug(sim::makeGenericModel(cfg), options);
  uint32_t error = 0;
  auto file = sim::openDeviceFile(hidPath(dev), 0xC0000000u, 3, error);
  uint8_t in[9], out[9] = {0, 1};
  Done hung;
  // The write gets an id of its own, since id must still name the hung read when it is cancelled.
  uint64_t id = 0, writeId = 0;
  EXPECT_EQ(file->submitRead(in, sizeof in, hung.fn(), id), 0u);
  Done write;
  EXPECT_EQ(file->submitWrite(out, sizeof out, write.fn(), writeId), 0u);
  EXPECT_EQ(write.get().first, 0u);
  // Idle is reached although the read hangs, so a hung read doesn't count as outstanding work. By
  // now the echo of the write would have ended a normal read.
  settle();
  EXPECT_TRUE(hung.pending()) << "a hung read takes no report";
  file->cancel(id);
  EXPECT_EQ(hung.get().first, 995u);
  uint8_t feature[9] = {0};
  EXPECT_EQ(file->getFeature(feature, sizeof feature), 31u);
}

TEST_F(Machine, ClockRunsAtItsScale) {
  sim::Clock &clock = sim::clock();
  m.setClockScale(100);
  EXPECT_EQ(clock.toReal(1000), std::chrono::milliseconds(10));
  const uint64_t before = clock.nowMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Twenty real milliseconds at scale 100 are 2000 simulated ones. The sleep may last longer but
  // not shorter, so just the lower bound is checked.
  EXPECT_GE(clock.nowMs() - before, 2000u);
  m.setClockScale(1);
  EXPECT_EQ(clock.toReal(1000), std::chrono::milliseconds(1000));
  // Delayed work runs in simulated time.
  m.setClockScale(1000);
  std::promise<uint64_t> ran;
  // Read after the scale was changed, so the difference covers the delay alone: 3000 simulated
  // milliseconds, about 3 real ones.
  const uint64_t start = clock.nowMs();
  m.schedule(3000, [&] { ran.set_value(sim::clock().nowMs()); });
  auto f = ran.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::milliseconds(kWatchdogMs)), std::future_status::ready);
  EXPECT_GE(f.get() - start, 3000u);
}

// The sink may call back into the machine (open the device, enumerate) while
// it is being told: no machine lock is held, and events come one at a time.
TEST_F(Machine, SinkMayCallBackIntoTheMachine) {
  struct Reentrant : RecordingSink {
    void interfaceArrived(const uint8_t guid[16], const std::wstring &path) override {
      // Counts the calls running at the same time. The short sleep below keeps each call inside
      // long enough for an overlapping one to raise maxInside to 2.
      const int now = ++inside;
      maxInside = std::max(maxInside.load(), now);
      uint32_t error = 0;
      // The file is a temporary that is closed as soon as the condition is evaluated, so no handle
      // outlives the check.
      if (sim::openDeviceFile(path, 0, 3, error))
        ++opened;
      sim::machine().nodes();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      RecordingSink::interfaceArrived(guid, path);
      --inside;
    }
    std::atomic<int> inside{0}, maxInside{0}, opened{0};
  } reentrant;
  sim::setDeviceEventSink(&reentrant);
  for (int i = 0; i < 3; ++i)
    m.plug(sim::makeGenericModel(sim::GenericHidConfig::simple(1, static_cast<uint16_t>(i))));
  settle();
  // The local sink must be out of the machine before it is destroyed at the end of the test.
  // Settling first makes sure that its events have been delivered.
  sim::setDeviceEventSink(&sink);
  // Three devices with a USB and a HID interface each give six arrivals.
  EXPECT_EQ(reentrant.take().size(), 6u);
  EXPECT_EQ(reentrant.maxInside.load(), 1);
  EXPECT_EQ(reentrant.opened.load(), 6) << "both the USB and the HID interface open from the notification path";
}

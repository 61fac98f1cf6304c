// The simulated NXP updater on its own, against the byte layouts of the protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include <windows.h>
#include <hidsdi.h>

#include "devices/nxp/nxp_device.h"
#include "devices/nxp/nxp_updater_core.h"
#include "support/sim_fixture.h"

using namespace sim::nxp;

namespace {
using Msg = std::vector<uint8_t>;

// Messages are 64 bytes long, so whatever the head does not give is zero; a head longer than that
// would write past the end.
Msg msg(std::initializer_list<uint8_t> head) {
  Msg m(64, 0);
  std::copy(head.begin(), head.end(), m.begin());
  return m;
}
const Msg kStart = msg({0x07, 0x0C, 0xF0, 0x01});
const Msg kFinish = msg({0x07, 0x02, 0xF0});
const Msg kQuery = msg({0x0E, 0x0E, 0xF0});

// The block number goes in low byte first: block 0x0102 puts 0x02 in byte 6 and 0x01 in byte 7.
Msg commit(uint16_t block) {
  Msg m = msg({0x07, 0x0D, 0xF0, 0x00});
  m[6] = block & 0xFF;
  m[7] = block >> 8;
  return m;
}

// Byte 1 is the sequence number, byte 2 the count, and data starts at byte 4, so n can be 60 at
// most.
Msg chunk(uint8_t seq, const uint8_t *data, uint8_t n) {
  Msg m = msg({0x7F, seq, n, 0});
  std::memcpy(m.data() + 4, data, n);
  return m;
}

// Drives the core directly, with no bus and no real waiting. Time moves only when a test adds to
// now, which lets the tests check limits to the millisecond.
struct Device {
  explicit Device(NxpConfig c = NxpConfig()) : core(c) {}
  NxpUpdaterCore core;
  uint64_t now = 0;

  // A failed ASSERT ends send() alone, not the test that called it. Tests that expect a command to
  // be turned down therefore call core.command() themselves.
  void send(const Msg &m) { ASSERT_TRUE(core.command(m.data(), now)); }
  // Status byte of the answer to a query, or -1 without one.
  int status() {
    // Each call sends a new query, which matters where a fault is counted in queries.
    send(kQuery);
    Msg a(64, 0);
    if (!core.answer(a.data(), now)) return -1;
    EXPECT_EQ(a[0], 0x0E);
    EXPECT_EQ(a[1], 0x0E);
    return a[4];
  }
  void block(uint16_t number, const std::vector<uint8_t> &data, size_t from) {
    // A full block goes out as chunks of 60, 60, 60, 60 and 16 bytes with sequence numbers 1 to 5,
    // restarting at 1 for the next block. from must not lie beyond the data, or the subtraction
    // wraps.
    const size_t n = std::min<size_t>(256, data.size() - from);
    uint8_t seq = 1;
    for (size_t off = 0; off < n; off += 60, ++seq)
      send(chunk(seq, data.data() + from + off, static_cast<uint8_t>(std::min<size_t>(60, n - off))));
    send(commit(number));
  }
};

std::vector<uint8_t> image(size_t size, uint16_t vid, uint16_t pid) {
  std::vector<uint8_t> img(size);
  for (size_t i = 0; i < size; ++i) img[i] = static_cast<uint8_t>(i * 7 + 3);
  // The tag with both ids starts at offset 256, the first byte of block 2, so block 1 does not
  // reveal which device an image is for. Images under 262 bytes carry no tag.
  if (size >= 262) {
    img[256] = img[257] = 0x40;
    img[258] = vid & 0xFF;
    img[259] = vid >> 8;
    img[260] = pid & 0xFF;
    img[261] = pid >> 8;
  }
  return img;
}

void writeAll(Device &d, const std::vector<uint8_t> &img) {
  d.send(kStart);
  d.now += d.core.config().startReadyMs;
  // Block numbers start at 1 while i starts at 0: block i + 1 holds the bytes from i * 256.
  for (size_t i = 0; i * 256 < img.size(); ++i) {
    d.block(static_cast<uint16_t>(i + 1), img, i * 256);
    d.now += d.core.config().blockReadyMs;
    ASSERT_EQ(d.status(), kStatusDone) << "block " << i + 1;
  }
  d.send(kFinish);
}
} // namespace

TEST(NxpModel, StoresAWholeImageAndAnswersInTheStatusLayout) {
  Device d;
  const auto img = image(1000, 0x1FC9, 0x0100);
  writeAll(d, img);
  EXPECT_EQ(d.core.storedImage(), img);
  EXPECT_TRUE(d.core.finished());
  // 1000 bytes are three blocks of 256 and a last one of 232. The stored size must be 1000, not
  // rounded up to 1024.
  EXPECT_EQ(d.core.committedBlocks(), 4);
  const auto j = d.core.dump();
  EXPECT_EQ(j["storedBytes"], 1000);
  // The pattern i * 7 + 3 starts 3, 10, 17, which is 03 0a 11 in hex.
  EXPECT_EQ(j["stored"].get<std::string>().substr(0, 6), "030a11");
}

TEST(NxpModel, BusyUntilReadyAfterStartAndAfterEachCommit) {
  Device d;
  const auto img = image(300, 0x1FC9, 0x0100);
  d.send(kStart);
  // One millisecond short of the 2000 ms start time is still busy, and the exact time is ready.
  // The 3 ms after a commit follow the same pattern.
  d.now += 1999;
  EXPECT_EQ(d.status(), kStatusBusy);
  d.now += 1;
  EXPECT_EQ(d.status(), kStatusReady);
  d.block(1, img, 0);
  EXPECT_EQ(d.status(), kStatusBusy);
  d.now += 3;
  EXPECT_EQ(d.status(), kStatusDone);
}

// The core accepts these messages as transfers, since send() asserts that; the violation shows
// only in the status after the commit, and no block may count as committed.
TEST(NxpModel, RefusesWhatBreaksTheProtocol) {
  const auto img = image(600, 0x1FC9, 0x0100);
  struct Case {
    const char *what;
    std::function<void(Device &)> act;
  } cases[] = {
      {"chunk before start", [&](Device &d) { d.send(chunk(1, img.data(), 60)); d.send(commit(1)); }},
      {"chunk out of sequence",
       [&](Device &d) { d.send(kStart); d.now += 2000; d.send(chunk(1, img.data(), 60)); d.send(chunk(3, img.data(), 60)); d.send(commit(1)); }},
      {"block skipped", [&](Device &d) { d.send(kStart); d.now += 2000; d.block(2, img, 0); }},
      {"commit without data", [&](Device &d) { d.send(kStart); d.now += 2000; d.send(commit(1)); }},
      {"chunk longer than 60", [&](Device &d) { d.send(kStart); d.now += 2000; Msg m = chunk(1, img.data(), 60); m[2] = 61; d.send(m); d.send(commit(1)); }},
  };
  for (auto &c : cases) {
    Device d;
    c.act(d);
    // Goes past the block time, so a busy answer cannot hide the error.
    d.now += 10;
    EXPECT_EQ(d.status(), kStatusError) << c.what;
    EXPECT_EQ(d.core.committedBlocks(), 0) << c.what;
  }
}

// The product id differs by one from the 0x0100 the other tests use. Block 1 passes because the
// tag comes in block 2, which is then refused and leaves the count at 1.
TEST(NxpModel, RefusesAnImageTaggedForAnotherDevice) {
  Device d;
  const auto img = image(600, 0x1FC9, 0x0101);
  d.send(kStart);
  d.now += 2000;
  d.block(1, img, 0);
  d.now += 3;
  EXPECT_EQ(d.status(), kStatusDone);
  d.block(2, img, 256);
  d.now += 3;
  EXPECT_EQ(d.status(), kStatusError);
  EXPECT_EQ(d.core.committedBlocks(), 1);
}

TEST(NxpModel, TakesTheLastBlockAgainWhenItsAnswerWentMissing) {
  Device d;
  const auto img = image(512, 0x1FC9, 0x0100);
  d.send(kStart);
  d.now += 2000;
  d.block(1, img, 0);
  d.now += 3;
  // The host repeats a block when it cannot tell whether the commit arrived. The repeat must be
  // answered as done and not stored twice, which the comparison with the whole image proves at the
  // end.
  d.block(1, img, 0);
  d.now += 3;
  EXPECT_EQ(d.status(), kStatusDone);
  d.block(2, img, 256);
  d.now += 3;
  EXPECT_EQ(d.status(), kStatusDone);
  EXPECT_EQ(d.core.storedImage(), img);
}

TEST(NxpModel, InjectedFaults) {
  const auto img = image(600, 0x1FC9, 0x0100);
  {
    NxpConfig c;
    // A fault gives its kind, the place it strikes (0 for the start, otherwise a block number) and
    // a value. Here 100 ms are added to the usual 3, so block 1 is busy at 102 and done at 103.
    c.faults.push_back({NxpFault::Busy, 1, 100});
    Device d(c);
    d.send(kStart);
    d.now += 2000;
    d.block(1, img, 0);
    d.now += 102;
    EXPECT_EQ(d.status(), kStatusBusy);
    d.now += 1;
    EXPECT_EQ(d.status(), kStatusDone);
  }
  {
    NxpConfig c;
    // The value counts answers here: two queries are refused and the third gets the real status.
    c.faults.push_back({NxpFault::Refuse, 0, 2});
    Device d(c);
    d.send(kStart);
    d.now += 2000;
    EXPECT_EQ(d.status(), kStatusRefused);
    EXPECT_EQ(d.status(), kStatusRefused);
    EXPECT_EQ(d.status(), kStatusReady);
  }
  {
    NxpConfig c;
    c.faults.push_back({NxpFault::Silent, 1, 0});
    Device d(c);
    d.send(kStart);
    d.now += 2000;
    d.block(1, img, 0);
    d.now += 50;
    // Silence must hold both ways, for the pulled answer and for the queued input report.
    EXPECT_EQ(d.status(), -1);
    EXPECT_TRUE(d.core.takeDueInputs(d.now).empty());
  }
  {
    NxpConfig c;
    c.faults.push_back({NxpFault::Stall, 0, 500});
    Device d(c);
    d.send(kStart);
    d.now += 499;
    // While stalled, the command itself fails. The stall runs from the start command at time 0 and
    // ends at exactly 500.
    EXPECT_FALSE(d.core.command(kQuery.data(), d.now));
    d.now += 1;
    EXPECT_TRUE(d.core.command(kQuery.data(), d.now));
  }
  {
    NxpConfig c;
    c.faults.push_back({NxpFault::Remove, 2, 0});
    Device d(c);
    d.send(kStart);
    d.now += 2000;
    d.block(1, img, 0);
    // The request to be removed comes with the commit of the block the fault names, not before.
    EXPECT_FALSE(d.core.wantsRemoval());
    d.block(2, img, 256);
    EXPECT_TRUE(d.core.wantsRemoval());
  }
}

TEST(NxpModel, AResetLosesTheUpdateSessionButKeepsWhatWasStored) {
  Device d;
  const auto img = image(600, 0x1FC9, 0x0100);
  d.send(kStart);
  d.now += 2000;
  d.block(1, img, 0);
  d.now += 3;
  ASSERT_EQ(d.status(), kStatusDone);
  d.core.reset();
  EXPECT_FALSE(d.core.updating());
  EXPECT_EQ(d.status(), kStatusReady);
  d.block(2, img, 256);
  EXPECT_EQ(d.status(), kStatusError) << "a block without a session";
  // Only the 256 bytes of block 1 remain: the reset dropped the session, not the stored data, and
  // the refused block 2 added nothing.
  EXPECT_EQ(d.core.storedImage(), std::vector<uint8_t>(img.begin(), img.begin() + 256));
  d.send(kStart);
  d.now += 2000;
  d.block(1, img, 0);
  d.now += 3;
  EXPECT_EQ(d.status(), kStatusDone) << "a new session after the reset";
}

// The device on the bus: a re-enumeration resets it, as a device that
// re-enumerates does.
class NxpOnTheBus : public testsupport::SimMachineFixture {};

TEST_F(NxpOnTheBus, ARenumerationEndsTheUpdateSession) {
  // "P1" selects the layout with feature reports only. Both wait times are 0 because this test
  // runs on the simulated machine and cannot set the clock by hand.
  const nlohmann::json config = {{"versionString", "P1"}, {"startReadyMs", 0}, {"blockReadyMs", 0}};
  auto model = std::make_shared<sim::NxpDevice>(sim::DeviceKeys::fromJson(config, sim::nxpCollectionDefaults()), config);
  const auto plugged = plug(model);
  // One command in a feature report: report id 0, then the message.
  auto send = [](HANDLE h, const Msg &m) {
    std::vector<uint8_t> report(65, 0);
    std::copy(m.begin(), m.end(), report.begin() + 1);
    return HidD_SetFeature(h, report.data(), 65) != FALSE;
  };
  auto status = [&send](HANDLE h) {
    std::vector<uint8_t> report(65, 0);
    if (!send(h, kQuery) || !HidD_GetFeature(h, report.data(), 65)) return -1;
    // The cast gives both return statements the type int, which the lambda's deduced return type
    // needs. The 1 skips the report id in front of the message.
    return static_cast<int>(report[1 + 4]);
  };
  auto open = [](const std::wstring &path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
  };
  const auto img = image(600, 0x1FC9, 0x0100);
  auto block = [&](HANDLE h, uint16_t number) {
    const size_t from = (number - 1) * 256u;
    // Sends full blocks only: four chunks of 60 and one of 16 make 256. The 600-byte image has
    // enough data for blocks 1 and 2, the ones used here.
    for (uint8_t seq = 1; seq <= 5; ++seq)
      EXPECT_TRUE(send(h, chunk(seq, img.data() + from + (seq - 1) * 60u, seq < 5 ? 60 : 16)));
    EXPECT_TRUE(send(h, commit(number)));
  };
  HANDLE h = open(plugged.path);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(send(h, kStart));
  block(h, 1);
  ASSERT_EQ(status(h), kStatusDone);
  CloseHandle(h);

  sim::machine().reenumerate(plugged.id, 0);
  // The device must be back before it is opened again, and its path is looked up anew. This second
  // attach is what makes NxpDevice::attached() reset the core.
  ASSERT_TRUE(sim::machine().waitIdle(5000));
  h = open(testsupport::interfacePath(plugged.id));
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(status(h), kStatusReady) << "no session after the reset";
  block(h, 2);
  EXPECT_EQ(status(h), kStatusError) << "the next block belongs to a session that is gone";
  EXPECT_EQ(model->storedImage(), std::vector<uint8_t>(img.begin(), img.begin() + 256));
  CloseHandle(h);
}

TEST(NxpModel, QueuesTheAnswerAsAnInputReportAfterItsLatency) {
  NxpConfig c;
  c.replyLatencyMs = 4;
  Device d(c);
  d.send(kQuery);
  // takeDueInputs() gets an absolute time. The query went out at 0 with a latency of 4, so nothing
  // is due at 3 and one answer is due at 4.
  EXPECT_TRUE(d.core.takeDueInputs(3).empty());
  auto due = d.core.takeDueInputs(4);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0][0], 0x0E);
  EXPECT_EQ(due[0][4], kStatusReady);
}

TEST(NxpModel, ReadsItsConfigurationFromAScenarioEntry) {
  const auto j = nlohmann::json::parse(R"({"vid": 4660, "pid": 22136, "versionString": null,
      "startReadyMs": 10, "updaterFaults": [{"type": "refuse", "at": "start", "times": 1},
                                     {"type": "remove", "at": 7}]})");
  // 4660 is 0x1234 and 22136 is 0x5678. A null version string means the device has none, "start"
  // becomes place 0, and "times" ends up in the fault's value.
  const NxpConfig c = nxpConfigFromJson(j);
  EXPECT_EQ(c.vid, 0x1234);
  EXPECT_EQ(c.pid, 0x5678);
  EXPECT_FALSE(c.hasVersionString);
  EXPECT_EQ(c.startReadyMs, 10u);
  ASSERT_EQ(c.faults.size(), 2u);
  EXPECT_EQ(c.faults[0].kind, NxpFault::Refuse);
  EXPECT_EQ(c.faults[0].at, 0);
  EXPECT_EQ(c.faults[0].value, 1);
  EXPECT_EQ(c.faults[1].kind, NxpFault::Remove);
  EXPECT_EQ(c.faults[1].at, 7);
}

// The simulated Avnera device against the byte layouts of its feature reports,
// driven as the host drives it: CreateFileW on the interface path, then
// HidD_SetFeature and HidD_GetFeature over the simulated bus.
#include <windows.h>
#include <cfgmgr32.h>
#include <hidsdi.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "devices/avnera/avnera_device.h"
#include "sim/device_keys.h"
#include "sim/kernel_bridge.h"
#include "sim/machine.h"
#include "support/watchdog.h"

using sim::AvneraConfig;
using sim::AvneraDevice;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kStale = 0xA5; // what an earlier use left in a pooled buffer

// ---- what the host puts on the wire (payloads after the report id) ----

Bytes frame(const Bytes &inner) {
  // The count is little-endian and one more than the inner length. The single byte 0x0A becomes 02
  // 00 0A, and the nine inner bytes of a read request get a count of 10.
  Bytes f = {static_cast<uint8_t>((inner.size() + 1) & 0xFF), static_cast<uint8_t>((inner.size() + 1) >> 8)};
  f.insert(f.end(), inner.begin(), inner.end());
  return f;
}
// The length byte after the two zeros counts itself, the zero behind it, the two address bytes and
// the data. One data byte gives 5 and a frame count of 10; seven give 11 and 16. As it is a single
// byte, data can hold at most 251 bytes.
Bytes writeFrame(uint16_t address, const Bytes &data) {
  Bytes inner = {0xFF,
                 0x04,
                 0x00,
                 0x00,
                 static_cast<uint8_t>(data.size() + 4),
                 0x00,
                 static_cast<uint8_t>(address & 0xFF),
                 static_cast<uint8_t>(address >> 8)};
  inner.insert(inner.end(), data.begin(), data.end());
  return frame(inner);
}
// The length byte is 2 here, for itself and b, and the frame count comes to 7.
Bytes vendorByte(uint8_t b) { return frame({0xFF, 0x04, 0x00, 0x00, 0x02, b}); }
// Starts with 0xFD where writes start with 0xFF. The length byte 5 covers itself, 0x81, the
// address and n. The data does not come back with this report; it takes a get feature afterwards.
Bytes readRequest(uint16_t address, uint8_t n) {
  return frame({0xFD, 0x04, 0x00, 0x00, 0x05, 0x81, static_cast<uint8_t>(address & 0xFF),
                static_cast<uint8_t>(address >> 8), n});
}
// Low byte first, as the parameter block wants it: 4096 becomes 00 10 00 00.
Bytes le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
Bytes le16(uint16_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}; }

// Parameter block and download area per chip and revision, as the boot ROMs have them.
struct Rom {
  uint32_t chip, revision;
  uint16_t parameterBlock, ramStart;
};
// Tests pick rows by position, for example kRoms[client ? 3 : 1] for a slot's default chip at
// revision 3, so the order must stay as it is.
const Rom kRoms[] = {
    {12, 2, 0xC44A, 0xC764}, {12, 3, 0xC42D, 0xD312}, {13, 2, 0xC451, 0xC771}, {13, 3, 0xB53A, 0xBB5C}};

// An image whose byte 0 declares 64 KiB of device memory and 32-byte pages.
Bytes image(size_t size, uint8_t seed = 1) {
  // Byte i is i * 13 + seed, cut to eight bits, so with seed 1 byte 2 is 27 and byte 3 is 40. The
  // first two bytes are then overwritten. The size must be at least 1, since img[0] is written
  // without a check.
  Bytes img(size);
  for (size_t i = 0; i < size; ++i) img[i] = static_cast<uint8_t>(i * 13 + seed);
  img[0] = 0x4A;
  if (size > 1) img[1] = 0x30;
  return img;
}

// Plugs a device model into the simulated machine and talks to it through the Win32 HID calls,
// while model gives a direct view of the chip behind the bus. Call plug before open, because the
// path lookup goes by the id that plug stores. The handles that open collects are closed in
// TearDown.
class AvneraModel : public ::testing::Test {
public:
  void SetUp() override {
    // The machine is shared by the whole process, so it is reset on both sides of a test to keep
    // devices from leaking into the next one.
    sim::machine().reset();
    sim::machine().setClockScale(200);
  }
  void TearDown() override {
    for (HANDLE h : handles) CloseHandle(h);
    sim::machine().reset();
  }

  // The shared pointer keeps the model readable after the device has left the bus. A second call
  // replaces model and id, so the helpers then work on the later device.
  std::shared_ptr<AvneraDevice> plug(const AvneraConfig &config, const char *name = "host") {
    model = std::make_shared<AvneraDevice>(config);
    sim::PlugOptions o;
    o.name = name;
    o.family = "avnera";
    id = sim::machine().plug(model, o);
    // Enumeration has to finish first, or hidPath might not find the interface yet.
    EXPECT_TRUE(sim::machine().waitIdle(5000));
    return model;
  }
  // The path of the device's HID interface as enumeration gives it.
  std::wstring hidPath() const {
    // A composite device has several nodes, hence the search by interface class. The result is
    // empty while the device is off the bus, and it changes with the mode, so look it up again
    // after each switch.
    for (const sim::DevNode &n : sim::machine().nodes())
      if (n.device == id && n.present)
        for (const sim::DevInterface &i : n.interfaces)
          if (i.classGuid == sim::kHidInterfaceGuid && i.active) return i.path;
    return std::wstring();
  }
  std::wstring hidInstanceId() const {
    for (const sim::DevNode &n : sim::machine().nodes())
      if (n.device == id && n.present && !n.interfaces.empty() && n.interfaces[0].classGuid == sim::kHidInterfaceGuid)
        return n.instanceId;
    return std::wstring();
  }
  HANDLE open() {
    const std::wstring path = hidPath();
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // A refused open is returned but not stored, so TearDown has no invalid handle to close.
    if (h != INVALID_HANDLE_VALUE) handles.push_back(h);
    return h;
  }
  // Sends one feature report the way the host does: the payload at the start of
  // a report-sized buffer whose tail is stale.
  BOOL set(HANDLE h, uint8_t reportId, const Bytes &payload, uint16_t reportLength = 263) {
    Bytes report(reportLength, kStale);
    report[0] = reportId;
    // A payload that does not fit is cut at the end of the report. With a 12-byte report there is
    // room for 11 bytes, which the short-report test uses to send an incomplete frame.
    std::copy(payload.begin(), payload.begin() + std::min<size_t>(payload.size(), reportLength - 1u),
              report.begin() + 1);
    return HidD_SetFeature(h, report.data(), static_cast<ULONG>(report.size()));
  }
  // A failed ASSERT leaves only this helper, not the test that called it; the test is marked as
  // failed but runs on.
  void command(HANDLE h, const Bytes &payload) { ASSERT_TRUE(set(h, 0xFF, payload)); }
  // The reply payload (after the report id), empty when the get failed.
  Bytes reply(HANDLE h) {
    // The buffer starts out full of stale bytes, so any zero a test finds in the reply was written
    // by the device. A reply without data still has its full length, with 0x01 in front; an empty
    // result means that the call itself failed.
    Bytes report(263, kStale);
    report[0] = 0xFF;
    if (!HidD_GetFeature(h, report.data(), static_cast<ULONG>(report.size()))) return Bytes();
    return Bytes(report.begin() + 1, report.end());
  }
  // Reads `n` bytes at a device address with a register read request.
  Bytes readRegister(HANDLE h, uint16_t address, uint8_t n) {
    command(h, readRequest(address, n));
    const Bytes r = reply(h);
    // A failed get, a reply that is too short and a reply without data all give an empty result,
    // so a comparison in the test fails without reading past the end.
    if (r.size() < 10u + n || r[0] == 0x01) return Bytes();
    return Bytes(r.begin() + 10, r.begin() + 10 + n);
  }
  std::string lastEvent() const {
    const auto events = model->events();
    return events.empty() ? std::string() : events.back().describe();
  }
  std::vector<std::string> protocolErrors() const {
    std::vector<std::string> out;
    for (const auto &e : model->events())
      if (e.kind == sim::avnera::VmiEvent::ProtocolError) out.push_back(e.text);
    return out;
  }

  // The host's whole programming sequence for NV memory type 2.
  void program(HANDLE h, const Rom &rom, const Bytes &img) {
    // The order follows what the commit needs: pins, memory type and sizes once, then for each
    // block the downloads, the fields that describe the block, and the commit byte last. The
    // fields keep their values afterwards, and some tests build on that.
    const uint16_t p = rom.parameterBlock;
    // Each chip id has its own register and value for the pins. Without this write the commit is
    // refused.
    command(h, rom.chip == 12 ? writeFrame(0xF0E2, {0x0A}) : writeFrame(0xF0E1, {0xA0}));
    command(h, writeFrame(p, {0x02}));
    command(h, writeFrame(p + 0x14, le32(0)));
    // Seven bytes go out in one write: the memory size at +0x0D to +0x10, two bits of the image's
    // second byte at +0x11, and 32 as a 16-bit value at +0x12.
    Bytes sizes = le32(65536);
    sizes.push_back(img[1] & 0x30);
    sizes.push_back(32);
    sizes.push_back(0);
    command(h, writeFrame(p + 0x0D, sizes));
    // Revision 2 refuses a commit while 0xC0A7 is not zero.
    if (rom.revision == 2) command(h, writeFrame(0xC0A7, {0x00}));
    // A commit takes at most 4096 bytes, so an image of 4097 bytes needs two, the second for a
    // single byte.
    for (size_t target = 0; target < img.size(); target += 4096) {
      const size_t block = std::min<size_t>(4096, img.size() - target);
      for (size_t off = 0; off < block; off += 256) {
        // The offset counts from the start of the block, not of the image, because each block goes
        // through the same RAM area. The six header bytes, 256 data bytes and the report id fill
        // the 263-byte report exactly.
        Bytes d = le16(static_cast<uint16_t>(off));
        d.insert(d.end(), {0x00, 0x00, 0x00, 0x01});
        const size_t chunk = std::min<size_t>(256, block - off);
        d.insert(d.end(), img.begin() + static_cast<std::ptrdiff_t>(target + off),
                 img.begin() + static_cast<std::ptrdiff_t>(target + off + chunk));
        // A short last chunk is followed by stale bytes in the report, and the header does not say
        // so. The block length written below keeps them out of NV memory.
        ASSERT_TRUE(set(h, 0xE4, d));
      }
      command(h, writeFrame(p + 1, le32(static_cast<uint32_t>(target))));
      // The RAM address must be the start of the download area; the commit refuses another one.
      command(h, writeFrame(p + 5, le16(rom.ramStart)));
      command(h, writeFrame(p + 7, le16(static_cast<uint16_t>(block))));
      command(h, writeFrame(p + 0x0A, {0x00, 0x00}));
      command(h, vendorByte(0x03));
    }
  }

  std::shared_ptr<AvneraDevice> model;
  sim::DeviceId id = 0;
  std::vector<HANDLE> handles;
};

AvneraConfig bootConfig(const Rom &rom) {
  // The slot follows from the chip id, so that the product ids and serial number match the chip.
  // The revision is set afterwards because forSlot gives 3.
  AvneraConfig c = AvneraConfig::forSlot(rom.chip == 13);
  c.startInBoot = true;
  c.chip.chipId = rom.chip;
  c.chip.revision = rom.revision;
  return c;
}

} // namespace

TEST_F(AvneraModel, DecodesTheHostsFramesAndOnlyTheirCountBytes) {
  testsupport::Watchdog watchdog;
  plug(bootConfig(kRoms[1]));
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // The cases share one device and depend on their order, because memory keeps what earlier ones
  // wrote. The write to 0xC42E sets NV address 4, RAM address 0xC060 and length 8. The copy then
  // uses all three, the refused erase shows the 8 as its count, and the refused commit names
  // 0xC060.
  struct Case {
    Bytes payload;
    const char *decoded;
  } cases[] = {
      {{0x02, 0x00, 0x0A}, "exit"},
      {{0x02, 0x00, 0x40}, "command 0x40"},
      {{0x03, 0x00, 0x70, 0x01}, "command 0x70 01"},
      {{0x0A, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x05, 0x00, 0xE2, 0xF0, 0x0A}, "write 0xF0E2 0a"},
      {{0x0B, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x06, 0x00, 0x32, 0xC4, 0x12, 0xD3}, "write 0xC432 12 d3"},
      {{0x0D, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x08, 0x00, 0x2E, 0xC4, 0x00, 0x10, 0x00, 0x00},
       "write 0xC42E 00 10 00 00"},
      {{0x10, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x0B, 0x00, 0x3A, 0xC4, 0x00, 0x00, 0x01, 0x00, 0x30, 0x20, 0x00},
       "write 0xC43A 00 00 01 00 30 20 00"},
      {{0x11, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x0C, 0x00, 0x2E, 0xC4, 0x04, 0x00, 0x00, 0x00, 0x60, 0xC0, 0x08, 0x00},
       "write 0xC42E 04 00 00 00 60 c0 08 00"},
      {{0x07, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x02, 0x84}, "copy nv 0x00000004 -> ram 0xC060, 8 bytes"},
      {{0x0A, 0x00, 0xFD, 0x04, 0x00, 0x00, 0x05, 0x81, 0x04, 0xF0, 0x01}, "read request 0xF004, 1 bytes"},
      {{0x0A, 0x00, 0xFD, 0x04, 0x00, 0x00, 0x05, 0x81, 0x02, 0xF0, 0x01}, "read request 0xF002, 1 bytes"},
      {{0x07, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x02, 0x11}, "vendor command 0x11"},
      // A 1-byte sector count, then the erase with the sector size still 0: refused.
      {{0x0A, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x05, 0x0C, 0x00, 0x00, 0x00},
       "protocol error: erase refused: sector size 0, count 8"},
      // The length byte m must agree with the count.
      {{0x0A, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x06, 0x00, 0xE2, 0xF0, 0x0A},
       "protocol error: vendor command of 9 bytes with m = 6"},
      {{0x0A, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x05, 0x00, 0x2D, 0xC4, 0x02}, "write 0xC42D 02"},
      {{0x07, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x02, 0x03},
       "protocol error: commit refused: RAM address 0xC060 is not the download area 0xD312"},
      {{0xFF, 0x01, 0x0A}, "protocol error: frame count 511 in a payload of 262 bytes"},
  };
  for (const Case &c : cases) {
    // The report behind the frame is full of stale bytes, so a decoder that ran past the count
    // would show extra a5 bytes in the text. In the last case the count bytes FF 01 make 511, more
    // than the 262 bytes there are.
    command(h, c.payload);
    EXPECT_EQ(lastEvent(), c.decoded);
  }
  // The exit command does nothing in boot mode; the device is still there.
  ASSERT_TRUE(sim::machine().waitIdle(5000));
  EXPECT_EQ(model->mode(), AvneraDevice::Mode::Boot);
  // Each decoded request also has its line in the transcript.
  bool noted = false;
  // The line starts with the name given to plug, here its default, followed by the text that the
  // device writes for an event.
  for (const std::string &line : sim::machine().transcript()) noted = noted || line == "host: vmi write 0xF0E2 0a";
  EXPECT_TRUE(noted);
}

TEST_F(AvneraModel, RepliesCarryTheStatusAndTheDataFromPayloadByteTen) {
  testsupport::Watchdog watchdog;
  plug(bootConfig(kRoms[2]));
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Nothing asked yet: no data.
  Bytes r = reply(h);
  ASSERT_EQ(r.size(), 262u);
  EXPECT_EQ(r[0], 0x01);

  command(h, readRequest(0xF004, 1));
  r = reply(h);
  ASSERT_EQ(r.size(), 262u);
  EXPECT_EQ(r[0], 0x00);
  // These nine bytes were stale before the call, so the zeros show that the device clears the part
  // between status and data.
  EXPECT_EQ(Bytes(r.begin() + 1, r.begin() + 10), Bytes(9, 0x00));
  EXPECT_EQ(r[10], 13);
  EXPECT_EQ(r[11], 0x00) << "only the bytes asked for";
  EXPECT_EQ(readRegister(h, 0xF002, 1), Bytes{2});
  // The chip registers cannot be written.
  command(h, writeFrame(0xF004, {0x0C}));
  EXPECT_EQ(readRegister(h, 0xF004, 1), Bytes{13});
  // Memory comes back as written, up to 16 bytes a reply.
  const Bytes sixteen = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // Two writes of 7 and 9 bytes that meet at 0xB0A7, read back with one request to show that they
  // lie side by side.
  command(h, writeFrame(0xB0A0, Bytes(sixteen.begin(), sixteen.begin() + 7)));
  command(h, writeFrame(0xB0A7, Bytes(sixteen.begin() + 7, sixteen.end())));
  EXPECT_EQ(readRegister(h, 0xB0A0, 16), sixteen);
}

TEST_F(AvneraModel, RepliesComeLateOrWithoutDataWhenConfigured) {
  testsupport::Watchdog watchdog;
  sim::machine().setClockScale(20); // a get at once stays well inside the latency
  AvneraConfig c = bootConfig(kRoms[1]);
  c.chip.replyLatencyMs = 10000;
  c.chip.noDataFor = {0xF002};
  plug(c);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  command(h, readRequest(0xF004, 1));
  // This early get must not use up the reply: the next one, after the wait, gets the data without
  // a new request.
  EXPECT_EQ(reply(h)[0], 0x01) << "asked for at once";
  Sleep(10000);
  const Bytes r = reply(h);
  EXPECT_EQ(r[0], 0x00);
  EXPECT_EQ(r[10], 12);
  command(h, readRequest(0xF002, 1));
  Sleep(10000);
  EXPECT_EQ(reply(h)[0], 0x01) << "the revision never has data";
  // The reply stays readable until the next request.
  command(h, readRequest(0xF004, 1));
  Sleep(10000);
  EXPECT_EQ(reply(h)[10], 12);
  EXPECT_EQ(reply(h)[10], 12);
}

TEST_F(AvneraModel, ProgramsNvThroughDownloadsAndCommitsOnEachKnownChip) {
  testsupport::Watchdog watchdog(std::chrono::seconds(60));
  for (const Rom &rom : kRoms) {
    // 100 bytes is a single short chunk, 4097 goes one byte into a second block, and 8448 is two
    // full blocks plus one full chunk of 256.
    for (size_t size : {100u, 4097u, 8448u}) {
      SCOPED_TRACE("chip " + std::to_string(rom.chip) + " revision " + std::to_string(rom.revision) + ", " +
                   std::to_string(size) + " bytes");
      sim::machine().reset();
      sim::machine().setClockScale(200);
      // Forgets the handles of the round before, so TearDown closes those of the last round only.
      handles.clear();
      plug(bootConfig(rom));
      HANDLE h = open();
      ASSERT_NE(h, INVALID_HANDLE_VALUE);
      const Bytes img = image(size, static_cast<uint8_t>(rom.chip + rom.revision));
      program(h, rom, img);
      const Bytes nv = model->nv();
      ASSERT_EQ(nv.size(), 65536u);
      EXPECT_EQ(Bytes(nv.begin(), nv.begin() + static_cast<std::ptrdiff_t>(size)), img);
      // Stale bytes from the tail of a short last report would show up here as 0xA5 if the commit
      // copied more than its length.
      EXPECT_EQ(nv[size], 0xFF) << "nothing past the image";
      // The message is evaluated only when the check fails, so front() is not called on an empty
      // list.
      EXPECT_TRUE(protocolErrors().empty()) << protocolErrors().front();
      // The commits as decoded: target advancing by a block, RAM at the download area.
      std::vector<std::string> commits;
      for (const auto &e : model->events())
        if (e.kind == sim::avnera::VmiEvent::Commit) commits.push_back(e.describe());
      // Division rounded up: 100 bytes give 1 commit, 4097 give 2 and 8448 give 3.
      ASSERT_EQ(commits.size(), (size + 4095) / 4096);
      char expect[96];
      std::snprintf(expect, sizeof expect, "commit nv 0x00000000 <- ram 0x%04X, %zu bytes", rom.ramStart,
                    std::min<size_t>(size, 4096));
      EXPECT_EQ(commits.front(), expect);
      // The dump carries NV as hex.
      const auto dump = model->dump();
      EXPECT_EQ(dump["nv"].get<std::string>().substr(0, 4), "4a30");
    }
  }
}

TEST_F(AvneraModel, RefusesACommitTheHostDidNotPrepare) {
  testsupport::Watchdog watchdog(std::chrono::seconds(30));
  const Rom c0 = kRoms[0], d0 = kRoms[1];
  struct Case {
    const char *what;
    Rom rom;
    // Takes the fixture as an argument because the lambdas in the table capture nothing.
    std::function<void(AvneraModel &, HANDLE, const Rom &)> spoil;
    const char *refusal;
  } cases[] = {
      {"no pin multiplexing", d0,
       [](AvneraModel &t, HANDLE h, const Rom &) { t.command(h, writeFrame(0xF0E2, {0x00})); },
       "commit refused: pin multiplexing not set (0xF0E2)"},
      {"C0 fix-up left set", c0,
       [](AvneraModel &t, HANDLE h, const Rom &) { t.command(h, writeFrame(0xC0A7, {0x01})); },
       "commit refused: 0xC0A7 not cleared on a C0 chip"},
      {"field +0x0A not 0", d0,
       [](AvneraModel &t, HANDLE h, const Rom &r) {
         t.command(h, writeFrame(r.parameterBlock + 0x0A, {0x01, 0x00}));
       },
       "commit refused: field +0x0A is 0x0001"},
      {"RAM elsewhere", d0,
       [](AvneraModel &t, HANDLE h, const Rom &r) { t.command(h, writeFrame(r.parameterBlock + 5, le16(0xC000))); },
       "commit refused: RAM address 0xC000 is not the download area 0xD312"},
      {"block too long", d0,
       [](AvneraModel &t, HANDLE h, const Rom &r) { t.command(h, writeFrame(r.parameterBlock + 7, le16(4097))); },
       "commit refused: length 4097"},
      {"past the declared size", d0,
       [](AvneraModel &t, HANDLE h, const Rom &r) { t.command(h, writeFrame(r.parameterBlock + 0x0D, le32(64))); },
       "commit refused: target 0x00000000 + 100 past the memory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    sim::machine().reset();
    sim::machine().setClockScale(200);
    handles.clear();
    plug(bootConfig(c.rom));
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const Bytes img = image(100);
    program(h, c.rom, img);
    // Proves that the preparation was accepted. Its fields stay in place, so the commit repeated
    // below differs from a good one by the spoiled value alone.
    ASSERT_TRUE(protocolErrors().empty());
    // Spoil one thing the ROM checks and commit the block once more over an erased store.
    model->loadNv({});
    // In the last case the declared size drops to 64, so target 0 plus 100 bytes runs past it
    // although the store itself is far larger.
    c.spoil(*this, h, c.rom);
    command(h, vendorByte(0x03));
    ASSERT_EQ(protocolErrors().size(), 1u);
    EXPECT_EQ(protocolErrors()[0], c.refusal);
    // The image starts with 0x4A, so a commit that went through in spite of the error would be
    // seen in this byte.
    EXPECT_EQ(model->nv()[0], 0xFF) << "the store is untouched";
  }
}

TEST_F(AvneraModel, FlashMemoryIsErasedBySectorAndOnlyClearsBits) {
  testsupport::Watchdog watchdog;
  const Rom rom = kRoms[3];
  AvneraConfig c = bootConfig(rom);
  // Two sectors of 4096 bytes, preset to a value that is neither erased nor zero, so that both
  // ANDing and erasing leave a visible trace.
  c.nv = Bytes(8192, 0x0F);
  plug(c);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const uint16_t p = rom.parameterBlock;
  command(h, writeFrame(0xF0E1, {0x50, 0x05}));
  command(h, writeFrame(p, {0x01}));
  command(h, writeFrame(p + 0x14, le32(4096)));
  command(h, writeFrame(p + 0x0D, {0x00, 0x00, 0x01, 0x00, 0x00, 0x20, 0x00}));
  // Commits one byte from the start of the download area. The target and length are written anew
  // on each call because the erase uses the same two fields.
  auto commitByte = [&](uint32_t target, uint8_t value) {
    Bytes d = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, value};
    ASSERT_TRUE(set(h, 0xE4, d));
    command(h, writeFrame(p + 1, le32(target)));
    command(h, writeFrame(p + 5, le16(rom.ramStart)));
    command(h, writeFrame(p + 7, le16(1)));
    command(h, writeFrame(p + 0x0A, {0x00, 0x00}));
    command(h, vendorByte(0x03));
  };
  commitByte(0, 0xF5);
  // 0x0F & 0xF5 = 0x05: programming can clear bits but cannot set the upper four again.
  EXPECT_EQ(model->nv()[0], 0x05) << "programming unerased flash ANDs";
  // Erase the second sector, then program a byte in it.
  command(h, writeFrame(p + 1, le32(4096)));
  // For an erase this field holds the number of sectors, not of bytes: one sector of 4096 starting
  // at the target 4096.
  command(h, writeFrame(p + 7, {0x01, 0x00}));
  command(h, frame({0xFF, 0x04, 0x00, 0x00, 0x05, 0x0C, 0x00, 0x00, 0x00}));
  EXPECT_EQ(lastEvent(), "erase nv 0x00001000, 4096 bytes");
  commitByte(4096, 0xF5);
  const Bytes nv = model->nv();
  // The erase left 0xFF here, and 0xFF & 0xF5 gives the full value, unlike in the first sector.
  EXPECT_EQ(nv[4096], 0xF5);
  EXPECT_EQ(nv[4097], 0xFF);
  EXPECT_EQ(nv[8191], 0xFF);
  EXPECT_EQ(nv[4095], 0x0F) << "the first sector was not erased";
  EXPECT_TRUE(protocolErrors().empty());
}

TEST_F(AvneraModel, CopiesNvIntoRamForReadingBackInEitherMode) {
  testsupport::Watchdog watchdog;
  AvneraConfig c = AvneraConfig::forSlot(false);
  c.nv = {0x4A, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0A, 0x00, 0xF0, '2', '.', '1', '.', '0', ',', 'h', 'o', 's', 't'};
  // The contents take 19 of the 32 bytes, so 19 to 31 are erased. The copy below starts at 9 and
  // asks for 24 bytes, up to 33, which is one byte past the end of the store.
  c.chip.nvSize = 32;
  plug(c);
  HANDLE h = open();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // What a reader of the image in the device does: the window write, 0x84, two replies.
  const uint16_t p = 0xC42D;
  // The source, RAM address and length lie next to each other from +1 to +8, so one write of eight
  // bytes can set what program sets with three.
  Bytes window = le32(9);
  for (uint8_t b : le16(0xC060)) window.push_back(b);
  for (uint8_t b : le16(24)) window.push_back(b);
  command(h, writeFrame(p + 1, window));
  command(h, vendorByte(0x84));
  EXPECT_EQ(lastEvent(), "copy nv 0x00000009 -> ram 0xC060, 24 bytes");
  // A reply holds up to 16 bytes, so the 24 copied bytes take two requests, the second at 0xC060 +
  // 16.
  const Bytes first = readRegister(h, 0xC060, 16);
  const Bytes second = readRegister(h, 0xC070, 8);
  EXPECT_EQ(std::string(first.begin(), first.begin() + 10), "2.1.0,host");
  EXPECT_EQ(Bytes(first.begin() + 10, first.end()), Bytes(6, 0xFF)) << "erased NV";
  EXPECT_EQ(second, Bytes(8, 0xFF)) << "past the end of NV";
  EXPECT_EQ(model->mode(), AvneraDevice::Mode::Normal);
}

TEST_F(AvneraModel, ExitAndResetSwitchModesWithANewBootPathEachTime) {
  testsupport::Watchdog watchdog;
  for (bool client : {false, true}) {
    SCOPED_TRACE(client ? "client" : "host");
    sim::machine().reset();
    sim::machine().setClockScale(200);
    handles.clear();
    AvneraConfig c = AvneraConfig::forSlot(client);
    plug(c);
    // Kept for the comparison after the reset: the normal mode has to come back under the same
    // path, while boot mode gets a new one.
    const std::wstring normalPath = hidPath();
    HANDLE h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HIDD_ATTRIBUTES a{};
    a.Size = sizeof a;
    ASSERT_TRUE(HidD_GetAttributes(h, &a));
    EXPECT_EQ(a.VendorID, 0x1A2B);
    EXPECT_EQ(a.ProductID, client ? 0x0A02 : 0x0A01);

    // The exit command is taken; the device leaves afterwards and the handle dies.
    command(h, {0x02, 0x00, 0x0A});
    ASSERT_TRUE(sim::machine().waitIdle(5000));
    // The old handle belongs to the enumeration that has gone and does not carry over to the
    // boot-mode device. 1167 is ERROR_DEVICE_NOT_CONNECTED.
    EXPECT_FALSE(set(h, 0xFF, readRequest(0xF004, 1)));
    EXPECT_EQ(GetLastError(), 1167u);
    EXPECT_EQ(model->mode(), AvneraDevice::Mode::Boot);
    const std::wstring bootPath = hidPath();
    ASSERT_FALSE(bootPath.empty());
    EXPECT_NE(bootPath.find(client ? L"vid_170d&pid_0101" : L"vid_170d&pid_0100"), std::wstring::npos);
    h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(HidD_GetAttributes(h, &a));
    EXPECT_EQ(a.VendorID, 0x170D);
    EXPECT_EQ(a.ProductID, client ? 0x0101 : 0x0100);
    const Rom &rom = kRoms[client ? 3 : 1];
    const Bytes img = image(300);
    program(h, rom, img);

    // The reset brings the normal mode back with the image in NV...
    command(h, {0x02, 0x00, 0x05});
    ASSERT_TRUE(sim::machine().waitIdle(5000));
    EXPECT_EQ(model->mode(), AvneraDevice::Mode::Normal);
    // The normal identity, serial number included, does not change between enumerations, so the
    // path is the same again.
    EXPECT_EQ(hidPath(), normalPath);
    const Bytes nv = model->nv();
    EXPECT_EQ(Bytes(nv.begin(), nv.begin() + 300), img);
    // ...and the registers and RAM as they come up: the parameter block is clear.
    EXPECT_EQ(model->memory()[rom.parameterBlock], 0x00);

    // The next boot mode has a path of its own.
    h = open();
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    command(h, {0x02, 0x00, 0x0A});
    ASSERT_TRUE(sim::machine().waitIdle(5000));
    EXPECT_NE(hidPath(), bootPath);
    // The count is part of the boot-mode serial number, and that is what made the two paths
    // differ.
    EXPECT_EQ(model->bootEnumerations(), 2u);
  }
}

TEST_F(AvneraModel, TwoDevicesOfOneSlotHaveBootPathsOfTheirOwn) {
  testsupport::Watchdog watchdog;
  AvneraConfig c = AvneraConfig::forSlot(false);
  c.startInBoot = true;
  plug(c, "first");
  const std::wstring first = hidPath();
  // Both devices are in their first boot enumeration and so have the same count; the normal serial
  // number is what is left to tell their paths apart.
  c.normal.serialNumber = L"AVH000002";
  plug(c, "second");
  EXPECT_NE(hidPath(), first);
  // Without this check an empty first path would satisfy the comparison above for the wrong
  // reason.
  EXPECT_FALSE(first.empty());
}

// Each fault of the device, driven far enough to show.
TEST_F(AvneraModel, InjectedFaults) {
  testsupport::Watchdog watchdog(std::chrono::seconds(30));
  // Each block below needs a new device, since the configuration is fixed when the model is made
  // and fault counters run from that moment.
  const auto fresh = [this](const AvneraConfig &c) {
    sim::machine().reset();
    sim::machine().setClockScale(1000);
    handles.clear();
    plug(c);
  };
  const Bytes exit = {0x02, 0x00, 0x0A};
  {
    SCOPED_TRACE("the exit command ignored");
    AvneraConfig c = AvneraConfig::forSlot(false);
    c.ignoreExit = true;
    fresh(c);
    command(open(), exit);
    ASSERT_TRUE(sim::machine().waitIdle(5000));
    EXPECT_EQ(model->mode(), AvneraDevice::Mode::Normal);
    EXPECT_TRUE(sim::machine().isPlugged(id));
  }
  {
    SCOPED_TRACE("late in boot mode, with a wrong product id");
    AvneraConfig c = AvneraConfig::forSlot(false);
    c.exitDelayMs = 31000;
    c.bootProductId = 0x0102;
    fresh(c);
    const uint64_t sent = sim::clock().nowMs();
    command(open(), exit);
    ASSERT_TRUE(sim::machine().waitIdle(5000));
    // 31000 ms of exit delay plus the 50 ms that the device stays away before it is back in boot
    // mode.
    EXPECT_GE(sim::clock().nowMs() - sent, 31050u);
    EXPECT_NE(hidPath().find(L"vid_170d&pid_0102"), std::wstring::npos);
  }
  {
    SCOPED_TRACE("refused opens, and boot mode with a device-node problem");
    AvneraConfig c = AvneraConfig::forSlot(false);
    c.bootProblem = 43;
    c.refusedOpens = 1;
    c.bootRefusedOpens = 2;
    c.refusedOpenError = 32;
    fresh(c);
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 32u);
    // The single refused open is used up, so this second one succeeds and can send the exit
    // command.
    command(open(), exit);
    ASSERT_TRUE(sim::machine().waitIdle(5000));
    // Not const, because CM_Locate_DevNodeW takes a pointer to writable characters.
    std::wstring instance = hidInstanceId();
    DEVINST node = 0;
    ULONG status = 0, problem = 0;
    ASSERT_EQ(CM_Locate_DevNodeW(&node, instance.data(), 0), static_cast<CONFIGRET>(CR_SUCCESS));
    ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, node, 0), static_cast<CONFIGRET>(CR_SUCCESS));
    EXPECT_NE(status & DN_HAS_PROBLEM, 0u);
    EXPECT_EQ(problem, 43u);
    // The boot enumeration has its own budget of two refusals, separate from the one used in
    // normal mode. The third open succeeds in spite of the node's problem.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), 32u);
    }
    EXPECT_NE(open(), INVALID_HANDLE_VALUE);
  }
  {
    SCOPED_TRACE("leaves the bus at the second download");
    AvneraConfig c = bootConfig(kRoms[1]);
    // The numbers are nth 2, count 1, error 31 and no delay. A Leave fault does not return the
    // error, so the second download still succeeds.
    c.faults.push_back({sim::AvneraFault::Leave, "download", 2, 1, 31, 0});
    fresh(c);
    HANDLE h = open();
    const Bytes chunk = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x42};
    EXPECT_TRUE(set(h, 0xE4, chunk));
    EXPECT_TRUE(set(h, 0xE4, chunk)) << "the download itself is taken";
    ASSERT_TRUE(sim::machine().waitIdle(5000));
    EXPECT_FALSE(sim::machine().isPlugged(id));
    EXPECT_FALSE(set(h, 0xE4, chunk));
  }
  {
    SCOPED_TRACE("leaves the bus at the first commit");
    AvneraConfig c = bootConfig(kRoms[1]);
    c.faults.push_back({sim::AvneraFault::Leave, "commit", 1, 1, 31, 0});
    fresh(c);
    HANDLE h = open();
    program(h, kRoms[1], image(100));
    ASSERT_TRUE(sim::machine().waitIdle(5000));
    EXPECT_FALSE(sim::machine().isPlugged(id));
    EXPECT_EQ(model->nv()[0], 0x4A) << "that commit was carried out";
  }
  {
    SCOPED_TRACE("fails the second commit and every reply");
    AvneraConfig c = bootConfig(kRoms[1]);
    c.faults.push_back({sim::AvneraFault::Fail, "commit", 2, 1, 31, 0});
    // nth 1 with count 0 covers each reply from the first one on.
    c.faults.push_back({sim::AvneraFault::Fail, "reply", 1, 0, 1167, 0});
    fresh(c);
    HANDLE h = open();
    // Nothing was prepared, so the chip refuses this commit, yet the set feature call succeeds: a
    // refusal is recorded as a protocol error and is not returned to the host. The fault counts it
    // all the same, which makes the next commit the second.
    command(h, vendorByte(0x03));
    EXPECT_FALSE(set(h, 0xFF, vendorByte(0x03)));
    EXPECT_EQ(GetLastError(), 31u);
    // The window of one request has passed, so the third commit reaches the chip again.
    EXPECT_TRUE(set(h, 0xFF, vendorByte(0x03)));
    command(h, readRequest(0xF004, 1));
    EXPECT_TRUE(reply(h).empty());
    EXPECT_EQ(GetLastError(), 1167u);
  }
  {
    SCOPED_TRACE("an unsupported revision");
    AvneraConfig c = bootConfig(kRoms[1]);
    c.chip.revision = 4;
    fresh(c);
    HANDLE h = open();
    // The chip still answers register reads at an unknown revision; what it lacks is a parameter
    // block, so the commit fails below.
    EXPECT_EQ(readRegister(h, 0xF002, 1), Bytes{4});
    command(h, vendorByte(0x03));
    EXPECT_EQ(lastEvent(), "protocol error: commit refused: no parameter block on this chip");
  }
  {
    SCOPED_TRACE("a short feature report");
    AvneraConfig c = bootConfig(kRoms[1]);
    c.featureLength = 12;
    fresh(c);
    HANDLE h = open();
    PHIDP_PREPARSED_DATA pre = nullptr;
    ASSERT_TRUE(HidD_GetPreparsedData(h, &pre));
    HIDP_CAPS caps{};
    EXPECT_EQ(HidP_GetCaps(pre, &caps), HIDP_STATUS_SUCCESS);
    HidD_FreePreparsedData(pre);
    EXPECT_EQ(caps.FeatureReportByteLength, 12);
    // An 11-byte frame fits, a 12-byte one does not.
    EXPECT_TRUE(set(h, 0xFF, readRequest(0xF004, 1), 12));
    EXPECT_EQ(lastEvent(), "read request 0xF004, 1 bytes");
    // A frame takes its count plus one byte. A count of 10 needs 11 and just fits, while a count
    // of 11 needs 12. The bus accepts the report either way, and the fault shows as a protocol
    // error.
    EXPECT_TRUE(set(h, 0xFF, writeFrame(0xF0E2, {0x0A, 0x00}), 12));
    EXPECT_EQ(lastEvent(), "protocol error: frame count 11 in a payload of 11 bytes");
  }
}

// The scenario files a user runs: every key is known and the devices come up as described.
TEST_F(AvneraModel, BundledScenariosLoad) {
  testsupport::Watchdog watchdog;
  const std::string dir = AVNERA_SCENARIO_DIR;
  for (const char *name : {"avnera.json", "avnera-unsupported.json", "avnera-no-boot.json"}) {
    SCOPED_TRACE(name);
    std::ifstream file(dir + "/" + name);
    ASSERT_TRUE(file.good());
    nlohmann::json scenario = nlohmann::json::parse(file);
    scenario.erase("dump"); // written at exit: not from a test
    scenario.erase("transcript");
    sim::machine().loadScenario(scenario);
    const sim::DeviceId host = sim::machine().deviceByName("host");
    const sim::DeviceId client = sim::machine().deviceByName("client");
    ASSERT_NE(host, 0u);
    ASSERT_NE(client, 0u);
    // The cast gives null for a model of another family, which the ASSERT below turns into a
    // failure before the pointer is used.
    auto h = std::dynamic_pointer_cast<AvneraDevice>(sim::machine().model(host));
    auto c = std::dynamic_pointer_cast<AvneraDevice>(sim::machine().model(client));
    ASSERT_TRUE(h && c);
    EXPECT_EQ(h->identity().productId, 0x0A01);
    EXPECT_EQ(c->identity().productId, 0x0A02);
    EXPECT_EQ(h->mode(), AvneraDevice::Mode::Normal);
  }
}

TEST_F(AvneraModel, ReadsItsKeysFromAScenarioEntryAndRefusesBadValues) {
  testsupport::Watchdog watchdog;
  sim::machine().loadScenario(nlohmann::json::parse(R"({"devices": [{"model": "avnera", "name": "x",
      "slot": "client", "pid": "0x0b07", "revision": 2, "nv": "4a 00", "vmiFaults": [{"kind": "leave", "on": "commit"}]}]})"));
  auto x = std::dynamic_pointer_cast<AvneraDevice>(sim::machine().model(sim::machine().deviceByName("x")));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->identity().productId, 0x0B07);
  // The entry sets pid alone, so the vendor id is still the slot's default.
  EXPECT_EQ(x->identity().vendorId, 0x1A2B);
  EXPECT_EQ(x->nv()[1], 0x00);
  EXPECT_EQ(x->nv()[2], 0xFF);
  const auto dump = x->dump();
  EXPECT_EQ(dump["chipId"], 13);
  EXPECT_EQ(dump["revision"], 2);
  EXPECT_EQ(dump["slot"], "client");

  // NV contents from a file beside the scenario.
  const std::string dir = ::testing::TempDir();
  {
    std::ofstream nvFile(dir + "/avnera-nv.bin", std::ios::binary);
    // The length is passed explicitly because the data contains a zero byte, where a plain C
    // string would end.
    nvFile.write("\x4a\x00\x07", 3);
  }
  // _directory stands for the folder of a scenario file, so the bare file name in nvFile is looked
  // up there.
  sim::machine().loadScenario(nlohmann::json::parse(R"({"_directory": ")" + dir + R"(", "devices": [
      {"model": "avnera", "name": "y", "nvFile": "avnera-nv.bin"}]})"));
  auto y = std::dynamic_pointer_cast<AvneraDevice>(sim::machine().model(sim::machine().deviceByName("y")));
  ASSERT_TRUE(y);
  const Bytes nv = y->nv();
  EXPECT_EQ(Bytes(nv.begin(), nv.begin() + 4), (Bytes{0x4A, 0x00, 0x07, 0xFF}));

  // names is a piece of text that the error must contain, so a case fails when the entry is
  // refused for another reason. The file "a" in the last case need not exist, since the clash with
  // nv is found before it is opened.
  struct Bad {
    const char *entry;
    const char *names;
  } bad[] = {
      {R"({"slot": "middle"})", "\"slot\""},
      {R"({"nv": "4a 0"})", "\"nv\": odd number of hex digits"},
      {R"({"nvSize": 4, "nv": "01 02 03 04 05"})", "\"nv\""},
      {R"({"vmiFaults": [{"on": "everything"}]})", "\"on\""},
      {R"({"vmiFaults": [{"nth": 0}]})", "\"nth\""},
      {R"({"featureLength": 1})", "\"featureLength\""},
      {R"({"noData": "yes"})", "\"noData\""},
      {R"({"nvFile": "/nonexistent/nv.bin"})", "\"nvFile\": cannot read /nonexistent/nv.bin"},
      {R"({"nvFile": "a", "nv": "00"})", "one or the other"},
  };
  for (const Bad &b : bad) {
    nlohmann::json entry = nlohmann::json::parse(b.entry);
    entry["model"] = "avnera";
    try {
      sim::machine().loadScenario({{"devices", {entry}}});
      ADD_FAILURE() << b.entry << " was taken";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(b.names), std::string::npos) << e.what();
    }
  }
}

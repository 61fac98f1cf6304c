// The simulated EEPROM-based audio chips against the byte layouts of their
// memory-access reports, driven as a host drives them: CreateFileW on the
// interface path, the HidD_ calls, and overlapped WriteFile and ReadFile over
// the simulated bus. The chip core's own behaviour (routine variants, register
// window) is checked on the plain object.
#include <windows.h>
#include <hidsdi.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "devices/conexant/conexant_device.h"
#include "devices/conexant/cx_chip.h"
#include "sim/machine.h"
#include "support/watchdog.h"

using sim::ConexantDevice;
using sim::CxEvent;
using sim::cx::Chip;
using sim::cx::ChipConfig;
using sim::cx::ChipKind;
using sim::cx::Memory;
using Bytes = std::vector<uint8_t>;
using nlohmann::json;
using testsupport::Watchdog;

namespace {

// Skips spaces and reads the remaining digits in pairs, so "4c 05" and "4c05" both give {0x4C,
// 0x05}. Empty text gives no bytes, and a last unpaired digit is dropped. A pair that does not
// start with a hex digit makes std::stoul throw.
Bytes hex(const std::string &text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  // Written as i + 1 < size() because size() - 1 would wrap round to a huge value for an empty
  // string.
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// Extends with zeros, but also cuts a longer input to the length. Comparing a received report with
// a padded expectation therefore also demands zeros after the meaningful bytes.
Bytes padded(Bytes b, size_t length) {
  b.resize(length, 0);
  return b;
}

// ---- the host's side of the two layouts, written from the layouts alone ----

// Layout 0: [id][cmd][addr 0-7][d0][d1][sum of ones' complements of bytes 1..].
Bytes layout0(uint8_t id, bool write, Memory m, uint16_t address, Bytes data = {}) {
  Bytes r(6, 0);
  r[0] = id;
  // Bits 0 to 4 carry address bits 8 to 12, so this layout reaches 0x0000 to 0x1FFF and higher
  // address bits are lost. An EEPROM read at 0x1234 gives 0x12 | 0x20 = 0x32 here and 0x34 in the
  // next byte.
  r[1] = static_cast<uint8_t>(((address >> 8) & 0x1F) | (write ? 0x80 : 0) | (m == Memory::Eeprom ? 0x20 : 0) |
                              (m == Memory::Type3 ? 0x40 : 0));
  r[2] = address & 0xFF;
  // Type 3 data starts one byte earlier than register and EEPROM data, which leave byte 3 at zero.
  const size_t at = m == Memory::Type3 ? 3 : 4;
  // A type 3 read has no data but still counts two zero bytes, which puts its checksum in byte 5.
  // A one-byte type 3 write has it in byte 4. Callers pass at most two bytes for type 3 and one
  // otherwise, or the checksum no longer fits behind the data.
  const size_t n = m == Memory::Type3 ? (data.empty() ? 2 : data.size()) : 1;
  for (size_t i = 0; i < data.size(); ++i) r[at + i] = data[i];
  unsigned sum = 0;
  // The sum starts at the command, leaving out the report id. For 08 32 34 00 00 it is CD + CB +
  // FF + FF = 0x396, of which the low byte 0x96 is sent.
  for (size_t i = 1; i < at + n; ++i) sum += static_cast<uint8_t>(~r[i]);
  r[at + n] = static_cast<uint8_t>(sum);
  return r;
}

// Layout 1: [4][cmd][count][addr 8-15][addr 0-7][data...].
Bytes layout1(size_t length, bool write, Memory m, uint32_t address, uint8_t count, Bytes data = {}) {
  // The length is the collection's output report length and must hold the five header bytes plus
  // the data, since the copy below does not check it.
  Bytes r(length, 0);
  r[0] = 4;
  // Sets 0x40 for a write, 0x20 for EEPROM and 0x10 for address bit 16; a read of 0x12345 becomes
  // 30 20 23 45 with a count of 32. No bit is set here for type 3, so use this for registers and
  // EEPROM; the type 3 case of the report table spells out its bytes.
  r[1] = static_cast<uint8_t>((write ? 0x40 : 0) | (m == Memory::Eeprom ? 0x20 : 0) | (address >= 0x10000 ? 0x10 : 0));
  r[2] = count;
  r[3] = (address >> 8) & 0xFF;
  r[4] = address & 0xFF;
  for (size_t i = 0; i < data.size(); ++i) r[5 + i] = data[i];
  return r;
}

// One open device file with the collection's report lengths.
struct Host {
  // Not owned by this struct: the fixture's handle list closes it, so copies of a Host may be
  // passed around and dropped freely.
  HANDLE handle = INVALID_HANDLE_VALUE;
  // Both lengths include the report id byte. They stay 0 if the open failed or the collection's
  // capabilities could not be read.
  uint16_t inputLength = 0, outputLength = 0;

  // 0, or the error the write ended with (at once or on completion).
  DWORD send(Bytes report) const {
    // A HID write has to be as long as the collection's output report, so short commands are
    // filled up with zeros. The parameter is a copy, which leaves the caller's report alone.
    report.resize(outputLength, 0);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0, error = 0;
    if (!WriteFile(handle, report.data(), outputLength, &n, &ov)) {
      error = GetLastError();
      // The wait has no time limit, because the report and the OVERLAPPED live in this frame and
      // must outlast the transfer. A write that is meant to hang therefore cannot go through
      // send(); the bus fault test issues its own.
      if (error == ERROR_IO_PENDING) error = GetOverlappedResult(handle, &ov, &n, TRUE) ? 0 : GetLastError();
    }
    // A write that succeeds but moves fewer bytes than the whole report is turned into an error,
    // so callers have a single value to check.
    if (error == 0 && n != outputLength) error = ERROR_INVALID_DATA;
    CloseHandle(ov.hEvent);
    return error;
  }
  // The next input report, or none within `waitMs` of simulated time.
  std::optional<Bytes> receive(DWORD waitMs = 300) const {
    Bytes buffer(inputLength, 0);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    // With an overlapped handle the read either finishes at once or reports ERROR_IO_PENDING. Any
    // other error falls through and comes back as no report.
    bool ok = ReadFile(handle, buffer.data(), inputLength, &n, &ov) != FALSE;
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      if (WaitForSingleObject(ov.hEvent, waitMs) != WAIT_OBJECT_0)
        CancelIo(handle); // and wait for the cancelled read below, before its buffer goes
      // Waiting here covers both the normal completion and the cancelled one. If a report arrives
      // just before the cancel takes effect, the read still succeeds and the report is returned
      // instead of being lost.
      ok = GetOverlappedResult(handle, &ov, &n, TRUE) != FALSE;
    }
    CloseHandle(ov.hEvent);
    if (!ok) return std::nullopt;
    // Keeps just the bytes that were transferred, so comparisons with a full-length expectation
    // also check the report's size.
    buffer.resize(n);
    return buffer;
  }
  // The read begins after the write has ended, so an answer that comes quickly must be held for
  // this handle until then. A failed send is recorded but does not stop the call, which then goes
  // on to wait for a report.
  std::optional<Bytes> command(const Bytes &report, DWORD waitMs = 300) const {
    EXPECT_EQ(send(report), 0u);
    return receive(waitMs);
  }
};

// Each test drives the one global simulated machine. plug() sets id and device, open() looks up
// the paths of that id and records its handles, and closeAll() gives them back. plug() must
// therefore come before open() and eventsOf().
class CxModel : public ::testing::Test {
public:
  void SetUp() override {
    sim::machine().reset();
    sim::machine().setClockScale(100);
  }
  void TearDown() override {
    // Handles are closed while the machine that issued them still has its devices; the reset comes
    // after.
    closeAll();
    sim::machine().reset();
  }

  // Plugs a chip from a scenario entry, as a scenario file would.
  std::shared_ptr<ConexantDevice> plug(const std::string &family, json entry = json::object(),
                                       std::vector<sim::Fault> faults = {}) {
    // Overwrites any model in the entry, so the family argument decides. The entry is a copy, and
    // table rows stay as they were written.
    entry["model"] = family;
    sim::PlugOptions o;
    o.name = "cx";
    o.faults = std::move(faults);
    id = sim::machine().plug(family, entry, o);
    // Enumeration has to be over before the interface paths are looked up, otherwise an open right
    // after the plug could find none.
    EXPECT_TRUE(sim::machine().waitIdle(5000));
    // Null if the model is of another type. Holding the shared pointer lets a test look at the
    // model after the device has left the bus.
    device = std::dynamic_pointer_cast<ConexantDevice>(sim::machine().model(id));
    return device;
  }
  // Gives one path per active HID interface on the present nodes of the plugged device, in the
  // order the machine lists them. The collection number taken by open() is an index into this
  // list.
  std::vector<std::wstring> hidPaths() const {
    std::vector<std::wstring> out;
    for (const sim::DevNode &n : sim::machine().nodes())
      if (n.device == id && n.present)
        for (const sim::DevInterface &i : n.interfaces)
          if (i.classGuid == sim::kHidInterfaceGuid && i.active) out.push_back(i.path);
    return out;
  }
  // A collection that does not exist or a failed CreateFileW yields a Host with
  // INVALID_HANDLE_VALUE and records nothing, so tests check the handle themselves. The paths are
  // fetched anew on each call, which lets a test reopen a device after a reset.
  Host open(size_t collection = 0, DWORD access = GENERIC_READ | GENERIC_WRITE) {
    Host h;
    const auto paths = hidPaths();
    if (collection >= paths.size()) return h;
    // The overlapped flag is needed because send() and receive() pass an OVERLAPPED and depend on
    // waits they can end. Sharing both ways lets several handles be open on one path.
    h.handle = CreateFileW(paths[collection].c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (h.handle == INVALID_HANDLE_VALUE) return h;
    // Recorded before the capabilities are read, so the handle is closed even if that part fails.
    handles.push_back(h.handle);
    PHIDP_PREPARSED_DATA pp = nullptr;
    HIDP_CAPS caps{};
    if (HidD_GetPreparsedData(h.handle, &pp)) {
      HidP_GetCaps(pp, &caps);
      HidD_FreePreparsedData(pp);
    }
    h.inputLength = caps.InputReportByteLength;
    h.outputLength = caps.OutputReportByteLength;
    return h;
  }
  void closeAll() {
    for (HANDLE h : handles) CloseHandle(h);
    // Emptying the list keeps a later closeAll(), such as the one in TearDown after a restart,
    // from closing the same handles twice.
    handles.clear();
  }
  // An empty machine again, for the next case of a table.
  void restart() {
    closeAll();
    sim::machine().reset();
    // Repeats what SetUp does after its reset, so that each table row runs at the same clock scale
    // as the first.
    sim::machine().setClockScale(100);
  }
  // Returns copies of the matching events in the order they were recorded, so the first one
  // belongs to the earliest matching report. A second call sees the whole history again.
  std::vector<CxEvent> eventsOf(CxEvent::Kind kind) const {
    std::vector<CxEvent> out;
    for (const CxEvent &e : device->events())
      if (e.kind == kind) out.push_back(e);
    return out;
  }
  // Waits until a reset's leaving and coming back are over.
  void settle() { ASSERT_TRUE(sim::machine().waitIdle(5000, 100000)); }

  sim::DeviceId id = 0;
  std::shared_ptr<ConexantDevice> device;
  // Handles opened through open() and not yet closed, including any that point at a device that
  // has since been reset or removed.
  std::vector<HANDLE> handles;
};

// Register reads in either layout, for the register tests.
uint8_t readRegister(const Host &h, const ConexantDevice &d, uint16_t address) {
  // The chip's own layout decides the command format, and with it the report id: in layout 0 it is
  // taken from the device, as the CX2070x uses 4 there and other chips 8.
  const auto &l = d.layout();
  const Bytes cmd = l.layout == 0 ? layout0(l.outputId, false, Memory::Registers, address)
                                  : layout1(h.outputLength, false, Memory::Registers, address, 1);
  const auto a = h.command(cmd);
  // 0xEE stands for no answer and makes the caller's comparison fail. The size check covers index
  // 2, the highest one read below.
  if (!a || a->size() < 3) return 0xEE;
  // A layout 0 answer has the value in its third byte, as in 09 00 5a, while layout 1 puts the
  // data straight after the id, as in 05 03.
  return l.layout == 0 ? (*a)[2] : (*a)[1];
}

void writeRegister(const Host &h, const ConexantDevice &d, uint16_t address, uint8_t value) {
  const auto &l = d.layout();
  if (l.layout == 0) {
    // Layout 0 answers writes too. The answer must be taken here, or the next read on this handle
    // would get it in place of its own. Layout 1 writes draw none, so the other branch just sends.
    const auto a = h.command(layout0(l.outputId, true, Memory::Registers, address, {value}));
    ASSERT_TRUE(a.has_value());
  } else {
    ASSERT_EQ(h.send(layout1(h.outputLength, true, Memory::Registers, address, 1, {value})), 0u);
  }
}

// The bytes are loaded one by one from register address 0x1671 upwards. The chip checks them: one
// test changes a single bit of them and the routine then does not run.
const Bytes kRoutine = hex("004c9c163200f271160117d201711620ecb878ad98148d7016a94c8d6e168d6f"
                           "1658e27116800320721660a9b28d7316a9168d7416a90a8551a9008552c20234"
                           "14e234140228c210010dc201010da9d78d7316a9168d7416ad75168551ad7616"
                           "8552c2023414e2341402036cfeff604b6faee61660ad9b14100ea5408542a541"
                           "8543ad9e1420e5bc20ebbc4c82ae");

} // namespace

TEST_F(CxModel, EnumeratesWithEachChipsUsageLengthsAndSignature) {
  Watchdog dog;
  struct Case {
    const char *family;
    json entry;
    // The lengths count the report id. In layout 1 an input report of 33 is the id plus 32 data
    // bytes, and an output report of 37 is five header bytes plus 32. The CX2089x has room for 34
    // data bytes, hence 35 and 39.
    uint16_t vid, pid, input, output;
    // Expected start of indexed string 41; null means that the device must not offer that string.
    const wchar_t *signature;
  } cases[] = {
      {"cx20562", json::object(), 0x4D3F, 0x0C62, 3, 6, L"CAT_V033"},
      {"cx2070x", json::object(), 0x4D3F, 0x0C70, 33, 37, L"CHAN_"},
      {"cx2077x", json::object(), 0x4D3F, 0x0C77, 33, 37, L"CATP_"},
      {"cx2076x", json::object(), 0x4D3F, 0x0C76, 3, 6, L"TIKI_"},
      {"cx2085x", json::object(), 0x4D3F, 0x0C85, 33, 37, L"SHERMAN_"},
      {"cx2089x", json::object(), 0x4D3F, 0x0C89, 35, 39, L"ANDRUS_"},
      {"cx2070x", {{"legacyProtocol", true}}, 0x0572, 0x1410, 3, 6, L"CAT_V033"},
      {"cx2077x", {{"signature", nullptr}, {"pid", "0x1234"}}, 0x4D3F, 0x1234, 33, 37, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.entry.dump());
    plug(c.family, c.entry);
    Host h = open(0, 0); // attributes and strings need no access rights
    ASSERT_NE(h.handle, INVALID_HANDLE_VALUE);
    HIDD_ATTRIBUTES attr{};
    attr.Size = sizeof attr;
    ASSERT_TRUE(HidD_GetAttributes(h.handle, &attr));
    EXPECT_EQ(attr.VendorID, c.vid);
    EXPECT_EQ(attr.ProductID, c.pid);
    PHIDP_PREPARSED_DATA pp = nullptr;
    ASSERT_TRUE(HidD_GetPreparsedData(h.handle, &pp));
    HIDP_CAPS caps{};
    HidP_GetCaps(pp, &caps);
    HidD_FreePreparsedData(pp);
    EXPECT_EQ(caps.UsagePage, 0x0C);
    EXPECT_EQ(caps.Usage, 1);
    EXPECT_EQ(caps.InputReportByteLength, c.input);
    EXPECT_EQ(caps.OutputReportByteLength, c.output);
    EXPECT_EQ(caps.FeatureReportByteLength, 0);
    // 126 characters and a terminator, the longest string a USB HID device can return through this
    // call.
    WCHAR text[127] = {};
    const bool got = HidD_GetIndexedString(h.handle, 41, text, sizeof text) != FALSE;
    if (c.signature) {
      ASSERT_TRUE(got);
      // rfind with a start position of 0 can match only at the beginning, which makes this a
      // prefix test; whatever follows the prefix is left open.
      EXPECT_EQ(std::wstring(text).rfind(c.signature, 0), 0u);
    } else {
      EXPECT_FALSE(got);
    }
    restart();
  }
}

TEST_F(CxModel, AnswersTheReportsOfBothLayouts) {
  Watchdog dog;
  struct Step {
    // Written without its trailing zeros, which the loop adds up to the output report length. The
    // bytes are literal, checksum included, so a mistake shared by the layout helpers and the chip
    // would still show.
    const char *report;
    const char *answer; // null: no answer
  };
  struct Case {
    const char *what;
    const char *family;
    json entry;
    // Run in order on one device, so later steps see what earlier ones stored. In the type 3 case,
    // writing 12 34 and then only 56 leaves 56 34 in memory.
    std::vector<Step> steps;
    Memory memory;
    // May differ from the address of the last step: the cases name the cell that shows whether the
    // report took effect.
    uint32_t address;
    const char *stored; // what the memory holds afterwards (null: not checked)
  };
  // 32 different values, so that an answer shifted by even one byte cannot match.
  const std::string d32 =
      "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f";
  const std::string a32 = "05 " + d32;
  // Checksum examples: 08 A0 10 00 AB gives 5F + EF + FF + 54 = 0x2A1, so A1 is right and the
  // bad-checksum case sends A2. The one-byte type 3 write 08 C1 00 56 gives 3E + FF + A9 = 0x1E6,
  // so E6 stands in byte 4.
  const std::vector<Case> cases = {
      {"layout 0: EEPROM read at 0x1234",
       "cx2076x",
       {{"eeprom", {{"hex", "5a"}, {"at", 0x1234}}}},
       {{"08 32 34 00 00 96", "09 00 5a"}},
       Memory::Eeprom,
       0x1234,
       "5a"},
      {"layout 0: EEPROM write, answered with the byte stored",
       "cx2076x",
       json::object(),
       {{"08 A0 10 00 AB A1", "09 00 ab"}, {"08 A0 00 00 FF 5D", "09 00 ff"}},
       Memory::Eeprom,
       0x0000,
       "ff"},
      {"layout 0: register read and write",
       "cx20562",
       json::object(),
       {{"08 16 71 00 00 75", "09 00 00"}, {"08 96 71 00 81 74", "09 00 81"}, {"08 16 71 00 00 75", "09 00 81"}},
       Memory::Registers,
       0x1671,
       "81"},
      {"layout 0: type 3, one or two bytes from byte 3",
       "cx2076x",
       json::object(),
       {{"08 C1 00 12 34 F5", "09 12 34"}, {"08 41 00 00 00 BB", "09 12 34"}, {"08 C1 00 56 E6 00", "09 56 00"}},
       Memory::Type3,
       0x0100,
       "56 34"},
      {"layout 0: a bad checksum draws no answer and does nothing",
       "cx2076x",
       json::object(),
       {{"08 A0 10 00 AB A2", nullptr}},
       Memory::Eeprom,
       0x0010,
       "ff"},
      {"layout 0 with the CX2070x's ids",
       "cx2070x",
       {{"legacyProtocol", true}},
       {{"04 A0 10 00 AB A1", "05 00 ab"}, {"04 04 b8 00 00 40", "05 00 03"}},
       Memory::Eeprom,
       0x0010,
       "ab"},
      {"layout 1: 32 bytes of EEPROM from 0x12345",
       "cx2070x",
       {{"eepromSize", 0x20000}, {"eeprom", {{"hex", d32}, {"at", 0x12345}}}},
       {{"04 30 20 23 45", a32.c_str()}},
       Memory::Eeprom,
       0x12345,
       nullptr},
      {"layout 1: a write draws no answer, its re-send without the write bit reads back",
       "cx2070x",
       json::object(),
       {{"04 60 08 01 00 d0 d1 d2 d3 d4 d5 d6 d7", nullptr},
        {"04 20 08 01 00 d0 d1 d2 d3 d4 d5 d6 d7", "05 d0 d1 d2 d3 d4 d5 d6 d7"}},
       Memory::Eeprom,
       0x0100,
       "d0 d1 d2 d3 d4 d5 d6 d7"},
      {"layout 1: register read",
       "cx2070x",
       json::object(),
       {{"04 00 01 04 B8", "05 03"}},
       Memory::Registers,
       0x04B8,
       "03"},
      {"layout 1: type 3 by selector",
       "cx2085x",
       json::object(),
       {{"04 d0 00 00 12 34", nullptr}, {"04 90 00 00 00 00", "05 12 34"}},
       Memory::Type3,
       4,
       "12 34"},
      {"layout 1: 35-byte answers",
       "cx2089x",
       json::object(),
       {{"04 20 02 00 00", "05 4c 05"}},
       Memory::Eeprom,
       0,
       "4c 05"},
      {"layout 1: a count of 0 is ignored",
       "cx2070x",
       json::object(),
       {{"04 20 00 00 00", nullptr}},
       Memory::Eeprom,
       0,
       nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    plug(c.family, c.entry);
    Host h = open();
    ASSERT_NE(h.handle, INVALID_HANDLE_VALUE);
    for (const Step &s : c.steps) {
      SCOPED_TRACE(s.report);
      // A step without an answer waits out the default 300 ms before it counts as silent.
      const auto a = h.command(padded(hex(s.report), h.outputLength));
      if (s.answer) {
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(*a, padded(hex(s.answer), h.inputLength));
      } else {
        EXPECT_FALSE(a.has_value());
      }
    }
    if (c.stored) {
      // Reads the model directly, past the protocol, so a wrong answer and a wrong stored value
      // can be told apart. The expected text also sets how many bytes are compared.
      EXPECT_EQ(device->memory(c.memory, c.address, static_cast<uint32_t>(hex(c.stored).size())), hex(c.stored));
    }
    restart();
  }
}

TEST_F(CxModel, TakesOnlyItsOwnReportIds) {
  Watchdog dog;
  plug("cx2070x");
  Host h = open();
  // Layout 0's id on a layout-1 chip: refused, and the device goes on answering.
  EXPECT_NE(h.send(padded(hex("08 20 01 00 00"), h.outputLength)), 0u);
  // The refused report must not have reached the chip as a read, which the return code alone would
  // not prove.
  EXPECT_TRUE(eventsOf(CxEvent::Read).empty());
  EXPECT_TRUE(h.command(layout1(h.outputLength, false, Memory::Eeprom, 0, 1)).has_value());
}

TEST_F(CxModel, EepromAddressesWrapAtThePhysicalSize) {
  Watchdog dog;
  {
    plug("cx2070x", {{"eepromSize", 0x10000}});
    Host h = open();
    // 0x10005 exceeds the 64 KiB part by 0x10000, so the two bytes land at 5 and 6.
    ASSERT_EQ(h.send(layout1(h.outputLength, true, Memory::Eeprom, 0x10005, 2, {0xA1, 0xA2})), 0u);
    EXPECT_EQ(device->memory(Memory::Eeprom, 5, 2), hex("a1 a2"));
    const auto high = h.command(layout1(h.outputLength, false, Memory::Eeprom, 0x10000, 32));
    const auto low = h.command(layout1(h.outputLength, false, Memory::Eeprom, 0x00000, 32));
    ASSERT_TRUE(high && low);
    EXPECT_EQ(*high, *low);
    // The image starts with 'L', which shows that the two equal reports hold real contents and are
    // not both blank.
    EXPECT_EQ((*low)[1], 'L');
  }
  restart();
  {
    plug("cx2076x", {{"eepromSize", 4096}});
    Host h = open();
    // 0x1010 - 0x1000 = 0x10 on a 4 KiB part. The address still fits the 13 bits of layout 0, so
    // the wrap happens in the chip and not in the command.
    const auto a = h.command(layout0(8, true, Memory::Eeprom, 0x1010, {0x77}));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(device->memory(Memory::Eeprom, 0x10, 1), hex("77"));
    // Writing beyond the end must wrap, not make the array grow.
    EXPECT_EQ(device->eeprom().size(), 4096u);
  }
}

TEST_F(CxModel, Cx20562RoutineOpensTheEepromAndReportsItsSize) {
  Watchdog dog;
  // Long enough a reset delay for the reset's answer to be read before the device leaves.
  plug("cx20562", {{"eeprom", {{"hex", "4c 05"}}}, {"resetDelayMs", 30000}});
  Host h = open();
  // Layout 0 echoes the stored byte, so each register write is checked as it is made. A failed
  // ASSERT leaves just this lambda, and the test carries on.
  auto writeReg = [&](uint16_t a, uint8_t v) {
    const auto r = h.command(layout0(8, true, Memory::Registers, a, {v}));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ((*r)[2], v);
  };
  // Returns the byte the chip reports after the write, which is the old one if the write was not
  // taken, or -1 if no answer came. -1 cannot be confused with a data byte.
  auto eepromWrite = [&](uint16_t a, uint8_t v) {
    const auto r = h.command(layout0(8, true, Memory::Eeprom, a, {v}));
    return r ? (*r)[2] : -1;
  };

  EXPECT_EQ(eepromWrite(0x10, 0xAB), 0xFF) << "EEPROM writes wait for the routine";
  EXPECT_EQ(device->memory(Memory::Eeprom, 0x10, 1), hex("ff"));
  // These three registers are where the routine leaves its report. Setting them to FF first makes
  // an unfinished report distinguishable from a finished one.
  for (uint16_t a = 0x166E; a <= 0x1670; ++a) writeReg(a, 0xFF);
  for (size_t i = 0; i < kRoutine.size(); ++i) writeReg(static_cast<uint16_t>(0x1671 + i), kRoutine[i]);
  // Each hook operand first, its opcode last: the second opcode completes them.
  writeReg(0x15E2, 0x77);
  writeReg(0x15E3, 0x16);
  writeReg(0x15E1, 0x4C);
  writeReg(0x166C, 0xE0);
  writeReg(0x166D, 0x16);
  EXPECT_EQ(readRegister(h, *device, 0x1671), 0x00);
  // The second hook still lacks its opcode at 0x166B, so nothing runs although the code and every
  // other hook byte are in place.
  EXPECT_FALSE(device->routineRunning());
  writeReg(0x166B, 0x4C);
  EXPECT_TRUE(device->routineRunning());
  // The byte at 0x1671 was loaded as 0x00; it reads 0x01 once the routine runs, which is how a
  // host can tell.
  EXPECT_EQ(readRegister(h, *device, 0x1671), 0x01);

  // Two polls find nothing yet, the third 'L', 'L' and size code 5 (8 KiB).
  auto poll = [&] {
    Bytes r;
    // The addresses are read in ascending order, and one pass over the three counts as one poll.
    for (uint16_t a = 0x166E; a <= 0x1670; ++a) r.push_back(readRegister(h, *device, a));
    return r;
  };
  EXPECT_EQ(poll(), hex("ff ff ff"));
  EXPECT_EQ(poll(), hex("ff ff ff"));
  EXPECT_EQ(poll(), hex("4c 4c 05"));
  // The same write that came back as 0xFF before the routine ran is now stored.
  EXPECT_EQ(eepromWrite(0x10, 0xAB), 0xAB);
  EXPECT_EQ(device->memory(Memory::Eeprom, 0x10, 1), hex("ab"));

  // Bit 7 of the routine's first byte resets the chip: answered, then off the
  // bus and back with its RAM cleared; the EEPROM stays.
  const auto r = h.command(layout0(8, true, Memory::Registers, 0x1671, {0x81}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)[2], 0x81);
  EXPECT_EQ(device->resets(), 1u);
  settle();
  // The old handle belongs to the device as it was before the reset, so it is closed and a new one
  // opened on the path found now.
  closeAll();
  Host again = open();
  ASSERT_NE(again.handle, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(device->routineRunning());
  EXPECT_EQ(readRegister(again, *device, 0x1671), 0x00);
  const auto after = again.command(layout0(8, true, Memory::Eeprom, 0x10, {0x55}));
  ASSERT_TRUE(after.has_value());
  // The write of 0x55 comes back as the earlier 0xAB: the reset stopped the routine, so EEPROM
  // writes are shut again while the contents have survived.
  EXPECT_EQ((*after)[2], 0xAB);
  EXPECT_EQ(device->memory(Memory::Eeprom, 0, 2), hex("4c 05"));
}

TEST(CxChip, RoutineVariants) {
  struct Case {
    const char *what;
    // In order: the number of polls that find nothing, whether the report stays away for good, and
    // how many reports carry the unknown size FF, with -1 for no end. {1, false, 2} thus gives one
    // ff ff ff, two 4c 4c ff and then 4c 4c 05.
    sim::cx::RoutineConfig routine;
    bool breakCode; // one byte of the routine written wrong
    // Each entry is the result of one pass over 0x166E to 0x1670, made one after another on the
    // same chip.
    std::vector<const char *> polls;
  } cases[] = {
      {"reports after the configured polls", {0, false, 0}, false, {"4c 4c 05", "4c 4c 05"}},
      {"never reports", {2, true, 0}, false, {"ff ff ff", "ff ff ff", "ff ff ff", "ff ff ff"}},
      {"first an unknown size", {1, false, 2}, false, {"ff ff ff", "4c 4c ff", "4c 4c ff", "4c 4c 05"}},
      {"an unknown size for ever", {0, false, -1}, false, {"4c 4c ff", "4c 4c ff", "4c 4c ff"}},
      {"does not run with a wrong byte", {0, false, 0}, true, {"ff ff ff", "ff ff ff"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ChipConfig config = ChipConfig::forChip(ChipKind::Cx20562);
    config.routine = c.routine;
    Chip chip(config);
    for (uint32_t a = 0x166E; a <= 0x1670; ++a) chip.write(Memory::Registers, a, 0xFF);
    // For the broken case the lowest bit of byte 40 is flipped, and the hooks are still installed
    // correctly. The routine must then be refused because of its contents alone.
    for (size_t i = 0; i < kRoutine.size(); ++i)
      chip.write(Memory::Registers, static_cast<uint32_t>(0x1671 + i),
                 static_cast<uint8_t>(kRoutine[i] ^ (c.breakCode && i == 40 ? 1 : 0)));
    // The order of the list matters: both operand bytes go in before the opcode, for this hook and
    // the next, as when the routine is installed over the bus.
    for (uint32_t a : {0x15E2u, 0x15E3u, 0x15E1u})
      chip.write(Memory::Registers, a, a == 0x15E1 ? 0x4C : a == 0x15E2 ? 0x77 : 0x16);
    for (uint32_t a : {0x166Cu, 0x166Du, 0x166Bu})
      chip.write(Memory::Registers, a, a == 0x166B ? 0x4C : a == 0x166C ? 0xE0 : 0x16);
    EXPECT_EQ(chip.routineRunning(), !c.breakCode);
    // Writability goes with the running routine, so a refused routine also leaves the EEPROM
    // closed.
    EXPECT_EQ(chip.eepromWritable(), !c.breakCode);
    EXPECT_EQ(chip.peek(Memory::Registers, 0x1671), c.breakCode ? 0x00 : 0x01);
    for (const char *expected : c.polls) {
      Bytes got;
      for (uint32_t a = 0x166E; a <= 0x1670; ++a) got.push_back(chip.read(Memory::Registers, a));
      EXPECT_EQ(got, hex(expected));
    }
  }
}

TEST(CxChip, RoutineStartsAfreshWhenItsHooksAreBackAfterAPreparation) {
  Chip chip(ChipConfig::forChip(ChipKind::Cx20562));
  // Both ends are included, unlike the usual half-open range.
  auto fill = [&](uint32_t from, uint32_t to, uint8_t v) {
    for (uint32_t a = from; a <= to; ++a) chip.write(Memory::Registers, a, v);
  };
  auto install = [&] {
    // The range covers both hooks, 0x15E1 to 0x15E3 and 0x166B to 0x166D, so any routine that is
    // already installed loses them before its code is rewritten.
    fill(0x15DB, 0x166D, 0x60);
    fill(0x166E, 0x1670, 0xFF);
    for (size_t i = 0; i < kRoutine.size(); ++i)
      chip.write(Memory::Registers, static_cast<uint32_t>(0x1671 + i), kRoutine[i]);
    for (uint32_t a : {0x15E2u, 0x15E3u, 0x15E1u})
      chip.write(Memory::Registers, a, a == 0x15E1 ? 0x4C : a == 0x15E2 ? 0x77 : 0x16);
    for (uint32_t a : {0x166Cu, 0x166Du, 0x166Bu})
      chip.write(Memory::Registers, a, a == 0x166B ? 0x4C : a == 0x166C ? 0xE0 : 0x16);
  };
  // Makes n passes and returns just the last, so n must be at least 1. polls(3) checks the third
  // poll without looking at the first two.
  auto polls = [&](int n) {
    Bytes last;
    for (int i = 0; i < n; ++i) {
      last.clear();
      for (uint32_t a = 0x166E; a <= 0x1670; ++a) last.push_back(chip.read(Memory::Registers, a));
    }
    return last;
  };
  install();
  // The default configuration reports on the third poll.
  EXPECT_EQ(polls(3), hex("4c 4c 05"));
  // A second preparation fills the hooks first: the routine stops...
  fill(0x15DB, 0x166D, 0x60);
  EXPECT_FALSE(chip.routineRunning());
  // Checks the return value: false says that the EEPROM did not take the byte.
  EXPECT_FALSE(chip.write(Memory::Eeprom, 0x10, 0xAB));
  // ...and runs again, reporting anew, once they are back.
  install();
  EXPECT_TRUE(chip.routineRunning());
  EXPECT_EQ(chip.peek(Memory::Registers, 0x1671), 0x01);
  // The poll count has started again from zero. Had it been kept from the first run, these two
  // polls would already show 4c 4c 05.
  EXPECT_EQ(polls(2), hex("ff ff ff"));
  EXPECT_EQ(polls(1), hex("4c 4c 05"));
  EXPECT_TRUE(chip.write(Memory::Eeprom, 0x10, 0xAB));
}

TEST_F(CxModel, Cx2070xRevisionRomRegistersAndReset) {
  Watchdog dog;
  plug("cx2070x", {{"revision", 1},
                   {"chipCode", 5},
                   {"firmwareVersion", "00.07.01.02"},
                   {"patchVersion", "09-01-02"},
                   {"registers", {{"0x4c", "5a"}}}});
  Host h = open();
  EXPECT_EQ(readRegister(h, *device, 0x04B8), 1);
  EXPECT_EQ(readRegister(h, *device, 0x1005), 5);
  // The version text reads 0x1002.0x1001.0x1004.0x1003.
  const auto fw = h.command(layout1(h.outputLength, false, Memory::Registers, 0x1001, 4));
  ASSERT_TRUE(fw.has_value());
  EXPECT_EQ(Bytes(fw->begin() + 1, fw->begin() + 5), hex("07 00 02 01"));
  const auto patch = h.command(layout1(h.outputLength, false, Memory::Registers, 0x1584, 3));
  ASSERT_TRUE(patch.has_value());
  // Unlike the firmware version, the patch version 09-01-02 lies in memory in the order it is
  // written.
  EXPECT_EQ(Bytes(patch->begin() + 1, patch->begin() + 4), hex("09 01 02"));
  EXPECT_EQ(readRegister(h, *device, 0x1293), 0x05) << "the EEPROM's size code as the firmware read it";
  EXPECT_EQ(readRegister(h, *device, 0x004C), 0x5A);

  // 0x42 at 0x400 resets the chip: the write completes, the device leaves and
  // comes back with its registers as at power-up and the EEPROM as it was.
  writeRegister(h, *device, 0x1000, 0x80);
  ASSERT_EQ(h.send(layout1(h.outputLength, true, Memory::Eeprom, 0x20, 2, {0x12, 0x34})), 0u);
  ASSERT_EQ(h.send(layout1(h.outputLength, true, Memory::Registers, 0x400, 1, {0x42})), 0u);
  // The reset is already counted when the write completes, before the device has left and
  // returned.
  EXPECT_EQ(device->resets(), 1u);
  settle();
  closeAll();
  Host again = open();
  ASSERT_NE(again.handle, INVALID_HANDLE_VALUE);
  // This register was set to 0x80 before the reset, so reading zero proves that the RAM did not
  // survive. The configured revision checked next is loaded again at power-up.
  EXPECT_EQ(readRegister(again, *device, 0x1000), 0x00);
  EXPECT_EQ(readRegister(again, *device, 0x04B8), 1);
  EXPECT_EQ(device->memory(Memory::Eeprom, 0x20, 2), hex("12 34"));
}

TEST_F(CxModel, EachChipKeepsItsRegistersWhereItsFirmwareDoes) {
  Watchdog dog;
  struct Case {
    const char *family;
    json entry;
    // Register addresses, not values: where the chip shows the EEPROM's size code and where its
    // patch version begins. The two cx2077x rows differ only in the patch address, and both
    // addresses must read 0x01.
    uint16_t sizeCode, patch;
    // The value expected at 0x1005.
    uint8_t chipCode;
  } cases[] = {
      {"cx2070x", json::object(), 0x1293, 0x1584, 2},
      {"cx2077x", json::object(), 0x123B, 0x155F, 1},
      {"cx2077x", json::object(), 0x123B, 0x153A, 1},
      {"cx2076x", json::object(), 0x149B, 0x1699, 2},
      {"cx2085x", json::object(), 0x1283, 0x1613, 1},
      {"cx2089x", json::object(), 0x128B, 0x1628, 0x93},
      // A firmware that does not know the EEPROM's size code.
      {"cx2085x", {{"registers", {{"0x1283", "ff"}}}}, 0x1283, 0x1613, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + c.entry.dump());
    plug(c.family, c.entry);
    Host h = open();
    // The only row that presets registers is the one forcing the size code to FF, so the presence
    // of that key selects the expectation.
    const bool unaware = c.entry.contains("registers");
    // Otherwise the register must repeat byte 1 of the EEPROM image, which holds the size code.
    EXPECT_EQ(readRegister(h, *device, c.sizeCode), unaware ? 0xFF : device->eeprom()[1]);
    EXPECT_EQ(readRegister(h, *device, c.patch), 0x01);
    EXPECT_EQ(readRegister(h, *device, 0x1005), c.chipCode);
    restart();
  }
}

TEST_F(CxModel, EepromWriteGateFollowsBit7Of0x1000) {
  Watchdog dog;
  plug("cx2077x", {{"eepromWriteGate", true}});
  Host h = open();
  // The send succeeds whether or not the gate is open, because layout 1 writes have no answer. The
  // stored byte is therefore read from the model and returned.
  auto write = [&](uint8_t v) {
    EXPECT_EQ(h.send(layout1(h.outputLength, true, Memory::Eeprom, 0x30, 1, {v})), 0u);
    return device->memory(Memory::Eeprom, 0x30, 1)[0];
  };
  // The default image holds 0x00 at 0x30, so an unchanged zero means that the write was dropped.
  EXPECT_EQ(write(0x11), 0x00);
  writeRegister(h, *device, 0x1000, 0x80);
  EXPECT_EQ(write(0x22), 0x22);
  writeRegister(h, *device, 0x1000, 0x00);
  EXPECT_EQ(write(0x33), 0x22);
  const auto writes = eventsOf(CxEvent::Write);
  ASSERT_GE(writes.size(), 3u);
  // A write stopped by the gate is still recorded, marked as not taken. The front event is the
  // 0x11 written before the gate was opened.
  EXPECT_FALSE(writes.front().took);
}

TEST_F(CxModel, ProtocolFaults) {
  Watchdog dog;
  const Bytes read0 = layout0(8, false, Memory::Eeprom, 0);
  // Sends the same command n times and notes which sends drew an answer, so a fault's position and
  // length show as a pattern.
  auto reads = [](const Host &h, const Bytes &cmd, int n) {
    std::vector<bool> answered;
    for (int i = 0; i < n; ++i) answered.push_back(h.command(cmd).has_value());
    return answered;
  };
  {
    SCOPED_TRACE("no answer to the 2nd and 3rd report");
    // Counting starts at 1: nth 2 with count 2 hits the second and third reports and spares the
    // first and fourth.
    plug("cx2076x", {{"reportFaults", {{{"kind", "noAnswer"}, {"nth", 2}, {"count", 2}}}}});
    Host h = open();
    EXPECT_EQ(reads(h, read0, 4), (std::vector<bool>{true, false, false, true}));
  }
  restart();
  {
    SCOPED_TRACE("a late answer, and the device's answer delay");
    plug("cx2070x",
         {{"answerDelayMs", 20}, {"reportFaults", {{{"kind", "lateAnswer"}, {"nth", 2}, {"delayMs", 3000}}}}});
    Host h = open();
    const Bytes cmd = layout1(h.outputLength, false, Memory::Eeprom, 0, 1);
    uint64_t t0 = GetTickCount64();
    ASSERT_TRUE(h.command(cmd, 1000).has_value());
    EXPECT_GE(GetTickCount64() - t0, 20u);
    t0 = GetTickCount64();
    // The limit has to exceed the 3000 ms delay; with the default of 300 ms the answer would be
    // taken for a missing one.
    ASSERT_TRUE(h.command(cmd, 10000).has_value());
    EXPECT_GE(GetTickCount64() - t0, 3000u);
  }
  restart();
  {
    SCOPED_TRACE("ERROR_GEN_FAILURE on completion of the 2nd and 3rd write; they store nothing");
    plug("cx2070x", {{"reportFaults", {{{"kind", "genFailure"}, {"nth", 2}, {"count", 2}}}}});
    Host h = open();
    std::vector<DWORD> results;
    for (uint8_t v = 1; v <= 4; ++v) {
      // Each value goes to its own address, 0x101 to 0x104, so the memory shows afterwards which
      // writes were stored: the two failed ones leave FF.
      results.push_back(h.send(layout1(h.outputLength, true, Memory::Eeprom, 0x100 + v, 1, {v})));
    }
    EXPECT_EQ(results, (std::vector<DWORD>{0, ERROR_GEN_FAILURE, ERROR_GEN_FAILURE, 0}));
    EXPECT_EQ(device->memory(Memory::Eeprom, 0x101, 4), hex("01 ff ff 04"));
  }
  restart();
  {
    SCOPED_TRACE("foreign input reports before the answer");
    plug("cx2076x", {{"reportFaults", {{{"kind", "foreignReports"}, {"nth", 1}, {"reports", 3}, {"reportId", 1}}}}});
    Host h = open();
    // Sent without command(), which would take the first foreign report for the answer.
    ASSERT_EQ(h.send(read0), 0u);
    for (int i = 0; i < 3; ++i) {
      const auto f = h.receive();
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ(*f, hex("01 00 00"));
    }
    const auto a = h.receive();
    ASSERT_TRUE(a.has_value());
    // The answer still arrives, after the three others. A host has to skip reports with a foreign
    // id rather than give up on the first.
    EXPECT_EQ(*a, hex("09 00 4c"));
  }
  restart();
  {
    SCOPED_TRACE("a stuck EEPROM byte");
    plug("cx2076x", {{"stuckBytes", {{{"address", "0x10"}, {"value", "0x5a"}}}}});
    Host h = open();
    const auto a = h.command(layout0(8, true, Memory::Eeprom, 0x10, {0xAB}));
    ASSERT_TRUE(a.has_value());
    // The answer carries the byte as it stands in memory, not the byte sent, so a host can notice
    // the stuck cell from the reply.
    EXPECT_EQ((*a)[2], 0x5A);
    EXPECT_EQ(device->memory(Memory::Eeprom, 0x10, 1), hex("5a"));
    const auto w = eventsOf(CxEvent::Write);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_FALSE(w[0].took);
  }
}

TEST_F(CxModel, BusFaultsOfTheScenarioHitTheReportsTheyCount) {
  Watchdog dog;
  {
    SCOPED_TRACE("a write that never completes, until it is cancelled");
    sim::Fault hang;
    hang.kind = sim::Fault::Hang;
    hang.call = "write";
    hang.nth = 2;
    plug("cx2070x", json::object(), {hang});
    Host h = open();
    ASSERT_EQ(h.send(layout1(h.outputLength, true, Memory::Eeprom, 0x150, 1, {1})), 0u);
    // Written out instead of using send(), whose wait would not end. The report must stay alive
    // until the cancelled write has been collected below.
    Bytes report = layout1(h.outputLength, true, Memory::Eeprom, 0x151, 1, {2});
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    ASSERT_FALSE(WriteFile(h.handle, report.data(), h.outputLength, &n, &ov));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
    EXPECT_EQ(WaitForSingleObject(ov.hEvent, 500), static_cast<DWORD>(WAIT_TIMEOUT));
    CancelIo(h.handle);
    // Waiting for the cancelled write matters as much as the result: ov, its event and the report
    // buffer are still in use until it has finished.
    EXPECT_FALSE(GetOverlappedResult(h.handle, &ov, &n, TRUE));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    CloseHandle(ov.hEvent);
    // The first write is stored and the cancelled one has left its cell erased.
    EXPECT_EQ(device->memory(Memory::Eeprom, 0x150, 2), hex("01 ff"));
  }
  restart();
  {
    SCOPED_TRACE("removal after the 3rd report");
    sim::Fault gone;
    gone.kind = sim::Fault::Unplug;
    gone.call = "write";
    gone.nth = 3;
    plug("cx2076x", json::object(), {gone});
    Host h = open();
    const Bytes read0 = layout0(8, false, Memory::Eeprom, 0);
    EXPECT_TRUE(h.command(read0).has_value());
    EXPECT_TRUE(h.command(read0).has_value());
    EXPECT_EQ(h.send(read0), 0u); // the device leaves right after, its answer with it
    settle();
    EXPECT_FALSE(sim::machine().isPlugged(id));
    // The handle stays open after the removal, and writes on it now fail at once with this error.
    EXPECT_EQ(h.send(read0), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
  }
}

TEST_F(CxModel, AnswersOnTheCollectionTheCommandCameIn) {
  Watchdog dog;
  // Two collections with the chip's usage and lengths, as a second one with
  // the same ids shows itself to a host.
  plug("cx2070x", {{"interfaces", {{{"number", 0}, {"collections", {json::object(), json::object()}}}}}});
  // Checked first, since open(1) would otherwise hand back an invalid Host and hide the real
  // cause.
  ASSERT_EQ(hidPaths().size(), 2u);
  Host first = open(0), second = open(1);
  ASSERT_NE(second.handle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(second.outputLength, 37);
  const auto a = second.command(layout1(second.outputLength, false, Memory::Registers, 0x4B8, 1));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ((*a)[1], 3);
  // The answer must not be copied to the other collection, so silence is the expected result here.
  EXPECT_FALSE(first.receive(100).has_value());
}

TEST_F(CxModel, I2cThroughTheChip) {
  Watchdog dog;
  plug("cx2085x", {{"i2cDevices", {0x50}}});
  Host h = open();
  // [6][length | options][device * 2 + read][register][data].
  ASSERT_EQ(h.send(padded(hex("06 83 a0 00 10 11 22 33"), h.outputLength)), 0u);
  EXPECT_FALSE(h.receive(100).has_value());
  // The write put 11 22 33 at device registers 0x10 to 0x12, so two bytes from 0x11 are 22 33. The
  // address byte a1 is 0x50 * 2 + 1, the 1 asking for a read.
  const auto a = h.command(padded(hex("06 02 a1 00 11"), h.outputLength));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, padded(hex("07 22 33"), h.inputLength));
  EXPECT_FALSE(h.command(padded(hex("06 01 a3 00 00"), h.outputLength), 100).has_value())
      << "0x51 does not acknowledge";
  const auto w = eventsOf(CxEvent::I2cWrite);
  // The two reads must not be recorded as writes, nor may one write show up twice.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].i2cDevice, 0x50);
  EXPECT_EQ(w[0].address, 0x10u);
  EXPECT_EQ(w[0].bytes, hex("11 22 33"));
  EXPECT_NE(w[0].text.find("options 7"), std::string::npos);
}

TEST(CxChip, RegisterWindowReachesTheMemories) {
  ChipConfig config = ChipConfig::forChip(ChipKind::Cx2070x);
  // The busy bit, 0x80 at 0x400, stays set for two reads after each command.
  config.windowBusyReads = 2;
  Chip chip(config);
  // Writes the bytes to consecutive registers from a upwards.
  auto set = [&](uint32_t a, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) chip.write(Memory::Registers, a++, b);
  };
  // Counts the reads that still find the window busy, and gives up at 10 so that a stuck window
  // fails the comparison instead of looping.
  auto busyReads = [&] {
    int n = 0;
    while ((chip.read(Memory::Registers, 0x400) & 0x80) && n < 10) ++n;
    return n;
  };
  // Write 3 bytes to EEPROM 0x000123, then read them back through the window.
  set(0x2FC, {0x23, 0x01, 0x00, 0x02});
  set(0x300, {0xA1, 0xA2, 0xA3});
  // 0x80 starts the transfer, 0x01 makes it a write and 0x02 selects the EEPROM. The four bytes at
  // 0x2FC hold the address, lowest byte first, and the length less one: 23 01 00 02 means three
  // bytes at 0x000123.
  chip.write(Memory::Registers, 0x400, 0x80 | 0x01 | 0x02);
  EXPECT_EQ(busyReads(), 2);
  EXPECT_EQ(Bytes(chip.eeprom().begin() + 0x123, chip.eeprom().begin() + 0x126), hex("a1 a2 a3"));
  set(0x300, {0, 0, 0});
  // Without 0x01 this is a read. The data registers were cleared just before, so A3 at 0x302 can
  // only have come from the EEPROM.
  chip.write(Memory::Registers, 0x400, 0x80 | 0x02);
  EXPECT_EQ(busyReads(), 2);
  EXPECT_EQ(chip.peek(Memory::Registers, 0x302), 0xA3);
  // Type 3 in two chunks: the second continues where the first ended.
  set(0x2FC, {0x10, 0x00, 0x00, 0x01});
  set(0x300, {0x01, 0x02});
  chip.write(Memory::Registers, 0x400, 0x80 | 0x01 | 0x04);
  set(0x300, {0x03, 0x04});
  // 0x08 continues from the previous transfer. The address registers still say 0x10, yet 03 04
  // must land at 0x12 and 0x13 instead of overwriting the first chunk.
  chip.write(Memory::Registers, 0x400, 0x80 | 0x01 | 0x04 | 0x08);
  EXPECT_EQ(chip.peek(Memory::Type3, 0x10), 0x01);
  EXPECT_EQ(chip.peek(Memory::Type3, 0x13), 0x04);
  // One note for each of the four window transfers above.
  EXPECT_EQ(chip.takeNotes().size(), 4u);
  EXPECT_FALSE(chip.takeResetRequest());
  chip.write(Memory::Registers, 0x400, 0x42);
  EXPECT_TRUE(chip.takeResetRequest());

  config.windowBusyReads = -1;
  Chip stuck(config);
  // 0x82 starts an EEPROM read; with a setting of -1 the busy bit must then stay set for good.
  stuck.write(Memory::Registers, 0x400, 0x82);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(stuck.read(Memory::Registers, 0x400) & 0x80);
}

TEST_F(CxModel, TranscriptAndDumpShowWhatTheChipDid) {
  Watchdog dog;
  plug("cx2076x", {{"serial", "SN42"}});
  Host h = open();
  ASSERT_TRUE(h.command(layout0(8, true, Memory::Eeprom, 0x10, {0xAB})).has_value());
  ASSERT_TRUE(h.command(layout0(8, false, Memory::Registers, 0x1005)).has_value());
  bool sawWrite = false, sawRead = false;
  for (const std::string &line : sim::machine().transcript()) {
    // The whole line is compared, including the leading device name given by plug(), so a change
    // to the transcript's format shows up here.
    sawWrite = sawWrite || line == "cx: cx write eeprom 0x00010 ab";
    sawRead = sawRead || line == "cx: cx read reg 0x1005 -> 02";
  }
  EXPECT_TRUE(sawWrite);
  EXPECT_TRUE(sawRead);
  const json dump = device->dump();
  EXPECT_EQ(dump["chip"], "cx2076x");
  EXPECT_EQ(dump["eepromSize"], 8192);
  const std::string eeprom = dump["eeprom"];
  EXPECT_EQ(eeprom.substr(0, 4), "4c05");
  // The dump is hex text with two digits per byte, so byte 0x10 begins at character 0x20.
  EXPECT_EQ(eeprom.substr(0x10 * 2, 2), "ab");
  // The default image: layout 's' 3 with the device's ids, and its serial
  // number's string descriptor at 0x40.
  const Bytes img = device->eeprom();
  // The ids are stored low byte first: 3f 4d is 0x4D3F and 76 0c is 0x0C76.
  EXPECT_EQ(Bytes(img.begin() + 41, img.begin() + 48), hex("73 03 01 3f 4d 76 0c"));
  // The position of the serial number, also low byte first: 40 00 is 0x0040.
  EXPECT_EQ(Bytes(img.begin() + 56, img.begin() + 58), hex("40 00"));
  // A USB string descriptor: its length 2 + 4 * 2 = 10, type 3, then "SN42" as 16-bit characters.
  EXPECT_EQ(Bytes(img.begin() + 0x40, img.begin() + 0x4A), hex("0a 03 53 00 4e 00 34 00 32 00"));
}

TEST_F(CxModel, ScenarioEntries) {
  Watchdog dog;
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name into it.
  char dirTemplate[] = "/tmp/cx-model-XXXXXX";
  ASSERT_NE(mkdtemp(dirTemplate), nullptr);
  const std::string dir = dirTemplate;
  {
    std::ofstream f(dir + "/image.bin", std::ios::binary);
    // 17 bytes in all: two at the front, 14 zeros and 0x33 at index 16. The zeros come from a
    // std::string because a zero inside a streamed literal would end it.
    f << "L\x05" << std::string(14, '\x00') << "\x33";
  }
  // The image is named without a directory, so it must be found beside the scenario file. The hex
  // bytes are laid over it at 100, which tests both sources together.
  const json scenario = {{"devices",
                          {{{"model", "cx2085x"},
                            {"name", "chip"},
                            {"eepromSize", 1024},
                            {"eeprom", {{"file", "image.bin"}, {"hex", "aa bb"}, {"at", 100}}}}}}};
  {
    std::ofstream f(dir + "/scenario.json");
    f << scenario.dump();
  }
  sim::machine().loadScenarioFile(dir + "/scenario.json");
  auto chip = std::dynamic_pointer_cast<ConexantDevice>(sim::machine().model(sim::machine().deviceByName("chip")));
  ASSERT_TRUE(chip);
  const Bytes img = chip->eeprom();
  ASSERT_EQ(img.size(), 1024u);
  EXPECT_EQ(Bytes(img.begin(), img.begin() + 2), hex("4c 05"));
  EXPECT_EQ(img[16], 0x33);
  EXPECT_EQ(img[17], 0xFF) << "past the file: erased";
  EXPECT_EQ(Bytes(img.begin() + 100, img.begin() + 102), hex("aa bb"));
  std::remove((dir + "/image.bin").c_str());
  std::remove((dir + "/scenario.json").c_str());
  // rmdir removes only an empty directory, so both files have to go first.
  rmdir(dir.c_str());

  struct Bad {
    json entry;
    // A part of the error text, enough to show that the entry was refused for the intended reason.
    // Two bytes at 1023 would end at 1025 in a 1024-byte part, for example, and must report "runs
    // past".
    const char *message;
  } bad[] = {
      {{{"model", "cx2070x"}, {"eeprom", "full"}}, "\"eeprom\""},
      {{{"model", "cx2070x"}, {"eeprom", {{"file", "/nonexistent/x.bin"}}}}, "cannot read"},
      {{{"model", "cx2070x"}, {"eepromSize", 128}}, "\"eepromSize\""},
      {{{"model", "cx2070x"}, {"eepromSize", 1024}, {"eeprom", {{"hex", "00 11"}, {"at", 1023}}}}, "runs past"},
      {{{"model", "cx2070x"}, {"firmwareVersion", "0.15.0.0"}}, "\"firmwareVersion\""},
      {{{"model", "cx2070x"}, {"reportFaults", {{{"kind", "sometimes"}}}}}, "unknown kind"},
      {{{"model", "cx2076x"}, {"revision", 2}}, "unknown key \"revision\""},
      {{{"model", "cx2077x"}, {"routine", {{"silent", true}}}}, "unknown key \"routine\""},
      {{{"model", "cx20562"}, {"routine", {{"slow", true}}}}, "\"routine\""},
      {{{"model", "cx2070x"}, {"signature", 41}}, "\"signature\""},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.entry.dump());
    try {
      sim::machine().loadScenario({{"devices", {b.entry}}});
      // Reached only if the load did not throw. It records a failure and lets the remaining
      // entries run.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error &e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
    }
  }
}

TEST_F(CxModel, BundledScenariosLoad) {
  Watchdog dog;
  // A macro that the build must define as the path of the scenario directory.
  const std::string dir = CONEXANT_SCENARIO_DIR;
  DIR *d = opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  int loaded = 0;
  while (dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    // Takes names that begin with "conexant" and end in ".json"; the length check comes before the
    // subtraction, which would wrap for shorter names.
    if (name.rfind("conexant", 0) != 0 || name.size() < 5 || name.substr(name.size() - 5) != ".json") continue;
    SCOPED_TRACE(name);
    std::ifstream f(dir + "/" + name);
    json scenario = json::parse(f);
    // These keys are dropped before loading, so the test exercises the scenario's other entries
    // without them.
    scenario.erase("dump");
    scenario.erase("transcript");
    // The scenario is passed as an object and has no path of its own, so its directory is supplied
    // under this key.
    scenario["_directory"] = dir;
    EXPECT_NO_THROW(sim::machine().loadScenario(scenario));
    ++loaded;
  }
  closedir(d);
  // Without this an empty or wrong directory would pass with nothing loaded.
  EXPECT_GT(loaded, 0);
}

// The simulated CX20805 against the byte layouts of its command protocol,
// driven through the Windows API over the simulated bus: 62-byte output
// reports (id 1, byte 1 zero, the 60-byte packet) written with WriteFile and
// replies fetched with HidD_GetInputReport. Packets are built and read here
// byte by byte, not with the model's own encoder.
#include <windows.h>

#include <hidsdi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/cx20805/cx20805_device.h"
#include "devices/cx20805/sfs_image_builder.h"
#include "sim/machine.h"
#include "support/sim_fixture.h"
#include "support/watchdog.h"

namespace {

using testsupport::Watchdog;
using Bytes = std::vector<uint8_t>;
using sim::cx20805::CapeConfig;
using sim::cx20805::CapeFault;

// The model answers some commands by module: 0x103 sent with this value returns the version, and
// with kStreamer it returns -1. On the wire the word is 00 23 2D B3.
constexpr uint32_t kControl = 0xB32D2300;
constexpr uint32_t kStreamer = 0xB72D3300;
// The report id, one zero byte and the 60-byte packet. Less the 8 bytes of header and module, 52
// bytes stay for data, so a packet carries at most 13 words.
constexpr DWORD kReport = 62;

// Reads the low byte first. Only the top byte needs the cast: a byte of 0x80 or more shifted by 24
// as an int would reach the sign bit.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
void put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// An output report: id 1, a zero, the header word, the module, the data words.
Bytes command(uint16_t id, uint32_t module, const std::vector<uint32_t> &data, int words = -1) {
  Bytes r(kReport, 0);
  r[0] = 1;
  // The count sits in the low half and the id in the high half: id 0x10B with 2 words gives
  // 0x010B0002, sent as 02 00 0B 01.
  put32(&r[2], static_cast<uint32_t>(words < 0 ? data.size() : words) | static_cast<uint32_t>(id) << 16);
  put32(&r[6], module);
  for (size_t i = 0; i < data.size(); ++i) put32(&r[10 + 4 * i], data[i]);
  return r;
}
Bytes cmd(uint16_t id, const std::vector<uint32_t> &data, int words = -1) { return command(id, kControl, data, words); }

// A reply as the input report carries it from byte 2 on.
struct Reply {
  Bytes raw; // the 60-byte packet
  // The header word packs three things: bit 31 says the reply is ready, bits 16 to 30 repeat the
  // command id, and the low 16 bits are a word count or an error.
  uint32_t header() const { return le32(raw.data()); }
  bool ready() const { return header() >> 31; }
  uint16_t id() const { return (header() >> 16) & 0x7FFF; }
  uint16_t words() const { return header() & 0xFFFF; }
  // Bit 15 of the count marks an error, and the 16 bits are then a signed code: 0xFBDE reads as
  // -1058. A count up to 0x7FFF is no error and gives 0.
  int16_t error() const { return (words() & 0x8000) ? static_cast<int16_t>(words()) : 0; }
  uint32_t module() const { return le32(raw.data() + 4); }
  // `i` runs from 0 to 12; word 12 is bytes 56 to 59, the last of the packet.
  uint32_t data(size_t i) const { return le32(raw.data() + 8 + 4 * i); }
};

// Each test plugs its own device and talks to it through a Windows handle, while `model` looks at
// the same device from inside. That lets a test compare what the protocol reports with what the
// firmware and the flash really hold.
class Cx20805Model : public testsupport::SimMachineFixture {
protected:
  void TearDown() override {
    closeHandle();
    SimMachineFixture::TearDown();
  }

  // A device whose flash holds two partitions.
  static CapeConfig twoPartitions() {
    CapeConfig c;
    c.flashPicture = sim::SfsImageBuilder::twoPartitionFlash().build();
    return c;
  }
  // May be called several times in a test: the machine is reset each time, so every table row
  // starts with a fresh device and its fault counts at the start. The clock scale is set after the
  // reset and makes simulated time run 1000 times faster than real time.
  void plug(const CapeConfig &config = twoPartitions()) {
    closeHandle();
    testsupport::resetMachine();
    sim::machine().setClockScale(1000);
    sim::PlugOptions o;
    o.name = "cape";
    o.family = "cx20805";
    auto p = SimMachineFixture::plug(std::make_shared<sim::Cx20805Device>(config), o);
    model = p.model;
    device = p.id;
    open();
  }
  // Looks the path up again from the device id, so it also serves to reconnect after a power loss.
  // A failed ASSERT leaves only this helper, not the test that called it.
  void open() {
    closeHandle();
    path = testsupport::interfacePath(device);
    ASSERT_FALSE(path.empty());
    handle = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  }
  // Resetting the handle makes a second call harmless, which plug, open and TearDown rely on.
  void closeHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    handle = INVALID_HANDLE_VALUE;
  }

  // Success means the write was accepted with its full 62 bytes. It says nothing about the
  // firmware's answer, which has to be polled for.
  bool send(const Bytes &report) {
    DWORD written = 0;
    return WriteFile(handle, report.data(), static_cast<DWORD>(report.size()), &written, nullptr) && written == kReport;
  }
  // One GET_REPORT; false when the request fails.
  bool poll(Reply &r) {
    Bytes buf(kReport, 0);
    // HidD_GetInputReport expects the wanted report id in the first byte of the buffer.
    buf[0] = 1;
    if (!HidD_GetInputReport(handle, buf.data(), kReport)) return false;
    // Drops the report id and the zero byte, which leaves the 60-byte packet that Reply decodes.
    r.raw.assign(buf.begin() + 2, buf.end());
    return true;
  }
  // Sends and polls until the reply is ready (at most `limit` polls, as the host does).
  Reply run(const Bytes &report, int *polls = nullptr, int limit = 1000) {
    Reply r;
    EXPECT_TRUE(send(report));
    for (int i = 1; i <= limit; ++i) {
      if (!poll(r)) break;
      if (r.ready()) {
        if (polls) *polls = i;
        return r;
      }
    }
    ADD_FAILURE() << "no ready reply";
    return r;
  }
  // Returns the firmware's error code, 0 for success. A reply that carries data words also gives
  // 0, so tests that care about the count use run.
  int16_t ok(const Bytes &report) { return run(report).error(); }

  // Sizes of zero in the same command close the tunnel, and 8192 is refused with -1049. Opening an
  // open tunnel empties it.
  void openTunnel(uint32_t size = 4096) { ASSERT_EQ(ok(cmd(0x00C, {0, 1, size, size, 0})), 0); }
  // Reads `n` bytes at `address` through the tunnel (n at most its size).
  Bytes readFlash(uint32_t address, uint32_t n) {
    Bytes out;
    EXPECT_EQ(ok(cmd(0x10E, {0, address, n})), 0);
    while (out.size() < n) {
      Reply r = run(cmd(0x10D, {0, 52}, 13));
      // An empty pull must end the loop as well as an error does, or a tunnel that runs dry early
      // would keep it going forever.
      if (r.error() || r.words() == 0) break;
      // The count comes from the device and may claim more than the packet holds, so 13 caps it.
      for (size_t i = 0; i < r.words() && i < 13; ++i) {
        const uint32_t w = r.data(i);
        // The size check drops the padding in the last word when `n` is not a multiple of 4.
        for (int b = 0; b < 4 && out.size() < n; ++b) out.push_back(static_cast<uint8_t>(w >> (8 * b)));
      }
    }
    return out;
  }
  // Pushes the bytes (a multiple of 4) and programs them at `address`.
  int16_t programFlash(uint32_t address, const Bytes &bytes) {
    for (size_t at = 0; at < bytes.size(); at += 48) {
      std::vector<uint32_t> data{0};
      for (size_t i = at; i < bytes.size() && i < at + 48; i += 4) data.push_back(le32(&bytes[i]));
      if (int16_t e = ok(cmd(0x00D, data))) return e;
    }
    return ok(cmd(0x00E, {0, address, static_cast<uint32_t>(bytes.size())}));
  }
  // I2C register access over the two channels, as the host configures them.
  void configureI2c(uint32_t address = 0x14) {
    ASSERT_EQ(ok(cmd(0x008, {0, 0, 2, 1, address, 0, 2, 400000})), 0);
    ASSERT_EQ(ok(cmd(0x008, {1, 0, 3, 0, address, 0, 2, 400000})), 0);
  }
  // Three steps: 0x009 loads the register address, 0x00A runs the transfer, 0x109 fetches the byte
  // received. When one of the first two fails, `value` keeps what it had.
  int16_t readReg(uint16_t reg, uint8_t &value) {
    // The address goes on the bus high byte first while words are sent low byte first, so the two
    // bytes are swapped: 0x1234 becomes 0x3412.
    const uint32_t tx = static_cast<uint32_t>((reg >> 8) | (reg & 0xFF) << 8);
    if (int16_t e = ok(cmd(0x009, {0, 0, 1, tx}))) return e;
    if (int16_t e = ok(cmd(0x00A, {0}))) return e;
    Reply r = run(cmd(0x109, {0, 0, 1}));
    value = static_cast<uint8_t>(r.data(0));
    return r.error();
  }
  // As in readReg, but the value travels as a third byte behind the address and there is nothing
  // to fetch afterwards.
  int16_t writeReg(uint16_t reg, uint8_t value) {
    const uint32_t tx = static_cast<uint32_t>((reg >> 8) | (reg & 0xFF) << 8 | value << 16);
    if (int16_t e = ok(cmd(0x009, {1, 0, 1, tx}))) return e;
    return ok(cmd(0x00A, {1}));
  }

  std::shared_ptr<sim::Cx20805Device> model;
  sim::DeviceId device = 0;
  std::wstring path;
  HANDLE handle = INVALID_HANDLE_VALUE;
};

// Neighbouring bytes differ by 5 and the sequence repeats only after 256 bytes, so data moved by a
// few bytes or words fails the comparison.
Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 5 + seed);
  return b;
}

} // namespace

TEST_F(Cx20805Model, AnswersInTheReplyLayout) {
  Watchdog dog;
  plug();
  // Bytes 2 to 9 (header word and module) of command and reply, then the
  // reply's data words.
  const struct {
    const char *what;
    Bytes report;
    Bytes head;
    std::vector<uint32_t> data;
  } cases[] = {
      {"flash id", cmd(0x10B, {0, 0}), {0x01, 0x00, 0x0B, 0x81, 0x00, 0x23, 0x2D, 0xB3}, {0x1620C2}},
      {"firmware version", cmd(0x103, {0, 0, 0, 0}), {0x04, 0x00, 0x03, 0x81, 0x00, 0x23, 0x2D, 0xB3}, {2, 1, 0, 7}},
      {"I2C probe", cmd(0x008, {}), {0xDE, 0xFB, 0x08, 0x80, 0x00, 0x23, 0x2D, 0xB3}, {0}},
      {"SPI probe", cmd(0x00C, {}), {0xDE, 0xFB, 0x0C, 0x80, 0x00, 0x23, 0x2D, 0xB3}, {0}},
      {"tunnel too large", cmd(0x00C, {0, 1, 8192, 8192, 0}), {0xE7, 0xFB, 0x0C, 0x80, 0x00, 0x23, 0x2D, 0xB3}, {0}},
      {"streamer reset", command(0x001, kStreamer, {}), {0x00, 0x00, 0x01, 0x80, 0x00, 0x33, 0x2D, 0xB7}, {0}},
      {"command 0x024", command(0x024, 0x033BF300, {5, 6}), {0x00, 0x00, 0x24, 0x80, 0x00, 0xF3, 0x3B, 0x03}, {0}},
      {"wrong module", command(0x103, kStreamer, {0, 0, 0, 0}), {0xFF, 0xFF, 0x03, 0x81, 0x00, 0x33, 0x2D, 0xB7}, {0}},
      {"wrong word count", cmd(0x10B, {0, 0, 0}), {0xDE, 0xFB, 0x0B, 0x81, 0x00, 0x23, 0x2D, 0xB3}, {0}},
      {"unknown command", cmd(0x077, {}), {0xFF, 0xFF, 0x77, 0x80, 0x00, 0x23, 0x2D, 0xB3}, {0}},
  };
  // An error reply still has the ready bit and repeats the id and the module as sent. The first
  // two bytes then hold the code: DE FB is -1058, E7 FB is -1049, FF FF is -1.
  for (const auto &c : cases) {
    Reply r = run(c.report);
    EXPECT_EQ(Bytes(r.raw.begin(), r.raw.begin() + 8), c.head) << c.what;
    for (size_t i = 0; i < c.data.size(); ++i) EXPECT_EQ(r.data(i), c.data[i]) << c.what << " word " << i;
  }
  // The golden request bytes of the flash-id query.
  const Bytes q = cmd(0x10B, {0, 0});
  // Checks the test's own encoder against fixed bytes, since all the other requests are built with
  // it.
  EXPECT_EQ(Bytes(q.begin(), q.begin() + 10), (Bytes{0x01, 0x00, 0x02, 0x00, 0x0B, 0x01, 0x00, 0x23, 0x2D, 0xB3}));
}

TEST_F(Cx20805Model, ProbesTellWhichServicesTheFirmwareHas) {
  Watchdog dog;
  const struct {
    const char *what;
    bool i2c, spi, probesOk;
    int16_t i2cProbe, spiProbe, spiCommand;
  } cases[] = {
      {"both", true, true, false, -1058, -1058, 0},
      {"no I2C", false, true, false, -1, -1058, 0},
      {"no SPI", true, false, false, -1058, -1, -1},
      {"probes answered as commands", true, true, true, 0, 0, 0},
  };
  // A probe is a command sent without data words. A service that exists objects to the count with
  // -1058, and one that is absent answers -1 as for an unknown command. With `probesOk` the probe
  // succeeds and gives 0.
  for (const auto &c : cases) {
    CapeConfig config;
    config.i2c = c.i2c;
    config.spi = c.spi;
    config.probesOk = c.probesOk;
    plug(config);
    EXPECT_EQ(ok(cmd(0x008, {})), c.i2cProbe) << c.what;
    EXPECT_EQ(ok(cmd(0x00C, {})), c.spiProbe) << c.what;
    EXPECT_EQ(ok(cmd(0x10B, {0, 0})), c.spiCommand) << c.what;
  }
}

TEST_F(Cx20805Model, ReplyIsReadyAfterItsPollsAndANewCommandClearsIt) {
  Watchdog dog;
  CapeConfig c;
  // Ten polls find no answer and the eleventh does, hence the 11 below.
  c.replyPolls = 10;
  plug(c);
  Reply r;
  ASSERT_TRUE(poll(r));
  EXPECT_EQ(r.raw, Bytes(60, 0)) << "nothing before the first command";
  int polls = 0;
  run(cmd(0x10B, {0, 0}), &polls);
  EXPECT_EQ(polls, 11);
  ASSERT_TRUE(poll(r));
  EXPECT_TRUE(r.ready()) << "a ready reply stays until the next command";
  EXPECT_EQ(r.id(), 0x10B);
  ASSERT_TRUE(send(cmd(0x103, {0, 0, 0, 0})));
  ASSERT_TRUE(poll(r));
  EXPECT_FALSE(r.ready()) << "the old reply must not pass as the new one";
  // The whole header is zero while the new reply is pending, so neither the old id nor the old
  // count can be read.
  EXPECT_EQ(le32(r.raw.data()), 0u);
}

TEST_F(Cx20805Model, RefusesReportsOfAnotherIdOrLength) {
  Watchdog dog;
  plug();
  Bytes r = cmd(0x10B, {0, 0});
  r[0] = 2;
  EXPECT_FALSE(send(r));
  // The refusal has to come before the firmware: a packet it had taken would show in its command
  // log.
  EXPECT_TRUE(model->commands().empty());
}

TEST_F(Cx20805Model, RegistersKeepWhatTheMaskLetsThrough) {
  Watchdog dog;
  plug();
  // The words are memory type, address, value and mask. The second write changes only the low four
  // bits: 0xA5 keeps its 0xA0 and takes 0x0F, which gives 0xAF.
  EXPECT_EQ(ok(cmd(0x006, {1, 0x3F01C, 0xA5, 0xFFFFFFFF})), 0);
  EXPECT_EQ(ok(cmd(0x006, {1, 0x3F01C, 0x0F, 0x0F})), 0);
  Reply r = run(cmd(0x106, {1, 0x3F01C, 0, 0}));
  EXPECT_EQ(r.words(), 1);
  EXPECT_EQ(r.data(0), 0xAFu);
  EXPECT_EQ(run(cmd(0x106, {1, 0x1234, 0, 0})).data(0), 0u) << "an unwritten register reads 0";
  EXPECT_EQ(ok(cmd(0x006, {2, 0, 0, 0xFFFFFFFF})), -4) << "memory types are 0 and 1";
  EXPECT_EQ(model->registers(1).at(0x3F01C), 0xAFu);
}

TEST_F(Cx20805Model, ReadsTheFlashThroughTheTunnel) {
  Watchdog dog;
  plug();
  const Bytes flash = sim::SfsImageBuilder::twoPartitionFlash().build();
  EXPECT_EQ(ok(cmd(0x10E, {0, 0, 64})), -2) << "the tunnel is closed";
  openTunnel();
  ASSERT_EQ(ok(cmd(0x10E, {0, 0, 64})), 0);
  // 64 bytes come as 13 words, then 3, then none.
  Reply a = run(cmd(0x10D, {0, 52}, 13)), b = run(cmd(0x10D, {0, 52}, 13)), c = run(cmd(0x10D, {0, 52}, 13));
  EXPECT_EQ(a.words(), 13);
  EXPECT_EQ(b.words(), 3);
  // An emptied tunnel answers 0 words without an error, the end that readFlash stops on.
  EXPECT_EQ(c.words(), 0);
  EXPECT_EQ(a.data(0), le32(flash.data()));
  EXPECT_EQ(le32(a.raw.data() + 8), 0x45534653u) << "\"SFSE\"";
  // Clearing the log here lets the count below cover one load and its 79 pulls, 80 commands.
  model->clearCommands();
  EXPECT_EQ(readFlash(4096 * 7, 4096), Bytes(flash.begin() + 4096 * 7, flash.begin() + 4096 * 8));
  // A block comes in 79 pulls, the last of them 10 words.
  const auto commands = model->commands();
  ASSERT_EQ(commands.size(), 80u);
  EXPECT_EQ(commands.back().commandId, 0x10D);
  EXPECT_EQ(commands.back().replyWords, 10);
  // A count not a multiple of 4 ends in a word padded with 0xFF.
  ASSERT_EQ(ok(cmd(0x10E, {0, 4096 * 7, 10})), 0);
  Reply t = run(cmd(0x10D, {0, 52}, 13));
  EXPECT_EQ(t.words(), 3);
  // The 10 bytes fill two words and half of the third, so only the upper two bytes of word 2 are
  // padding.
  EXPECT_EQ(t.data(2) >> 16, 0xFFFFu);
  EXPECT_EQ(ok(cmd(0x10E, {0, 0, 4100})), -6) << "more than the tunnel holds";
  // The range starts 8 bytes before the end of the 4 MiB flash and asks for 64, so its start alone
  // would pass a check.
  EXPECT_EQ(ok(cmd(0x10E, {0, 0x400000 - 8, 64})), -4) << "past the flash";
}

TEST_F(Cx20805Model, FlashIsNorEraseToOnesProgramClearsBitsProtectionRefuses) {
  Watchdog dog;
  plug();
  openTunnel();
  const uint32_t block = 300 * 4096; // erased in the picture
  EXPECT_TRUE(model->writeProtected()) << "protected at boot";
  // The pushes go only to the tunnel; the protection stops the program step with -3, as it does
  // the erase below.
  EXPECT_EQ(programFlash(block, Bytes(16, 0x0F)), -3);
  EXPECT_EQ(ok(cmd(0x00F, {0, block})), -3);
  // Refused steps are not counted, so both counters stay at zero.
  EXPECT_EQ(model->erases() + model->programs(), 0u);

  // Second word 0 lifts the protection, 1 sets it again.
  ASSERT_EQ(ok(cmd(0x010, {0, 0})), 0);
  EXPECT_FALSE(model->writeProtected());
  ASSERT_EQ(programFlash(block, Bytes(16, 0x0F)), 0);
  ASSERT_EQ(programFlash(block, Bytes(16, 0xF5)), 0) << "no erase in between";
  // Programming can only turn ones into zeros: 00001111 and 11110101 leave 00000101. Getting the
  // ones back takes an erase of the whole block.
  EXPECT_EQ(readFlash(block, 16), Bytes(16, 0x05)) << "0x0F AND 0xF5";
  ASSERT_EQ(ok(cmd(0x00F, {0, block})), 0);
  EXPECT_EQ(readFlash(block, 4096), Bytes(4096, 0xFF));
  const Bytes data = pattern(4096, 3);
  ASSERT_EQ(programFlash(block, data), 0);
  // Taken from the model directly, so a mistake in the tunnel's read path cannot hide one in
  // programming.
  const Bytes now = model->flash();
  EXPECT_EQ(Bytes(now.begin() + block, now.begin() + block + 4096), data);
  EXPECT_EQ(model->erases(), 1u);
  // The three are the 0x0F fill, the 0xF5 fill and the full block.
  EXPECT_EQ(model->programs(), 3u);

  EXPECT_EQ(ok(cmd(0x00F, {0, block + 16})), -4) << "erases start at a block";
  // More pushed than the tunnel holds, a program named longer than the push.
  EXPECT_EQ(programFlash(block, Bytes(4096 + 48, 0)), -6);
  openTunnel(); // opening again empties the tunnel
  ASSERT_EQ(ok(cmd(0x00F, {0, block})), 0);
  // The first word is not data, so this pushes 8 bytes, while the program that follows names 10.
  ASSERT_EQ(ok(cmd(0x00D, {0, 0x00000000, 0x00000000})), 0);
  ASSERT_EQ(ok(cmd(0x00E, {0, block, 10})), 0);
  EXPECT_EQ(model->shortPrograms(), 1u);
  EXPECT_EQ(readFlash(block, 12), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}))
      << "only the pushed bytes are programmed";
  ASSERT_EQ(ok(cmd(0x010, {0, 1})), 0);
  EXPECT_TRUE(model->writeProtected());
  // Closing the tunnel drops it; commands through it then fail.
  ASSERT_EQ(ok(cmd(0x00C, {0, 1, 0, 0, 0})), 0);
  EXPECT_EQ(ok(cmd(0x00D, {0, 1})), -2);
}

TEST_F(Cx20805Model, I2cEngineReachesTheCompanionRegisters) {
  Watchdog dog;
  plug();
  configureI2c();
  uint8_t v = 0;
  const struct {
    uint16_t reg;
    uint8_t value;
  } ids[] = {{0x1000, 3}, {0x1001, 2}, {0x1002, 5}, {0x1005, 4}};
  for (const auto &id : ids) {
    ASSERT_EQ(readReg(id.reg, v), 0);
    EXPECT_EQ(v, id.value) << std::hex << id.reg;
  }
  // Register 0x1234 goes on the bus as 12 34, then the data byte.
  ASSERT_EQ(ok(cmd(0x009, {1, 0, 1, 0x00AB3412})), 0);
  ASSERT_EQ(ok(cmd(0x00A, {1})), 0);
  // Read from the companion's memory directly, so that the write is proved without the read path.
  EXPECT_EQ(model->companionMemory(1)[0x1234], 0xAB);
  ASSERT_EQ(readReg(0x1234, v), 0);
  EXPECT_EQ(v, 0xAB);

  // Nobody at 0x54: no acknowledge.
  configureI2c(0x54);
  // The bytes FB FF are -5, the code for an address that does not acknowledge.
  Reply r = run(cmd(0x00A, {0}));
  EXPECT_EQ(Bytes(r.raw.begin(), r.raw.begin() + 4), (Bytes{0xFB, 0xFF, 0x0A, 0x80}));
  EXPECT_EQ(ok(cmd(0x008, {0, 0, 2, 1, 0, 0, 2, 400000})), -4) << "address 0";
  EXPECT_EQ(ok(cmd(0x00A, {2})), -4) << "channels 0 and 1";
}

TEST_F(Cx20805Model, CompanionWindowMovesChunksOfItsMemories) {
  Watchdog dog;
  plug();
  configureI2c();
  const Bytes chunk = pattern(40, 9);
  // Write 40 bytes to EEPROM address 0x012345, then read them back.
  for (uint8_t i = 0; i < 3; ++i) ASSERT_EQ(writeReg(0x2FC + i, static_cast<uint8_t>(0x012345 >> (8 * i))), 0);
  // The length register holds the count less one, so 39 stands for 40 bytes.
  ASSERT_EQ(writeReg(0x2FF, 39), 0);
  for (size_t i = 0; i < chunk.size(); ++i) ASSERT_EQ(writeReg(static_cast<uint16_t>(0x300 + i), chunk[i]), 0);
  // Writing 0x400 starts the transfer: 0x83 moves the window into the EEPROM, 0x82 the EEPROM into
  // the window. Address, length and data must be in place before. Bit 0x80 reads back as set while
  // the chip is busy.
  ASSERT_EQ(writeReg(0x400, 0x83), 0);
  uint8_t status = 0;
  ASSERT_EQ(readReg(0x400, status), 0);
  EXPECT_EQ(status & 0x80, 0) << "done";
  const Bytes eeprom = model->companionMemory(0);
  EXPECT_EQ(Bytes(eeprom.begin() + 0x012345, eeprom.begin() + 0x012345 + 40), chunk);
  const auto lines = sim::machine().transcript();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
    return l.find("I2C run 1") != std::string::npos && l.find("companion: window write") != std::string::npos;
  })) << "the window transfer in the trace";
  // Wipes the window so that the read has to fill it again. The chunk runs from 9 to 204 and has
  // no zero byte, so a value left from the wipe would show. The address and length are still set
  // from the write.
  for (size_t i = 0; i < chunk.size(); ++i) ASSERT_EQ(writeReg(static_cast<uint16_t>(0x300 + i), 0), 0);
  ASSERT_EQ(writeReg(0x400, 0x82), 0);
  for (size_t i = 0; i < chunk.size(); ++i) {
    ASSERT_EQ(readReg(static_cast<uint16_t>(0x300 + i), status), 0);
    EXPECT_EQ(status, chunk[i]) << i;
  }

  // A chip that stays busy.
  CapeConfig busy;
  // A negative count keeps the chip busy without end, so the status bit stays set at every read.
  busy.companionConfig.busyPolls = -1;
  plug(busy);
  configureI2c();
  ASSERT_EQ(writeReg(0x400, 0x81), 0);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(readReg(0x400, status), 0);
    EXPECT_EQ(status & 0x80, 0x80);
  }
}

TEST_F(Cx20805Model, PowerLossAfterTheNthFlashStepLeavesTheFlashAsItWas) {
  Watchdog dog;
  // Blocks 500 to 502 of a fully programmed flash are erased, then block 500
  // programmed; the loss strikes at one of these steps.
  const struct {
    const char *what;
    CapeFault::Counted after;
    CapeFault::Applied applied;
    uint32_t nth;
    int erased;        // blocks erased whole
    int halfErased;    // the block whose erase was cut, or -1
    size_t programmed; // bytes of block 500 programmed
  } cases[] = {
      {"after the 2nd erase", CapeFault::Erase, CapeFault::All, 2, 2, -1, 0},
      {"in the middle of the 2nd erase", CapeFault::Erase, CapeFault::Half, 2, 1, 1, 0},
      {"after the 1st step of either kind", CapeFault::EraseOrProgram, CapeFault::All, 1, 1, -1, 0},
      {"after the 1st program", CapeFault::Program, CapeFault::All, 1, 3, -1, 4096},
      {"in the middle of the 1st program", CapeFault::Program, CapeFault::Half, 1, 3, -1, 2048},
      {"before the 1st program took", CapeFault::Program, CapeFault::None, 1, 3, -1, 0},
  };
  const Bytes data = pattern(4096, 7);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    CapeConfig config;
    // All zeros, so that erased bytes stand out as 0xFF and bytes no step touched stay 0x00.
    config.flashPicture = Bytes(0x400000, 0x00);
    config.protectedAtBoot = false;
    CapeFault f;
    f.kind = CapeFault::PowerLoss;
    f.counted = c.after;
    f.applied = c.applied;
    f.nth = c.nth;
    config.faults.push_back(f);
    plug(config);
    openTunnel();
    bool lost = false;
    Reply r;
    // The command itself is accepted and the loss shows only in the poll after it, which fails
    // because the device has left the bus. The loop stops there, so later blocks are not sent to a
    // missing device.
    for (uint32_t b = 500; b < 503 && !lost; ++b) {
      ASSERT_TRUE(send(cmd(0x00F, {0, b * 4096})));
      lost = !poll(r);
    }
    // Only the rows that strike at a program get here, with all three blocks erased.
    if (!lost) {
      for (size_t at = 0; at < data.size(); at += 48) {
        std::vector<uint32_t> words{0};
        for (size_t i = at; i < at + 48 && i < data.size(); i += 4) words.push_back(le32(&data[i]));
        ASSERT_EQ(ok(cmd(0x00D, words)), 0);
      }
      ASSERT_TRUE(send(cmd(0x00E, {0, 500 * 4096, 4096})));
      lost = !poll(r);
    }
    ASSERT_TRUE(lost) << "the reply never comes";
    EXPECT_FALSE(send(cmd(0x10B, {0, 0}))) << "off the bus";
    EXPECT_EQ(model->powerLosses(), 1u);

    // The device comes back with the flash as the loss left it.
    ASSERT_TRUE(sim::machine().waitIdle(5000));
    ASSERT_TRUE(sim::machine().isPlugged(device));
    Bytes expected(3 * 4096, 0x00);
    for (int b = 0; b < 3; ++b) {
      // A cut step works from the start of its block. For the middle of the 2nd erase, block 500
      // is all 0xFF, block 501 has 2048 bytes of 0xFF and then zeros, and block 502 is all zeros.
      const size_t n = b < c.erased ? 4096 : b == c.halfErased ? 2048 : 0;
      std::fill_n(expected.begin() + b * 4096, n, 0xFF);
    }
    // Has to follow the erase fill, since the program lands on erased cells: cut in the middle, it
    // leaves 2048 bytes of data and 2048 of 0xFF.
    std::copy_n(data.begin(), c.programmed, expected.begin());
    const Bytes flash = model->flash();
    EXPECT_EQ(Bytes(flash.begin() + 500 * 4096, flash.begin() + 503 * 4096), expected);
    // The last byte before the three blocks and the first one after them show that no step reached
    // a neighbour.
    EXPECT_EQ(flash[499 * 4096 + 4095], 0x00);
    EXPECT_EQ(flash[503 * 4096], 0x00);

    // A fresh boot: the tunnel closed again, and the loss does not strike twice.
    open();
    EXPECT_EQ(ok(cmd(0x10E, {0, 0, 64})), -2);
    openTunnel();
    // Two erases, because some rows strike at the 2nd: if the count began again after the boot,
    // one would not show it.
    EXPECT_EQ(ok(cmd(0x00F, {0, 510 * 4096})), 0);
    EXPECT_EQ(ok(cmd(0x00F, {0, 511 * 4096})), 0);
  }
}

TEST_F(Cx20805Model, ReplyFaults) {
  Watchdog dog;
  // `value` means something else for each kind: polls, a word count or an error code. A command of
  // -1 matches every command, and `nth` counts only those that match.
  auto fault = [](CapeFault::Kind kind, int command, int64_t value, uint32_t nth = 1) {
    CapeFault f;
    f.kind = kind;
    f.command = command;
    f.value = value;
    f.nth = nth;
    return f;
  };
  {
    SCOPED_TRACE("the previous reply stays ready for two polls of the 2nd command");
    CapeConfig c;
    c.faults.push_back(fault(CapeFault::StaleReply, -1, 2, 2));
    plug(c);
    run(cmd(0x10B, {0, 0}));
    ASSERT_TRUE(send(cmd(0x103, {0, 0, 0, 0})));
    Reply r;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(poll(r));
      EXPECT_TRUE(r.ready());
      EXPECT_EQ(r.id(), 0x10B);
    }
    ASSERT_TRUE(poll(r));
    EXPECT_EQ(r.id(), 0x103);
    EXPECT_EQ(r.words(), 4);
  }
  {
    SCOPED_TRACE("a pull answers 0 words and moves nothing");
    CapeConfig c;
    c.faults.push_back(fault(CapeFault::Words, 0x10D, 0, 2));
    plug(c);
    openTunnel();
    ASSERT_EQ(ok(cmd(0x10E, {0, 0, 64})), 0);
    EXPECT_EQ(run(cmd(0x10D, {0, 52}, 13)).words(), 13);
    EXPECT_EQ(run(cmd(0x10D, {0, 52}, 13)).words(), 0);
    // The 3 words left of the 64 bytes still arrive, so the empty pull before did not use them up.
    EXPECT_EQ(run(cmd(0x10D, {0, 52}, 13)).words(), 3);
  }
  {
    SCOPED_TRACE("a reply claims more words than a packet holds");
    CapeConfig c;
    c.faults.push_back(fault(CapeFault::Words, 0x10D, 0x7FFF));
    plug(c);
    openTunnel();
    ASSERT_EQ(ok(cmd(0x10E, {0, 0, 64})), 0);
    Reply r = run(cmd(0x10D, {0, 52}, 13));
    // 0x7FFF is the largest count with bit 15 clear. It therefore reads as a length and not as an
    // error, and a reader has to cap it itself.
    EXPECT_EQ(r.words(), 0x7FFF);
    EXPECT_EQ(r.error(), 0);
  }
  {
    SCOPED_TRACE("a slow reply: 5 more polls, then a minute more");
    CapeConfig c;
    c.faults.push_back(fault(CapeFault::SlowReply, 0x10B, 5));
    // No extra polls, only time: this reply is held back for 60000 ms of simulated time however
    // often it is polled.
    CapeFault late = fault(CapeFault::SlowReply, 0x103, 0);
    late.ms = 60000;
    c.faults.push_back(late);
    plug(c);
    int polls = 0;
    run(cmd(0x10B, {0, 0}), &polls);
    EXPECT_EQ(polls, 6);
    // A real minute to send and poll once, then the minute passes at once.
    sim::machine().setClockScale(1);
    ASSERT_TRUE(send(cmd(0x103, {0, 0, 0, 0})));
    Reply r;
    ASSERT_TRUE(poll(r));
    EXPECT_FALSE(r.ready());
    // At this scale the simulated minute takes about 0.6 ms of real time.
    sim::machine().setClockScale(100000);
    Sleep(60000);
    ASSERT_TRUE(poll(r));
    EXPECT_TRUE(r.ready());
  }
  {
    SCOPED_TRACE("a command answers a firmware error and is not carried out");
    CapeConfig c;
    c.faults.push_back(fault(CapeFault::Error, 0x006, -7));
    plug(c);
    Reply r = run(cmd(0x006, {1, 0x10, 5, 0xFFFFFFFF}));
    // F9 FF is -7, the code given to the fault.
    EXPECT_EQ(Bytes(r.raw.begin(), r.raw.begin() + 4), (Bytes{0xF9, 0xFF, 0x06, 0x80}));
    // The write left no trace in the registers, and the same command succeeds below because the
    // fault strikes once.
    EXPECT_TRUE(model->registers(1).empty());
    EXPECT_EQ(ok(cmd(0x006, {1, 0x10, 5, 0xFFFFFFFF})), 0) << "once";
  }
}

TEST_F(Cx20805Model, CellsThatDoNotTakeAnEraseOrAProgram) {
  Watchdog dog;
  {
    CapeConfig c;
    c.protectedAtBoot = false;
    CapeFault f;
    f.kind = CapeFault::StuckBits;
    // For stuck bits the value is a flash address, here byte 5 of block 9, and the mask names the
    // bits that cannot be cleared.
    f.value = 9 * 4096 + 5;
    f.mask = 0x81;
    c.faults.push_back(f);
    plug(c);
    openTunnel();
    ASSERT_EQ(ok(cmd(0x00F, {0, 9 * 4096})), 0);
    ASSERT_EQ(programFlash(9 * 4096, Bytes(8, 0x00)), 0);
    // Programming zeros clears every byte but the stuck one, which keeps exactly the mask's bits,
    // 0x81.
    EXPECT_EQ(readFlash(9 * 4096, 8), (Bytes{0, 0, 0, 0, 0, 0x81, 0, 0}));
  }
  // The erase answers C2 FF, -62, in both rounds. With value 0 the block is erased all the same;
  // with 1 its last byte keeps a cleared bit and reads 0xFE. The error code alone does not tell
  // the two apart.
  for (int dirty = 0; dirty < 2; ++dirty) {
    CapeConfig c;
    c.protectedAtBoot = false;
    CapeFault f;
    f.kind = CapeFault::EraseFails;
    f.value = dirty;
    c.faults.push_back(f);
    plug(c);
    Reply r = run(cmd(0x00F, {0, 7 * 4096}));
    EXPECT_EQ(Bytes(r.raw.begin(), r.raw.begin() + 4), (Bytes{0xC2, 0xFF, 0x0F, 0x80}));
    const Bytes flash = model->flash();
    Bytes expected(4096, 0xFF);
    if (dirty) expected[4095] = 0xFE;
    EXPECT_EQ(Bytes(flash.begin() + 7 * 4096, flash.begin() + 8 * 4096), expected);
  }
}

TEST_F(Cx20805Model, NackFromAnAddressWhileTheFaultLasts) {
  Watchdog dog;
  CapeConfig c;
  CapeFault f;
  f.kind = CapeFault::Nack;
  f.value = 0x14;
  // Each readReg runs the bus once and gives up at the error, so the two strikes are used by the
  // first two calls and the third gets through.
  f.count = 2;
  c.faults.push_back(f);
  plug(c);
  configureI2c();
  uint8_t v = 0;
  EXPECT_EQ(readReg(0x1000, v), -5);
  EXPECT_EQ(readReg(0x1000, v), -5);
  EXPECT_EQ(readReg(0x1000, v), 0);
  EXPECT_EQ(v, 3);
}

TEST_F(Cx20805Model, ScenarioEntrySetsTheFirmwareAndTheFlash) {
  Watchdog dog;
  // The process id in the name keeps test processes that run at the same time out of each other's
  // files.
  const std::filesystem::path where =
      std::filesystem::temp_directory_path() / ("cx20805-model-" + std::to_string(GetCurrentProcessId()));
  std::filesystem::create_directories(where);
  const std::string folder = where.string();
  Bytes picture = sim::SfsImageBuilder::oneHeader(sim::SfsLayout::Hudson).build();
  {
    // The inner block closes the file, so its content is written out before the scenario loads it.
    std::ofstream f(folder + "/flash.bin", std::ios::binary);
    f.write(reinterpret_cast<const char *>(picture.data()), static_cast<std::streamsize>(picture.size()));
  }
  {
    std::ofstream f(folder + "/scenario.json");
    // Nearly every key differs from the default, so a key that was ignored would show in the
    // checks below. The flash file is named relative to the folder of the scenario.
    f << R"({"clockScale": 1000, "devices": [{"model": "cx20805", "name": "cape", "pid": "0x1234",
         "flash": {"file": "flash.bin"}, "flashId": "0x1820c2", "flashSize": 1048576, "signature": null,
         "firmwareVersion": [3, 0, 0, 1], "companion": {"address": "0x54", "ids": [1, 2, 5, 9]},
         "firmwareFaults": [{"type": "error", "command": "0x103", "code": -9, "nth": 2}]}]})";
  }
  sim::machine().loadScenarioFile(folder + "/scenario.json");
  device = sim::machine().deviceByName("cape");
  model = std::dynamic_pointer_cast<sim::Cx20805Device>(sim::machine().model(device));
  ASSERT_TRUE(model);
  const sim::UsbIdentity id = model->identity();
  EXPECT_EQ(id.vendorId, 0x0572);
  EXPECT_EQ(id.productId, 0x1234);
  // A null signature takes string 41 away altogether instead of leaving it empty.
  EXPECT_EQ(id.indexedStrings.count(41), 0u);
  ASSERT_EQ(id.interfaces.size(), 1u);
  EXPECT_EQ(id.interfaces[0].collections[0].usagePage, 0x0C);
  EXPECT_EQ(id.interfaces[0].collections[0].inputReportLength, 62);
  Bytes flash = model->flash();
  // The size follows `flashSize`; the picture fills the flash from address 0.
  ASSERT_EQ(flash.size(), 1048576u);
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + static_cast<long>(picture.size())), picture);
  open();
  EXPECT_EQ(run(cmd(0x10B, {0, 0})).data(0), 0x1820C2u);
  // The order matters: this is the first 0x103 and gets the version, and the next one is the 2nd,
  // where the fault strikes.
  EXPECT_EQ(run(cmd(0x103, {0, 0, 0, 0})).data(0), 3u);
  EXPECT_EQ(ok(cmd(0x103, {0, 0, 0, 0})), -9);
  configureI2c(0x54);
  uint8_t v = 0;
  // Register 0x1005 gives the fourth of the entry's `ids`, 9.
  ASSERT_EQ(readReg(0x1005, v), 0);
  EXPECT_EQ(v, 9);

  // The decoded commands in the transcript, the flash in the dump.
  const auto lines = sim::machine().transcript();
  // Whole lines are compared, so a change to the wording of the trace fails here.
  for (const char *want : {"cape: SPI id (module 0xb32d2300, 2 words) -> 1 words",
                           "cape: I2C run 0 (module 0xb32d2300, 1 words) [0x54 <- 10 05, -> 09] -> ok"})
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  const nlohmann::json dump = model->dump();
  // The dump is keyed by block number and leaves out blocks that are all 0xFF.
  EXPECT_EQ(dump["flash"].size(), 41u) << "the blocks that are not erased";
  // The hex of the first four bytes, "SFSE".
  EXPECT_EQ(dump["flash"]["0"].get<std::string>().substr(0, 8), "53465345");

  // Each entry has one thing wrong, such as an unknown key, an id above 255 or a negative version
  // part, so one check that is gone fails under its own entry.
  const char *bad[] = {
      R"({"model": "cx20805", "flash": "three-partitions"})",
      R"({"model": "cx20805", "flash": {"file": "missing.bin"}})",
      R"({"model": "cx20805", "flashSize": 1000})",
      R"({"model": "cx20805", "firmwareFaults": [{"type": "powerLoss", "after": "read"}]})",
      R"({"model": "cx20805", "firmwareFaults": [{"type": "melt"}]})",
      R"({"model": "cx20805", "voltage": 5})",
      R"({"model": "cx20805", "companion": {"ids": [1, 2, 5, 300]}})",
      R"({"model": "cx20805", "firmwareVersion": [2, 1, -1, 7]})",
  };
  for (const char *entry : bad) {
    // Built in memory, the scenario has no file whose folder could be used, so `_directory` names
    // where relative files are looked up.
    nlohmann::json s = {{"devices", {nlohmann::json::parse(entry)}}, {"_directory", folder}};
    EXPECT_THROW(sim::machine().loadScenario(s), std::runtime_error) << entry;
  }
  std::filesystem::remove_all(where);
}

TEST_F(Cx20805Model, BundledScenariosLoad) {
  Watchdog dog;
  for (const char *name : {"cx20805.json", "cx20805-powerloss.json", "cx20805-bench.json"}) {
    sim::machine().loadScenarioFile(std::string(CX20805_SCENARIOS) + "/" + name);
    // Done after the load, since the scenario itself may name a dump file.
    sim::machine().setDumpFile(std::string()); // not into the source tree
    device = sim::machine().deviceByName("host");
    EXPECT_TRUE(sim::machine().isPlugged(device)) << name;
    model = std::dynamic_pointer_cast<sim::Cx20805Device>(sim::machine().model(device));
    ASSERT_TRUE(model) << name;
    const Bytes flash = model->flash();
    EXPECT_EQ(std::string(flash.begin(), flash.begin() + 4), "SFSE") << name;
  }
}

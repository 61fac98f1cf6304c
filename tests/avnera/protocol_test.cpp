// The vendor command frames on the wire, the register-read replies and the
// chip identification, against a generic HID device that records every
// feature report it gets and answers with a canned reply.
#include "avneracommand.h"
#include "devicelistener.h"
#include "vmichip.h"

#include "avnera_support.h"
#include "devices/generic/generic_hid_model.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using avneratest::LogCapture;
using Bytes = std::vector<uint8_t>;

namespace {

// Each test calls plug() first: SetUp only resets the simulated machine, so `device` and `model`
// are null until then.
class AvneraProtocol : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::machine().reset();
        sim::machine().setClockScale(1000);
    }
    void TearDown() override
    {
        // The device object goes before the machine it was opened on is reset.
        device.reset();
        sim::machine().reset();
    }

    // A device with feature reports of `featureLength` bytes (report id included).
    void plug(uint16_t featureLength = 263, std::vector<sim::Fault> faults = {})
    {
        // The length counts the report id, so the default 263 leaves 262 payload bytes, while
        // plug(9) leaves 8.
        auto config = sim::GenericHidConfig::simple(0x1A2B, 0x0A01, 0xFF00, 0, 0, featureLength);
        // The two feature reports of the vendor protocol.
        config.identity.interfaces[0].collections[0].featureReportIds = {0xFF, 0xE4};
        // The model is kept next to the plugged device: tests set canned replies on it and read
        // back the recorded reports while the device is in use.
        model = sim::makeGenericModel(config);
        sim::PlugOptions o;
        // getCount() looks for this name at the start of transcript lines; the two must change
        // together.
        o.name = "chip";
        o.faults = std::move(faults);
        id = sim::machine().plug(model, o);
        // A failed ASSERT returns from plug() only. The test body goes on, then with a null
        // `device`.
        ASSERT_TRUE(sim::machine().waitIdle(5000));
        device = openHidDevice(avneratest::hidPath(id), 3, 3);
        ASSERT_TRUE(device);
    }
    // A reply to feature report 0xFF: status byte, then `value` at payload byte 10.
    void reply(uint8_t status, uint8_t value)
    {
        // Index 0 is the report id, so payload byte 10 is index 11, and 12 bytes are the shortest
        // reply that holds the value.
        Bytes r(12, 0);
        r[0] = 0xFF;
        r[1] = status;
        r[11] = value;
        model->setFeatureReply(0xFF, r);
    }
    // The reports sent, each cut to `n` bytes.
    std::vector<Bytes> sent(size_t n) const
    {
        std::vector<Bytes> out;
        // Reports can carry bytes behind the frame, left from earlier use of the buffer, so tests
        // compare just the first `n`. The min keeps the cut inside a report shorter than that.
        for (const Bytes& f : model->featuresSet())
            out.push_back(Bytes(f.begin(), f.begin() + std::min(n, f.size())));
        return out;
    }
    size_t getCount() const
    {
        size_t n = 0;
        // rfind with position 0 tests for a prefix. Attempts are counted, not successes: a fetch
        // that fails by an injected fault has its line too.
        for (const std::string& line : sim::machine().transcript())
            if (line.rfind("chip: getFeature", 0) == 0)
                ++n;
        return n;
    }

    sim::DeviceId id = 0;
    std::shared_ptr<sim::GenericHidModel> model;
    std::shared_ptr<AbstractHidDevice> device;
};

TEST_F(AvneraProtocol, FramesOnTheWire)
{
    plug();
    struct Case {
        const char* what;
        std::function<bool(const HidDevicePtr&)> send;
        Bytes report;
    };
    // Both length fields are one more than the number of bytes behind them. In "write 1 byte" the
    // inner 0x05 covers 00 E2 F0 0A (4 + 1), and the outer 0x0A, low byte first, covers the nine
    // bytes from the second 0xFF on (9 + 1). A plain command such as reset has no inner part: one
    // byte follows, so its length is 2.
    const Case cases[] = {
        {"reset", [](const HidDevicePtr& d) { return avneraSendCommandByte(d, 0x05); }, {0xFF, 0x02, 0x00, 0x05}},
        {"exit", [](const HidDevicePtr& d) { return avneraSendCommandByte(d, 0x0A); }, {0xFF, 0x02, 0x00, 0x0A}},
        {"command 0x40", [](const HidDevicePtr& d) { return sendVmiCommand40(d); }, {0xFF, 0x02, 0x00, 0x40}},
        {"command 0x70", [](const HidDevicePtr& d) { return sendVmiCommand70(d, true); },
         {0xFF, 0x03, 0x00, 0x70, 0x01}},
        {"command 0x70 off", [](const HidDevicePtr& d) { return sendVmiCommand70(d, false); },
         {0xFF, 0x03, 0x00, 0x70, 0x00}},
        {"commit", [](const HidDevicePtr& d) { return sendVmiCommandByte(d, 0x03); },
         {0xFF, 0x07, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x02, 0x03}},
        {"copy to window", [](const HidDevicePtr& d) { return sendVmiCommandByte(d, 0x84); },
         {0xFF, 0x07, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x02, 0x84}},
        {"erase",
         [](const HidDevicePtr& d) {
             // These four bytes go out as they are. avneraWriteMemory instead builds its own
             // prefix, a zero and the address with its low byte first, so a 1-byte memory write
             // has the same frame length as this erase.
             const uint8_t a[4] = {0x0C, 0, 0, 0};
             return avneraSendWriteCommand(d, a, 4);
         },
         {0xFF, 0x0A, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x05, 0x0C, 0x00, 0x00, 0x00}},
        {"write 1 byte",
         [](const HidDevicePtr& d) { return avneraWriteMemory(d, AvneraMemoryRecord<1>{0xF0E2, {0x0A}}); },
         {0xFF, 0x0A, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x05, 0x00, 0xE2, 0xF0, 0x0A}},
        {"write 2 bytes",
         [](const HidDevicePtr& d) { return avneraWriteMemory(d, AvneraMemoryRecord<2>{0xF0E1, {0x50, 0x05}}); },
         {0xFF, 0x0B, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x06, 0x00, 0xE1, 0xF0, 0x50, 0x05}},
        {"write 4 bytes",
         [](const HidDevicePtr& d) {
             return avneraWriteMemory(d, AvneraMemoryRecord<4>{0xC42E, {0x00, 0x10, 0x00, 0x00}});
         },
         {0xFF, 0x0D, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x08, 0x00, 0x2E, 0xC4, 0x00, 0x10, 0x00, 0x00}},
        {"write 7 bytes",
         [](const HidDevicePtr& d) {
             // Prefix and data make 3 + 7 = 10 bytes, hence the inner length 0x0B; five more bytes
             // in front of them give the outer 0x10.
             return avneraWriteMemory(d, AvneraMemoryRecord<7>{0xC43A, {1, 2, 3, 4, 5, 6, 7}});
         },
         {0xFF, 0x10, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x0B, 0x00, 0x3A, 0xC4, 1, 2, 3, 4, 5, 6, 7}},
        {"write 8 bytes",
         [](const HidDevicePtr& d) {
             return avneraWriteMemory(d, AvneraMemoryRecord<8>{0xC42E, {1, 2, 3, 4, 5, 6, 7, 8}});
         },
         {0xFF, 0x11, 0x00, 0xFF, 0x04, 0x00, 0x00, 0x0C, 0x00, 0x2E, 0xC4, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"chip id request", [](const HidDevicePtr& d) { return requestChipRegister(d, 0x04, 0xF0, 1); },
         {0xFF, 0x0A, 0x00, 0xFD, 0x04, 0x00, 0x00, 0x05, 0x81, 0x04, 0xF0, 0x01}},
    };
    for (const Case& c : cases) {
        // The model collects reports over all cases, so the count from before the call shows that
        // each call sends exactly one report.
        const size_t before = model->featuresSet().size();
        EXPECT_TRUE(c.send(device)) << c.what;
        const auto all = sent(c.report.size());
        // An assertion that stops the test, because back() below needs a report to be there.
        ASSERT_EQ(all.size(), before + 1) << c.what;
        EXPECT_EQ(all.back(), c.report) << c.what;
    }
}

// The long write leaves its data in the report buffer, and the 4-byte command after it overwrites
// just the start. The rest is sent again unchanged, so a receiver has to go by the length field.
TEST_F(AvneraProtocol, OnlyTheFrameIsWrittenIntoAReusedBuffer)
{
    plug();
    ASSERT_TRUE(avneraWriteMemory(device, AvneraMemoryRecord<8>{0x1234, {1, 2, 3, 4, 5, 6, 7, 8}}));
    ASSERT_TRUE(avneraSendCommandByte(device, 0x05));
    const auto reports = model->featuresSet();
    ASSERT_EQ(reports.size(), 2u);
    // Byte 0 needs no change, as both frames use report id 0xFF.
    Bytes expected = reports[0];
    expected[1] = 0x02;
    expected[2] = 0x00;
    expected[3] = 0x05;
    EXPECT_EQ(reports[1], expected);
}

TEST_F(AvneraProtocol, RegisterReplies)
{
    plug();
    struct Case {
        uint8_t status;
        bool ok;
    };
    // Status 0x02 counts as success just like 0x00; 0x01 means that the device had no data.
    for (const Case c : {Case{0x00, true}, Case{0x02, true}, Case{0x01, false}}) {
        LogCapture log;
        reply(c.status, 0x3C);
        // The start value 7 is neither the reply's value nor zero, so it shows that a failed read
        // leaves the output untouched.
        uint32_t value = 7;
        EXPECT_EQ(readChipRegister(value, device, 0x04, 0xF0, 1), c.ok) << int(c.status);
        EXPECT_EQ(value, c.ok ? 0x3Cu : 7u) << int(c.status);
        EXPECT_EQ(log.has("C: Error getting chip type: Device reported no data to send."), !c.ok);
    }
}

TEST_F(AvneraProtocol, ReplyIsFetchedAfterThePause)
{
    plug();
    reply(0x00, 12);
    // Taken before the request, so the measured time includes the pause between request and fetch.
    // The unsigned difference below stays right even if the tick count wraps to zero.
    const DWORD before = GetTickCount();
    uint32_t value = 0;
    ASSERT_TRUE(readChipRegister(value, device, 0x04, 0xF0, 1));
    EXPECT_GE(GetTickCount() - before, 100u);
}

TEST_F(AvneraProtocol, FailedTransfersGiveFalseWithoutAMessage)
{
    // The request goes out but the reply cannot be fetched; then the request
    // itself fails, and no earlier reply is taken for it.
    plug(263, {sim::Fault{sim::Fault::Error, "getFeature", 1, 1, 31, 0},
               sim::Fault{sim::Fault::Error, "setFeature", 2, 1, 31, 0}});
    // A good reply is in place, so the failures below can come from the injected faults alone.
    reply(0x00, 12);
    LogCapture log;
    uint32_t value = 7;
    EXPECT_FALSE(readChipRegister(value, device, 0x04, 0xF0, 1));
    EXPECT_EQ(getCount(), 1u);
    EXPECT_FALSE(readChipRegister(value, device, 0x02, 0xF0, 1));
    // Still one fetch: when the request cannot be sent, the reply is not asked for. Otherwise the
    // canned value 12 would be taken as the answer for the second register.
    EXPECT_EQ(getCount(), 1u);
    EXPECT_EQ(value, 7u);
    // Failed transfers are silent at this level, unlike a reply with status 0x01, which logs a
    // critical line.
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join('\n').toStdString();
}

TEST_F(AvneraProtocol, ShortFeatureReportsSendNothingTheyCannotHold)
{
    // 8 payload bytes: a plain command fits, a register request (11) does not.
    plug(9);
    EXPECT_TRUE(avneraSendCommandByte(device, 0x05));
    uint32_t value = 0;
    EXPECT_FALSE(readChipRegister(value, device, 0x04, 0xF0, 1));
    // Even a 1-byte write needs 11 payload bytes, the same as a register request.
    EXPECT_FALSE(avneraWriteMemory(device, AvneraMemoryRecord<1>{0xF0E2, {0x0A}}));
    // The one report is the plain command. The two refused calls sent no shortened frame, and the
    // read did not go on to fetch a reply.
    EXPECT_EQ(model->featuresSet().size(), 1u);
    EXPECT_EQ(getCount(), 0u);
}

TEST_F(AvneraProtocol, ElevenPayloadBytesCarryARequestAndItsReplyButNoLongWrite)
{
    // An exact fit: the request frame is 12 bytes with its report id, and the reply's value sits
    // in the last byte, index 11. The 7-byte write below needs 18.
    plug(12);
    reply(0x00, 13);
    uint32_t value = 0;
    EXPECT_TRUE(readChipRegister(value, device, 0x04, 0xF0, 1));
    EXPECT_EQ(value, 13u);
    EXPECT_FALSE(avneraWriteMemory(device, AvneraMemoryRecord<7>{0xC43A, {1, 2, 3, 4, 5, 6, 7}}));
    EXPECT_EQ(model->featuresSet().size(), 1u);
}

// ---- chip identification ----

TEST_F(AvneraProtocol, ChipIdValues)
{
    plug();
    struct Case {
        uint8_t status, value;
        uint32_t id;
        QStringList lines;
    };
    const QString mismatch = "C: Chip ID register does not match USB enumeration PID (Product ID number)";
    // Just 12 and 13 are accepted. Their neighbours 11 and 14 give 0 with the mismatch line, and
    // so does a register that reads 0. In the last case the value 12 is ignored because of the
    // status, and two lines tell of the failed read.
    const Case cases[] = {
        {0x00, 12, 12, {"D: VMI AV6x01 identified"}},
        {0x00, 13, 13, {"D: VMI AV6x02 identified"}},
        {0x00, 0, 0, {mismatch}},
        {0x00, 11, 0, {mismatch}},
        {0x00, 14, 0, {mismatch}},
        {0x01, 12, 0,
         {"C: Error getting chip type: Device reported no data to send.", "C: Failed trying obtain chip ID"}},
    };
    for (const Case& c : cases) {
        reply(c.status, c.value);
        LogCapture log;
        EXPECT_EQ(getChipId(device), c.id) << int(c.value);
        // The whole list is compared, so an additional line fails the case as well.
        EXPECT_EQ(log.lines(), c.lines) << int(c.value);
    }
    EXPECT_EQ(sent(12).back(), (Bytes{0xFF, 0x0A, 0x00, 0xFD, 0x04, 0x00, 0x00, 0x05, 0x81, 0x04, 0xF0, 0x01}));
}

TEST_F(AvneraProtocol, RevisionIsReturnedAsRead)
{
    plug();
    // No value is filtered here, in contrast to the chip id: a revision of 4 is passed on without
    // a message.
    for (uint8_t value : {1, 2, 3, 4}) {
        reply(0x00, value);
        LogCapture log;
        EXPECT_EQ(getChipRevision(device), value);
        EXPECT_TRUE(log.lines().isEmpty());
    }
    // Differs from the chip id request in one byte, 0x02 in place of 0x04.
    EXPECT_EQ(sent(12).back(), (Bytes{0xFF, 0x0A, 0x00, 0xFD, 0x04, 0x00, 0x00, 0x05, 0x81, 0x02, 0xF0, 0x01}));
    reply(0x01, 3);
    LogCapture log;
    // Zero is the failure result, although the refused reply carried a 3.
    EXPECT_EQ(getChipRevision(device), 0u);
    EXPECT_TRUE(log.has("C: Failed trying obtain chip revision"));
}

} // namespace

// The Flasher against the simulated VMI chip in boot mode, run on the test's
// thread with a fast clock: what reaches the chip's NV memory, the step count
// it announces and the one signal that ends each run.
#include "devicelistener.h"
#include "flasher.h"

#include "avnera_support.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <vector>

using avneratest::LogCapture;
using avneratest::chipConfig;
using avneratest::testImage;
using sim::avnera::VmiEvent;

namespace {

// What one run emitted. The lists keep each signal in the order it came, so a range or an error
// announced twice shows as an extra element instead of overwriting the first.
struct Outcome {
    std::vector<std::pair<int, int>> ranges;
    std::vector<int> values;
    std::vector<int> errors;
    int finished = 0;
    int ends() const { return int(errors.size()) + finished; }
};

class AvneraFlasher : public ::testing::Test {
protected:
    // Tests that loop over cases call this again before each one: the machine starts empty, and a
    // clock scale changed by one case is back at 2000 for the next.
    void SetUp() override
    {
        sim::machine().reset();
        sim::machine().setClockScale(2000);
    }
    void TearDown() override { sim::machine().reset(); }

    // Plugs the chip in boot mode and opens it as the updater would.
    HidDevicePtr plugBoot(sim::AvneraConfig config)
    {
        config.startInBoot = true;
        chip = avneratest::plugChip(config);
        HidDevicePtr device = openHidDevice(avneratest::hidPath(chip.id), 3, 3);
        // An ASSERT cannot be used in a function that returns a value, so a failed open is
        // recorded here and the test goes on with a null device, which the Flasher answers with
        // error 401.
        EXPECT_TRUE(device);
        return device;
    }
    // One run; `onValue` runs at each progress value.
    Outcome run(HidDevicePtr device, const QByteArray& image, int nvmemType = 2,
                std::function<void(Flasher&, int)> onValue = nullptr, bool abortFirst = false)
    {
        // Declared first and therefore destroyed last, so it also spans the Flasher's destructor.
        testsupport::Watchdog watchdog("flasher run", std::chrono::seconds(60));
        Outcome out;
        // Declared after `out`, so it is destroyed first and its handlers, which hold references
        // to `out`, cannot outlive it.
        Flasher flasher(std::move(device));
        QObject::connect(&flasher, &Flasher::progressRangeChanged,
                         [&](int min, int max) { out.ranges.push_back({min, max}); });
        QObject::connect(&flasher, &Flasher::progressValueChanged, [&](int value) {
            out.values.push_back(value);
            if (onValue)
                onValue(flasher, value);
        });
        QObject::connect(&flasher, &Flasher::flashingError, [&](int code) { out.errors.push_back(code); });
        QObject::connect(&flasher, &Flasher::flashingFinished, [&] { ++out.finished; });
        if (abortFirst)
            flasher.abort();
        // No event loop runs here: the handlers are called directly on this thread while operate()
        // works. That is why `out` is complete when it returns, and why onValue can act on the
        // Flasher in the middle of a run.
        flasher.operate(image, nvmemType);
        return out;
    }
    std::vector<VmiEvent> events(VmiEvent::Kind kind) const
    {
        std::vector<VmiEvent> out;
        for (const VmiEvent& e : chip.model->events())
            if (e.kind == kind)
                out.push_back(e);
        return out;
    }
    // Matches the start address of a write only. A seven-byte write at p + 0x0D covers p + 0x11 as
    // well, but is found only under p + 0x0D.
    std::vector<VmiEvent> writesAt(uint32_t address) const
    {
        std::vector<VmiEvent> out;
        for (const VmiEvent& e : events(VmiEvent::Write))
            if (e.address == address)
                out.push_back(e);
        return out;
    }
    bool nvHolds(const QByteArray& image) const
    {
        // The size is checked first because std::equal reads as many NV bytes as the image has.
        // The cast matters where char is signed: 0x80 would otherwise compare as -128 against 128.
        // NV bytes past the image are not looked at, and an empty image matches anything.
        const std::vector<uint8_t> nv = chip.model->nv();
        return nv.size() >= size_t(image.size()) && std::equal(image.begin(), image.end(), nv.begin(),
                                                                [](char a, uint8_t b) { return uint8_t(a) == b; });
    }

    // Set by plugBoot(); model is null before that, so events(), writesAt() and nvHolds() need a
    // plugged chip. The shared model keeps its events and NV memory readable after the run has
    // ended.
    avneratest::PluggedChip chip;
};

std::vector<int> oneTo(int n)
{
    std::vector<int> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        v[size_t(i)] = i + 1;
    return v;
}

struct Rom {
    uint32_t chip, revision;
    uint16_t parameterBlock, ramStart;
};
// The addresses depend on both chip and revision. ramStart is the RAM address from which the
// commits of a run are expected to copy.
const Rom kRoms[] = {{12, 2, 0xC44A, 0xC764}, {12, 3, 0xC42D, 0xD312}, {13, 2, 0xC451, 0xC771}, {13, 3, 0xB53A, 0xBB5C}};

TEST_F(AvneraFlasher, WritesTheImageOnEveryChipAndRevision)
{
    // The step counts fit 9 + one per 256-byte chunk + 5 per 4096-byte block. 100 bytes: 9 + 1 + 5
    // = 15; 4096: 9 + 16 + 5 = 30; 4097: 9 + 17 + 10 = 36; 8448: 9 + 33 + 15 = 57. The sizes cover
    // a partial block, an exactly full one, one byte more, and two full blocks plus one full
    // chunk.
    struct Size {
        int bytes, steps;
    };
    for (const Rom& rom : kRoms) {
        for (const Size size : {Size{100, 15}, Size{4096, 30}, Size{4097, 36}, Size{8448, 57}}) {
            SetUp();
            SCOPED_TRACE(testing::Message() << "chip " << rom.chip << " revision " << rom.revision << ", "
                                            << size.bytes << " bytes");
            const QByteArray image = testImage(size.bytes);
            const Outcome out = run(plugBoot(chipConfig(rom.chip, rom.revision)), image);
            EXPECT_EQ(out.ranges, (std::vector<std::pair<int, int>>{{0, size.steps}}));
            // Progress must rise by one without gaps or repeats and end exactly at the announced
            // maximum.
            EXPECT_EQ(out.values, oneTo(size.steps));
            EXPECT_EQ(out.finished, 1);
            EXPECT_TRUE(out.errors.empty());
            EXPECT_TRUE(nvHolds(image));
            // One commit per block of 4096 from the download area, targets advancing by 4096.
            const auto commits = events(VmiEvent::Commit);
            ASSERT_EQ(commits.size(), size_t((size.bytes + 4095) / 4096));
            for (size_t i = 0; i < commits.size(); ++i) {
                EXPECT_EQ(commits[i].address, 4096 * i);
                EXPECT_EQ(commits[i].ram, rom.ramStart);
                // The last block may be short: 8448 bytes give commits of 4096, 4096 and 256, and
                // 4097 bytes give 4096 and 1.
                EXPECT_EQ(commits[i].length, std::min<uint32_t>(4096, uint32_t(size.bytes) - 4096 * uint32_t(i)));
            }
            // Chunk offsets count from 0 in each block.
            const auto downloads = events(VmiEvent::Download);
            // A full block is 16 chunks of 256 bytes, and only the last block can be shorter, so i
            // % 16 is the chunk's place in its block. With 4097 bytes the 17th download (i = 16)
            // is back at offset 0.
            for (size_t i = 0; i < downloads.size(); ++i)
                EXPECT_EQ(downloads[i].value, (i % 16) * 256);
            EXPECT_TRUE(chip.model->events().back().kind == VmiEvent::Reset);
            // Pin multiplexing per chip, and the C0 fix-up only on revision 2.
            EXPECT_EQ(writesAt(rom.chip == 12 ? 0xF0E2 : 0xF0E1).size(), 1u);
            EXPECT_EQ(writesAt(0xC0A7).size(), rom.revision == 2 ? 1u : 0u);
            for (const VmiEvent& e : events(VmiEvent::ProtocolError))
                ADD_FAILURE() << e.text;
        }
    }
}

TEST_F(AvneraFlasher, ParameterBlockOfTheRun)
{
    // Byte 1 carries more than bits 4-5: only those go to +0x11, in place.
    const QByteArray image = testImage(300, 0x4A, 0xF7);
    const Outcome out = run(plugBoot(chipConfig(12, 3)), image);
    ASSERT_EQ(out.finished, 1);
    // The parameterBlock of chip 12, revision 3 in kRoms; it has to match the chip plugged above.
    const uint16_t p = 0xC42D;
    // A single write of seven bytes: 00 00 01 00 is 65536 in little-endian order, the byte at
    // +0x11 is 0xF7 & 0x30 = 0x30, and 20 00 is 32.
    const auto once = writesAt(p + 0x0D);
    ASSERT_EQ(once.size(), 1u);
    // 64 KiB of device memory, flags 0x30, 32-byte pages.
    EXPECT_EQ(once[0].bytes, (std::vector<uint8_t>{0x00, 0x00, 0x01, 0x00, 0x30, 0x20, 0x00}));
    ASSERT_EQ(writesAt(p).size(), 1u);
    EXPECT_EQ(writesAt(p)[0].bytes, std::vector<uint8_t>{0x02});
    ASSERT_EQ(writesAt(p + 0x14).size(), 1u);
    EXPECT_EQ(writesAt(p + 0x14)[0].bytes, std::vector<uint8_t>(4, 0));
    ASSERT_EQ(writesAt(p + 7).size(), 1u);
    // 0x012C in little-endian order is 300, the length of the image.
    EXPECT_EQ(writesAt(p + 7)[0].bytes, (std::vector<uint8_t>{0x2C, 0x01}));
}

// The checks run in a fixed order: empty image (402), chip id and revision readable and not 0
// (403), image size against the device memory (404), supported revision (405). The last two cases
// break two rules at once and expect the code of the earlier check, which pins that order.
TEST_F(AvneraFlasher, ErrorCodesInTheOrderOfTheChecks)
{
    struct Case {
        const char* what;
        uint32_t chip, revision;
        QByteArray image;
        int code;
        uint64_t replyLatencyMs;
        std::vector<uint16_t> noDataFor;
    };
    const Case cases[] = {
        {"empty image", 12, 3, QByteArray(), 402, 0, {}},
        {"chip id 0", 0, 3, testImage(100), 403, 0, {}},
        {"revision 0", 13, 0, testImage(100), 403, 0, {}},
        {"no data for the chip id", 12, 3, testImage(100), 403, 0, {0xF004}},
        // At the real clock's pace: the reply is far from ready when it is fetched.
        {"late reply", 12, 3, testImage(100), 403, 60000, {}},
        {"one byte over the device memory", 12, 3, testImage(129, 0x41), 404, 0, {}},
        {"device-size code 0", 12, 3, testImage(10, 0x40), 404, 0, {}},
        {"unsupported revision", 12, 4, testImage(100), 405, 0, {}},
        {"unknown chip before the size", 0, 4, testImage(129, 0x41), 403, 0, {}},
        {"size before the revision", 13, 4, testImage(129, 0x41), 404, 0, {}},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.what);
        sim::AvneraConfig config = chipConfig(c.chip, c.revision);
        config.chip.replyLatencyMs = c.replyLatencyMs;
        config.chip.noDataFor = c.noDataFor;
        // Has to follow SetUp(), which sets the fast clock; at that speed the delayed reply could
        // be ready in time.
        if (c.replyLatencyMs > 0)
            sim::machine().setClockScale(1);
        const Outcome out = run(plugBoot(config), c.image);
        EXPECT_EQ(out.errors, std::vector<int>{c.code});
        EXPECT_EQ(out.finished, 0);
        EXPECT_TRUE(out.ranges.empty());
        EXPECT_TRUE(out.values.empty());
        // A refused image must leave the chip as it was: no write has reached it, and it is still
        // plugged in.
        EXPECT_TRUE(events(VmiEvent::Write).empty());
        EXPECT_EQ(sim::machine().isPlugged(chip.id), true);
    }
}

// The limit is inclusive: byte 0 of 0x41 declares 128 bytes, so 128 pass here while 129 give 404
// in the error cases.
TEST_F(AvneraFlasher, ImageAsLargeAsTheDeviceMemoryPasses)
{
    const QByteArray image = testImage(128, 0x41);
    const Outcome out = run(plugBoot(chipConfig(13, 3)), image);
    EXPECT_EQ(out.finished, 1);
    EXPECT_TRUE(nvHolds(image));
}

TEST_F(AvneraFlasher, NoDeviceAndAbortBeforeTheRun)
{
    {
        // No chip has been plugged yet, so chip.model is null and only the signals can be checked.
        const Outcome out = run(nullptr, testImage(100));
        EXPECT_EQ(out.errors, std::vector<int>{401});
        EXPECT_TRUE(out.values.empty());
    }
    HidDevicePtr device = plugBoot(chipConfig(12, 3));
    // abort() is called before operate(), which must not clear the request when it starts: the run
    // ends with 401 and the chip records no event.
    const Outcome out = run(std::move(device), testImage(100), 2, nullptr, true);
    EXPECT_EQ(out.errors, std::vector<int>{401});
    EXPECT_TRUE(out.values.empty());
    EXPECT_TRUE(chip.model->events().empty());
}

TEST_F(AvneraFlasher, LogLinesNameTheDeviceType)
{
    {
        // The inner scope ends this capture before the second one below starts.
        LogCapture log;
        run(plugBoot(chipConfig(13, 3, true)), testImage(100));
        EXPECT_TRUE(log.has("D: Device type = client, chip id = 13 "));
        EXPECT_TRUE(log.has("D: Device type = client, chip major revision = 3"));
        EXPECT_TRUE(log.has("D: client: Committing RAM starting at 0x0000"));
    }
    SetUp();
    sim::AvneraConfig config = chipConfig(12, 3);
    // The reset is the last command of a run, after the image has been committed, so its failure
    // is only logged as a warning and the run still counts as finished.
    config.faults = {sim::AvneraFault{sim::AvneraFault::Fail, "reset", 1, 1, 31, 0}};
    LogCapture log;
    const Outcome out = run(plugBoot(config), testImage(100));
    EXPECT_EQ(out.finished, 1);
    EXPECT_TRUE(out.errors.empty());
    EXPECT_TRUE(log.has("W: Cannot send reset command... type = host"));
}

TEST_F(AvneraFlasher, FailedTransfersEndTheRunWith401)
{
    struct Case {
        const char* what;
        sim::AvneraFault fault;
        uint16_t featureLength;
    };
    using F = sim::AvneraFault;
    // The number after the command name picks the occurrence that fails: "commit", 2 is the second
    // commit. The 8448-byte image has 33 chunks in 3 blocks, enough to reach download 20, which
    // lies in the second block. In the last case a 256-byte chunk does not fit into a 200-byte
    // report.
    const Case cases[] = {
        {"a parameter write", F{F::Fail, "write", 3, 1, 31, 0}, 263},
        {"a download", F{F::Fail, "download", 5, 1, 31, 0}, 263},
        {"the second commit", F{F::Fail, "commit", 2, 1, 31, 0}, 263},
        {"the device leaving at a download", F{F::Leave, "download", 20, 1, 31, 0}, 263},
        {"a feature report too short for a chunk", F{F::Fail, "exit", 1, 1, 31, 0}, 200},
    };
    for (const Case& c : cases) {
        SetUp();
        SCOPED_TRACE(c.what);
        sim::AvneraConfig config = chipConfig(12, 3);
        config.faults = {c.fault};
        config.featureLength = c.featureLength;
        LogCapture log;
        const Outcome out = run(plugBoot(config), testImage(8448));
        EXPECT_EQ(out.errors, std::vector<int>{401});
        EXPECT_EQ(out.finished, 0);
        EXPECT_TRUE(log.has("C: host: ERROR: Transfer to the device failed"));
        // Unlike a failed reset, a failure before the end must stop the run without restarting the
        // chip.
        EXPECT_TRUE(events(VmiEvent::Reset).empty());
    }
}

TEST_F(AvneraFlasher, AbortInTheMiddleOfABlock)
{
    size_t eventsAtAbort = 0;
    const Outcome out = run(plugBoot(chipConfig(12, 3)), testImage(8448), 2, [&](Flasher& f, int value) {
        if (value == 12) {
            f.abort();
            // Taken inside the progress handler, before operate() continues, so any command sent
            // after the abort would make the final count larger.
            eventsAtAbort = chip.model->events().size();
        }
    });
    EXPECT_EQ(out.errors, std::vector<int>{401});
    EXPECT_EQ(out.finished, 0);
    EXPECT_EQ(out.values.back(), 12);
    // Nothing more reaches the chip once the abort is seen.
    EXPECT_EQ(chip.model->events().size(), eventsAtAbort);
    // Step 12 of 57 comes before the first block is committed, so the abort leaves NV memory
    // without a single commit.
    EXPECT_TRUE(events(VmiEvent::Commit).empty());
}

TEST_F(AvneraFlasher, FlashMemoryIsErasedSectorBySector)
{
    // Byte 1: sector code 5 (2048 bytes) and flags; 4097 bytes need three sectors.
    const QByteArray image = testImage(4097, 0x4A, 0x35);
    const Outcome out = run(plugBoot(chipConfig(13, 2)), image, 1);
    ASSERT_EQ(out.finished, 1);
    // 36 steps as for 4097 bytes without erasing, plus 4 for each of the 3 sectors.
    EXPECT_EQ(out.ranges, (std::vector<std::pair<int, int>>{{0, 36 + 12}}));
    EXPECT_EQ(out.values, oneTo(48));
    const auto erases = events(VmiEvent::Erase);
    ASSERT_EQ(erases.size(), 3u);
    // Sectors are erased in ascending order from 0, so the third starts at 2 * 2048 = 4096 and
    // holds the image's last byte.
    EXPECT_EQ(erases[2].address, 4096u);
    EXPECT_EQ(writesAt(0xF0E1).size(), 1u);
    EXPECT_EQ(writesAt(0xF0E1)[0].bytes, (std::vector<uint8_t>{0x50, 0x05}));
    EXPECT_TRUE(nvHolds(image));
}

// The low four bits of byte 1 hold the sector code, and 0x30 leaves them 0. The same byte is
// testImage's default and passes with memory type 2, so the sector size matters only for type 1.
// Chip, revision and image size are all valid here, which leaves the sector size as the one reason
// for the 404.
TEST_F(AvneraFlasher, FlashWithoutASectorSizeIsRefusedBeforeTheRange)
{
    LogCapture log;
    const Outcome out = run(plugBoot(chipConfig(12, 3)), testImage(4097, 0x4A, 0x30), 1);
    EXPECT_EQ(out.errors, std::vector<int>{404});
    EXPECT_TRUE(out.ranges.empty());
    EXPECT_TRUE(events(VmiEvent::Write).empty());
    EXPECT_TRUE(log.has("C: host: ERROR: Sector size is 0"));
}

} // namespace

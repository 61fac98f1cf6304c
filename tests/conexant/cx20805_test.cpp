// The CX20805 class against the simulated CX20805 on the simulated bus: command round trips and their
// faults, the SPI flash, the upgrade of every type with a power loss at every erase and program step,
// the companion chip, the I2C path and the SFS files.
#include "CxAudioHidDev20805.h"
#include "CxAudioHidLib.h"
#include "CxSfsFiles.h"
#include "CxSfsImage.h"
#include "CxSfsPlan.h"

#include "devices/cx20805/cx20805_device.h"
#include "devices/cx20805/sfs_image_builder.h"
#include "sim/machine.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using sim::SfsImageBuilder;
using sim::SfsLayout;
using sim::cx20805::CapeConfig;
using sim::cx20805::CapeFault;
using testsupport::Watchdog;
using Bytes = std::vector<uint8_t>;

class Cx20805 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Real time: the library's write and reply time-outs (1000 ms) are simulated time, and a
        // faster clock lets a loaded machine's delays end a write that was carried out, so that it is
        // sent again. The device answers at once, so real time costs only the waits for missing replies.
        sim::machine().reset();
        Disconnect();
        std::random_device random;
        dir = std::filesystem::temp_directory_path() / ("cx20805_" + std::to_string(random()));
        std::filesystem::create_directory(dir);
    }
    void TearDown() override
    {
        release();
        sim::machine().reset();
        std::filesystem::remove_all(dir);
    }

    static CapeConfig config(const Bytes& flash = SfsImageBuilder::twoPartitionFlash().build())
    {
        CapeConfig c;
        c.flashPicture = flash;
        return c;
    }
    void plug(const CapeConfig& c = config())
    {
        model = std::make_shared<sim::Cx20805Device>(c);
        sim::PlugOptions o;
        o.name = "cape";
        o.family = "cx20805";
        sim::machine().plug(model, o);
        ASSERT_TRUE(sim::machine().waitIdle(5000));
        connect();
    }
    void connect()
    {
        release();
        uint32_t status = 0;
        ICxAudioHidDev* d = ConnectByVendorProduct(0x0572, 0x0805, &status);
        ASSERT_EQ(status, 0u);
        ASSERT_NE(d, nullptr);
        dev = static_cast<CxAudioHidDev20805*>(d);
        model->clearCommands();
    }
    void release()
    {
        if (dev)
            dev->Release();
        dev = nullptr;
        Disconnect();
    }
    // After a power loss: the device back on the bus, connected again.
    void reconnect()
    {
        release();
        // The device left the bus at the loss and is due back 50 ms later: the bus is idle once it is.
        ASSERT_TRUE(sim::machine().waitIdle(5000));
        connect();
    }
    std::wstring file(const Bytes& bytes)
    {
        const auto p = dir / ("f" + std::to_string(files++) + ".bin");
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p.wstring();
    }
    std::vector<sim::cx20805::CapeRecord> sent(uint16_t id) const
    {
        std::vector<sim::cx20805::CapeRecord> r;
        for (const auto& c : model->commands())
            if (c.commandId == id)
                r.push_back(c);
        return r;
    }

    std::shared_ptr<sim::Cx20805Device> model;
    CxAudioHidDev20805* dev = nullptr;
    std::filesystem::path dir;
    int files = 0;
};

CapeFault fault(CapeFault::Kind kind, int command, int64_t value = 0, uint32_t count = 1)
{
    CapeFault f;
    f.kind = kind;
    f.command = command;
    f.value = value;
    f.count = count;
    return f;
}

Bytes block(const Bytes& image, uint32_t b)
{
    return Bytes(image.begin() + b * 4096, image.begin() + (b + 1) * 4096);
}

} // namespace

TEST_F(Cx20805, CommandRepliesAndTheirFaults)
{
    Watchdog dog;
    plug();
    ASSERT_EQ(dev->MemoryWriteDword(1, 0x3F000, 0x12345678, 0xFFFFFFFF), 0u);
    struct Case {
        const char* what;
        CapeFault fault;
        CxStatus status;
        int32_t firmwareError;
    };
    const Case cases[] = {
        {"ready at once", fault(CapeFault::SlowReply, 0x106, 0), 0, 0},
        {"ready after 11 polls", fault(CapeFault::SlowReply, 0x106, 10), 0, 0},
        // The previous command's reply stays ready for a while: not taken as this one's.
        {"stale reply first", fault(CapeFault::StaleReply, 0x106, 3), 0, 0},
        {"firmware error", fault(CapeFault::Error, 0x106, -7), CX_STATUS_FIRMWARE_ERROR, -7},
        {"never ready", fault(CapeFault::SlowReply, 0x106, 5000), CX_STATUS_READ_ERROR, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model->addFault(c.fault);
        const uint32_t data[4] = {1, 0x3F000, 0, 0};
        const CapeCommand cmd = CxAudioHidDev20805::makeCommand(0x106, CAPE_MODULE_CONTROL, data, 4);
        CapeCommand reply;
        int32_t error = 99;
        EXPECT_EQ(dev->SendCommand(&cmd, &reply, &error), c.status);
        EXPECT_EQ(error, c.firmwareError);
        if (c.status == 0) {
            EXPECT_EQ(reply.data[0], 0x12345678u);
            EXPECT_EQ(reply.command_id, 0x106u);
        }
    }
    // A null command sends nothing and clears what it gives back.
    CapeCommand reply;
    std::memset(&reply, 0xAA, sizeof reply);
    int32_t error = 5;
    model->clearCommands();
    EXPECT_EQ(dev->SendCommand(nullptr, &reply, &error), CX_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(reply.data[0], 0u);
    EXPECT_TRUE(model->commands().empty());
    uint32_t value = 0;
    EXPECT_EQ(dev->MemoryReadDword(2, 0, &value), CX_STATUS_INVALID_MEMORY_TYPE);
    EXPECT_TRUE(model->commands().empty());
}

TEST_F(Cx20805, TunnelTransfers)
{
    Watchdog dog;
    CapeConfig c = config();
    c.maxTunnel = 3072;
    plug(c);
    uint32_t size = 4096;
    ASSERT_EQ(dev->SpimemOpen(&size, 1024), 0u);
    EXPECT_EQ(size, 3072u);
    // Tails that are not whole words move whole: written padded with 0xFF, read cut to the length.
    const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(dev->SpimemProtect(0), 0u);
    ASSERT_EQ(dev->SpimemEraseBlock(900), 0u);
    ASSERT_EQ(dev->SpimemWrite(900 * 4096, 10, ten.data(), 10, nullptr), 0u);
    Bytes back(16, 0xEE);
    ASSERT_EQ(dev->SpimemRead(900 * 4096, 10, back.data(), 10, nullptr), 0u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 10), ten);
    EXPECT_EQ(back[10], 0xEE);  // nothing copied past the length
    EXPECT_EQ(model->flash()[900 * 4096 + 10], 0xFF);
    EXPECT_EQ(model->shortPrograms(), 0u);

    // A pull answered with no words before the chunk is complete fails; one claiming more words
    // than a packet holds copies no more than the chunk.
    model->addFault(fault(CapeFault::Words, 0x10D, 0));
    EXPECT_EQ(dev->SpimemRead(0, 64, back.data(), 16, nullptr), CX_STATUS_READ_ERROR);
    model->addFault(fault(CapeFault::Words, 0x10D, 40));
    Bytes guard(64, 0xEE);
    EXPECT_EQ(dev->SpimemRead(0, 8, guard.data(), 8, nullptr), 0u);
    EXPECT_EQ(guard[8], 0xEE);

    // A firmware that refuses every size: the shrinking ends, also for sizes below 4 with step 0.
    for (uint32_t start : {64u, 3u}) {
        model->addFault(fault(CapeFault::Error, 0x00C, CAPE_ERROR_TUNNEL_SIZE, 0));
        uint32_t s = start;
        EXPECT_EQ(dev->SpimemOpen(&s, 0), CX_STATUS_FIRMWARE_ERROR);
        EXPECT_EQ(s, 0u);
    }
}

TEST_F(Cx20805, EraseRecoveryReadsIntoABufferThatCannotPassAsErased)
{
    Watchdog dog;
    plug();
    ASSERT_EQ(dev->SpimemProtect(0), 0u);
    model->addFault(fault(CapeFault::EraseFails, 0x00F, 0));
    EXPECT_EQ(dev->SpimemEraseBlock(5), 0u);
    CapeFault dirty = fault(CapeFault::EraseFails, 0x00F, 1);
    model->addFault(dirty);
    EXPECT_EQ(dev->SpimemEraseBlock(6), CX_STATUS_FIRMWARE_ERROR);
    // The check's read comes back short: the block is not taken as erased.
    model->addFault(fault(CapeFault::EraseFails, 0x00F, 0));
    model->addFault(fault(CapeFault::Words, 0x10D, 0));
    EXPECT_EQ(dev->SpimemEraseBlock(7), CX_STATUS_FIRMWARE_ERROR);
}

TEST_F(Cx20805, FlashSummaryOfEitherActivePartition)
{
    Watchdog dog;
    for (int active : {0, 1}) {
        SCOPED_TRACE(active);
        plug(config(SfsImageBuilder::twoPartitionFlash(SfsLayout::Reno, active).build()));
        CxSpimemInfo info;
        ASSERT_EQ(dev->SpimemInfo(&info), 0u);
        EXPECT_EQ(info.activePartition, uint32_t(active));
        EXPECT_EQ(info.partitionCount, 2u);  // from the valid header, also when block 0 is not one
        EXPECT_EQ(info.partitionSize, 100);
        EXPECT_EQ(info.populatedStart, active ? 102 : 2);
        EXPECT_EQ(info.storageStart, 202);   // the first block after the populated area (2 to 201)
        EXPECT_EQ(info.storageSize, 1024 - 202);
        EXPECT_EQ(info.filesStart, active ? 147 : 47);  // the running partition's files
        EXPECT_EQ(dev->EepromGetSize(), 0x400000u);
        release();
        sim::machine().reset();
    }
}

namespace {

struct UpgradeCase {
    const char* name;
    Bytes image;
    Bytes flash;
    uint32_t type;
    bool inherent;  // the flash's only header is rewritten: no valid header while it is
};

std::vector<UpgradeCase> upgradeCases()
{
    SfsImageBuilder narrow = SfsImageBuilder::twoHeaders();
    narrow.poke(0x2E, {181, 0});
    const Bytes old = SfsImageBuilder::oldFormat().build(), one = SfsImageBuilder::oneHeader().build(),
                two = SfsImageBuilder::twoHeaders().build();
    const Bytes oldF = SfsImageBuilder::oldFormatFlash().build(), oneF = SfsImageBuilder::onePartitionFlash().build(),
                twoF = SfsImageBuilder::twoPartitionFlash().build(),
                twoF1 = SfsImageBuilder::twoPartitionFlash(SfsLayout::Reno, 1).build();
    return {
        {"Type1", old, oldF, 1, true},     {"Type2", one, oldF, 2, true},      {"Type3", two, oldF, 3, false},
        {"Type4", old, oneF, 4, true},     {"Type5", one, oneF, 5, true},      {"Type6", two, oneF, 6, false},
        {"Type7", old, twoF, 7, false},    {"Type8", one, twoF, 8, false},     {"Type9", two, twoF, 9, false},
        {"Type9OnPartition1", two, twoF1, 9, false}, {"Type10", narrow.build(), twoF, 10, false},
        {"Type10OnPartition1", narrow.build(), twoF1, 10, false},
    };
}

void PrintTo(const UpgradeCase& c, std::ostream* os)
{
    *os << c.name;
}

// Whether the flash boots: a valid header in block 0 or 1.
bool hasValidHeader(const Bytes& flash)
{
    return SfsGet32(flash.data()) == SfsTag('E') || SfsGet32(flash.data() + 4096) == SfsTag('E');
}

// The erase and program steps of an upgrade in order, from the commands the firmware took: true for
// those on block 0 or 1 (an erase and the programs after it).
std::vector<bool> headerSteps(const std::vector<sim::cx20805::CapeRecord>& commands)
{
    std::vector<bool> steps;
    bool onHeader = false;
    for (const auto& r : commands) {
        if (r.commandId == 0x00F)
            onHeader = r.data[1] < 2 * 4096;
        if (r.commandId == 0x00F || r.commandId == 0x00E)
            steps.push_back(onHeader);
    }
    return steps;
}

// The steps (from 1) a power loss is tried after: each one from just before to just after a header
// step (the last one before it, the erase, its program, the next one) and the first and last two of
// the upgrade, and every 16th in between; CX20805_EVERY_STEP=1 tries every one.
std::vector<uint32_t> sampledSteps(const std::vector<bool>& header)
{
    const bool everyStep = std::getenv("CX20805_EVERY_STEP") != nullptr;
    const size_t n = header.size();
    std::vector<uint32_t> steps;
    for (size_t k = 0; k < n; ++k) {
        bool near = k < 2 || k + 2 >= n;
        for (size_t j = k == 0 ? 0 : k - 1; j <= k + 1 && j < n; ++j)
            near = near || header[j];
        if (everyStep || near || (k + 1) % 16 == 0)
            steps.push_back(uint32_t(k + 1));
    }
    return steps;
}

class Cx20805Upgrade : public Cx20805, public ::testing::WithParamInterface<UpgradeCase> {
protected:
    // The flash boots the image: its running header is the image's header of that block, and the
    // running partition holds the image's contents.
    void expectRunsImage(const std::wstring& path)
    {
        const Bytes& image = GetParam().image;
        const Bytes flash = model->flash();
        ASSERT_TRUE(hasValidHeader(flash));
        CxSpimemInfo info;
        ASSERT_EQ(dev->SpimemInfo(&info), 0u);
        SfsImageInfo parsed;
        ASSERT_EQ(HandleImageFile(path.c_str(), &parsed), 0u);
        const uint32_t h = info.activePartition;
        EXPECT_TRUE(block(flash, h) == block(image, h)) << "header block " << h;
        const SfsPartitionInfo& p0 = parsed.partitions[0];
        const uint32_t first = parsed.headersFound == 2 ? p0.encapsulation.start : 2;
        const uint32_t end = parsed.version >= 0x30000 ? p0.padding.start : p0.end.start;
        const uint32_t shift = h == 1 ? parsed.partitionSize : 0;
        uint32_t differing = 0;
        for (uint32_t b = first; b < end; ++b)
            differing += block(flash, b + shift) != block(image, b) ? 1 : 0;
        EXPECT_EQ(differing, 0u) << "blocks " << first << " to " << end - 1 << " at " << first + shift;
        EXPECT_TRUE(model->writeProtected());
    }
};

} // namespace

// Each upgrade type leaves the flash running the image; a power loss after any of its erase and
// program steps leaves a flash that boots (unless the type rewrites the only header), and the same
// upgrade run again from whatever the loss left brings it to the image.
TEST_P(Cx20805Upgrade, PowerLossAtEveryStepCanBeFlashedAgain)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sweep is single-threaded work; it runs in the address-sanitizer build";
#endif
    const UpgradeCase& c = GetParam();
    Watchdog dog(std::chrono::seconds(600));
    const std::wstring path = file(c.image);
    plug(config(c.flash));
    {
        SfsImageInfo image;
        CxSpimemInfo flash;
        SfsUpgradePlan plan;
        std::memset(&plan, 0, sizeof plan);
        ASSERT_EQ(HandleImageFile(path.c_str(), &image), 0u);
        ASSERT_EQ(dev->SpimemInfo(&flash), 0u);
        ASSERT_EQ(PlanSfsUpgrade(3, &image, &flash, &plan), 0u);
        EXPECT_EQ(plan.upgradeType, c.type);
    }
    CxPatchStatistics stats;
    std::memset(&stats, 0, sizeof stats);
    stats.size = sizeof stats;
    ASSERT_EQ(dev->EepromPatch(3, path.c_str(), &stats), 0u);
    EXPECT_EQ(stats.mismatches, 0u);
    const std::vector<bool> header = headerSteps(model->commands());
    ASSERT_EQ(header.size(), size_t(model->erases() + model->programs()));
    expectRunsImage(path);
    release();
    sim::machine().reset();

    for (uint32_t k : sampledSteps(header)) {
        SCOPED_TRACE(k);
        CapeConfig cfg = config(c.flash);
        CapeFault loss;
        loss.kind = CapeFault::PowerLoss;
        loss.nth = k;
        loss.counted = CapeFault::EraseOrProgram;
        cfg.faults.push_back(loss);
        plug(cfg);
        // The probes of the connection count nothing; the loss is within the upgrade.
        EXPECT_NE(dev->EepromPatch(3, path.c_str(), nullptr), 0u);
        EXPECT_EQ(model->powerLosses(), 1u);
        if (!c.inherent) {
            EXPECT_TRUE(hasValidHeader(model->flash()));
        }
        // Flashed again from whatever the loss left.
        reconnect();
        ASSERT_EQ(dev->EepromPatch(3, path.c_str(), nullptr), 0u);
        expectRunsImage(path);
        release();
        sim::machine().reset();
        if (HasFatalFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryType, Cx20805Upgrade, ::testing::ValuesIn(upgradeCases()),
                         [](const ::testing::TestParamInfo<UpgradeCase>& info) { return std::string(info.param.name); });

TEST_F(Cx20805, CompanionBehindANackAndRegisterWidths)
{
    Watchdog dog;
    CapeConfig c = config();
    c.companionAddress = 0x54;
    // 0x14 does not acknowledge: the search goes on to 0x54.
    CapeFault nack = fault(CapeFault::Nack, -1, 0x14, 0);
    c.faults.push_back(nack);
    plug(c);
    EXPECT_EQ(dev->HasCompanionDevice(), 1u);
    EXPECT_EQ(dev->companionAddress(), 0x54u);

    // The register goes out high byte first for every width, cut to the width.
    struct Width {
        uint32_t width, tx;
    };
    for (const Width& w : {Width{1, 0x56}, Width{2, 0x5634}, Width{3, 0x563412}}) {
        SCOPED_TRACE(w.width);
        ASSERT_EQ(dev->I2cConfigureChannel(0, 0, w.width, 1, 0x54, 0, w.width, 400000), 0u);
        model->clearCommands();
        uint8_t v = 0;
        dev->I2cReadByte(0, 0x123456, &v);
        const auto loads = sent(0x009);
        ASSERT_EQ(loads.size(), 1u);
        EXPECT_EQ(loads[0].data[3], w.tx);
    }
    ASSERT_EQ(dev->I2cConfigureChannel(0, 0, 2, 1, 0x54, 0, 2, 400000), 0u);
    model->clearCommands();
    ASSERT_EQ(dev->I2cWriteByte(0, 0x1234, 0xAB), 0u);
    EXPECT_EQ(sent(0x009).at(0).data[3], 0x00AB3412u);

    // The companion's memory patched through the register window over I2C.
    const char* s37 = "S30900000100A1B2C3D40B\r\nS70500000000FA\r\n";
    std::string lines(s37);
    const Bytes text(lines.begin(), lines.end());
    const std::wstring path = file(text);
    ASSERT_EQ(dev->CompanionMemoryPatch(3, path.c_str(), nullptr), 0u) << GetStatusText(dev->CompanionMemoryPatch(3, path.c_str(), nullptr));
    const Bytes eeprom = model->companionMemory(0);
    ASSERT_GT(eeprom.size(), 0x104u);
    EXPECT_EQ(Bytes(eeprom.begin() + 0x100, eeprom.begin() + 0x104), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_EQ(dev->CompanionMemoryPatch(1, path.c_str(), nullptr), CX_STATUS_INVALID_OPERATION);
}

TEST_F(Cx20805, SearchEndsOnATransportErrorAndVersions)
{
    Watchdog dog;
    CapeConfig c = config();
    c.companion = false;
    plug(c);
    EXPECT_EQ(dev->HasCompanionDevice(), 0u);
    EXPECT_EQ(dev->CompanionMemoryPatch(3, nullptr, nullptr), CX_STATUS_DEVICE_NOT_FOUND);
    char text[32];
    ASSERT_EQ(dev->DeviceGetFirmwareVersionString(text, sizeof text), 0u);
    EXPECT_STREQ(text, "2.1.0.7");
    ASSERT_EQ(dev->DeviceGetVersionString(text, sizeof text), 0u);
    EXPECT_STREQ(text, "2.0.0.0");
    ASSERT_EQ(dev->DeviceGetChipVersionString(text, sizeof text), 0u);
    EXPECT_STREQ(text, "B0");
    EXPECT_EQ(dev->DeviceGetChipCodeString(text, 12), CX_STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(dev->DeviceGetChipCodeString(text, 13), 0u);
    EXPECT_STREQ(text, "CX208xx");
    EXPECT_EQ(dev->DeviceReset(), CX_STATUS_NOT_IMPLEMENTED);
}

TEST_F(Cx20805, SfsFiles)
{
    Watchdog dog;
    plug();
    const uint32_t id = SfsImageBuilder::fileId("LOG1");
    uint32_t index = 99;
    EXPECT_EQ(dev->SfsCreateFile(3, id, 2, &index), CX_STATUS_INVALID_FILE_LOCATION);
    // No room: a clear status and nothing written.
    const uint32_t before = model->erases();
    EXPECT_EQ(dev->SfsCreateFile(CX_SFS_STORAGE_AREA, id, 1000, &index), CX_STATUS_FILE_SYSTEM_FULL);
    EXPECT_EQ(model->erases(), before);

    ASSERT_EQ(dev->SfsCreateFile(CX_SFS_STORAGE_AREA, id, 3, &index), 0u);
    EXPECT_EQ(dev->SfsCreateFile(CX_SFS_STORAGE_AREA, id, 3, &index), CX_STATUS_FILE_ALREADY_OPEN);
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7 + 1);
    uint32_t count = 0;
    ASSERT_EQ(dev->SfsWriteFile(index, data.data(), uint32_t(data.size()), &count), 0u);
    EXPECT_EQ(count, 5000u);
    // The limit: the file's two data blocks; nothing beyond is erased or written.
    const uint32_t erased = model->erases();
    ASSERT_EQ(dev->SfsWriteFile(index, data.data(), 5000, &count), 0u);
    EXPECT_EQ(count, 8192u - 5000u);
    EXPECT_EQ(dev->SfsWriteFile(index, data.data(), 1, &count), CX_STATUS_BEYOND_FILE);
    EXPECT_EQ(model->erases(), erased);  // both blocks were erased by the first write
    EXPECT_TRUE(model->writeProtected());
    ASSERT_EQ(dev->SfsCloseFile(index), 0u);
    EXPECT_EQ(dev->SfsCloseFile(8), CX_STATUS_INVALID_FILE_INDEX);

    ASSERT_EQ(dev->SfsOpenFile(CX_SFS_STORAGE_AREA, id, &index), 0u);
    Bytes back(5000);
    ASSERT_EQ(dev->SfsReadFile(index, back.data(), 5000, &count), 0u);
    EXPECT_EQ(back, data);
    ASSERT_EQ(dev->SfsCloseFile(index), 0u);
    // The header block was never erased by the data.
    const Bytes flash = model->flash();
    EXPECT_EQ(SfsGet32(flash.data() + 202 * 4096), SfsTag('F'));

    // A replacement whose close is cut by a power loss after the new file is final: the file is
    // still found whole.
    ASSERT_EQ(dev->SfsCreateFile(CX_SFS_STORAGE_AREA, id, 3, &index), 0u);
    Bytes other(100, 0x42);
    ASSERT_EQ(dev->SfsWriteFile(index, other.data(), 100, &count), 0u);
    CapeFault loss;
    loss.kind = CapeFault::PowerLoss;
    loss.counted = CapeFault::Program;
    loss.nth = 1;
    model->addFault(loss);
    EXPECT_NE(dev->SfsCloseFile(index), 0u);
    reconnect();
    // The released device's entries are gone with it.
    EXPECT_FALSE(IsFileOpen(id));
    ASSERT_EQ(dev->SfsOpenFile(CX_SFS_STORAGE_AREA, id, &index), 0u);
    Bytes first(100);
    ASSERT_EQ(dev->SfsReadFile(index, first.data(), 100, &count), 0u);
    EXPECT_TRUE(first == Bytes(data.begin(), data.begin() + 100) || first == other);
    ASSERT_EQ(dev->SfsCloseFile(index), 0u);
}

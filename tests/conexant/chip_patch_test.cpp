// Each chip's EEPROM patch against its simulated chip: what the chip sees in order, the EEPROM
// afterwards (the ranges the analysis protects kept), the reset, and the CX20562's routine.
#include "CxAudioHidDevice.h"
#include "bus_fixture.h"
#include "s37_file.h"

#include "devices/conexant/conexant_device.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

using namespace cxtest;
using testsupport::Watchdog;
using sim::cx::Memory;

namespace {

// The signature does double duty: patchFor writes it into the image, and the first test uses its
// case to decide which write sequence to expect.
struct Chip {
    const char* model;
    uint16_t pid;
    char digit;        // the chip digit of its patch files
    uint8_t signature; // the layout signature its patch path counts
    bool resets;       // the updater may reset it afterwards
};

// Other tests pick chips by position, with 0 as the CX20562, 2 as the CX2076x, 3 as the CX2077x
// and 4 as the CX2085x, so an inserted or reordered row silently changes what they test.
const Chip kChips[] = {
    {"cx20562", 0x0C62, '1', 's', true}, {"cx2070x", 0x0C70, '2', 'S', true},
    {"cx2076x", 0x0C76, '5', 's', false}, {"cx2077x", 0x0C77, '3', 'S', false},
    {"cx2085x", 0x0C85, '7', 'S', false}, {"cx2089x", 0x0C89, '8', 'S', false},
};

class CxChipPatch : public BusTest {
protected:
    // Plugs the simulated chip, waits for the bus to settle, then connects by product id. The
    // config is taken by value because the model name is added to it.
    ICxAudioHidDev* open(const Chip& c, nlohmann::json config = nlohmann::json::object())
    {
        config["name"] = c.model;
        const sim::DeviceId id = sim::machine().plug(c.model, config);
        sim::machine().waitIdle(5000);
        model = std::dynamic_pointer_cast<sim::ConexantDevice>(sim::machine().model(id));
        ICxAudioHidDev* device = connect(0x4D3F, c.pid);
        // Drops the traffic of plugging and connecting, so that the first recorded write belongs
        // to the call under test.
        if (model)
            model->clearEvents();
        return device;
    }

    // A patch of the chip's own image with another body, another serial text and a cleared
    // programmed bit: what an unprotected write would change is visible.
    S37Image patchFor(const Chip& c, uint32_t end = 0x300)
    {
        // Needs open() to have set the model. Only a copy of the EEPROM is changed, and bytes
        // below 0x80 stay the chip's own apart from the edits further down.
        std::vector<uint8_t> image = model->eeprom();
        image.resize(end);
        for (uint32_t a = 0x80; a < end; ++a) {
            uint8_t v = uint8_t(a * 7 + 3);
            // At 0x12F, for example, 303 * 7 + 3 is 2124, whose low byte is 0x4C, the letter L, so
            // M is stored instead.
            image[a] = v == 'L' ? 'M' : v;  // no magic bytes where the analysis calls them unsafe
        }
        image[43] &= uint8_t(~1);
        // The pointer is little-endian, low byte at 56. It and the length byte it leads to are
        // read after the fill, so they are the chip's own only while they lie below 0x80.
        const uint32_t serialAt = image[56] | (image[57] << 8);
        // The first byte at the pointer is the length of the whole entry. A length of 10 changes
        // offsets 2, 4, 6 and 8 and leaves the two leading bytes and the odd ones alone.
        for (uint32_t i = 2; i < image[serialAt]; i += 2)
            image[serialAt + i] = 'Z';
        image[41] = c.signature;
        S37Image s37;
        s37.put(0, image);
        return s37;
    }

    // Keeps the order of the events, so front() and back() are the first and last write to that
    // memory.
    std::vector<sim::CxEvent> writes(Memory memory) const
    {
        std::vector<sim::CxEvent> out;
        for (const sim::CxEvent& e : model->events())
            if (e.kind == sim::CxEvent::Write && e.memory == memory)
                out.push_back(e);
        return out;
    }

    std::shared_ptr<sim::ConexantDevice> model;
    std::vector<std::wstring> files;
    // Also runs when an ASSERT has ended the test early. A path listed twice does no harm, since
    // removing a missing file only returns false.
    void TearDown() override
    {
        for (const std::wstring& f : files)
            std::filesystem::remove(std::filesystem::path(f));
        BusTest::TearDown();
    }
};

// The EEPROM afterwards: the patch's bytes, except the ranges kept for the serial number.
std::vector<uint8_t> expected(const S37Image& s37, std::vector<uint8_t> before)
{
    // The serial range comes from the old EEPROM, not from the patch. Starting from the old
    // contents also makes addresses the patch lacks expected unchanged.
    const uint32_t serialAt = before[56] | (before[57] << 8);
    const uint32_t serialEnd = serialAt + before[serialAt];
    for (const auto& [address, value] : s37.bytes()) {
        // The end is exclusive: a serial entry at 0x40 with length 10 keeps 0x40 to 0x49. Byte 43
        // is kept whole, not just its lowest bit.
        const bool kept = address == 43 || address == 56 || address == 57 || (address >= serialAt && address < serialEnd);
        if (!kept)
            before[address] = value;
    }
    return before;
}

} // namespace

TEST_F(CxChipPatch, EachChipTakesItsPatchAndKeepsItsSerialNumber)
{
    Watchdog dog(std::chrono::seconds(120));
    for (const Chip& c : kChips) {
        SCOPED_TRACE(c.model);
        restart();
        ICxAudioHidDev* device = open(c);
        ASSERT_NE(device, nullptr);
        ASSERT_NE(model, nullptr);
        const std::vector<uint8_t> before = model->eeprom();
        const S37Image s37 = patchFor(c);
        files.push_back(s37.write(std::string(c.model) + ".s37", c.digit));
        CxPatchStatistics statistics;
        std::memset(&statistics, 0, sizeof statistics);
        // Set after the memset, which would clear it again.
        statistics.size = sizeof statistics;
        ASSERT_EQ(device->EepromPatch(3, files.back().c_str(), &statistics), 0u);
        const std::vector<uint8_t> want = expected(s37, before);
        const std::vector<uint8_t> after = model->eeprom();
        // Covers just the 0x300 bytes that patchFor fills by default; the two bytes checked next
        // lie beyond them.
        EXPECT_TRUE(std::equal(want.begin(), want.begin() + 0x300, after.begin()));
        EXPECT_EQ(after[0x700], 'C');
        EXPECT_EQ(after[0x702], uint8_t(c.digit));
        EXPECT_EQ(after[43], before[43]) << "the programmed bit is not the file's";

        const auto eepromWrites = writes(Memory::Eeprom);
        ASSERT_FALSE(eepromWrites.empty());
        const bool invalidates = c.signature == 's';  // the CX20562 and the CX2076x
        if (invalidates) {
            EXPECT_EQ(eepromWrites.front().address, 0u);
            EXPECT_EQ(eepromWrites.front().bytes, std::vector<uint8_t>{0xFF}) << "the image is invalid while written";
            EXPECT_EQ(eepromWrites.back().address, 0u);
            EXPECT_EQ(eepromWrites.back().bytes, std::vector<uint8_t>{'L'}) << "and valid only at the end";
        } else {
            // The family enables EEPROM writes around the records and disables them afterwards.
            const auto registerWrites = writes(Memory::Registers);
            // With a single write, front() and back() would be the same event and could not show
            // bit 7 both set and cleared.
            ASSERT_GE(registerWrites.size(), 2u);
            EXPECT_EQ(registerWrites.front().address, 0x1000u);
            EXPECT_NE(registerWrites.front().bytes[0] & 0x80, 0);
            EXPECT_EQ(registerWrites.back().address, 0x1000u);
            EXPECT_EQ(registerWrites.back().bytes[0] & 0x80, 0);
        }

        EXPECT_EQ(device->IsResetSupported() != 0, c.resets);
        if (c.resets) {
            // The reset is counted only once the bus is idle again.
            device->DeviceReset();
            ASSERT_TRUE(sim::machine().waitIdle(5000));
            EXPECT_EQ(model->resets(), 1u);
        }
    }
}

// Follows the state of one device through the preparation: reset refused and memory not writable
// before it, both available after it, and a second call that finds nothing left to do.
TEST_F(CxChipPatch, TheCx20562InstallsItsRoutineFirst)
{
    Watchdog dog;
    ICxAudioHidDev* device = open(kChips[0]);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->DeviceReset(), 6u) << "no reset before the routine runs";
    EXPECT_EQ(device->IsMemoryWritable(0), 0u);
    ASSERT_EQ(device->EepromPrepareForPatch(), 0u);
    EXPECT_TRUE(model->routineRunning());
    EXPECT_EQ(device->IsMemoryWritable(0), 1u);
    EXPECT_EQ(device->EepromGetSize(), 8192u);
    EXPECT_EQ(device->IsResetSupported(), 1u);
    // The hooks are written operand first, opcode last.
    std::vector<uint32_t> hookWrites;
    // Picks out the writes that start inside the two three-byte hooks. With the opcode last, a new
    // instruction takes effect only when its operand is already in place.
    for (const sim::CxEvent& e : writes(Memory::Registers))
        if ((e.address >= 0x15E1 && e.address <= 0x15E3) || (e.address >= 0x166B && e.address <= 0x166D))
            hookWrites.push_back(e.address);
    const std::vector<uint32_t> hooks = {0x15E2, 0x15E3, 0x15E1, 0x166C, 0x166D, 0x166B};
    // The six addresses must be adjacent in the filtered list. Other register writes may fall
    // between them, but another write to a hook byte there fails the test.
    EXPECT_TRUE(std::search(hookWrites.begin(), hookWrites.end(), hooks.begin(), hooks.end()) != hookWrites.end());
    model->clearEvents();
    EXPECT_EQ(device->EepromPrepareForPatch(), 0u) << "a second preparation";
    EXPECT_TRUE(model->events().empty()) << "sends nothing";
}

TEST_F(CxChipPatch, TheCx20562RoutinesReportEndsTheWait)
{
    Watchdog dog(std::chrono::seconds(60));
    struct Case {
        const char* what;
        nlohmann::json routine;
        CxStatus status;
    };
    // Each routine object becomes the "routine" entry of the simulated chip's config. Three polls
    // without a size still end in success, while the two endless cases both give status 36.
    const Case cases[] = {
        {"a report without a size keeps the poll going", {{"unknownSizePolls", 3}}, 0},
        {"one that never gives a size ends with the poll's budget", {{"unknownSizePolls", "always"}}, 36},
        {"a routine that never reports too", {{"silent", true}}, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        ICxAudioHidDev* device = open(kChips[0], {{"routine", c.routine}});
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->EepromPrepareForPatch(), c.status);
        // A failed preparation must leave the memory reported as not writable.
        EXPECT_EQ(device->IsMemoryWritable(0), c.status == 0 ? 1u : 0u);
    }
}

TEST_F(CxChipPatch, FilesThatDoNotFitTheChipWriteNothing)
{
    Watchdog dog;
    struct Case {
        const char* what;
        const Chip* chip;
        char digit;
        uint32_t end;  // bytes of the patch from address 0
        CxStatus status;
    };
    // In the rows with status 31 the digit matches the chip, so the length alone decides: 0x2000
    // bytes end at 0x1FFF, and 0x2100 is 256 bytes over 8 KiB. In the rows with 32 the length fits
    // and only the digit is wrong.
    const Case cases[] = {
        // Kept as it stands: a file that reaches the last byte below the end limit is refused.
        {"CX20562 file over the whole 8 KiB", &kChips[0], '1', 0x2000, 31},
        {"CX2070x file on a CX20562", &kChips[0], '2', 0x300, 32},
        {"CX20562 file on a CX2076x", &kChips[2], '1', 0x300, 32},
        {"CX2070x file on a CX2077x", &kChips[3], '2', 0x300, 32},
        {"CX2077x file over 8 KiB on a CX2077x", &kChips[3], '3', 0x2100, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        ICxAudioHidDev* device = open(*c.chip);
        ASSERT_NE(device, nullptr);
        const std::vector<uint8_t> before = model->eeprom();
        // The image is built with the connected chip's own layout and signature, even where the
        // digit names another chip.
        files.push_back(patchFor(*c.chip, c.end).write("misfit.s37", c.digit, 0x80));
        EXPECT_EQ(device->EepromPatch(3, files.back().c_str(), nullptr), c.status);
        // Compares the whole EEPROM, so a single byte written before the refusal shows up.
        EXPECT_EQ(model->eeprom(), before);
    }
}

TEST_F(CxChipPatch, AFirmwareUnawareOfTheEepromSizeMovesOneBytePerReport)
{
    Watchdog dog;
    struct Case {
        const char* what;
        nlohmann::json config;
        size_t bytesPerWrite;
    };
    // The second row presets register 0x1283 to 0xFF, which makes the library fall back to single
    // bytes.
    const Case cases[] = {
        {"knows the size", nlohmann::json::object(), 32},
        {"does not", {{"registers", {{"0x1283", "ff"}}}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        ICxAudioHidDev* device = open(kChips[4], c.config);
        ASSERT_NE(device, nullptr);
        const std::vector<uint8_t> data = pattern(64, 0x20);
        ASSERT_EQ(device->EepromWrite(0x1000, 64, data.data(), 64, nullptr), 0u);
        const auto w = writes(Memory::Eeprom);
        ASSERT_FALSE(w.empty());
        // Only the first write is measured; 64 bytes leave room for a full 32-byte one.
        EXPECT_EQ(w.front().bytes.size(), c.bytesPerWrite);
    }
}

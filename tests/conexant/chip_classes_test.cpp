// What the chip classes make of their chips against fake chips: the CX2070x family's detection (ROM
// generation, reset, 64 or 128 KiB), the CX2077x's firmware generations and the EEPROM chunk they
// allow, the chip codes and versions, and the checks and extra writes of the patches.
#include "CxAudioHidDevice.h"
#include "bus_fixture.h"
#include "s37_file.h"

#include <cstring>
#include <filesystem>

using namespace cxtest;
using testsupport::Watchdog;

namespace {

// Opens one fake chip at a time through the library and keeps hold of it, so a test can compare
// what the library answers with what reached the chip. Patch files written on the way are deleted
// at the end.
class CxChipClasses : public BusTest {
protected:
    ICxAudioHidDev* open(std::shared_ptr<FakeChip> c)
    {
        // The fixture shares ownership of the fake, so its registers, EEPROM and reports can be
        // read after the library has worked on it. A further open() replaces it; call restart()
        // first, so that the previous device is gone.
        fake = c;
        plug(fake);
        ICxAudioHidDev* device = connect(0x0572, 0x1234);
        // Detection sends reports of its own; they are dropped so that later counts start from
        // zero.
        if (device)
            fake->clearReports();
        return device;
    }

    std::wstring file(const S37Image& image, char digit)
    {
        // The path is remembered for TearDown. The returned string is a temporary at the call
        // sites, and its c_str() stays valid until the full call has ended.
        files.push_back(image.write("classes.s37", digit));
        return files.back();
    }

    // EEPROM reports of a 40-byte write: 2 with a chunk of 32, 40 with one byte per report.
    size_t reportsOfAWrite(ICxAudioHidDev* device)
    {
        fake->clearReports();
        const std::vector<uint8_t> data = pattern(40);
        // The write starts at a multiple of 32, so with a chunk of 32 the 40 bytes go out as 32 +
        // 8, two reports.
        EXPECT_EQ(device->EepromWrite(0x1000, 40, data.data(), 40, nullptr), 0u);
        return fake->reports().size();
    }

    void TearDown() override
    {
        // remove() returns false for a file that is no longer there, so a path listed twice does
        // no harm.
        for (const std::wstring& f : files)
            std::filesystem::remove(std::filesystem::path(f));
        // The base class releases the devices and empties the machine, so it still has to run
        // after the files are gone.
        BusTest::TearDown();
    }

    std::shared_ptr<FakeChip> fake;
    std::vector<std::wstring> files;
};

// Reads a string through whichever getter is passed as a member pointer, so one helper serves both
// the chip code and the chip version.
std::string text(ICxAudioHidDev* device, CxStatus (ICxAudioHidDev::*get)(char*, uint32_t))
{
    char out[32] = {};
    EXPECT_EQ((device->*get)(out, sizeof out), 0u);
    return out;
}

// Firmware version registers 0x1001 to 0x1004 as the text "aa.bb.cc.dd" reads them.
void setFirmwareVersion(FakeChip& c, uint8_t a, uint8_t b)
{
    // The second part of the text sits in the lower register: a = 0 and b = 0x16 put 0x16 at
    // 0x1001 and 0 at 0x1002, which reads "00.16".
    c.setReg(0x1001, b);
    c.setReg(0x1002, a);
    c.setReg(0x1003, 0);
    c.setReg(0x1004, 0);
}

} // namespace

TEST_F(CxChipClasses, Cx2070xDetection)
{
    Watchdog dog;
    struct Case {
        const char* what;
        uint8_t revision;
        uint8_t layoutVersion;  // of an 'S' header
        int32_t oldRom;
        uint32_t resets;
        const char* version;
        const char* code;
    };
    // Register 0x4B8 decides the ROM generation: 2 and below are old, 3 and above new. In these
    // cases the version counts on from there: 3 gives B0 and 9 gives B6, 2 gives A1, and 0 has no
    // name and gives "00". On the new ROM, layout 1 goes without reset support and layout 2 has
    // it.
    const Case cases[] = {
        {"new ROM, layout 2", 3, 2, 0, 1, "B0", "CX20702-21Z"},
        {"new ROM, layout 1", 9, 1, 0, 0, "B6", "CX20702-21Z"},
        {"old ROM", 2, 3, 1, 1, "A1", "CX20702"},
        {"old ROM, revision 0", 0, 3, 1, 1, "00", "CX20702"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case uses the same vendor and product id, so the previous chip must be gone before
        // the next is plugged, or connect() could find the wrong one.
        restart();
        auto fakeChip = chip(kCx2070x);
        fakeChip->setReg(0x4B8, c.revision);
        fakeChip->setReg(0x1005, 2);
        // Replaces just the layout version; the 'S' in front of it at byte 41 comes from chip().
        fakeChip->setEeprom({c.layoutVersion}, 42);
        ICxAudioHidDev* device = open(fakeChip);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetParameter(31), c.oldRom);
        // The old ROM keeps no patch version and no size code of its own.
        EXPECT_EQ(device->GetParameter(20), c.oldRom ? -1 : 0x1584);
        EXPECT_EQ(device->GetParameter(19), c.oldRom ? -1 : 0x1293);
        EXPECT_EQ(device->IsResetSupported(), c.resets);
        EXPECT_EQ(text(device, &ICxAudioHidDev::DeviceGetChipVersionString), c.version);
        EXPECT_EQ(text(device, &ICxAudioHidDev::DeviceGetChipCodeString), c.code);
    }
}

TEST_F(CxChipClasses, Cx2070xTellsA128KiBEepromFromA64KiBOne)
{
    // Watches over the whole test, so that a library call that hangs ends it.
    Watchdog dog;
    struct Case {
        const char* what;
        size_t physical;
        bool upperHalfErased;
        uint8_t revision;
        uint32_t size;
    };
    // Size code 8 stands for 256 << 8 = 64 KiB, so the code alone cannot show a larger part. The
    // new ROM has to look at the upper addresses: contents that repeat the lower half or are
    // erased count as 64 KiB, anything else as 128 KiB. The old ROM reports 128 KiB without regard
    // to the part, even for the 64 KiB one here.
    const Case cases[] = {
        {"64 KiB: the upper addresses wrap to the lower", 0x10000, false, 3, 0x10000},
        {"128 KiB with an erased upper half", 0x20000, true, 3, 0x10000},
        {"128 KiB", 0x20000, false, 3, 0x20000},
        {"the old ROM has only 128 KiB parts", 0x10000, false, 2, 0x20000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        auto fakeChip = std::make_shared<FakeChip>(kCx2070x, 0x0572, 0x1234, c.physical);
        // Bytes that differ from one another make a wrapped read recognisable: on a 64 KiB part,
        // address 0x10000 returns this header again.
        std::vector<uint8_t> head = pattern(64);
        head[0] = 'L';
        head[1] = 8;  // 64 KiB
        head[41] = 'S';
        head[42] = 3;
        fakeChip->setEeprom(head);
        if (c.physical > 0x10000 && !c.upperHalfErased)
            fakeChip->setEeprom(pattern(32, 0x80), 0x10000);
        fakeChip->setReg(0x4B8, c.revision);
        fakeChip->setReg(0x1293, 8);
        ICxAudioHidDev* device = open(fakeChip);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->EepromGetSize(), c.size);
    }
}

TEST_F(CxChipClasses, Cx2077xFirmwareGenerationsAndTheirEepromChunk)
{
    Watchdog dog;
    struct Case {
        const char* what;
        uint8_t major;                 // firmware "00.<major>.00.00"
        std::vector<uint8_t> patch;    // patch version at 0x153A
        bool ramPatch;                 // 'P' and a non-zero word at EEPROM byte 20
        bool firmwareKnowsSize;
        const char* version;
        int32_t patchVersionAt;
        size_t reports;
    };
    // A chunk of 32 bytes needs more than the right firmware. 00.16 must also know the EEPROM
    // size, 00.08 needs both a RAM patch and a patch version that is not zero, and 00.06 writes
    // single bytes even with both. Wherever a condition fails, the 40-byte write takes 40 reports
    // instead of 2.
    const Case cases[] = {
        {"00.16", 0x16, {1, 0, 0}, false, true, "B0", 0x155F, 2},
        {"00.16, firmware unaware of the EEPROM size", 0x16, {1, 0, 0}, false, false, "B0", 0x155F, 40},
        {"00.08 with a RAM patch", 0x08, {1, 0, 0}, true, true, "A1", 0x153A, 2},
        {"00.08 without a patch version", 0x08, {0, 0, 0}, true, true, "A1", 0x153A, 40},
        {"00.08 without a RAM patch", 0x08, {1, 0, 0}, false, true, "A1", 0x153A, 40},
        {"00.06", 0x06, {1, 0, 0}, true, true, "00", 0x155F, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        auto fakeChip = chip(kCx2077x);
        setFirmwareVersion(*fakeChip, 0, c.major);
        // Written at 0x153A in every case, though only 00.08 keeps its patch version there. For
        // 00.16 and 00.06 the library looks at 0x155F, so these bytes play no part in their
        // results.
        for (uint32_t i = 0; i < 3; ++i)
            fakeChip->setReg(0x153A + i, c.patch[i]);
        if (c.ramPatch)
            fakeChip->setEeprom({'P', 0x01, 0x00}, 20);
        // chip() has stored a valid size code here; 0xFF in its place is how the firmware shows
        // that it does not know the size.
        if (!c.firmwareKnowsSize)
            fakeChip->setReg(0x123B, 0xFF);
        ICxAudioHidDev* device = open(fakeChip);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(text(device, &ICxAudioHidDev::DeviceGetChipVersionString), c.version);
        EXPECT_EQ(device->GetParameter(20), c.patchVersionAt);
        EXPECT_EQ(device->IsResetSupported(), 0u);
        // Counts reports rather than asking for the chunk size, so it tests what the chunk does to
        // a real write.
        EXPECT_EQ(reportsOfAWrite(device), c.reports);
    }
}

TEST_F(CxChipClasses, ChipCodesAndVersions)
{
    Watchdog dog;
    struct Case {
        const ChipRow* row;
        std::vector<std::pair<uint32_t, uint8_t>> registers;
        const char* code;
        const char* version;
    };
    // Register 0x1005 selects the name within a family, while the CX2076x takes its version from
    // 0x1002: 0 is A0, 1 is B1, 2 is B2, and 3 is unknown and reads "FF".
    const Case cases[] = {
        {&kCx20562, {}, "CX20562", "B0"},
        {&kCx2077x, {{0x1005, 0}}, "CX31021", "B0"},
        {&kCx2077x, {{0x1005, 7}}, "CX31022", "B0"},
        {&kCx2077x, {{0x1005, 8}}, "CX20778", "B0"},
        {&kCx2077x, {{0x1005, 9}}, "CX20770", "B0"},
        {&kCx2085x, {{0x1005, 5}}, "CX20855", "00"},
        {&kCx2089x, {{0x1005, 0x12}}, "CX20612", "00"},
        {&kCx2089x, {{0x1005, 0x93}}, "CX20893", "00"},
        {&kCx2089x, {{0x1005, 0x05}}, "CX20005", "00"},
        {&kCx2076x, {{0x1005, 0}, {0x1002, 0}}, "CX20765", "A0"},
        {&kCx2076x, {{0x1005, 2}, {7, 1}, {0x1002, 2}}, "CX20763", "B2"},
        {&kCx2076x, {{0x1005, 4}, {7, 0}, {0x1002, 1}}, "CX20762", "B1"},
        {&kCx2076x, {{0x1005, 5}, {0x1002, 3}}, "CX20760", "FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        restart();
        auto fakeChip = chip(*c.row);
        setFirmwareVersion(*fakeChip, 0, 0x15);  // CX2077x: 00.15, version B0
        // Runs after setFirmwareVersion so that a case can override it: the CX2076x rows replace
        // the 0 just stored at 0x1002.
        for (const auto& [address, value] : c.registers)
            fakeChip->setReg(address, value);
        ICxAudioHidDev* device = open(fakeChip);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(text(device, &ICxAudioHidDev::DeviceGetChipCodeString), c.code);
        EXPECT_EQ(text(device, &ICxAudioHidDev::DeviceGetChipVersionString), c.version);
    }
}

TEST_F(CxChipClasses, Cx2070xPatchFilesByRomGeneration)
{
    Watchdog dog;
    enum Kind { Patch, Firmware };
    struct Case {
        const char* what;
        uint8_t revision;
        Kind kind;
        uint8_t headerSignature, headerVersion;  // of the device
        uint16_t patchLimit;                     // EEPROM bytes 15 and 16
        CxStatus status;
    };
    // The new ROM takes patches but refuses a whole firmware image with 32; the old ROM takes
    // both. For a patch the old ROM adds two checks: the limit stored in the EEPROM (31) and the
    // layout signature (33). A different layout version is no obstacle: the file's 'S' 3 goes onto
    // a device with 'S' 2.
    const Case cases[] = {
        {"new ROM, patch", 3, Patch, 'S', 3, 0, 0},
        {"new ROM, firmware image", 3, Firmware, 'S', 3, 0, 32},
        {"old ROM, firmware image", 2, Firmware, 'S', 3, 0, 0},
        {"old ROM, patch below the limit", 2, Patch, 'S', 2, 0x1000, 0},
        {"old ROM, patch beyond the limit", 2, Patch, 'S', 2, 0x0400, 31},
        {"old ROM, patch on an image of another layout", 2, Patch, 's', 3, 0x1000, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        auto fakeChip = chip(kCx2070x);
        fakeChip->setReg(0x4B8, c.revision);
        // The limit is stored low byte first: 0x1000 becomes 0x00 at byte 15 and 0x10 at byte 16.
        fakeChip->setEeprom({uint8_t(c.patchLimit), uint8_t(c.patchLimit >> 8)}, 15);
        fakeChip->setEeprom({'P', 0x34, 0x12}, 20);  // a patch for the firmware in RAM
        fakeChip->setEeprom({c.headerSignature, c.headerVersion}, 41);
        ICxAudioHidDev* device = open(fakeChip);
        ASSERT_NE(device, nullptr);

        // A firmware image ("(C) CONEXANT", no chip digit) without a layout, or a patch of layout 'S' 3.
        S37Image image;
        char digit = '2';
        if (c.kind == Firmware) {
            // The text has 12 characters, so the 13th byte stays 0 and ends it. Placed at byte 2
            // it reaches byte 14, just short of the limit at bytes 15 and 16.
            std::vector<uint8_t> text(13, 0);
            std::memcpy(text.data(), "(C) CONEXANT", 12);
            image.put(2, text);
            digit = char(0xFF);
        } else {
            image.put(41, {'S', 3});
        }
        image.put(0x100, pattern(0x100, 0x11));
        // Taken after the connection, so the comparison covers the patch call alone.
        const std::vector<uint8_t> before = fake->eeprom();
        ASSERT_EQ(device->EepromPatch(3, file(image, digit).c_str(), nullptr), c.status);
        const std::vector<uint8_t> after = fake->eeprom();
        if (c.status != 0) {
            // A refusal must come before the first write; a patch stopped halfway would leave the
            // EEPROM with a mix of old and new contents.
            EXPECT_EQ(after, before) << "nothing written";
            continue;
        }
        // The last byte of the image: the pattern starts at 0x11, and 0x11 + 0xFF = 0x110, cut to
        // a byte, is 0x10. Finding it shows that the data was written to its end.
        EXPECT_EQ(after[0x1FF], 0x10);
        EXPECT_EQ(fake->reg(0x1000) & 0x80, 0) << "EEPROM writes disabled again";
        if (c.kind == Firmware) {
            // A firmware image replaces the old RAM patch and the layout the device had.
            EXPECT_EQ(std::vector<uint8_t>(after.begin() + 20, after.begin() + 23), std::vector<uint8_t>(3, 0));
            EXPECT_EQ(after[41], 0);
            EXPECT_EQ(after[42], 0);
        } else {
            // An ordinary patch leaves the RAM patch mark at byte 20 in place, unlike a firmware
            // image.
            EXPECT_EQ(after[20], 'P');
        }
    }
}

TEST_F(CxChipClasses, Cx2076xPatchSetsUpTheLayoutItsFileLacks)
{
    Watchdog dog;
    struct Case {
        const char* what;
        uint8_t deviceSignature;  // EEPROM byte 41 before (layout version 1)
        uint8_t fileSignature;    // the file's (layout version 1), or 0: a file without layout
        uint8_t applicationStatus, signature, version;  // EEPROM bytes 43, 41, 42 afterwards
    };
    // Byte 43 is cleared only when a layout comes to a device that had none. With a layout on both
    // sides the 0x5A survives, and so it does when the layout is taken away; then bytes 41 and 42
    // become 0.
    const Case cases[] = {
        {"a layout file on a device without one: no serial number yet", 0, 's', 0x00, 's', 1},
        {"a file without layout on a device with one: the device's layout goes", 's', 0, 0x5A, 0, 0},
        {"both with a layout", 's', 's', 0x5A, 's', 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        auto fakeChip = chip(kCx2076x);
        // Layout version 1 and the 0x5A are stored even when the signature is 0, so the first case
        // shows that the signature alone decides whether the device has a layout.
        fakeChip->setEeprom({c.deviceSignature, 1, 0x5A}, 41);
        ICxAudioHidDev* device = open(fakeChip);
        ASSERT_NE(device, nullptr);
        S37Image image;
        // A file without layout has no data for bytes 41 and 42, so the zeros expected there
        // afterwards cannot come from the file; the patch call has to write them.
        if (c.fileSignature)
            image.put(41, {c.fileSignature, 1});
        // Differs from the 5 that chip() stored, so the check at the end can tell the file's size
        // code from the device's earlier one.
        image.put(1, {4});
        image.put(0x100, pattern(0x40));
        ASSERT_EQ(device->EepromPatch(3, file(image, '5').c_str(), nullptr), 0u);
        const std::vector<uint8_t> after = fake->eeprom();
        EXPECT_EQ(after[43], c.applicationStatus);
        EXPECT_EQ(after[41], c.signature);
        EXPECT_EQ(after[42], c.version);
        // The file has no data for byte 0, yet the header's mark must still be there after the
        // patch.
        EXPECT_EQ(after[0], 'L');
        EXPECT_EQ(after[1], 4) << "the file's size code: the CX2076x writes none of its own";
    }
}

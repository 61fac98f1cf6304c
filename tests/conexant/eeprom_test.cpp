// The EEPROM operations of the common device against fake chips: detection and sizing, the kept
// header, the storage area, strings, the serial number, and saving, restoring and blanking.
#include "CxAudioHidDevice.h"
#include "bus_fixture.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace cxtest;
using testsupport::Watchdog;

namespace {

// Each test drives the device object through its public calls and then compares what the chip
// holds and which reports reached it, so a wrong transfer shows even when the call returned 0.
class CxEeprom : public BusTest {
protected:
    // A CX2076x (writable EEPROM, the common detection) with the given first bytes.
    ICxAudioHidDev* open(const std::vector<uint8_t>& image, size_t eepromSize = 512, const ChipRow& row = kCx2076x)
    {
        // The image covers only the first bytes; the rest of the EEPROM keeps the 0xFF that the
        // fake's constructor fills in.
        fake = std::make_shared<FakeChip>(row, 0x0572, 0x1234, eepromSize);
        fake->setEeprom(image);
        // The fake keeps registers and EEPROM apart, so the second EEPROM byte, the size code, has
        // to be put into this register by hand.
        fake->setReg(0x149B, image.size() > 1 ? image[1] : 0);
        plug(fake);
        ICxAudioHidDev* device = connect(0x0572, 0x1234);
        // Connecting sends reports of its own; dropping them lets a test take reports() and
        // eepromWrites() as the work of its own calls.
        if (device)
            fake->clearReports();
        return device;
    }

    // An image with layout 's' 1, the serial "AB12" at 0x100 and the application status given.
    static std::vector<uint8_t> withSerial(uint8_t applicationStatus)
    {
        // 0x120 bytes end well behind the descriptor at 0x100. Bytes 56 and 57 point to it with
        // the low byte first: 0x00, 0x01 gives 0x0100.
        std::vector<uint8_t> image(0x120, 0);
        image[0] = 'L';
        image[1] = 1;  // 512 bytes
        image[41] = 's';
        image[42] = 1;
        image[43] = applicationStatus;
        image[56] = 0x00;
        image[57] = 0x01;
        // The first byte is the length of the whole descriptor, 2 header bytes and 4 characters of
        // 2 bytes, so 10; the second is the USB string descriptor type.
        const uint8_t descriptor[] = {10, 3, 'A', 0, 'B', 0, '1', 0, '2', 0};
        std::memcpy(&image[0x100], descriptor, sizeof descriptor);
        return image;
    }

    // The EEPROM writes the fake saw, as (address, byte) of layout 0 reports.
    std::vector<std::pair<uint32_t, uint8_t>> eepromWrites() const
    {
        // Bit 0x80 marks a write and 0x20 the EEPROM. The low five bits of byte 1 are the high
        // part of the address: A1 40 gives 0x140. Reads lack the 0x80 and are left out.
        std::vector<std::pair<uint32_t, uint8_t>> writes;
        for (const auto& r : fake->reports())
            if ((r[1] & 0xA0) == 0xA0)
                writes.push_back({uint32_t(r[1] & 0x1F) << 8 | r[2], r[4]});
        return writes;
    }

    // The process id in the name keeps test processes that run at the same time off each other's
    // files.
    static std::wstring tempFile(const char* name)
    {
        return (std::filesystem::temp_directory_path() /
                (std::string("cx_eeprom_") + std::to_string(::getpid()) + "_" + name))
            .wstring();
    }

    // Shared with the simulated machine, so the test can look into the chip and change it while it
    // is plugged in.
    std::shared_ptr<FakeChip> fake;
};

} // namespace

// The expected sizes follow 256 << code: code 5 gives 8192, while code 24 would give 2^32, which
// is 0 in 32 bits. Without a valid header the size is 0xFFFFFFFF, even where the second byte would
// be a usable code.
TEST_F(CxEeprom, DetectionAndSizing)
{
    Watchdog dog;
    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        int32_t detected, valid;
        uint32_t size;
    };
    const Case cases[] = {
        {"valid, size code 5", {'L', 5}, 1, 1, 8192},
        {"valid, size code 24 or above", {'L', 24}, 1, 1, 0},
        {"detected, not valid", {0xFF, 0x05}, 1, 0, 0xFFFFFFFF},
        {"detected, not valid either", {0x00, 0x07}, 1, 0, 0xFFFFFFFF},
        {"no EEPROM: FF 00", {0xFF, 0x00}, 0, 0, 0xFFFFFFFF},
        {"no EEPROM: 00 00", {0x00, 0x00}, 0, 0, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        // Only the first two bytes differ between the cases; the zeros behind them also make the
        // storage word at bytes 5 and 6 zero.
        std::vector<uint8_t> image(64, 0);
        image[0] = c.image[0];
        image[1] = c.image[1];
        ICxAudioHidDev* device = open(image, 0x2000);
        ASSERT_NE(device, nullptr);
        EXPECT_EQ(device->GetParameter(32), c.detected);
        EXPECT_EQ(device->GetParameter(33), c.valid);
        EXPECT_EQ(device->EepromGetSize(), c.size);
        if (c.size == 0) {
            // A size that gives no room leaves the storage area unset instead of wrapping below 0.
            EXPECT_EQ(device->StorageGetAddress(), 0xFFFFFFFFu);
            uint8_t b = 0;
            EXPECT_EQ(device->StorageRead(0, 1, &b, 1, nullptr), 46u);
        }
    }
}

// The first two bytes are FF FF, as they could also read with no EEPROM there. Byte 43 is given a
// value unlike its erased neighbours, so a write test that did not put it back would be seen.
TEST_F(CxEeprom, AnErasedEepromIsToldFromNoneByAWriteTest)
{
    Watchdog dog;
    std::vector<uint8_t> erased(64, 0xFF);
    erased[43] = 0x5A;
    ICxAudioHidDev* device = open(erased);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetParameter(32), 1);
    EXPECT_EQ(device->GetParameter(33), 0);
    EXPECT_EQ(fake->eeprom()[43], 0x5A) << "the tested byte holds its former value again";

    // The CX20562's EEPROM cannot be written before its routine runs: no write test.
    restart();
    // Built here and not by open(), which would clear the reports: the check for no writes below
    // has to cover the connecting itself, where detection runs.
    fake = std::make_shared<FakeChip>(kCx20562, 0x0572, 0x1234);
    plug(fake);
    device = connect(0x0572, 0x1234);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->GetParameter(32), 0);
    EXPECT_TRUE(eepromWrites().empty());
    EXPECT_EQ(fake->eeprom()[43], 0xFF);
}

// The storage area lies at the end of the EEPROM, in front of its last 4 bytes. Its size is the
// word at bytes 5 and 6, low byte first.
TEST_F(CxEeprom, HeaderAndStorageArea)
{
    Watchdog dog;
    std::vector<uint8_t> image = pattern(64, 0x40);
    image[0] = 'L';
    image[1] = 5;      // 8 KiB
    image[5] = 0x00;   // storage of 256 bytes
    image[6] = 0x01;
    ICxAudioHidDev* device = open(image, 0x2000);
    ASSERT_NE(device, nullptr);
    uint8_t header[26];
    // The header is the 26 bytes at offsets 32 to 57 of the EEPROM.
    ASSERT_EQ(device->EepromGetHeader(header), 0u);
    EXPECT_EQ(std::vector<uint8_t>(header, header + 26), std::vector<uint8_t>(image.begin() + 32, image.begin() + 58));

    EXPECT_EQ(device->StorageGetSize(), 256u);
    EXPECT_EQ(device->StorageGetAddress(), 8192u - 256 - 4);
    const uint8_t data[2] = {0xC1, 0xC2};
    // Offset 254 with 2 bytes ends exactly at the size of 256, the last write that fits. The area
    // starts at 7932, so the bytes land at 8186 and 8187.
    ASSERT_EQ(device->StorageWrite(254, 2, data, 2, nullptr), 0u);
    EXPECT_EQ(fake->eeprom()[8192 - 4 - 2], 0xC1);
    EXPECT_EQ(fake->eeprom()[8192 - 4 - 1], 0xC2);
    uint8_t b[2];
    // An offset at or past the end and a length that runs over it are told apart: 256 is outside
    // (16), while 255 is inside but 2 bytes from there are not (15).
    EXPECT_EQ(device->StorageRead(256, 1, b, 1, nullptr), 16u);
    EXPECT_EQ(device->StorageRead(255, 2, b, 2, nullptr), 15u);

    // A storage word of the EEPROM size minus 4 or more leaves no area.
    restart();
    // 8192 - 8188 - 4 is 0, so the area would start on the EEPROM's own first bytes.
    image[5] = 0xFC;
    image[6] = 0x1F;  // 8188
    device = open(image, 0x2000);
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->StorageGetAddress(), 0xFFFFFFFFu);
    EXPECT_EQ(device->StorageRead(0, 1, b, 1, nullptr), 46u);
}

TEST_F(CxEeprom, Strings)
{
    Watchdog dog;
    std::vector<uint8_t> image(0x200, 0);
    image[0] = 'L';
    image[1] = 1;
    const char ascii[] = "Headset\0";
    std::memcpy(&image[0x80], ascii, sizeof ascii);
    // Right length but type 4 where a string has 3, which gives status 23.
    const uint8_t bad[] = {10, 4, 'A', 0};   // not a string descriptor
    // Characters take 2 bytes after a 2-byte header, so an odd length cannot be right and gives
    // status 22.
    const uint8_t odd[] = {9, 3, 'A', 0};
    const uint8_t twenty[] = {20, 3};
    std::memcpy(&image[0x90], bad, sizeof bad);
    std::memcpy(&image[0xA0], odd, sizeof odd);
    std::memcpy(&image[0xB0], twenty, sizeof twenty);
    ICxAudioHidDev* device = open(image);
    ASSERT_NE(device, nullptr);

    char text[8];
    ASSERT_EQ(device->EepromReadAsciiString(0x80, text, sizeof text), 0u);
    EXPECT_STREQ(text, "Headset");
    // The terminator counts in the size: 5 leaves room for 4 characters, and the cut is still a
    // success.
    ASSERT_EQ(device->EepromReadAsciiString(0x80, text, 5), 0u);
    EXPECT_STREQ(text, "Head") << "cut to the buffer";
    fake->clearReports();
    // These addresses stand for no string: the call succeeds with an empty text and sends nothing
    // to the chip. The 'x' shows that the terminator was really written.
    for (uint32_t none : {0u, 0xFFu, 0xFFFFu}) {
        text[0] = 'x';
        EXPECT_EQ(device->EepromReadAsciiString(none, text, sizeof text), 0u);
        EXPECT_EQ(text[0], 0);
    }
    EXPECT_TRUE(fake->reports().empty());

    wchar_t wide[16];
    EXPECT_EQ(device->EepromReadUsbStringDescriptor(0x90, wide, sizeof wide), 23u);
    EXPECT_EQ(device->EepromReadUsbStringDescriptor(0xA0, wide, sizeof wide), 22u);
    // Read directly, a descriptor address of 0 is an error, whereas a pointer that holds 0 gives
    // an empty string further down.
    EXPECT_EQ(device->EepromReadUsbStringDescriptor(0, wide, sizeof wide), 16u);
    // Too small for the text and its terminator: the first character tells the length needed.
    EXPECT_EQ(device->EepromReadUsbStringDescriptor(0xB0, wide, 4 * sizeof(wchar_t)), 19u);
    // A length of 20 is 2 header bytes and 9 characters; without the header but with a 2-byte
    // terminator the text needs 20 bytes again.
    EXPECT_EQ(wide[0], 20);

    // A written string is found through its pointer, and the pointer is written last.
    fake->clearReports();
    ASSERT_EQ(device->EepromWriteUsbString(0x38, 0x140, L"Serial42"), 0u);
    const auto writes = eepromWrites();
    ASSERT_FALSE(writes.empty());
    // 0x39 is the high byte of the pointer at 0x38. With the pointer last, a write that breaks off
    // earlier does not leave it leading to an unfinished descriptor.
    EXPECT_EQ(writes.back().first, 0x39u);
    // The descriptor starts with its length, 2 + 8 * 2 = 18 for "Serial42".
    EXPECT_EQ(writes[0], std::make_pair(0x140u, uint8_t(18)));
    ASSERT_EQ(device->EepromReadStringByPointer(0x38, wide, sizeof wide), 0u);
    EXPECT_STREQ(wide, L"Serial42");
    EXPECT_EQ(device->EepromReadStringByPointer(0x3A, wide, sizeof wide), 0u) << "a pointer of 0";
    EXPECT_EQ(wide[0], 0);
}

// A new number must be as long as the one in the EEPROM, here 4 characters, since it replaces it
// in place.
TEST_F(CxEeprom, SerialNumber)
{
    Watchdog dog;
    ICxAudioHidDev* device = open(withSerial(0x81));
    ASSERT_NE(device, nullptr);
    wchar_t serial[16];
    ASSERT_EQ(device->DeviceGetSerialNumber(serial, sizeof serial), 0u);
    EXPECT_STREQ(serial, L"AB12");

    // Lengths are in bytes with 2 per character and the terminator included, so 4 characters give
    // 10. The comma and the character 0x80 are refused with 43, a longer number with 40, a shorter
    // one with 41. The literal is split because the hex escape would otherwise take in the 4.
    const struct {
        const wchar_t* serial;
        uint32_t length;
        CxStatus status;
    } refused[] = {{L"C,34", 10, 43}, {L"CD\x80" L"4", 10, 43}, {L"CD345", 12, 40}, {L"CD3", 8, 41}};
    for (const auto& r : refused)
        EXPECT_EQ(device->DeviceSetSerialNumber(r.serial, r.length, nullptr), r.status);
    EXPECT_TRUE(eepromWrites().empty()) << "refused before any transfer";

    // The programmed bit is cleared while the number is rewritten and set again afterwards.
    ASSERT_EQ(device->DeviceSetSerialNumber(L"CD34", 10, nullptr), 0u);
    ASSERT_EQ(device->DeviceGetSerialNumber(serial, sizeof serial), 0u);
    EXPECT_STREQ(serial, L"CD34");
    const auto writes = eepromWrites();
    ASSERT_GE(writes.size(), 2u);
    // Bit 0 of byte 43 is the programmed bit: 0x81 becomes 0x80 first and 0x81 last, with the
    // upper bit kept throughout.
    EXPECT_EQ(writes.front(), std::make_pair(43u, uint8_t(0x80)));
    EXPECT_EQ(writes.back(), std::make_pair(43u, uint8_t(0x81)));
}

TEST_F(CxEeprom, SaveRestoreAndBlank)
{
    Watchdog dog;
    const std::vector<uint8_t> image = withSerial(0x01);
    ICxAudioHidDev* device = open(image);
    ASSERT_NE(device, nullptr);
    const std::wstring saved = tempFile("saved.bin");
    const std::wstring wanted = tempFile("wanted.bin");
    const std::wstring shorter = tempFile("short.bin");

    // A save needs a path and is refused without one before anything is read.
    EXPECT_EQ(device->EepromContentsOperation(CX_EEPROM_SAVE, nullptr), 12u);
    EXPECT_TRUE(fake->reports().empty());
    // A save whose read fails leaves the file that was there.
    std::ofstream(std::filesystem::path(saved)) << "earlier";
    fake->dropAnswers(1);
    EXPECT_EQ(device->EepromContentsOperation(CX_EEPROM_SAVE, saved.c_str()), 24u);
    // 7 is the length of "earlier", so the old file was neither emptied nor partly overwritten.
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::path(saved)), 7u);
    ASSERT_EQ(device->EepromContentsOperation(CX_EEPROM_SAVE, saved.c_str()), 0u);
    std::ifstream in(std::filesystem::path(saved), std::ios::binary);
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(file, fake->eeprom());

    std::vector<uint8_t> target = pattern(512, 7);
    target[0] = 'L';
    // The temporary stream closes the file at the end of the statement, so all 512 bytes are there
    // before the restore opens it.
    std::ofstream(std::filesystem::path(wanted), std::ios::binary).write(reinterpret_cast<const char*>(target.data()), 512);
    std::ofstream(std::filesystem::path(shorter), std::ios::binary).write(reinterpret_cast<const char*>(target.data()), 511);

    fake->clearReports();
    // A file one byte shorter than the EEPROM is refused before the first write, so the old
    // contents stay usable.
    EXPECT_EQ(device->EepromContentsOperation(CX_EEPROM_RESTORE, shorter.c_str()), 11u);
    EXPECT_TRUE(eepromWrites().empty());

    ASSERT_EQ(device->EepromContentsOperation(CX_EEPROM_RESTORE, wanted.c_str()), 0u);
    EXPECT_EQ(fake->eeprom(), target);
    const auto writes = eepromWrites();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), std::make_pair(0u, uint8_t(0xFF))) << "the image is invalid while it is written";
    EXPECT_EQ(writes.back(), std::make_pair(0u, uint8_t('L'))) << "and valid only at the end";

    // A byte that does not take fails the restore and the blank instead of passing unnoticed; the
    // restored image is then not made valid.
    fake->stick(0x180);
    // setEeprom passes by the stuck mark, which holds only for writes by report. The 0x00 has to
    // differ from both the wanted byte and 0xFF, or the restore or the blank would find what it
    // expects.
    fake->setEeprom({0x00}, 0x180);
    EXPECT_EQ(device->EepromContentsOperation(CX_EEPROM_RESTORE, wanted.c_str()), 35u);
    EXPECT_EQ(fake->eeprom()[0], 0xFF);
    EXPECT_EQ(device->EepromContentsOperation(CX_EEPROM_BLANK, nullptr), 35u);
    // The blank reports the failure, yet every other byte is 0xFF: one bad byte does not keep the
    // rest from being erased.
    std::vector<uint8_t> blank(512, 0xFF);
    blank[0x180] = 0x00;
    EXPECT_EQ(fake->eeprom(), blank);

    for (const std::wstring& f : {saved, wanted, shorter})
        std::filesystem::remove(std::filesystem::path(f));
}

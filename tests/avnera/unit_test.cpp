// The parts of the Avnera code that need no device: the chip table, handle and
// memory-size rules, the uninstaller's name, and the Flasher's refusals before
// it talks to a device. Portable: also built for Windows and run under Wine.
#include "audiofwdevicereader.h"
#include "avneracommand.h"
#include "avnerafirmwareupdater.h"
#include "flasher.h"
#include "vmichip.h"

#include "log_capture.h"

#include <gtest/gtest.h>

#include <vector>

using avneratest::LogCapture;

namespace {

TEST(AvneraChipTable, RomEntries)
{
    // The last field holds the log lines the call must write. A known chip with a wrong revision
    // is reported as critical, while an unknown chip number (0 or 14) is refused without a line.
    struct Case {
        uint32_t chip, revision;
        bool ok;
        uint16_t parameterBlock, ram;
        QStringList lines;
    };
    const Case cases[] = {
        {12, 2, true, 0xC44A, 0xC764, {"D: C0 VMI found"}},
        {12, 3, true, 0xC42D, 0xD312, {"D: D0 VMI found"}},
        {13, 2, true, 0xC451, 0xC771, {"D: C0 VMI found"}},
        {13, 3, true, 0xB53A, 0xBB5C, {"D: D0 VMI found"}},
        {12, 1, false, 0x1111, 0x2222, {"C: Unsupported AV6xx1 chip version"}},
        {12, 4, false, 0x1111, 0x2222, {"C: Unsupported AV6xx1 chip version"}},
        {13, 1, false, 0x1111, 0x2222, {"C: Unsupported AV6xx2 chip version"}},
        {13, 4, false, 0x1111, 0x2222, {"C: Unsupported AV6xx2 chip version"}},
        {0, 3, false, 0x1111, 0x2222, {}},
        {14, 2, false, 0x1111, 0x2222, {}},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // The out parameters start with marker values that no valid entry uses, so a refused chip
        // must be seen to leave its caller's variables untouched.
        uint16_t parameterBlock = 0x1111, ram = 0x2222;
        EXPECT_EQ(getChipRomEntries(parameterBlock, ram, c.chip, c.revision), c.ok) << c.chip << "/" << c.revision;
        EXPECT_EQ(parameterBlock, c.parameterBlock);
        EXPECT_EQ(ram, c.ram);
        EXPECT_EQ(log.lines(), c.lines);
    }
}

TEST(AvneraHandles, NullAndInvalidHandlesAreNotValid)
{
    // Windows calls differ in how they report a failed open: CreateFile returns
    // INVALID_HANDLE_VALUE, others return null. Both must count as not valid.
    EXPECT_FALSE(isValidDeviceHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(isValidDeviceHandle(nullptr));
    EXPECT_TRUE(isValidDeviceHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(0x104))));
}

TEST(AvneraMemorySize, FromCode)
{
    // Code 0 means no memory and is an exception to the rule. Otherwise the low four bits n give
    // 64 << n bytes: 0xF5 has n = 5, so 64 << 5 = 2048, and the high bits are ignored.
    EXPECT_EQ(memorySizeFromCode(0x00), 0u);
    EXPECT_EQ(memorySizeFromCode(0x01), 128u);
    EXPECT_EQ(memorySizeFromCode(0xF5), 2048u);
    EXPECT_EQ(memorySizeFromCode(0x0A), 65536u);
    EXPECT_EQ(memorySizeFromCode(0x0F), 2097152u);
}

TEST(AvneraUninstaller, NamesByPlatform)
{
    EXPECT_EQ(deviceUninstallerName(false), "Devpurge_x86.exe");
    EXPECT_EQ(deviceUninstallerName(true), "Devpurge_x64.exe");
}

TEST(AvneraFlasherRefusals, NoDeviceComesFirst)
{
    struct Case {
        bool withImage;
        int code;
    };
    // With and without an image the code is the same 401, which shows that the missing device is
    // noticed before the image is looked at.
    for (const Case c : {Case{true, 401}, Case{false, 401}}) {
        Flasher flasher(nullptr);
        std::vector<int> errors;
        int progress = 0;
        // A lambda connected without a context object runs directly in the emitting thread, so the
        // list is complete when operate() returns.
        QObject::connect(&flasher, &Flasher::flashingError, [&](int code) { errors.push_back(code); });
        QObject::connect(&flasher, &Flasher::progressValueChanged, [&](int) { ++progress; });
        flasher.operate(c.withImage ? QByteArray(10, 'x') : QByteArray(), 2);
        EXPECT_EQ(errors, std::vector<int>{c.code});
        EXPECT_EQ(progress, 0);
        // A second run finds no device either.
        flasher.operate(QByteArray(10, 'x'), 2);
        EXPECT_EQ(errors.size(), 2u);
    }
    const FlashingError error(404);
    EXPECT_STREQ(error.what(), "FlashingError");
    // A thrown exception may be copied on its way to the handler, so the copy has to keep the
    // code.
    EXPECT_EQ(FlashingError(error).code, 404);
}

} // namespace

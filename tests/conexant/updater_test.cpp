// The Conexant updater against fake chips on the simulated bus: the signals of each outcome, the
// texts on the wide error stream, the device afterwards, and the progress percentage.
#include "bus_fixture.h"
#include "conexantfirmwareupdater.h"
#include "conexantfirmwareupdater_p.h"
#include "s37_file.h"

#include <QCoreApplication>

#include <iostream>
#include <sstream>

using namespace cxtest;
using testsupport::Watchdog;

namespace {

// What the controller would see: one entry per signal.
struct Recorder {
    // Each lambda holds this object's address, so a Recorder has to stay in place while its
    // updater can still signal. Connections made without a receiver object are direct: the lambda
    // runs inside the emit, so the entries keep the order of the signals.
    explicit Recorder(FirmwareUpdater& u)
    {
        QObject::connect(&u, &FirmwareUpdater::flashingError, [this](int code) { events.push_back("error " + std::to_string(code)); });
        QObject::connect(&u, &FirmwareUpdater::flashingFinished, [this] { events.push_back("finished"); });
        QObject::connect(&u, &FirmwareUpdater::progressRangeChanged,
                         [this](int a, int b) { events.push_back("range " + std::to_string(a) + " " + std::to_string(b)); });
        QObject::connect(&u, &FirmwareUpdater::progressValueChanged, [this](int v) { values.push_back(v); });
    }
    // The signals without the progress values.
    std::vector<std::string> events;
    // Kept apart because the number of progress steps varies with the run, while the other signals
    // can then be compared as one exact list.
    std::vector<int> values;
};

// Collects what is written to std::wcerr during its lifetime and puts the stream's own buffer back
// at the end, even when the scope is left by an exception.
class WideErrorCapture {
public:
    WideErrorCapture() : old_(std::wcerr.rdbuf(text_.rdbuf())) {}
    ~WideErrorCapture() { std::wcerr.rdbuf(old_); }
    std::wstring str() const { return text_.str(); }

private:
    // Declared before old_ because members are built in this order: the constructor hands the
    // buffer of text_ to wcerr while it initialises old_.
    std::wostringstream text_;
    std::wstreambuf* old_;
};

class CxUpdater : public BusTest {
protected:
    // The ids can be varied to provoke a mismatch; the path stays the same whatever ids are
    // passed.
    DeviceDescription description(uint16_t vid = 0x0572, uint16_t pid = 0x1234)
    {
        DeviceDescription d;
        d.devicePath = L"\\\\?\\hid#vid_0572&pid_1234";
        d.vendorId = vid;
        d.productId = pid;
        return d;
    }
    // Runs one update; the events, the progress values and the wide error text.
    Recorder run(const DeviceDescription& d, const std::wstring& file, std::wstring* errors = nullptr)
    {
        // Built first and destroyed last of the three locals, so it outlives the wcerr
        // redirection, and signals are recorded from before the flashing starts.
        ConexantFirmwareUpdater updater(nullptr, d, QString::fromStdWString(file));
        Recorder recorder(updater);
        WideErrorCapture capture;
        // Signals and text are read as soon as this returns, so the tests count on the whole
        // update having run within the call.
        updater.flashDevice();
        if (errors)
            *errors = capture.str();
        return recorder;
    }
    std::vector<std::wstring> files;
    // Writes the image under the given name and notes the path for TearDown. The digit goes to
    // S37Image::write and has to suit the chip: '3' is accepted by kCx2077x, '2' is refused as a
    // patch for the wrong device.
    std::wstring file(const S37Image& image, const std::string& name, char digit)
    {
        files.push_back(image.write(name, digit));
        return files.back();
    }
    // A path listed twice does no harm, since remove just returns false for a file that is already
    // gone.
    void TearDown() override
    {
        for (const std::wstring& f : files)
            std::filesystem::remove(std::filesystem::path(f));
        BusTest::TearDown();
    }
};

// Compares only the addresses the image names, so other EEPROM bytes may hold anything and an
// empty image always matches. The addresses are not range-checked: each must be below the size of
// eeprom.
bool holds(const std::vector<uint8_t>& eeprom, const S37Image& image)
{
    for (const auto& [address, value] : image.bytes())
        if (eeprom[address] != value)
            return false;
    return true;
}

} // namespace

TEST_F(CxUpdater, AFamilyPatchIsWrittenVerifiedAndReset)
{
    Watchdog dog;
    struct Case {
        const ChipRow* row;
        char digit;
        bool reset;
    };
    for (const Case& c : {Case{&kCx2070x, '2', true}, Case{&kCx2077x, '3', false}, Case{&kCx2085x, '7', false},
                          Case{&kCx2089x, '8', false}}) {
        SCOPED_TRACE(c.row->name);
        restart();
        auto fake = chip(*c.row);
        fake->setEeprom({'L', 5}, 0);
        plug(fake);
        const S37Image image = layoutImage('S', 0x0572, 0x1234);
        const Recorder r = run(description(), file(image, "family.s37", c.digit));
        EXPECT_EQ(r.events, (std::vector<std::string>{"range 0 100", "finished"}));
        ASSERT_FALSE(r.values.empty());
        EXPECT_EQ(r.values.front(), 0);
        EXPECT_EQ(r.values.back(), 100);
        // Together with the next check this means strictly rising: 0, 50, 50, 100 is sorted but
        // fails on the repeated 50.
        EXPECT_TRUE(std::is_sorted(r.values.begin(), r.values.end()));
        EXPECT_EQ(std::adjacent_find(r.values.begin(), r.values.end()), r.values.end()) << "each percentage once";
        EXPECT_TRUE(holds(fake->eeprom(), image));
        EXPECT_EQ(fake->reg(0x1000) & 0x80, 0) << "EEPROM writes are disabled again";
        // Checked both ways: register 0x400 must read 0x42 on the CX2070x and must not on the
        // other three rows.
        EXPECT_EQ(fake->reg(0x400) == 0x42, c.reset);
    }
}

TEST_F(CxUpdater, SignalsOfEachFailure)
{
    Watchdog dog;
    plug(chip(kCx2077x), "chip");
    const S37Image image = layoutImage('S', 0x0572, 0x1234);
    const std::wstring good = file(image, "good.s37", '3');
    // The same image as good.s37; only the digit differs, so a refusal can come from nothing else.
    const std::wstring otherChip = file(image, "other.s37", '2');
    const std::wstring notS37 = file(S37Image(), "empty.s37", '3');
    {
        // Replaces the contents with a lone S0 header record and no data. Its checksum is the
        // complement of the other bytes' sum: 0xFF - (03 + 00 + 00) = 0xFC. The temporary stream
        // closes at the end of the statement, before the file is used.
        std::ofstream(std::filesystem::path(notS37)) << "S0030000FC\n";
    }
    // Both ids differ from the description, because a single matching one would pass the file
    // check.
    const std::wstring otherIds = file(layoutImage('S', 0x1111, 0x2222), "ids.s37", '3');

    // A refused file ends the run before a range is announced, and without "finished"; the later
    // failures below do end with "finished".
    const std::vector<std::string> alone2 = {"error 2"};
    const std::vector<std::string> then = {"finished"};
    EXPECT_EQ(run(description(), notS37).events, alone2) << "not an S37 file";
    EXPECT_EQ(run(description(), L"/nonexistent/patch.s37").events, alone2);
    EXPECT_EQ(run(description(), otherIds).events, alone2) << "for another device";
    EXPECT_EQ(run(description(0x0572, 0x9999), good).events, (std::vector<std::string>{"error 3", "finished"}))
        << "one id is enough to pass the file check; the device is then not found";

    std::wstring errors;
    EXPECT_EQ(run(description(), otherChip, &errors).events,
              (std::vector<std::string>{"range 0 100", "error 406", "finished"}));
    EXPECT_EQ(errors, L"FAILED to handle patch file (error: Incompatible patch file (wrong device) )\n"
                      L"FAILURE Upgrade firmware : (Incompatible patch file (wrong device)) ");
}

TEST_F(CxUpdater, AByteThatDoesNotTakeFailsThePatch)
{
    Watchdog dog;
    auto fake = chip(kCx2077x);
    fake->stick(0x80);
    plug(fake);
    std::wstring errors;
    const Recorder r = run(description(), file(layoutImage('S', 0x0572, 0x1234), "stuck.s37", '3'), &errors);
    EXPECT_EQ(r.events, (std::vector<std::string>{"range 0 100", "error 406", "finished"}));
    // The signals are the same as for a patch for the wrong chip, so only this text shows that
    // verification was what failed.
    EXPECT_NE(errors.find(L"(error: Patch verification failed )"), std::wstring::npos);
}

TEST_F(CxUpdater, TheLookalikeSaysItsFirmwareCannotBeUpdated)
{
    Watchdog dog;
    // Its EEPROM row ends at 0x1FFF: a file that reaches it conflicts with the EEPROM size. Any other
    // failure is told as on every chip.
    struct Case {
        const char* what;
        uint32_t lastAddress;
        char digit;
        std::wstring errors;
    };
    const Case cases[] = {
        {"a file to the end of the EEPROM", 0x1FFF, '2',
         L"FAILED to handle patch file: existing version of firmware DOES NOT support "
         L"upgrade/verification using USB.\r\n"},
        {"a file for another chip", 0x1000, '3',
         L"FAILED to handle patch file (error: Incompatible patch file (wrong device) )\n"
         L"FAILURE Upgrade firmware : (Incompatible patch file (wrong device)) "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        plug(chip(kCx20562Lookalike, 0x0572, 0x1410));
        S37Image image = layoutImage('S', 0x0572, 0x1410);
        // One extra byte decides how far the file reaches: at 0x1FFF it touches the last EEPROM
        // address, at 0x1000 it stays below it.
        image.put(c.lastAddress, {0});
        std::wstring errors;
        const Recorder r = run(description(0x0572, 0x1410), file(image, "lookalike.s37", c.digit), &errors);
        EXPECT_EQ(r.events, (std::vector<std::string>{"range 0 100", "error 406", "finished"}));
        EXPECT_EQ(errors, c.errors);
    }
}

TEST_F(CxUpdater, ACx20805EndsWithAClearStatus)
{
    Watchdog dog;
    plug(std::make_shared<FakeChip>(kCx20805, 0x0572, 0x1234));
    std::wstring errors;
    const Recorder r = run(description(), file(layoutImage('S', 0x0572, 0x1234), "cape.s37", '3'), &errors);
    // A patch file is no SFS image: the CX20805's pre-flight refuses it and the patch never runs.
    EXPECT_EQ(r.events, (std::vector<std::string>{"range 0 100", "error 406", "finished"}));
    // One line only: the "FAILURE Upgrade firmware" line that follows a failed patch elsewhere
    // must not appear.
    EXPECT_EQ(errors, L"FAILED to start upgrade (error: Incompatible patch file (conflict with EEPROM size) )\n");
}

TEST(CxUpdaterProgress, PercentagesContinueOverPassesAndStayInRange)
{
    DeviceDescription d;
    ConexantFirmwareUpdater updater(nullptr, d, QString());
    Recorder r(updater);
    // Nothing is flashed here: the test reaches the private object as a child of the updater, sets
    // its counters and calls the progress callback directly.
    ConexantFirmwareUpdaterPrivate* p = updater.findChild<ConexantFirmwareUpdaterPrivate*>();
    ASSERT_NE(p, nullptr);

    // Three passes over 1000 bytes of a 3000-byte total: each starts again from 0.
    p->totalBytes = 3000;
    // The expected values follow from done plus the bytes of earlier passes, rounded down: 1000 of
    // 3000 is 33, then 1000 + 300 is 43, and 2000 + 1000 is 100. The 0 that opens a pass repeats
    // the percentage already told, so it adds no value.
    for (uint32_t pass = 0; pass < 3; ++pass)
        for (uint32_t done : {0u, 300u, 600u, 1000u})
            EXPECT_EQ(progressCallback(p, done, nullptr), 0u);
    EXPECT_EQ(r.values, (std::vector<int>{10, 20, 33, 43, 53, 66, 76, 86, 100}));

    // Counts past the total stay at 100; large counts do not overflow.
    r.values.clear();
    // Clears what the three passes left behind, so that the next counts start from nothing.
    p->bytesDone = p->bytesBase = p->lastReported = 0;
    p->lastPercent = 0;
    p->totalBytes = 0xFFFFFFF0u;
    // Exactly half the total, hence 50; multiplied by 100 it would no longer fit in 32 bits. The
    // next count is 15 above the total and still gives 100.
    progressCallback(p, 0x7FFFFFF8u, nullptr);
    progressCallback(p, 0xFFFFFFFFu, nullptr);
    EXPECT_EQ(r.values, (std::vector<int>{50, 100}));

    // Without a total nothing is told; without a context nothing happens.
    r.values.clear();
    // A total of zero cannot be divided by; the callback still has to return 0.
    p->totalBytes = 0;
    EXPECT_EQ(progressCallback(p, 10, nullptr), 0u);
    EXPECT_EQ(progressCallback(nullptr, 10, nullptr), 0u);
    EXPECT_TRUE(r.values.empty());
}

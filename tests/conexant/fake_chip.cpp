/*
 * Plays the chip's side of the HID protocol: an output report is recorded, decoded by the layout
 * of the chip's row, applied to the EEPROM, the registers or a third memory, and usually answered
 * with an input report. Tests set up memory contents and failures beforehand, and read back the
 * contents and the recorded reports afterwards. All of this state is guarded by one mutex, which
 * outputReport holds while it calls cell and answer, so those two must not lock it themselves.
 */
#include "fake_chip.h"

#include <algorithm>

namespace cxtest {

// The two lengths include the report id and limit the data of a transfer: an input of 33 holds 32
// bytes behind the id, an output of 37 holds 32 behind its 5 header bytes. Layout 0 needs just 3
// and 6.
const ChipRow kCx20562{"CX20562", 3, 6, L"CAT_V033", 0, 8, 9};
const ChipRow kCx2070x{"CX2070x", 33, 37, L"CHAN_1", 1, 4, 5};
const ChipRow kCx2077x{"CX2077x", 33, 37, L"CATP_1", 1, 4, 5};
const ChipRow kCx2076x{"CX2076x", 3, 6, L"TIKI_1", 0, 8, 9};
const ChipRow kCx2085x{"CX2085x", 33, 37, L"SHERMAN_1", 1, 4, 5};
const ChipRow kCx2089x{"CX2089x", 35, 39, L"ANDRUS_1", 1, 4, 5};
const ChipRow kCx20805{"CX20805", 62, 62, L"CAPE", 2, 1, 1};
// Differs from the CX20562 row only in its report ids, so signature and lengths alone cannot tell
// the two apart; a memory report with the other row's id gets no answer.
const ChipRow kCx20562Lookalike{"CX20562 lookalike", 3, 6, L"CAT_V033", 0, 4, 5};

FakeChip::FakeChip(const ChipRow& row, uint16_t vendorId, uint16_t productId, size_t eepromSize)
    : row_(row), vendorId_(vendorId), productId_(productId), signature_(row.signature),
      eeprom_(eepromSize, 0xFF), regs_(0x10000, 0), type3_(0x2800, 0)
{
}

sim::UsbIdentity FakeChip::identity() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    sim::UsbIdentity id;
    id.vendorId = vendorId_;
    id.productId = productId_;
    id.product = L"Headset";
    id.manufacturer = L"Maker";
    // Without a signature string 41 is absent altogether, which is not the same as an empty
    // string.
    if (haveSignature_)
        id.indexedStrings[41] = signature_;
    sim::UsbInterface itf;
    sim::HidCollection c;
    c.usagePage = 0x0C;
    c.usage = 1;
    c.inputReportLength = row_.input;
    c.outputReportLength = row_.output;
    c.featureReportLength = 0;
    // The chip's memory reports, its I2C reports, and the input reports the tests send of their own.
    c.outputReportIds = {row_.outId, 6};
    c.inputReportIds = {row_.inId, 7, 1, 3};
    itf.collections.push_back(c);
    for (const sim::HidCollection& e : extra_)
        itf.collections.push_back(e);
    id.interfaces.push_back(itf);
    return id;
}

void FakeChip::setSignature(const wchar_t* text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    haveSignature_ = text != nullptr;
    signature_ = text ? text : L"";
}

void FakeChip::addCollection(uint16_t usagePage, uint16_t usage, uint16_t input, uint16_t output)
{
    std::lock_guard<std::mutex> lock(mutex_);
    sim::HidCollection c;
    c.usagePage = usagePage;
    c.usage = usage;
    c.inputReportLength = input;
    c.outputReportLength = output;
    // A further collection of the chip's own usage takes the same report ids as the first one;
    // others get none set.
    if (usagePage == 0x0C && usage == 1) {
        c.outputReportIds = {row_.outId, 6};
        c.inputReportIds = {row_.inId, 7, 1, 3};
    }
    extra_.push_back(c);
}

// Covers the answers to memory reports only; the I2C answers are posted without passing through
// answer().
void FakeChip::dropAnswers(int n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    drop_ = n;
}

void FakeChip::delayNextAnswer(uint64_t ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    delayMs_ = ms;
}

// The number is not counted down: n foreign reports come before each later answer until this is
// called again.
void FakeChip::precedeAnswers(int n, uint8_t foreignId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    foreign_ = n;
    foreignId_ = foreignId;
}

// The next n output reports are still recorded but fail without touching any memory.
void FakeChip::failWrites(int n)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failWrites_ = n;
}

// The list is not used up: each I2C report that asks for a read gets all of these again.
void FakeChip::setI2cAnswers(std::vector<std::vector<uint8_t>> answers)
{
    std::lock_guard<std::mutex> lock(mutex_);
    i2cAnswers_ = std::move(answers);
}

// Sends a report nobody asked for, padded with zeros or cut to the chip's input length.
void FakeChip::send(const std::vector<uint8_t>& report)
{
    std::vector<uint8_t> sized(report);
    sized.resize(row_.input, 0);
    context()->postInputReport(sim::HidTarget{}, sized);
}

// From now on writes by report leave this byte as it is, without any error; only setEeprom still
// changes it.
void FakeChip::stick(uint32_t eepromAddress)
{
    std::lock_guard<std::mutex> lock(mutex_);
    stuck_.insert(eepromAddress);
}

std::vector<std::vector<uint8_t>> FakeChip::reports() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
}

void FakeChip::clearReports()
{
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.clear();
}

std::vector<uint8_t> FakeChip::eeprom() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return eeprom_;
}

void FakeChip::setEeprom(const std::vector<uint8_t>& bytes, uint32_t at)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Addresses wrap at the end: with 512 bytes, address 512 is byte 0 again.
    for (size_t i = 0; i < bytes.size(); ++i)
        eeprom_[(at + i) % eeprom_.size()] = bytes[i];
}

uint8_t FakeChip::reg(uint32_t address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return regs_[address & 0xFFFF];
}

void FakeChip::setReg(uint32_t address, uint8_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    regs_[address & 0xFFFF] = value;
}

// The caller holds the mutex. Each address is brought into range, so no report can reach outside a
// memory, but the EEPROM size must not be 0.
uint8_t* FakeChip::cell(int space, uint32_t address)
{
    if (space == 0)
        return &eeprom_[address % eeprom_.size()];
    if (space == 3)
        return &type3_[address % type3_.size()];
    return &regs_[address & 0xFFFF];
}

void FakeChip::answer(const sim::HidTarget& target, std::vector<uint8_t> report)
{
    report.resize(row_.input, 0);
    // Foreign reports go out first, even when the answer itself is then dropped.
    for (int i = 0; i < foreign_; ++i) {
        std::vector<uint8_t> other(row_.input, 0);
        other[0] = foreignId_;
        context()->postInputReport(target, other);
    }
    if (drop_ > 0) {
        --drop_;
        return;
    }
    // A dropped answer returns before this and leaves the delay for the next one. The scheduled
    // call captures copies and the context but not the chip, so it needs no lock when it runs.
    if (delayMs_) {
        const uint64_t ms = delayMs_;
        delayMs_ = 0;
        sim::DeviceContext* ctx = context();
        context()->schedule(ms, [ctx, target, report] { ctx->postInputReport(target, report); });
        return;
    }
    context()->postInputReport(target, report);
}

uint32_t FakeChip::outputReport(const sim::HidTarget& target, const uint8_t* data, uint32_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<uint8_t> r(data, data + length);
    // Recorded ahead of every check, so that failed, unknown and unanswered reports can be counted
    // too.
    reports_.push_back(r);
    if (failWrites_ > 0) {
        --failWrites_;
        return 31;
    }
    // Report 6 is the I2C request; bit 0 of byte 2 asks for answers, which carry id 7 and as many
    // bytes as the input report holds.
    if (r.size() >= 3 && r[0] == 6) {
        if (r[2] & 1)
            for (const std::vector<uint8_t>& bytes : i2cAnswers_) {
                std::vector<uint8_t> a(row_.input, 0);
                a[0] = 7;
                for (size_t i = 0; i < bytes.size() && 1 + i < a.size(); ++i)
                    a[1 + i] = bytes[i];
                context()->postInputReport(target, a);
            }
        return 0;
    }
    if (r.size() < 5 || r[0] != row_.outId)
        return 0;
    const uint8_t cmd = r[1];
    if (row_.layout == 0) {
        // In layout 0 the command byte has 0x80 for a write, 0x40 for the third memory and 0x20
        // for the EEPROM, with 0x40 tested first. Its low five bits and the next byte form a
        // 13-bit address: 14 9B reads register 0x149B.
        const bool write = cmd & 0x80;
        const int space = (cmd & 0x40) ? 3 : (cmd & 0x20) ? 0 : 1;
        const uint32_t address = uint32_t(cmd & 0x1F) << 8 | r[2];
        std::vector<uint8_t> a(row_.input, 0);
        a[0] = row_.inId;
        if (space == 3) {
            // The third memory moves two bytes at a time, where the other two spaces move one.
            for (uint32_t i = 0; i < 2; ++i) {
                if (write)
                    *cell(3, address + i) = r[3 + i];
                a[1 + i] = *cell(3, address + i);
            }
        } else {
            if (write && !(space == 0 && stuck_.count(address)))
                *cell(space, address) = r[4];
            // Read after the write, so a stuck byte answers with its old value. In this layout
            // writes are answered as well.
            a[2] = *cell(space, address);
        }
        answer(target, a);
        return 0;
    }
    // In the other layouts 0x40 is the write bit and 0x80 selects the third memory, the reverse of
    // layout 0.
    const bool write = cmd & 0x40;
    const int space = (cmd & 0x80) ? 3 : (cmd & 0x20) ? 0 : 1;
    if (space == 3)
        return 0;
    // The count is limited to the data the report has room for, on reads too. At least 5 bytes
    // were checked above, so the subtraction cannot wrap: 37 - 5 allows 32.
    const uint32_t n = std::min<uint32_t>(r[2], uint32_t(r.size()) - 5);
    // Bit 0x10 is the 17th address bit. It matters only for an EEPROM above 64 KiB, as cell() cuts
    // register addresses to 16 bits.
    const uint32_t address = ((cmd & 0x10) ? 0x10000u : 0u) | uint32_t(r[3]) << 8 | r[4];
    if (write) {
        // Stuck bytes are skipped one by one while the rest of the block is stored. No answer
        // follows, so the host has to read back to notice.
        for (uint32_t i = 0; i < n; ++i)
            if (!(space == 0 && stuck_.count(address + i)))
                *cell(space, address + i) = r[5 + i];
        return 0;
    }
    std::vector<uint8_t> a(row_.input, 0);
    a[0] = row_.inId;
    for (uint32_t i = 0; i < n && 1 + i < a.size(); ++i)
        a[1 + i] = *cell(space, address + i);
    answer(target, a);
    return 0;
}

sim::DeviceId plug(std::shared_ptr<FakeChip> chip, const std::string& name, std::vector<sim::Fault> faults)
{
    sim::PlugOptions options;
    options.name = name;
    options.faults = std::move(faults);
    const sim::DeviceId id = sim::machine().plug(chip, options);
    // Waits until the machine is idle, so that a test does not go on while the arrival is still
    // being worked through.
    sim::machine().waitIdle(5000);
    return id;
}

} // namespace cxtest

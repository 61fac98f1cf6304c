#pragma once
// A small fake of an EEPROM-based chip on the simulated bus, for the library's own tests: it decodes
// the command reports of both layouts against byte arrays and answers as the chips do, records every
// report it gets, and can drop, delay or precede its answers. The real chip models live in the
// simulator; this fake knows only enough to answer.

#include "sim/hid_model.h"
#include "sim/machine.h"

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace cxtest {

struct ChipRow {
    const char* name;
    uint16_t input, output;  // report lengths
    const wchar_t* signature;
    int layout;              // 0 or 1
    uint8_t outId, inId;
};

// The rows the library tells chips apart by (CX20805 only for discovery).
extern const ChipRow kCx20562, kCx2070x, kCx2077x, kCx2076x, kCx2085x, kCx2089x, kCx20805;
// The CX20562 lookalike (vendor 0x0572, product 0x1410): layout 0 on the CX2070x report ids.
extern const ChipRow kCx20562Lookalike;

class FakeChip : public sim::HidDeviceModel {
public:
    FakeChip(const ChipRow& row, uint16_t vendorId, uint16_t productId, size_t eepromSize = 8192);

    sim::UsbIdentity identity() const override;
    uint32_t outputReport(const sim::HidTarget& target, const uint8_t* data, uint32_t length) override;

    // What to enumerate: the signature string (none: the request fails), a second collection.
    void setSignature(const wchar_t* text);
    void addCollection(uint16_t usagePage, uint16_t usage, uint16_t input, uint16_t output);

    // Faults of the answers: the next `n` answers are not sent; the next answer comes `ms` late;
    // every answer is preceded by `n` reports with another id; written bytes that do not take.
    void dropAnswers(int n);
    void delayNextAnswer(uint64_t ms);
    void precedeAnswers(int n, uint8_t foreignId);
    void stick(uint32_t eepromAddress);
    // The next `n` writes end with ERROR_GEN_FAILURE (the report is not taken).
    void failWrites(int n);
    // Answers to each I2C read command (report id 6): input reports of id 7 with these bytes.
    void setI2cAnswers(std::vector<std::vector<uint8_t>> answers);
    // Sends an input report of its own (report id first).
    void send(const std::vector<uint8_t>& report);

    std::vector<std::vector<uint8_t>> reports() const;
    void clearReports();
    std::vector<uint8_t> eeprom() const;
    void setEeprom(const std::vector<uint8_t>& bytes, uint32_t at = 0);
    uint8_t reg(uint32_t address) const;
    void setReg(uint32_t address, uint8_t value);

private:
    void answer(const sim::HidTarget& target, std::vector<uint8_t> report);
    uint8_t* cell(int space, uint32_t address);

    mutable std::mutex mutex_;
    ChipRow row_;
    uint16_t vendorId_, productId_;
    std::wstring signature_;
    bool haveSignature_ = true;
    std::vector<sim::HidCollection> extra_;
    std::vector<uint8_t> eeprom_, regs_, type3_;
    std::set<uint32_t> stuck_;
    std::vector<std::vector<uint8_t>> reports_;
    int drop_ = 0;
    int failWrites_ = 0;
    std::vector<std::vector<uint8_t>> i2cAnswers_;
    uint64_t delayMs_ = 0;
    int foreign_ = 0;
    uint8_t foreignId_ = 1;
};

// Plugs the chip and waits until it is present; returns its id.
sim::DeviceId plug(std::shared_ptr<FakeChip> chip, const std::string& name = "chip",
                   std::vector<sim::Fault> faults = {});

} // namespace cxtest

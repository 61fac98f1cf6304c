#pragma once
// A fresh simulated machine per test, fake chips plugged on it, and the library connected to them.

#include "CxAudioHidLib.h"
#include "fake_chip.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace cxtest {

class BusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::machine().reset();
        Disconnect();
    }
    void TearDown() override { restart(); }

    // Gives up every device reference and starts again with an empty machine.
    void restart()
    {
        for (ICxAudioHidDev* d : held_)
            d->Release();
        held_.clear();
        Disconnect();
        sim::machine().reset();
    }

    // A chip with a valid 8 KiB image whose header has layout 'S' 3 (no EEPROM delays on the CX2070x)
    // and whose firmware knows the EEPROM size.
    static std::shared_ptr<FakeChip> chip(const ChipRow& row, uint16_t vid = 0x0572, uint16_t pid = 0x1234)
    {
        auto c = std::make_shared<FakeChip>(row, vid, pid);
        std::vector<uint8_t> head(64, 0);
        head[0] = 'L';
        head[1] = 5;
        head[41] = 'S';
        head[42] = 3;
        c->setEeprom(head);
        c->setReg(0x4B8, 3);  // CX2070x: new ROM
        for (uint32_t sizeCodeRegister : {0x1293u, 0x123Bu, 0x149Bu, 0x1283u, 0x128Bu})
            c->setReg(sizeCodeRegister, 5);
        return c;
    }

    // Connects by ids; the test's reference is released at the end.
    ICxAudioHidDev* connect(uint16_t vid, uint16_t pid, uint32_t* status = nullptr)
    {
        uint32_t s = 0;
        ICxAudioHidDev* d = ConnectByVendorProduct(vid, pid, &s);
        if (status)
            *status = s;
        if (d)
            held_.push_back(d);
        return d;
    }

    std::vector<ICxAudioHidDev*> held_;
};

// 0..n-1 as bytes, offset by `from`.
inline std::vector<uint8_t> pattern(size_t n, uint8_t from = 0)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = uint8_t(from + i);
    return v;
}

} // namespace cxtest

// Shared by the Avnera tests over the simulated machine: simulated VMI devices
// plugged in process, their paths, and images for them.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>

#include <memory>
#include <string>
#include <vector>

#include "devices/avnera/avnera_device.h"
#include "log_capture.h"
#include "sim/machine.h"

namespace avneratest {

struct PluggedChip {
    sim::DeviceId id = 0;
    std::shared_ptr<sim::AvneraDevice> model;
};

// The path of the device's HID interface as enumeration gives it (lower case).
inline std::wstring hidPath(sim::DeviceId id)
{
    for (const sim::DevNode& n : sim::machine().nodes())
        if (n.device == id && n.present)
            for (const sim::DevInterface& i : n.interfaces)
                if (i.classGuid == sim::kHidInterfaceGuid && i.active)
                    return i.path;
    return std::wstring();
}

inline PluggedChip plugChip(const sim::AvneraConfig& config, const std::string& name = "host")
{
    PluggedChip p;
    p.model = std::make_shared<sim::AvneraDevice>(config);
    sim::PlugOptions o;
    o.name = name;
    o.family = "avnera";
    p.id = sim::machine().plug(p.model, o);
    EXPECT_TRUE(sim::machine().waitIdle(5000));
    return p;
}

inline sim::AvneraConfig chipConfig(uint32_t chipId, uint32_t revision, bool client = false)
{
    sim::AvneraConfig c = sim::AvneraConfig::forSlot(client);
    c.chip.chipId = chipId;
    c.chip.revision = revision;
    return c;
}

// An image of `size` bytes whose byte 0 declares 64 KiB of device memory.
inline QByteArray testImage(int size, quint8 b0 = 0x4A, quint8 b1 = 0x30)
{
    QByteArray image(size, '\0');
    for (int i = 0; i < size; ++i)
        image[i] = char(quint8(i * 7 + i / 251));
    if (size > 0)
        image[0] = char(b0);
    if (size > 1)
        image[1] = char(b1);
    return image;
}

inline std::vector<uint8_t> bytesOf(const QByteArray& a)
{
    return std::vector<uint8_t>(a.begin(), a.end());
}

} // namespace avneratest

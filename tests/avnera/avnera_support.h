// Shared by the Avnera tests over the simulated machine: a fresh machine per
// test, simulated VMI devices plugged in process, and the log lines the code
// writes through Qt's message logger.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <memory>
#include <string>
#include <vector>

#include "devices/avnera/avnera_device.h"
#include "sim/machine.h"

namespace avneratest {

// The lines written through Qt's message logger, as "D: ...", "W: ...", "C: ...".
class LogCapture {
public:
    LogCapture()
    {
        instance() = this;
        previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        instance() = nullptr;
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&mutex);
        return captured;
    }
    int count(const QString& line) const { return lines().count(line); }
    bool has(const QString& line) const { return count(line) > 0; }
    // Index of the first line equal to `line` at or after `from`; -1 when none.
    int indexOf(const QString& line, int from = 0) const { return lines().indexOf(line, from); }

private:
    static LogCapture*& instance()
    {
        static LogCapture* current = nullptr;
        return current;
    }
    static void handler(QtMsgType type, const QMessageLogContext&, const QString& text)
    {
        static const char* const prefixes[] = {"D: ", "W: ", "C: ", "F: ", "I: "};
        LogCapture* self = instance();
        if (!self)
            return;
        QMutexLocker lock(&self->mutex);
        self->captured.append(QString::fromLatin1(prefixes[int(type) < 5 ? int(type) : 0]) + text);
    }

    QtMessageHandler previous = nullptr;
    mutable QMutex mutex;
    QStringList captured;
};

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

// Record chain of Avnera images: version record, descriptor tables, and the reader over memory.
#include "audiofwfilereader.h"
#include "image_builder.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <functional>

namespace {

FirmwareVersionInfo versionOf(const QByteArray& image)
{
    const AudioFwFileReader reader(&image);
    return readFirmwareVersionInfo(reader);
}

quint16 pidOf(const QByteArray& image, quint16 vid = 0x1234)
{
    const AudioFwFileReader reader(&image);
    return detectFirmwarePid(reader, vid);
}

} // namespace

TEST(AudioFwFileReader, ReadsInsideTheImageOnly)
{
    const QByteArray image("abcdef");
    const AudioFwFileReader reader(&image);
    QByteArray out("stale");
    EXPECT_TRUE(reader.read(out, 2, 3));
    EXPECT_EQ(out, QByteArray("cde"));
    EXPECT_TRUE(reader.read(out, 6, 0));
    EXPECT_TRUE(out.isEmpty());
    out = "stale";
    EXPECT_FALSE(reader.read(out, 6, 1));
    EXPECT_TRUE(out.isEmpty());
    // The end address is taken without wrap-around.
    EXPECT_FALSE(reader.read(out, 0xFFFFFFFFu, 2));
    EXPECT_FALSE(reader.read(out, 0xFFFFFFF0u, 0xFFFF));
}

TEST(ImageVersion, VersionTexts)
{
    struct Case {
        const char* name;
        QByteArray body;
        quint8 tag;
        QString version;  // null: the version cannot be read
        int kind;
    };
    const Case cases[] = {
        {"host", "2.1.0,Host,more", 0x05, "2.1.0", 1},
        {"client", "2.1.0,client", 0x05, "2.1.0", 2},
        {"flag bit of the tag", "3.0,HOSTX", 0x85, "3.0", 1},
        {"no comma", "2.1.0 host", 0x05, QString(), 0},
        {"empty version", ",host", 0x05, QString(""), 1},
        {"comma in the header", QByteArray("1.0,host,") + QByteArray(35, 'x'), 0x05, QString(), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FirmwareVersionInfo info = versionOf(ImageBuilder().version(c.body, c.tag).bytes);
        EXPECT_EQ(info.version.isNull(), c.version.isNull());
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(info.kind, c.kind);
    }
}

TEST(ImageVersion, ChainRules)
{
    // Too short for the header: no records at all.
    EXPECT_EQ(versionOf(QByteArray("\x05\x00\x00\x00", 4)).kind, 0);
    EXPECT_EQ(pidOf(QByteArray("\x05\x00\x00\x00", 4)), 0);

    // A wrong check byte ends the chain; the version record behind it is hidden.
    const QByteArray broken = ImageBuilder().record(0x10, "abc", 1).version("1.0,host").bytes;
    EXPECT_EQ(versionOf(broken).kind, 0);
    const QByteArray good = ImageBuilder().record(0x10, "abc").version("1.0,host").bytes;
    EXPECT_EQ(versionOf(good).version, QString("1.0"));

    // Only the first version record counts.
    const QByteArray two = ImageBuilder().version("1.0,client").version("2.0,host").bytes;
    const FirmwareVersionInfo info = versionOf(two);
    EXPECT_EQ(info.version, QString("1.0"));
    EXPECT_EQ(info.kind, 2);

    // A body length that leads past the image's end hides what would follow.
    QByteArray cut = ImageBuilder().version("1.0,host").bytes;
    cut.chop(1);
    EXPECT_EQ(versionOf(cut).kind, 0);
}

TEST(ImageVersion, LongestBodyIsReadWhole)
{
    // Header and body together exceed a 16-bit length.
    QByteArray body("7.5,host,");
    body.append(QByteArray(0xFFFF - body.size(), 'p'));
    const FirmwareVersionInfo info = versionOf(ImageBuilder().version(body).bytes);
    EXPECT_EQ(info.version, QString("7.5"));
    EXPECT_EQ(info.kind, 1);
}

TEST(ImagePid, DescriptorTables)
{
    struct Case {
        const char* name;
        QByteArray image;
        quint16 pid;
    };
    const Case cases[] = {
        {"device descriptor", ImageBuilder().descriptors(0x0C, 0x1234, 0x0A31).bytes, 0x0A31},
        {"flag bit of the tag", ImageBuilder().descriptors(0x8D, 0x1234, 0x0A32).bytes, 0x0A32},
        {"other vendor, next record", ImageBuilder().descriptors(0x35, 0x9999, 1).descriptors(0x0C, 0x1234, 2).bytes, 2},
        {"image order wins", ImageBuilder().descriptors(0x0D, 0x1234, 7).descriptors(0x0C, 0x1234, 8).bytes, 7},
        {"table byte 14: no entries", ImageBuilder().descriptors(0x0C, 0x1234, 5, 14).bytes, 0},
        {"descriptor too short for idProduct", ImageBuilder().descriptors(0x0C, 0x1234, 5, 15, 10).bytes, 0},
        {"short descriptor, then a full one",
         ImageBuilder().descriptors(0x0D, 0x1234, 5, 15, 10).descriptors(0x0C, 0x1234, 6).bytes, 6},
        {"no descriptor records", ImageBuilder().version("1,host").bytes, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pidOf(c.image), c.pid);
    }
    // A descriptor shorter than the vendor field gives no find, even for vendor id 0.
    const QByteArray tiny = ImageBuilder().descriptors(0x0C, 0, 0, 15, 4).bytes;
    const AudioFwFileReader reader(&tiny);
    const auto [pid, found] = pidFromDescriptorRecord(quint32(tiny.size() - 4 - 20), reader, 0);
    EXPECT_FALSE(found);
    EXPECT_EQ(pid, 0);
}

namespace {

// A reader over a virtual 4 GiB image whose bytes a function gives.
class VirtualReader : public AbstractAudioFwReader {
public:
    explicit VirtualReader(std::function<quint8(quint64)> byteAt) : byteAt(std::move(byteAt)) {}
    bool read(QByteArray& out, quint32 address, quint16 length) const override
    {
        out.resize(length);
        for (quint16 i = 0; i < length; ++i)
            out[i] = char(byteAt(quint64(address) + i));
        return true;
    }
    std::function<quint8(quint64)> byteAt;
};

} // namespace

TEST(ImageChain, OffsetsNearTheEndOfTheAddressSpaceDoNotWrap)
{
    // Every record is 0x10003 bytes long; the chain runs to 4 GiB and must stop there.
    const VirtualReader records([](quint64 a) -> quint8 {
        if (a < 5)
            return 0;
        const quint64 r = (a - 5) % 0x10003;
        const quint8 header[4] = {0x7F, 0xFF, 0xFF, quint8(0xFF - 0x7F - 0xFF - 0xFF)};
        return r < 4 ? header[r] : 0;
    });
    EXPECT_TRUE(findImageRecords({0x05}, records).isEmpty());

    // A descriptor position past 4 GiB must not wrap to a valid descriptor at the image start.
    const quint32 recordAt = 0xFFFFFFF0u;
    const VirtualReader table([recordAt](quint64 a) -> quint8 {
        static const quint8 device[12] = {18, 1, 0, 0, 0, 0, 0, 0, 0x34, 0x12, 0x31, 0x0A};
        if (a < 12)
            return device[a];
        const quint64 body = a - recordAt - 4;
        if (a >= recordAt && body == 0)
            return 15;
        const quint64 entry = a - (quint64(recordAt) + 14);
        const quint8 e[6] = {1, 0, 2, 0, 12, 0};  // position 2: exactly 4 GiB
        return a >= quint64(recordAt) + 14 && entry < 6 ? e[entry] : 0;
    });
    const auto [pid, found] = pidFromDescriptorRecord(recordAt, table, 0x1234);
    EXPECT_FALSE(found);
    EXPECT_EQ(pid, 0);
}

namespace {

QStringList g_debugLines;

void collectDebug(QtMsgType, const QMessageLogContext&, const QString& text)
{
    g_debugLines << text;
}

} // namespace

TEST(ImagePid, DebugLinesOfTheSearch)
{
    // A descriptor too short for idProduct still names its foreign vendor; the next table is tried.
    const QByteArray image =
        ImageBuilder().descriptors(0x0D, 0x9999, 5, 15, 10).descriptors(0x0C, 0x1234, 6).bytes;
    g_debugLines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectDebug);
    const quint16 pid = pidOf(image);
    qInstallMessageHandler(previous);
    EXPECT_EQ(pid, 6);
    EXPECT_EQ(g_debugLines, QStringList({"Detecting firmware device PID", "Searching PID in file: 0x000D",
                                         "Unknown VID found: 0x9999, in file: 0x0008",
                                         "Searching PID in file: 0x000C", "PID found: 0x0006 in file: 0x000C"}));
}

// The firmware package holder over zips made by Info-ZIP and by Python's zipfile (where these
// tools are at hand; elsewhere by QuaZip in process), and over Conexant patch files.
#include "audiofwcontroller.h"
#include "image_builder.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

#if !defined(ZIP_PROGRAM) || !defined(PYTHON_PROGRAM)
#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>
#define PACKAGE_TEST_IN_PROCESS_ZIPS
#endif

namespace {

// The holders are made with this vendor id, and images carrying another one are passed over, as
// LoadOutcomes checks.
const quint16 kVendor = 0x1234;

// One image as the package carries it: one hexadecimal byte per line.
QByteArray imageText(const QByteArray& version, quint16 pid, const QByteArray& extraLines = QByteArray(),
                     quint16 vid = kVendor)
{
    const QByteArray image = ImageBuilder().version(version).descriptors(0x0C, vid, pid).bytes;
    QByteArray text;
    // The cast to quint8 matters where char is signed: 0xFF has to come out as FF and not as a
    // negative number.
    for (char c : image)
        text += QByteArray::number(quint8(c), 16).rightJustified(2, '0').toUpper() + "\r\n";
    return text + extraLines;
}

// The raw form of what imageText() writes as text. Both must make the same builder calls, because
// the tests compare a loaded image with this one byte for byte.
QByteArray imageBytes(const QByteArray& version, quint16 pid)
{
    return ImageBuilder().version(version).descriptors(0x0C, kVendor, pid).bytes;
}

class PackageTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    QString file(const QString& name, const QByteArray& content)
    {
        // The name may contain folders, which are created. An existing file is truncated, so a
        // test can reuse a name, and the content is flushed when f closes on return.
        const QString path = dir.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }

    // Writes the entries into a zip by one of the makers; returns the zip's path.
    QString makeZip(const QString& maker, const QList<QPair<QString, QByteArray>>& entries)
    {
        // The zip is named after its maker, which ImagesByKindFromEveryZipMaker relies on when it
        // compares the base name. A second call with the same maker replaces the first zip.
        const QString zipPath = dir.filePath(maker + ".zip");
        // Info-ZIP adds to an archive that already exists, so entries of an earlier call would
        // otherwise stay in it.
        QFile::remove(zipPath);
        const QString src = dir.filePath("src-" + maker);
        QDir(src).removeRecursively();
        QStringList names;
        for (const auto& e : entries) {
            const QString path = src + "/" + e.first;
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(e.second);
            // Quoted for the shell command, so an entry name must not contain a single quote
            // itself.
            names << "'" + e.first + "'";
        }
#ifdef PACKAGE_TEST_IN_PROCESS_ZIPS
        // Without the host tools every maker becomes a stored or a deflated zip.
        const int method = maker.endsWith("stored") ? 0 : 8;
        QuaZip zip(zipPath);
        EXPECT_TRUE(zip.open(QuaZip::mdCreate));
        for (const auto& e : entries) {
            QuaZipFile entry(&zip);
            // The arguments after the entry's info are no password, no CRC given in advance, the
            // method chosen above and compression level 9.
            EXPECT_TRUE(entry.open(QIODevice::WriteOnly, QuaZipNewInfo(e.first), nullptr, 0, method, 9));
            EXPECT_EQ(entry.write(e.second), e.second.size());
            entry.close();
        }
        // The central directory is written on closing, so the error is asked for only afterwards.
        zip.close();
        EXPECT_EQ(zip.getZipError(), 0);
        Q_UNUSED(names);
#else
        QString command;
        if (maker.startsWith("infozip")) {
            const QString level = maker == "infozip-stored" ? "-0" : "-9";
            // Running inside the source folder makes the stored names relative to it, such as
            // dir/x_256B.ef, without the temporary path.
            command = QString("cd '%1' && %2 -q %3 '%4' %5").arg(src, ZIP_PROGRAM, level, zipPath, names.join(' '));
        } else {
            // stored, deflated, streamed (no seeking: sizes in data descriptors), zip64 (forced).
            const QString script = QStringLiteral(R"PY(
import sys, zipfile, os
mode, out, src = sys.argv[1], sys.argv[2], sys.argv[3]
names = sys.argv[4:]
class Stream:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
method = zipfile.ZIP_STORED if mode == 'stored' else zipfile.ZIP_DEFLATED
with open(out, 'wb') as raw:
    target = Stream(raw) if mode == 'streamed' else raw
    with zipfile.ZipFile(target, 'w', method) as z:
        for n in names:
            data = open(os.path.join(src, n), 'rb').read()
            with z.open(zipfile.ZipInfo(n), 'w', force_zip64=(mode == 'zip64')) as e:
                e.write(data)
)PY");
            const QString scriptPath = file("make_zip.py", script.toUtf8());
            // Dropping the 7 characters of "python-" leaves the script's mode, so "python-zip64"
            // passes zip64.
            command = QString("%1 '%2' %3 '%4' '%5' %6")
                          .arg(PYTHON_PROGRAM, scriptPath, maker.mid(7), zipPath, src, names.join(' '));
        }
        // A failing tool marks the test as failed but still returns the path; the command is
        // printed to help find the cause.
        EXPECT_EQ(std::system(command.toLocal8Bit().constData()), 0) << command.toStdString();
#endif
        return zipPath;
    }

    // GoogleTest makes a new fixture for each test, so each has its own folder, removed with all
    // its files at the end.
    QTemporaryDir dir;
};

} // namespace

TEST_F(PackageTest, ImagesByKindFromEveryZipMaker)
{
    const QList<QPair<QString, QByteArray>> entries = {
        {"readme.txt", "notes"},
        {"a_host_256B.ef", imageText("1.2.3,host", 0x0A31)},
        {"b_client_256B.ef", imageText("4.5.6,client", 0x0A32)},
        {"c_256b.ef", imageText("9.9,host", 0x0A33)},  // not an image entry (lower-case b)
    };
    for (const QString maker : {"infozip", "infozip-stored", "python-stored", "python-deflated",
                                "python-streamed", "python-zip64"}) {
        SCOPED_TRACE(maker.toStdString());
        const QString zip = makeZip(maker, entries);
        // A new holder for each maker, so that no image can be left from the zip before.
        AudioFwController holder(nullptr, kVendor, true);
        ASSERT_TRUE(holder.loadFirmware(zip));
        // The word after the comma in the version text decides the number: host images are read
        // back as 1, client images as 2. The part before the comma is the version.
        EXPECT_EQ(holder.firmwareImage(1), imageBytes("1.2.3,host", 0x0A31));
        EXPECT_EQ(holder.firmwareImage(2), imageBytes("4.5.6,client", 0x0A32));
        EXPECT_EQ(holder.firmwareVersion(2), QString("4.5.6"));
        EXPECT_EQ(holder.firmwarePid(1), 0x0A31);
        // The entry with this product id holds a valid image, so only its name can have kept it
        // out.
        EXPECT_TRUE(holder.firmwareImageForPid(0x0A33).isEmpty());
        EXPECT_EQ(holder.firmwareBaseName(), maker);
    }
}

TEST_F(PackageTest, ImageTextRules)
{
    struct Case {
        const char* name;
        QByteArray extra;   // lines after the image's own
        QByteArray tail;    // bytes they add, or null when the image is dropped
    };
    // In the first case the three number lines add a byte each: 0A with the words after it
    // ignored, 1FF cut to its low byte FF, and 0x1b read with its prefix. The comment and the
    // blank line add nothing. In the other two cases one bad line costs the whole image.
    const Case cases[] = {
        {"comments, blanks, prefixes, wide numbers", "  0A some words\r\n// skipped\r\n\r\n1FF\r\n0x1b\r\n",
         QByteArray("\x0A\xFF\x1B", 3)},
        {"a tab is no separator", "0A\tcomment\r\n", QByteArray()},
        {"not a number", "zz\r\n", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString zip = makeZip("python-deflated", {{"dir/x_256B.ef", imageText("1.0,host", 0x0A31, c.extra)}});
        AudioFwController holder(nullptr, kVendor, true);
        // The zip has a single image, so dropping it makes the load fail. A null tail stands for
        // that outcome, which an empty one could not: it would mean an image with no bytes added.
        EXPECT_EQ(holder.loadFirmware(zip), !c.tail.isNull());
        const QByteArray expected = c.tail.isNull() ? QByteArray() : imageBytes("1.0,host", 0x0A31) + c.tail;
        EXPECT_EQ(holder.firmwareImage(1), expected);
    }
}

TEST_F(PackageTest, ImageLinesReadAsQtReadsThem)
{
    // Each line alone after a valid image; what Qt's own reading of the token gives is expected.
    const QByteArray lines[] = {"+0A", "-1", "0x", "0X1f", "000000001", "7FFFFFFF", "80000000", "0A\t x",
                                "  \v0B\f ", "0A\rB", "0A \xC3\xA9t\xC3\xA9", "\xC3\xA9", "ab\x00"};
    for (const QByteArray& line : lines) {
        SCOPED_TRACE(line.toStdString());
        // Only the space separates, so a tab, a CR or a vertical tab inside the line stays part of
        // its token. Each line in the list has at least one token, which first() needs.
        const QStringList parts = QString::fromUtf8(line).trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        bool ok = false;
        // A signed 32-bit reading: 7FFFFFFF is accepted and 80000000 overflows, which clears ok.
        const int value = parts.first().toInt(&ok, 16);
        const QString zip = makeZip("python-stored", {{"x_256B.ef", imageText("1.0,host", 0x0A31, line + "\n")}});
        AudioFwController holder(nullptr, kVendor, true);
        EXPECT_EQ(holder.loadFirmware(zip), ok);
        if (ok) {
            // Only the low byte is kept, so 7FFFFFFF and -1 both add FF.
            EXPECT_EQ(holder.firmwareImage(1), imageBytes("1.0,host", 0x0A31) + char(value & 0xFF));
        }
    }
}

TEST_F(PackageTest, LoadOutcomes)
{
    const QByteArray host = imageText("1.0,host", 0x0A31);
    struct Case {
        const char* name;
        QList<QPair<QString, QByteArray>> entries;
        bool loads;
    };
    // A product id used twice fails the load although either image would do alone. Entries with no
    // valid text, another vendor or an empty version are merely skipped, and one good image among
    // them is enough.
    const Case cases[] = {
        {"two images with one product id", {{"a_256B.ef", host}, {"b_256B.ef", imageText("2.0,client", 0x0A31)}}, false},
        {"unusable entries are passed over",
         {{"bad_256B.ef", "nonsense\n"}, {"other_256B.ef", imageText("1.0,host", 0x0A40, {}, 0x9999)},
          {"noversion_256B.ef", imageText(",host", 0x0A41)}, {"a_256B.ef", host}},
         true},
        {"no usable image", {{"bad_256B.ef", "nonsense\n"}, {"empty_256B.ef", ""}}, false},
        {"no image entry", {{"readme.txt", "x"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AudioFwController holder(nullptr, kVendor, true);
        EXPECT_EQ(holder.loadFirmware(makeZip("infozip", c.entries)), c.loads);
        // The base name is set only by a load that succeeded.
        EXPECT_EQ(holder.firmwareBaseName().isEmpty(), !c.loads);
    }
    AudioFwController holder(nullptr, kVendor, true);
    EXPECT_FALSE(holder.loadFirmware(file("plain.zip", "not a zip at all")));
    EXPECT_FALSE(holder.loadFirmware(dir.filePath("missing.zip")));
}

TEST_F(PackageTest, DamagedEntryFailsTheWholeLoad)
{
    // Stored entries, so that one changed digit still parses and only the CRC can tell.
    const QByteArray client = imageText("2.0,client", 0x0A32);
    const QString zip = makeZip("python-stored", {{"a_host_256B.ef", imageText("1.0,host", 0x0A31)},
                                                  {"b_client_256B.ef", client}});
    QFile f(zip);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    // Finds the client's text in the zip as it stands, which works only because the entry is
    // stored uncompressed.
    const int at = bytes.indexOf(client);
    ASSERT_GT(at, 0);
    // Exchanges the first digit for another valid one, keeping the length, so the file can be
    // overwritten in place without resizing.
    bytes[at] = bytes[at] == '0' ? '1' : '0';
    f.seek(0);
    f.write(bytes);
    f.close();

    AudioFwController holder(nullptr, kVendor, true);
    // The host entry is intact and would load alone; unlike an image with unusable text, a damaged
    // entry is not skipped.
    EXPECT_FALSE(holder.loadFirmware(zip));
    EXPECT_TRUE(holder.firmwareImage(2).isEmpty());
    EXPECT_TRUE(holder.firmwareBaseName().isEmpty());

    // Cut inside the entry data of a zip whose directory is still whole: the entry cannot be read.
    const QString cut = makeZip("python-deflated", {{"a_host_256B.ef", imageText("1.0,host", 0x0A31)}});
    QFile g(cut);
    ASSERT_TRUE(g.open(QIODevice::ReadWrite));
    QByteArray zipBytes = g.readAll();
    // These four bytes are the signature of a central directory header; the first match marks
    // where the entries end and the directory begins.
    const int dirAt = zipBytes.indexOf(QByteArray("PK\x01\x02", 4));
    ASSERT_GT(dirAt, 60);
    // Takes ten bytes out shortly before the directory. The directory's own bytes are untouched,
    // but it now starts ten bytes earlier than the end record says.
    zipBytes.remove(dirAt - 20, 10);
    // The new content is ten bytes shorter, so without this the old tail would remain. The seek is
    // needed too, because readAll() left the position at the old end.
    g.resize(0);
    g.seek(0);
    g.write(zipBytes);
    g.close();
    EXPECT_FALSE(holder.loadFirmware(cut));
}

TEST_F(PackageTest, SecondLoadForgetsTheFirst)
{
    AudioFwController holder(nullptr, kVendor, true);
    ASSERT_TRUE(holder.loadFirmware(makeZip("infozip", {{"a_256B.ef", imageText("1.0,host", 0x0A31)},
                                                        {"b_256B.ef", imageText("1.0,client", 0x0A32)}})));
    // This zip has no host image, so anything still found under 1 would come from the first load.
    ASSERT_TRUE(holder.loadFirmware(makeZip("python-stored", {{"c_256B.ef", imageText("2.0,client", 0x0A35)}})));
    EXPECT_TRUE(holder.firmwareImage(1).isEmpty());
    EXPECT_EQ(holder.firmwarePid(1), 0);
    EXPECT_EQ(holder.firmwarePid(2), 0x0A35);
    // The lookup by product id has to forget the old images as well as the lookup by number.
    EXPECT_TRUE(holder.firmwareImageForPid(0x0A31).isEmpty());
}

namespace {

// Builds one S3 record. Address 0x411 with the bytes 05 02 has count 7 and sum 0x23, whose
// complement is DC, giving S307000004110502DC. The count is two digits, so data may be at most 250
// bytes.
QByteArray s3(quint32 address, const QByteArray& data)
{
    const int count = data.size() + 5;
    quint32 sum = quint32(count);
    QByteArray line = "S3" + QByteArray::number(count, 16).rightJustified(2, '0');
    for (int shift = 24; shift >= 0; shift -= 8) {
        sum += (address >> shift) & 0xFF;
        line += QByteArray::number((address >> shift) & 0xFF, 16).rightJustified(2, '0');
    }
    for (char c : data) {
        sum += quint8(c);
        line += QByteArray::number(quint8(c), 16).rightJustified(2, '0');
    }
    return (line + QByteArray::number(~sum & 0xFF, 16).rightJustified(2, '0')).toUpper() + "\n";
}

} // namespace

TEST_F(PackageTest, ConexantPatchFile)
{
    QByteArray layout(64, '\0');
    layout[41] = 's';
    layout[42] = 1;
    // The next two bytes, read low byte first, give 0x1234, the value expected from firmwarePid(1)
    // below.
    layout[46] = 0x34;
    layout[47] = 0x12;
    struct Case {
        quint8 a, b;
        const char* version;
    };
    // The second number is padded to two digits but not cut: 5 gives 2.05, 123 gives 1.123.
    for (const Case& c : {Case{2, 5, "2.05"}, Case{1, 123, "1.123"}}) {
        SCOPED_TRACE(c.version);
        // The second number goes at 0x411 and the first after it at 0x412. The same file name is
        // rewritten for each case.
        const QString path = file("patch.s37", s3(0, layout) + s3(0x411, QByteArray() + char(c.b) + char(c.a)) +
                                                   "S70500000000FA\n");
        AudioFwController holder(nullptr, kVendor, false);
        ASSERT_TRUE(holder.loadFirmware(path));
        EXPECT_EQ(holder.firmwareVersion(1), QString(c.version));
        EXPECT_EQ(holder.firmwarePid(1), 0x1234);
        EXPECT_EQ(holder.firmwareImage(1).size(), 56);
        // A patch file fills number 1 only.
        EXPECT_TRUE(holder.firmwareImage(2).isEmpty());
        EXPECT_EQ(holder.firmwareBaseName(), QString("patch"));
    }
    AudioFwController holder(nullptr, kVendor, false);
    EXPECT_FALSE(holder.loadFirmware(file("bad.s37", "S1 not a record\n")));
    EXPECT_TRUE(holder.firmwareImage(1).isEmpty());
    EXPECT_FALSE(holder.loadFirmware(dir.filePath("missing.s37")));

    // Files that analyse but hold no data byte: nothing to write, so no run is started for them.
    for (const char* text : {"", "S70500000000FA\n", "S70500000000FA\nS70500000000FA\n", "S30500000010EA\n"}) {
        SCOPED_TRACE(text);
        // The last text is a well-formed S3 record: count 05 leaves room for just the address and
        // checksum, and 05 plus 10 inverts to EA. It is thus refused for its lack of data, not for
        // a bad checksum.
        EXPECT_FALSE(holder.loadFirmware(file("nothing.s37", text)));
        EXPECT_TRUE(holder.firmwareImage(1).isEmpty());
    }
}

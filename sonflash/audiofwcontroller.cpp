#include "audiofwcontroller.h"

#include "CxS37Patch.h"
#include "CxSfsImage.h"
#include "audiofwfilereader.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <QDataStream>
#include <QDebug>
#include <QFileInfo>
#include <QIODevice>
#include <QStringList>
#include <QTextStream>

#include <cstring>
#include <string>

namespace {

const int kCopyChunk = 4064;

// A damaged entry (bad CRC, truncated data) is told apart from an entry that reads as empty:
// a package with damaged data must never be flashed from.
struct EntryRead {
    QByteArray data;
    bool damaged = false;
};

} // namespace

QStringList listZipEntries(QuaZip& zip, const QString& suffix)
{
    QStringList names;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        if (name.endsWith(QLatin1Char('/')))
            continue;
        if (name.endsWith(suffix, Qt::CaseSensitive))
            names.append(name);
    }
    return names;
}

bool copyDeviceData(QIODevice& in, QDataStream& out)
{
    if (in.atEnd())
        return true;
    char buffer[kCopyChunk];
    for (;;) {
        const qint64 got = in.read(buffer, sizeof buffer);
        if (got < 1)
            return false;
        if (out.writeRawData(buffer, int(got)) < got)
            return false;
        if (in.atEnd())
            return true;
    }
}

static EntryRead readZipEntryChecked(QuaZip& zip, const QString& name)
{
    EntryRead result;
    if (name.isEmpty())
        return result;
    if (!zip.setCurrentFile(name, QuaZip::csInsensitive))
        return result;
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::ReadOnly) || file.getZipError() != UNZ_OK) {
        result.damaged = true;
        return result;
    }
    QByteArray data;
    bool copied;
    {
        QDataStream out(&data, QIODevice::WriteOnly);
        copied = copyDeviceData(file, out);
    }
    // Closing the entry checks its CRC against the data read.
    file.close();
    if (!copied || file.getZipError() != UNZ_OK) {
        result.damaged = true;
        return result;
    }
    result.data = data;
    return result;
}

QByteArray readZipEntry(QuaZip& zip, const QString& name)
{
    return readZipEntryChecked(zip, name).data;
}

// The image text rules over QString, as Qt reads the text in the locale's encoding.
static bool parseImageTextSlow(const QByteArray& text, QByteArray& image)
{
    QTextStream in(text);
    in.setAutoDetectUnicode(false);
    QString line;
    while (in.readLineInto(&line)) {
        const QStringList parts = line.trimmed().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (parts.isEmpty() || parts.first().startsWith(QLatin1String("//")))
            continue;
        bool ok = false;
        const int value = parts.first().toInt(&ok, 16);
        if (!ok)
            return false;
        image.append(char(value & 0xFF));
    }
    return true;
}

static bool isQtSpace(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

static int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

enum class AsciiParse { Done, Failed, NotAscii };

// The same rules straight over ASCII bytes: images are a few hundred thousand lines, and the
// QString round trip per line dominated the load. Tokens of any other form go to QString::toInt,
// so both paths read every line alike; text with other bytes than ASCII is left to the QString
// path, since the locale's encoding decides how it reads.
static AsciiParse parseImageTextAscii(const QByteArray& text, QByteArray& image)
{
    // Every byte takes a line of at least one character and, but for the last, its line feed.
    image.resize(text.size() / 2 + 1);
    char* out = image.data();
    const char* p = text.constData();
    const char* const end = p + text.size();
    while (p < end) {
        // The usual line: two hexadecimal digits and the line end.
        if (end - p >= 3) {
            const int hi = hexDigit(p[0]);
            const int lo = hexDigit(p[1]);
            if (hi >= 0 && lo >= 0) {
                if (p[2] == '\n') {
                    *out++ = char(hi * 16 + lo);
                    p += 3;
                    continue;
                }
                if (p[2] == '\r' && end - p >= 4 && p[3] == '\n') {
                    *out++ = char(hi * 16 + lo);
                    p += 4;
                    continue;
                }
            }
        }
        const char* lineEnd = p;
        while (lineEnd < end && *lineEnd != '\n') {
            if (*lineEnd & 0x80)
                return AsciiParse::NotAscii;
            ++lineEnd;
        }
        const char* b = p;
        const char* e = lineEnd;
        p = lineEnd < end ? lineEnd + 1 : end;
        while (b < e && isQtSpace(*b))
            ++b;
        while (e > b && isQtSpace(e[-1]))
            --e;
        if (b == e)
            continue;
        const char* tokenEnd = b;
        while (tokenEnd < e && *tokenEnd != ' ')
            ++tokenEnd;
        if (tokenEnd - b >= 2 && b[0] == '/' && b[1] == '/')
            continue;
        const char* digits = b;
        if (tokenEnd - b > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X'))
            digits += 2;
        int value = 0;
        bool simple = tokenEnd - digits >= 1 && tokenEnd - digits <= 7;
        for (const char* d = digits; simple && d < tokenEnd; ++d) {
            const int v = hexDigit(*d);
            simple = v >= 0;
            value = value * 16 + v;
        }
        if (!simple) {
            bool ok = false;
            value = QString::fromLatin1(b, int(tokenEnd - b)).toInt(&ok, 16);
            if (!ok)
                return AsciiParse::Failed;
        }
        *out++ = char(value & 0xFF);
    }
    image.resize(int(out - image.constData()));
    return AsciiParse::Done;
}

// Bytes of one image text; damaged set when the entry's zip data failed its checks.
static QByteArray parseImageText(QuaZip& zip, const QString& name, bool* damaged)
{
    const EntryRead entry = readZipEntryChecked(zip, name);
    if (damaged)
        *damaged = entry.damaged;
    if (entry.damaged || entry.data.isEmpty())
        return QByteArray();

    QByteArray image;
    const AsciiParse fast = parseImageTextAscii(entry.data, image);
    if (fast == AsciiParse::Done)
        return image;
    image.clear();
    if (fast == AsciiParse::NotAscii && parseImageTextSlow(entry.data, image))
        return image;
    return QByteArray();
}

QByteArray parseFirmwareImageText(QuaZip& zip, const QString& name)
{
    return parseImageText(zip, name, nullptr);
}

static FirmwareRecord processImage(QuaZip& zip, const QString& name, quint16 vendorId, bool* damaged)
{
    if (damaged)
        *damaged = false;
    if (name.isEmpty())
        return FirmwareRecord();
    qDebug().nospace() << "Processing " << name;
    const QByteArray bytes = parseImageText(zip, name, damaged);
    if (bytes.isEmpty())
        return FirmwareRecord();

    FirmwareRecord record;
    {
        const AudioFwFileReader reader(&bytes);
        const FirmwareVersionInfo info = readFirmwareVersionInfo(reader);
        if (info.version.isEmpty())
            return FirmwareRecord();
        const quint16 pid = detectFirmwarePid(reader, vendorId);
        if (pid == 0)
            return FirmwareRecord();
        record.version = info.version;
        record.kind = info.kind;
        record.productId = pid;
    }
    record.image = bytes;
    return record;
}

FirmwareRecord processFirmwareImage(QuaZip& zip, const QString& name, quint16 vendorId)
{
    return processImage(zip, name, vendorId, nullptr);
}

AudioFwController::AudioFwController(QObject* parent, quint16 vendorId, bool zipPackage)
    : QObject(parent), d_ptr(new AudioFwControllerPrivate(this, vendorId, zipPackage))
{
}

AudioFwController::~AudioFwController() = default;

bool AudioFwController::loadFirmware(const QString& path)
{
    return d_func()->loadFirmware(path);
}

QByteArray AudioFwController::firmwareImage(int kind) const
{
    const FirmwareRecord* record = d_func()->recordForKind(kind);
    return record ? record->image : QByteArray();
}

QString AudioFwController::firmwareVersion(int kind) const
{
    const FirmwareRecord* record = d_func()->recordForKind(kind);
    return record ? record->version : QString();
}

quint16 AudioFwController::firmwarePid(int kind) const
{
    return d_func()->productIdByKind.value(kind, 0);
}

QByteArray AudioFwController::firmwareImageForPid(quint16 productId) const
{
    const auto it = d_func()->records.constFind(productId);
    return it != d_func()->records.constEnd() ? it->image : QByteArray();
}

QString AudioFwController::firmwareBaseName() const
{
    return QFileInfo(d_func()->filePath).completeBaseName();
}

AudioFwControllerPrivate::AudioFwControllerPrivate(AudioFwController* q, quint16 vendorId, bool zipPackage)
    : QObject(q), q(q), vendorId(vendorId), zipPackage(zipPackage)
{
}

const FirmwareRecord* AudioFwControllerPrivate::recordForKind(int kind) const
{
    const quint16 pid = productIdByKind.value(kind, 0);
    const auto it = records.constFind(pid);
    return it != records.constEnd() ? &*it : nullptr;
}

void AudioFwControllerPrivate::reset()
{
    filePath.clear();
    records.clear();
    productIdByKind.clear();
    packageText.clear();
}

bool AudioFwControllerPrivate::loadFirmware(const QString& path)
{
    reset();

    if (!zipPackage) {
        const std::wstring sfsPath = path.toStdWString();
        if (IsSfsImageFile(sfsPath.c_str())) {
            // An SFS flash image for a CX20805: its analysis stands in for the image and its format
            // version ("major.minor" of the header's version word) for the version. It names no
            // product, so it is the record of product id 0 for the host kind.
            SfsImageInfo sfs;
            std::memset(&sfs, 0, sizeof sfs);
            if (HandleImageFile(sfsPath.c_str(), &sfs) != CX_STATUS_OK)
                return false;
            filePath = path;
            FirmwareRecord record;
            record.image = QByteArray(reinterpret_cast<const char*>(&sfs), int(sizeof sfs));
            record.version = QStringLiteral("%1.%2").arg(sfs.version >> 16).arg(sfs.version & 0xFFFF);
            record.productId = 0;
            record.kind = 1;
            records.insert(record.productId, record);
            productIdByKind.insert(1, record.productId);
            return true;
        }
        CxPatchFileInfo info;
        std::memset(&info, 0, sizeof info);
        info.size = sizeof info;
        info.chipFamily = 0xFFFFFFFF;
        const std::wstring widePath = path.toStdWString();
        if (GetPatchFileInfo(widePath.c_str(), &info) != CX_STATUS_OK)
            return false;
        // A file without a single data byte (empty, or end records only) has nothing to write:
        // refused here, before the audio service is stopped for it.
        if (info.payloadBytes == 0)
            return false;
        filePath = path;
        FirmwareRecord record;
        record.image = QByteArray(reinterpret_cast<const char*>(&info), int(sizeof info));
        record.version = QStringLiteral("%1.%2").arg(info.versionA).arg(info.versionB, 2, 10, QLatin1Char('0'));
        record.productId = info.productId;
        record.kind = 1;
        records.insert(record.productId, record);
        productIdByKind.insert(1, record.productId);
        return true;
    }

    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip) || !zip.goToFirstFile())
        return false;
    qDebug().nospace() << "Loading firmware: " << path;

    const QStringList texts = listZipEntries(zip, QStringLiteral(".txt"));
    if (!texts.isEmpty()) {
        const EntryRead entry = readZipEntryChecked(zip, texts.first());
        if (entry.damaged)
            return false;
        QTextStream in(entry.data);
        packageText = in.readAll();
    }

    const QStringList images = listZipEntries(zip, QStringLiteral("256B.ef"));
    for (const QString& name : images) {
        bool damaged = false;
        const FirmwareRecord record = processImage(zip, name, vendorId, &damaged);
        if (damaged)
            return false;
        // An entry that reads fine but gives no usable image is passed over.
        if (record.productId == 0)
            continue;
        if (records.contains(record.productId))
            return false;
        records.insert(record.productId, record);
        productIdByKind.insert(record.kind, record.productId);
    }
    if (records.isEmpty())
        return false;

    filePath = path;
    qDebug().nospace() << "Firmware successfully loaded: " << path;
    return true;
}

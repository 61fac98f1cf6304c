// Record chain of an Avnera image: version record and USB descriptor tables.
#include "abstractaudiofwreader.h"

#include <QDebug>

namespace {

// Bytes past the end of what was read count as 0.
quint16 u16At(const QByteArray& bytes, int pos)
{
    // Low byte first: 34 12 reads as 0x1234. Each byte is checked apart, so a lone last byte still
    // gives the low half.
    const quint8 lo = pos >= 0 && pos < bytes.size() ? quint8(bytes[pos]) : 0;
    const quint8 hi = pos + 1 >= 0 && pos + 1 < bytes.size() ? quint8(bytes[pos + 1]) : 0;
    return quint16(lo | (hi << 8));
}

quint8 u8At(const QByteArray& bytes, int pos)
{
    return pos >= 0 && pos < bytes.size() ? quint8(bytes[pos]) : 0;
}

// Offsets are image addresses of 32 bits; anything beyond cannot be read and ends a search.
bool fitsAddress(quint64 offset)
{
    return offset <= 0xFFFFFFFFull;
}

void debugLine(const QString& text)
{
    qDebug().noquote() << text;
}

} // namespace

// Walks the chain until every wanted type is found, a header cannot be read or its check byte
// fails; what was found so far is returned. tags is a copy because found types are struck from it.
QVector<ImageRecordRef> findImageRecords(QVector<quint16> tags, const AbstractAudioFwReader& reader)
{
    QVector<ImageRecordRef> result;
    QByteArray bytes;
    if (!reader.read(bytes, 0, 5))
        return result;
    // The first record follows a five-byte prefix and a block whose length is in prefix bytes 3
    // and 4: 10 00 there puts it at 5 + 16 = 21.
    quint64 offset = 5 + quint64(u16At(bytes, 3));
    while (!tags.isEmpty() && fitsAddress(offset)) {
        QByteArray header;
        if (!reader.read(header, quint32(offset), 4) || header.size() < 4)
            break;
        const quint8 b0 = quint8(header[0]), b1 = quint8(header[1]), b2 = quint8(header[2]);
        // The four header bytes must add up to 0xFF modulo 256: 05 10 00 needs EA. The length in a
        // failed header is no guide to the next record, so the walk ends.
        if (quint8(header[3]) != quint8(0xFF - b0 - b1 - b2))
            break;
        const quint16 type = b0 & 0x7F;
        const int index = tags.indexOf(type);
        if (index >= 0) {
            result.append(ImageRecordRef{header, quint32(offset)});
            // Struck off so that later records of this type are passed over.
            tags.remove(index);
        }
        // The stored length leaves out the header: with 10 00 the next record is 20 bytes on. The
        // step is at least 4, so zero lengths cannot stall the loop.
        offset += 4 + quint64(u16At(header, 1));
    }
    return result;
}

std::tuple<bool, quint32, QByteArray> findImageRecord(quint16 tag, const AbstractAudioFwReader& reader)
{
    const QVector<ImageRecordRef> found = findImageRecords({tag}, reader);
    if (found.isEmpty())
        return {false, 0, QByteArray()};
    return {true, found.first().offset, found.first().header};
}

FirmwareVersionInfo readFirmwareVersionInfo(const AbstractAudioFwReader& reader)
{
    const auto [found, offset, header] = findImageRecord(ImageRecordVersion, reader);
    if (!found)
        return {};
    const quint16 bodyLength = u16At(header, 1);
    const quint32 total = quint32(bodyLength) + 4;
    debugLine(QString::asprintf("File located at address: 0x%.4X", offset));
    debugLine(QString::asprintf("Bytes to read: 0x%.4X", total));

    // Header and body read apart: their sum does not fit the 16-bit read length for long bodies.
    QByteArray bytes, body;
    if (!reader.read(bytes, offset, 4))
        return {};
    if (!fitsAddress(quint64(offset) + 4) || !reader.read(body, offset + 4, bodyLength))
        return {};
    bytes += body;

    // The first part still begins with the four header bytes, hence mid(4) below. A body of
    // 1.2.3,Host gives version 1.2.3 and kind 1; a second part that starts otherwise gives kind 2.
    const QList<QByteArray> parts = bytes.split(',');
    if (parts.size() < 2 || parts[0].size() < 4)
        return {};
    FirmwareVersionInfo info;
    info.kind = QString::fromLatin1(parts[1]).startsWith(QLatin1String("host"), Qt::CaseInsensitive) ? 1 : 2;
    info.version = QString::fromLatin1(parts[0].mid(4));
    if (info.version.isNull())
        info.version = QString(QLatin1String(""));  // a readable empty version is not the null failure value
    return info;
}

std::pair<quint16, bool> pidFromDescriptorRecord(quint32 recordOffset, const AbstractAudioFwReader& reader,
                                                 quint16 vendorId)
{
    const std::pair<quint16, bool> none{0, false};
    QByteArray head;
    if (!reader.read(head, recordOffset, 14))
        return none;
    // Integer division: 27 gives 3 entries, 15 gives 1, and anything below 15 gives none.
    const int entries = (int(u8At(head, 4)) - 9) / 6;
    if (entries <= 0)
        return none;

    const quint64 tableStart = quint64(recordOffset) + 14;
    QByteArray entry;
    bool haveDevice = false;
    for (int i = 0; i < entries; ++i) {
        const quint64 at = tableStart + 6 * quint64(i);
        if (!fitsAddress(at) || !reader.read(entry, quint32(at), 6))
            return none;
        // 1 is the USB type of a device descriptor. The first such entry is used, and its bytes
        // stay in entry after the loop.
        if (u8At(entry, 0) == 1) {
            haveDevice = true;
            break;
        }
    }
    if (!haveDevice)
        return none;

    // The entry's offset counts from the table start, not from the image: record 0x100 and offset
    // 0x20 give 0x100 + 14 + 0x20 = 0x12E.
    const quint64 at = tableStart + u16At(entry, 2);
    const quint16 length = u16At(entry, 4);
    QByteArray descriptor;
    if (!fitsAddress(at) || !reader.read(descriptor, quint32(at), length))
        return none;
    if (u8At(descriptor, 1) != 1)
        return none;
    // A USB device descriptor holds idVendor at byte 8 and idProduct at byte 10, both
    // little-endian.
    const quint16 vid = u16At(descriptor, 8);
    if (vid != vendorId) {
        debugLine(QString::asprintf("Unknown VID found: 0x%.4X, in file: 0x%.4X", vid, recordOffset));
        return none;
    }
    // Too short to hold idProduct: the missing bytes would read as product id 0, which is no find.
    if (descriptor.size() < 12)
        return none;
    return {u16At(descriptor, 10), true};
}

quint16 detectFirmwarePid(const AbstractAudioFwReader& reader, quint16 vendorId)
{
    debugLine(QStringLiteral("Detecting firmware device PID"));
    const QVector<ImageRecordRef> records = findImageRecords(
        {ImageRecordDescriptorsA, ImageRecordDescriptorsB, ImageRecordDescriptorsC}, reader);
    // Records come in image order, not in the order of the tags above; one without a matching
    // descriptor passes the search on to the next.
    for (const ImageRecordRef& record : records) {
        const unsigned type = quint8(record.header[0]) & 0x7F;
        debugLine(QString::asprintf("Searching PID in file: 0x%.4X", type));
        const auto [pid, found] = pidFromDescriptorRecord(record.offset, reader, vendorId);
        if (found) {
            debugLine(QString::asprintf("PID found: 0x%.4X in file: 0x%.4X", unsigned(pid), type));
            return pid;
        }
    }
    debugLine(QStringLiteral("PID cannot be found"));
    return 0;
}

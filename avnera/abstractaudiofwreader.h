#pragma once
// Random-access reader of an Avnera firmware image, and the record searches over it.

#include <QByteArray>
#include <QString>
#include <QVector>

#include <tuple>
#include <utility>

class AbstractAudioFwReader {
public:
    virtual ~AbstractAudioFwReader() = default;
    // Fills out with the length bytes at address; true when out holds exactly length bytes.
    virtual bool read(QByteArray& out, quint32 address, quint16 length) const = 0;
};

// One record found in the image's record chain.
struct ImageRecordRef {
    QByteArray header;  // the four header bytes
    quint32 offset = 0; // image offset of the first header byte
};

struct FirmwareVersionInfo {
    QString version;
    int kind = 0;  // 1 host, 2 client, 0 when the version cannot be read
};

// Record types the searches look for (bit 7 of the tag is ignored).
enum : quint16 {
    ImageRecordVersion = 0x05,
    ImageRecordDescriptorsA = 0x0C,
    ImageRecordDescriptorsB = 0x35,
    ImageRecordDescriptorsC = 0x0D,
};

// The first record of each wanted type, in image order.
QVector<ImageRecordRef> findImageRecords(QVector<quint16> tags, const AbstractAudioFwReader& reader);
// found, offset, header of the first record of one type.
std::tuple<bool, quint32, QByteArray> findImageRecord(quint16 tag, const AbstractAudioFwReader& reader);

FirmwareVersionInfo readFirmwareVersionInfo(const AbstractAudioFwReader& reader);

// Product id from the USB device descriptor of one descriptor table record.
std::pair<quint16, bool> pidFromDescriptorRecord(quint32 recordOffset, const AbstractAudioFwReader& reader,
                                                 quint16 vendorId);

// USB product id of the image's device descriptor with the given vendor id; 0 when none.
quint16 detectFirmwarePid(const AbstractAudioFwReader& reader, quint16 vendorId);

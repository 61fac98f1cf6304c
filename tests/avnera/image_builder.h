#pragma once
// Avnera images for tests: header, area, tagged records with their check bytes.

#include <QByteArray>

// Builds an image: a 5-byte header, the area it announces, then tagged records.
class ImageBuilder {
public:
    explicit ImageBuilder(quint16 area = 3)
    {
        bytes.append(char(0x05));
        bytes.append(char(0x00));
        bytes.append(char(0x00));
        bytes.append(char(area & 0xFF));
        bytes.append(char(area >> 8));
        bytes.append(QByteArray(area, char(0xEE)));
    }

    ImageBuilder& record(quint8 tag, const QByteArray& body, int checkDelta = 0)
    {
        const quint16 length = quint16(body.size());
        const quint8 b1 = length & 0xFF, b2 = length >> 8;
        bytes.append(char(tag));
        bytes.append(char(b1));
        bytes.append(char(b2));
        bytes.append(char(quint8(0xFF - tag - b1 - b2 + checkDelta)));
        bytes.append(body);
        return *this;
    }

    ImageBuilder& version(const QByteArray& text, quint8 tag = 0x05) { return record(tag, text); }

    // A descriptor table whose first entry of type 1 points to a device descriptor.
    ImageBuilder& descriptors(quint8 tag, quint16 vid, quint16 pid, quint8 tableByte = 15, quint16 descLength = 18)
    {
        QByteArray body(10, '\0');
        body[0] = char(tableByte);
        // One entry: type 1, position 6 (just after the entry), length.
        body.append(char(1));
        body.append(char(0));
        body.append(char(6));
        body.append(char(0));
        body.append(char(descLength & 0xFF));
        body.append(char(descLength >> 8));
        QByteArray device(18, '\0');
        device[0] = 18;
        device[1] = 1;
        device[8] = char(vid & 0xFF);
        device[9] = char(vid >> 8);
        device[10] = char(pid & 0xFF);
        device[11] = char(pid >> 8);
        body.append(device.left(descLength));
        return record(tag, body);
    }

    QByteArray bytes;
};

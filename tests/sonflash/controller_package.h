// Firmware packages for controller tests: a zip of Avnera images in their text
// form, each image carrying a version record and a USB device descriptor.
#pragma once

#include <QByteArray>
#include <QString>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <utility>
#include <vector>

namespace package {

inline QByteArray record(quint8 type, const QByteArray& body)
{
    QByteArray out;
    out.append(char(type));
    out.append(char(body.size() & 0xFF));
    out.append(char(body.size() >> 8));
    out.append(char(0xFF - type - (body.size() & 0xFF) - (body.size() >> 8)));
    return out + body;
}

// An image for one kind ("host" or "client") of device `productId`.
inline QByteArray avneraImage(const QByteArray& kindWord, quint16 vendorId, quint16 productId)
{
    QByteArray image("\x00\x00\x00\x00\x00", 5);  // header, no area after it
    image += record(0x05, "1.2.3," + kindWord);
    QByteArray table(10, '\0');
    table[0] = 15;                                            // one table entry
    table += QByteArray("\x01\x00\x06\x00\x12\x00", 6);       // device descriptor, 18 bytes at 6
    QByteArray descriptor(18, '\0');
    descriptor[0] = 18;
    descriptor[1] = 1;
    descriptor[8] = char(vendorId & 0xFF);
    descriptor[9] = char(vendorId >> 8);
    descriptor[10] = char(productId & 0xFF);
    descriptor[11] = char(productId >> 8);
    image += record(0x0C, table + descriptor);
    image += QByteArray(64, '\x5A');  // program bytes
    return image;
}

inline QByteArray imageText(const QByteArray& image)
{
    QByteArray text = "// test image\n";
    for (char byte : image)
        text += QByteArray::number(quint8(byte), 16).rightJustified(2, '0').toUpper() + "\n";
    return text;
}

// Writes a zip with the given entries (name, content); false on failure.
inline bool writeZip(const QString& path, const std::vector<std::pair<QString, QByteArray>>& entries)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const auto& entry : entries) {
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(entry.first)))
            return false;
        if (file.write(entry.second) != entry.second.size())
            return false;
        file.close();
        if (file.getZipError() != 0)
            return false;
    }
    zip.close();
    return zip.getZipError() == 0;
}

} // namespace package

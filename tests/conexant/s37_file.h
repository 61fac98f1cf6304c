#pragma once
// S37 patch files for the tests: records made from bytes at addresses, written to a file.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

namespace cxtest {

inline std::string hex2(uint32_t v)
{
    char text[3];
    std::snprintf(text, sizeof text, "%02X", v & 0xFF);
    return text;
}

// One S3 record with its checksum.
inline std::string s3(uint32_t address, const std::vector<uint8_t>& data)
{
    const uint32_t count = uint32_t(data.size()) + 5;
    uint32_t sum = count;
    std::string line = "S3" + hex2(count);
    for (int shift = 24; shift >= 0; shift -= 8) {
        line += hex2(address >> shift);
        sum += (address >> shift) & 0xFF;
    }
    for (uint8_t b : data) {
        line += hex2(b);
        sum += b;
    }
    return line + hex2(~sum);
}

// Bytes by address, cut into records of at most `recordBytes` (16) bytes of consecutive addresses, and
// an end record.
class S37Image {
public:
    explicit S37Image(size_t recordBytes = 16) : recordBytes_(recordBytes) {}

    void put(uint32_t address, const std::vector<uint8_t>& bytes)
    {
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes_[address + uint32_t(i)] = bytes[i];
    }
    const std::map<uint32_t, uint8_t>& bytes() const { return bytes_; }

    // The records; `last` (if any) becomes the last data record (where the chip digit is looked for).
    std::vector<std::string> lines(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& last = {}) const
    {
        std::vector<std::string> out;
        auto it = bytes_.begin();
        while (it != bytes_.end()) {
            const uint32_t start = it->first;
            std::vector<uint8_t> data;
            while (it != bytes_.end() && it->first == start + data.size() && data.size() < recordBytes_) {
                data.push_back(it->second);
                ++it;
            }
            out.push_back(s3(start, data));
        }
        for (const auto& record : last)
            out.push_back(s3(record.first, record.second));
        out.push_back("S70500000000FA");
        return out;
    }

    // Writes the file with the chip digit behind "CX" in a record of its own at `digitAt`.
    std::wstring write(const std::string& name, char digit, uint32_t digitAt = 0x700) const
    {
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("cx_" + std::to_string(::getpid()) + "_" + name);
        std::ofstream file(path);
        for (const std::string& line : lines({{digitAt, {'C', 'X', uint8_t(digit)}}}))
            file << line << "\n";
        return path.wstring();
    }

private:
    size_t recordBytes_;
    std::map<uint32_t, uint8_t> bytes_;
};

// A patch image with the layout fields: signature, version, ids; and a body of `size` bytes from 64.
inline S37Image layoutImage(uint8_t signature, uint16_t vendorId, uint16_t productId, uint32_t bodySize = 0x200)
{
    S37Image image;
    std::vector<uint8_t> head(64, 0);
    head[0] = 'L';
    head[1] = 5;
    head[41] = signature;
    head[42] = 3;
    head[44] = uint8_t(vendorId);
    head[45] = uint8_t(vendorId >> 8);
    head[46] = uint8_t(productId);
    head[47] = uint8_t(productId >> 8);
    image.put(0, head);
    std::vector<uint8_t> body(bodySize);
    for (uint32_t i = 0; i < bodySize; ++i)
        body[i] = uint8_t(i * 13 + 1);
    image.put(64, body);
    return image;
}

} // namespace cxtest

// libFuzzer entry: the S37 reader over arbitrary lines, analysed and written to a small device.
#include "memory_device.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Splits the input after its first byte into lines and gives them to ApplyPatch twice on one
// device, the second time with arguments taken from that byte.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The top two bits become the first argument of the second call and bit 2 is dropped: 0xC5
    // gives 3 and options 0x01.
    const uint32_t options = data[0] & 0x3B;
    std::vector<std::string> lines(1);
    for (size_t i = 1; i < size; ++i) {
        lines.back().push_back(char(data[i]));
        if (data[i] == '\n')
            lines.emplace_back();
    }
    // Collected only once all lines are built, because a growing vector moves its strings.
    std::vector<const char*> pointers;
    for (const std::string& line : lines)
        pointers.push_back(line.c_str());

    MemoryDevice device(0x2000, 0);
    CxPatchFileInfo info{};
    info.size = sizeof info;
    device.ApplyPatch(0, 0, nullptr, pointers.data(), uint32_t(pointers.size()), &info);
    CxPatchStatistics stats{};
    stats.size = sizeof stats;
    device.ApplyPatch(data[0] >> 6, options, nullptr, pointers.data(), uint32_t(pointers.size()), &stats);
    return 0;
}

/*
 * Stands in for real hardware when patch code runs in a test. A patch call goes to ApplyS37Patch
 * with the device itself, and the transfers it makes come back through MemoryRead and MemoryWrite
 * onto the byte array. Tests set the public fields beforehand to provoke stuck bytes or short
 * reads, and look at memory and the logs afterwards.
 */
#pragma once
// A small in-memory device: the memory operations of the device interface over a byte array,
// with stuck bytes that ignore writes, and a log of the transfers asked for.

#include "CxAudioHidDevice.h"
#include "CxS37Patch.h"

#include <cstring>
#include <set>
#include <vector>

class MemoryDevice : public CxAudioHidDevice {
public:
    explicit MemoryDevice(size_t size = 0x10000, uint8_t fill = 0xFF) : memory(size, fill) {}

    void* QueryInterface(const char*) override { return nullptr; }
    // The count is constant and Release frees nothing, so whoever created the object owns its
    // lifetime.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }

    CxProgressCallback SetProgressCallback(void* ctx, CxProgressCallback fn) override
    {
        const CxProgressCallback previous = callback;
        callback = fn;
        // A null context keeps the earlier one, even though the callback is replaced, possibly by
        // null.
        if (ctx)
            context = ctx;
        return previous;
    }

    CxStatus MemoryRead(uint32_t memoryType, uint32_t, uint32_t address, uint32_t length, void* buffer,
                        uint32_t size, CxPatchStatistics* statistics) override
    {
        // Logged before the checks, so refused transfers appear too.
        reads.push_back({memoryType, address, length});
        if (!buffer)
            return CX_STATUS_NULL_BUFFER;
        // The sum is taken in 64 bits: 0xFFFFFFFE + 3 would wrap to 1 in 32 bits and pass.
        if (uint64_t(address) + length > memory.size())
            return 16;
        // A short read still returns OK; only the statistics show it. With length 8 and a limit of
        // 6, bytesDone is 6 and bytesLeft 2.
        const uint32_t n = std::min(std::min(length, size), shortReadLimit);
        std::memcpy(buffer, &memory[address], n);
        fill(statistics, 0, memoryType, address, length, n, 0, false);
        return CX_STATUS_OK;
    }

    CxStatus MemoryWrite(uint32_t memoryType, uint32_t flags, uint32_t address, uint32_t length,
                         const void* buffer, uint32_t size, CxPatchStatistics* statistics) override
    {
        writes.push_back({memoryType, address, length});
        if (!buffer || size < length)
            return CX_STATUS_NULL_BUFFER;
        if (uint64_t(address) + length > memory.size())
            return 16;
        const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
        uint32_t mismatches = 0;
        for (uint32_t i = 0; i < length; ++i) {
            if (!stuck.count(address + i))
                memory[address + i] = bytes[i];
            // Compares what memory now holds, so a stuck byte that already has the wanted value is
            // no mismatch.
            if ((flags & CX_MEMORY_VERIFY) && memory[address + i] != bytes[i])
                ++mismatches;
        }
        fill(statistics, 1, memoryType, address, length, length, mismatches, flags & CX_MEMORY_VERIFY);
        return CX_STATUS_OK;
    }

    CxStatus ApplyPatch(uint32_t memoryType, uint32_t options, const wchar_t* path, const char* const* lines,
                        uint32_t lineCount, void* result) override
    {
        // Callback and context are passed as they stand now, so set them before applying.
        return ApplyS37Patch(this, callback, context, memoryType, options, path, lines, lineCount, result);
    }

    CxStatus GetPatchFileInfo(const wchar_t* path, CxPatchFileInfo* info) override
    {
        if (!info)
            return CX_STATUS_NULL_POINTER;
        return ApplyPatch(0, 0, path, nullptr, 0, info);
    }

    struct Transfer {
        uint32_t memoryType, address, length;
    };

    std::vector<uint8_t> memory;
    // Absolute addresses, not offsets into a transfer.
    std::set<uint32_t> stuck;
    uint32_t shortReadLimit = 0xFFFFFFFF;
    std::vector<Transfer> writes, reads;
    CxProgressCallback callback = nullptr;
    void* context = nullptr;

private:
    static void fill(CxPatchStatistics* s, uint32_t op, uint32_t type, uint32_t address, uint32_t length,
                     uint32_t done, uint32_t mismatches, bool verified)
    {
        if (!s)
            return;
        s->operation = op;
        s->memoryType = type;
        s->requestedBytes = length;
        s->bytesDone = done;
        s->bytesLeft = length - done;
        s->mismatches = mismatches;
        s->failedBytes = mismatches;
        s->lastLength = length;
        s->firstAddress = address;
        // Inclusive: address 0x10 with length 3 ends at 0x12.
        s->lastAddress = address + length - 1;
        s->verified = verified ? 1 : 0;
    }
};

#pragma once
// S37 data records joined into memory chunks of contiguous addresses, all in one block.

#include "CxStatus.h"

#include <cstdint>

enum : uint32_t {
    CX_CHUNK_BLOCK_SIZE = 262144,
    CX_CHUNK_MARKER = 0xEFBEADDE,  // the bytes DE AD BE EF after each chunk's data
    CX_S37_OPTION_CHUNKS = 0x40,
    CX_S37_RECORD_MAX_LINE = 524,
};

// One chunk; its data bytes follow the record, then 0 to 3 padding bytes and the marker.
struct CxMemoryChunk {
    CxMemoryChunk* next;  // null for the last
    uint32_t address;
    uint32_t count;
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
    const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(this + 1); }
};

struct CxChunkList {
    uint8_t* block;         // = the first chunk; null on failure. Freed with delete[] by its owner.
    uint8_t* nextFree;
    uint32_t capacity;
    uint32_t nextAddress;   // the address a record must have to extend the open chunk
    uint32_t chunks;
    CxMemoryChunk* last;
};

// Reads S37 records from the file (which takes precedence) or the lines and checks them; with option
// bit 6 they are also joined into chunks, whose block belongs to the caller on success when `result`
// is given. Chunks never grow past the block: a file that needs more gives 5.
CxStatus HandleS37Records(uint32_t options, const wchar_t* path, const char* const* lines, uint32_t lineCount,
                          CxChunkList* result, uint32_t resultSize);

#pragma once
// The process-wide table of files open in the SFS file systems of the devices.

#include <cstdint>

class CxAudioHidDev20805;

enum : uint32_t { SFS_OPEN_FILES = 8, SFS_FILE_HEADER = 12 };

struct SfsFileEntry {
    uint32_t index;
    uint32_t fileId;
    uint32_t inUse;
    uint32_t position;       // byte offset of the next transfer within the file's data
    uint32_t sizeLimit;      // bytes a transfer may still move
    uint16_t startBlock;     // the file's header block
    uint16_t length;         // blocks of the file's region
    uint16_t replacedBlock;  // header block of the file with the same id that this one replaces; 0 none
    uint16_t replacedLength;
    uint32_t created;        // 1: made by create, committed by close
    CxAudioHidDev20805* device;  // the device whose flash holds the file
};

bool IsFileOpen(uint32_t fileId);
bool IsFileTableFull();
// The entry of an index, or null above 7.
SfsFileEntry* SfsFileTableEntry(uint32_t index);

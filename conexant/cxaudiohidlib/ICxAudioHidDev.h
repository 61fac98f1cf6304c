#pragma once
// Interfaces of the Conexant HID audio library: looked up by name, reference counted.

#include "CxPatchTypes.h"
#include "CxStatus.h"

#include <cstdint>

class ICxAudioBase {
public:
    // The object seen as the named interface (compared without regard to case), after one AddRef;
    // null without AddRef for any other name.
    virtual void* QueryInterface(const char* name) = 0;
    virtual uint32_t AddRef() = 0;
    // Deletes the object when the count reaches 0.
    virtual uint32_t Release() = 0;

protected:
    ~ICxAudioBase() = default;
};

// Patch options of ApplyPatch.
enum : uint32_t {
    CX_PATCH_WRITE = 0x01,
    CX_PATCH_VERIFY = 0x02,
    CX_PATCH_RESET_TABLES = 0x08,
    CX_PATCH_ANALYSE = 0x10,
    CX_PATCH_HONOUR_IGNORED = 0x20,
};

// Memory flag of MemoryWrite: verify each report after writing it.
enum : uint32_t { CX_MEMORY_VERIFY = 0x10 };

// The device operations the patch code works through; the chip classes implement them.
class ICxAudioHidDev : public ICxAudioBase {
public:
    virtual CxProgressCallback SetProgressCallback(void* context, CxProgressCallback callback) = 0;
    virtual CxStatus MemoryRead(uint32_t memoryType, uint32_t flags, uint32_t address, uint32_t length,
                                void* buffer, uint32_t size, CxPatchStatistics* statistics) = 0;
    virtual CxStatus MemoryWrite(uint32_t memoryType, uint32_t flags, uint32_t address, uint32_t length,
                                 const void* buffer, uint32_t size, CxPatchStatistics* statistics) = 0;
    // Analyses, writes or verifies an S37 patch given as a file or as lines.
    virtual CxStatus ApplyPatch(uint32_t memoryType, uint32_t options, const wchar_t* path,
                                const char* const* lines, uint32_t lineCount, void* result) = 0;
    virtual CxStatus GetPatchFileInfo(const wchar_t* path, CxPatchFileInfo* info) = 0;

protected:
    ~ICxAudioHidDev() = default;
};

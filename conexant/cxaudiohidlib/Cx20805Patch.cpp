// The CX20805's flash upgrade: an SFS image written into the SPI flash in the order of its plan,
// header blocks marked temporary first and valid last, every block verified before its header is.
#include "CxAudioHidDev20805.h"

#include "CxLog.h"
#include "CxS37Patch.h"
#include "CxSfsImage.h"
#include "CxSfsPlan.h"

#include <cstring>
#include <memory>
#include <new>

namespace {

enum : uint32_t {
    LOG_SFS = CX_LOG_SFS,
    LOG_SFS_WARNING = CX_LOG_SFS | CX_LOG_ERROR,
    LOG_SFS_FILE_ERROR = CX_LOG_SFS | CX_LOG_ERROR | CX_LOG_KEEP_ERROR,
};

// The tag a header carries in place of its 'E' tag while an upgrade is under way. The image's
// flags choose between the two forms, so the image must have been parsed first.
uint32_t temporaryTag(const SfsImageInfo& image)
{
    return SfsTag((image.flags & SFS_IMAGE_RENO) ? 'A' : '@');
}

} // namespace

// Runs twice in a normal upgrade, once from the updater's preflight and once at the start of
// EepromPatch().
CxStatus CxAudioHidDev20805::EepromPrepareForPatch()
{
    const CapeCommand c = makeCommand(0x001, CAPE_MODULE_STREAMER, nullptr, 0);
    const CxStatus status = SendCommand(&c, nullptr, nullptr);
    if (status == CX_STATUS_OK)
        LogMessage(LOG_SFS, "EepromPrepareForPatch: Reset streamer app");
    return status;
}

// Writes header block h from the image file with its tag replaced, so the rest of the block comes
// from the new image and not from the flash. The buffer must hold SFS_BLOCK_SIZE bytes and is
// overwritten.
CxStatus CxAudioHidDev20805::invalidateHeader(uint32_t h, uint32_t tag, uint8_t* buffer, HANDLE file,
                                              CxPatchStatistics* statistics)
{
    LogMessageNum(LOG_SFS, "EepromPatch: invalidating header", h);
    LogMessageNum(LOG_SFS, "EepromPatch: invalidating magic", tag);
    CxStatus status = ReadImageFileBlock(file, uint16_t(h), buffer, SFS_BLOCK_SIZE);
    if (status != CX_STATUS_OK)
        return status;
    SfsPut32(buffer, tag);
    LogMessageNum(LOG_SFS, "EepromPatch: writing block", h);
    status = SpimemWriteBlock(h, buffer, SFS_BLOCK_SIZE, statistics);
    if (status != CX_STATUS_OK)
        return status;
    uint8_t back[4] = {0, 0, 0, 0};
    // The tag is read back whatever the patch mode. A failed read and a wrong tag both count as a
    // write failure, which stops the plan before its next operation.
    const CxStatus read = SpimemRead(h * SFS_BLOCK_SIZE, 4, back, 4, nullptr);
    if (read != CX_STATUS_OK || SfsGet32(back) != tag) {
        LogMessageNum(LOG_SFS_WARNING, "EepromPatch: write magic failed", SfsGet32(back));
        return CX_STATUS_SPI_WRITE_FAILURE;
    }
    return CX_STATUS_OK;
}

// Runs in three phases that share one status: prepare and check, carry out the planned operations,
// clean up. The first error skips the remaining work but not the clean-up. With neither mode bit
// set, the first two phases are passed over.
CxStatus CxAudioHidDev20805::EepromPatch(uint32_t mode, const wchar_t* path, void* result)
{
    CxPatchStatistics* statistics = static_cast<CxPatchStatistics*>(result);
    const bool write = mode & 1;
    const bool verify = mode & 2;
    const uint32_t fileSize = GetFileSizeW(path);
    SfsImageInfo image;
    CxSpimemInfo flash;
    SfsUpgradePlan plan;
    std::memset(&image, 0, sizeof image);
    std::memset(&flash, 0, sizeof flash);
    std::memset(&plan, 0, sizeof plan);
    uint32_t bytesDone = 0;
    uint32_t mismatches = 0;
    CxStatus status = CX_STATUS_OK;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::unique_ptr<uint8_t[]> writeBuffer;
    std::unique_ptr<uint8_t[]> verifyBuffer;

    // Everything that can refuse the upgrade runs before the first erase.
    if (write || verify) {
        status = EepromPrepareForPatch();
        if (status == CX_STATUS_OK)
            status = HandleImageFile(path, &image);
        if (status == CX_STATUS_OK) {
            status = SpimemInfo(&flash);
            if (status == CX_STATUS_CORRUPTED_FILE_SYSTEM) {
                // No valid header at all (a blank flash, or an upgrade of a one-header flash cut
                // short): nothing is left to keep, the image is written whole.
                LogMessage(LOG_SFS_WARNING, "EepromPatch: no valid header in the flash");
                SfsHeaderlessFlashInfo(image, &flash);
                status = CX_STATUS_OK;
            }
        }
        // The plan is checked against the flash size in blocks, and dividing the "unknown" value
        // 0xFFFFFFFF would give a huge limit that hardly any plan could exceed.
        if (status == CX_STATUS_OK && EepromGetSize() == 0xFFFFFFFF) {
            LogMessage(LOG_SFS_WARNING, "EepromPatch: unknown flash size");
            status = CX_STATUS_PATCH_SIZE_CONFLICT;
        }
        if (status == CX_STATUS_OK) {
            status = PlanSfsUpgrade(mode, &image, &flash, &plan);
            LogMessageNum(LOG_SFS, "EepromPatch: upgrade type", plan.upgradeType);
        }
        if (status == CX_STATUS_OK) {
            uint32_t block = 0;
            status = SfsCheckPlan(plan, image, flash, EepromGetSize() / SFS_BLOCK_SIZE, &block);
        }
        if (status == CX_STATUS_OK) {
            LogMessage(LOG_SFS, "EepromPatch: ====== opening file =========");
            file = OpenImageFile(path);
            if (file == INVALID_HANDLE_VALUE) {
                LogMessage(LOG_SFS_FILE_ERROR, "EepromPatch::fopen");
                status = CX_STATUS_FILE_OPEN_ERROR;
            }
        }
        if (status == CX_STATUS_OK) {
            writeBuffer.reset(new (std::nothrow) uint8_t[SFS_BLOCK_SIZE]);
            if (!writeBuffer) {
                LogMessage(LOG_SFS_FILE_ERROR, "EepromPatch::malloc(SFS_BLOCKSIZE) - write");
                status = CX_STATUS_INSUFFICIENT_MEMORY;
            }
        }
        // Verify operations read into this buffer, so a plan may contain them only if the verify
        // bit is set in mode.
        if (status == CX_STATUS_OK && verify) {
            verifyBuffer.reset(new (std::nothrow) uint8_t[SFS_BLOCK_SIZE]);
            if (!verifyBuffer) {
                LogMessage(LOG_SFS_FILE_ERROR, "EepromPatch::malloc(SFS_BLOCKSIZE) - verify");
                status = CX_STATUS_INSUFFICIENT_MEMORY;
            }
        }
        if (status == CX_STATUS_OK) {
            LogMessageNum(LOG_SFS, "EepromPatch: Configuring tunneling with step", 1024);
            // Tries a 4096-byte buffer with steps of 1024 first. Only a refusal by the firmware
            // leads to the second try with 1024 and 256; other errors end the patch.
            uint32_t size = 4096;
            status = SpimemOpen(&size, 1024);
            if (status == CX_STATUS_FIRMWARE_ERROR) {
                LogMessageNum2(LOG_SFS, "EepromPatch: Configuring tunneling with buffer size snd step", 1024, 256);
                size = 1024;
                status = SpimemOpen(&size, 256);
            }
        }
        // Comes last among the preparations, so a patch refused earlier has not lifted the
        // protection.
        if (status == CX_STATUS_OK && write) {
            LogMessage(LOG_SFS, "EepromPatch: Unprotecting flash memory");
            status = SpimemProtect(0);
        }
    }

    const uint32_t tag = temporaryTag(image);
    // Operations run strictly in the order of the plan and stop at the first failure. Bits 8 to 11
    // give the kind: 0x100 verifies, 0x200 writes, 0x300 makes a header valid and 0x400
    // invalidates one.
    for (uint32_t o = 0; status == CX_STATUS_OK && (write || verify) && o < plan.operationCount; ++o) {
        const uint32_t op = plan.operations[o];
        const uint32_t group = op & 0xF00;
        if (group == 0x100 || group == 0x200) {
            const bool toB = op == SFS_OP_VERIFY_B || op == SFS_OP_WRITE_B;
            const bool writing = group == 0x200;
            for (uint32_t i = 0; status == CX_STATUS_OK && i < plan.stepCount; ++i) {
                const SfsUpgradeStep& step = plan.steps[i];
                const uint32_t destStart = toB ? step.destBStart : step.destAStart;
                const uint32_t destLength = toB ? step.destBLength : step.destALength;
                // A step without a range in this copy has nothing to do here; it may still have
                // one in the other copy.
                if (destLength == 0)
                    continue;
                for (uint32_t s = step.sourceStart; status == CX_STATUS_OK && s < uint32_t(step.sourceStart) + step.sourceLength;
                     ++s) {
                    status = ReadImageFileBlock(file, uint16_t(s), writeBuffer.get(), SFS_BLOCK_SIZE);
                    if (status != CX_STATUS_OK)
                        break;
                    // Keeps a block's offset within the step: with sourceStart 4, sourceLength 3
                    // and destStart 20, file blocks 4, 5 and 6 go to flash blocks 20, 21 and 22.
                    const uint32_t target = destStart + (s - step.sourceStart);
                    // Image blocks 0 and 1 are the headers. The tag is swapped for verify
                    // operations too, because after a write the flash holds the temporary tag and
                    // the comparison would fail otherwise. A run that only verifies compares the
                    // file's block unchanged.
                    if (write && s < 2 && SfsGet32(writeBuffer.get()) == SfsTag('E')) {
                        LogMessageNum(LOG_SFS, "EepromPatch: marking header as temp", s);
                        SfsPut32(writeBuffer.get(), tag);
                    }
                    if (writing) {
                        LogMessageNum(LOG_SFS, "EepromPatch: writing block", target);
                        status = SpimemWriteBlock(target, writeBuffer.get(), SFS_BLOCK_SIZE, statistics);
                        if (status == CX_STATUS_OK)
                            bytesDone += SFS_BLOCK_SIZE;
                    } else {
                        LogMessageNum(LOG_SFS, "EepromPatch: reading block", target);
                        status = SpimemReadBlock(target, verifyBuffer.get(), SFS_BLOCK_SIZE, statistics);
                        if (status == CX_STATUS_OK) {
                            LogMessageNum(LOG_SFS, "EepromPatch: verifying block", target);
                            const int diff = std::memcmp(writeBuffer.get(), verifyBuffer.get(), SFS_BLOCK_SIZE);
                            if (diff == 0) {
                                bytesDone += SFS_BLOCK_SIZE;
                            } else {
                                ++mismatches;
                                LogMessageNum(LOG_SFS_WARNING, "EepromPatch: verification failed",
                                              diff < 0 ? uint32_t(-1) : 1u);
                                // After a write, a mismatch ends the patch, so later header
                                // validations do not run. In a run that only verifies it is
                                // counted, and the block still adds to the progress so that the
                                // total is reached.
                                if (write)
                                    status = CX_STATUS_VERIFICATION_FAILED;
                                else
                                    bytesDone += SFS_BLOCK_SIZE;
                            }
                        }
                    }
                    // Called after a failed block too, with the count unchanged. A request to stop
                    // replaces only an OK status, so an earlier error is not hidden.
                    if (progressCallback_ && progressCallback_(callbackContext_, bytesDone, nullptr) != 0 &&
                        status == CX_STATUS_OK)
                        status = CX_STATUS_ABORTED;
                }
            }
        } else if (group == 0x300 || group == 0x400) {
            // Headers 0 and 1 are flash blocks 0 and 1. These operations neither add to bytesDone
            // nor call the progress callback, so a cancel request takes effect only at the next
            // data block.
            const uint32_t h = (op == SFS_OP_VALIDATE_1 || op == SFS_OP_INVALIDATE_1) ? 1 : 0;
            if (group == 0x300) {
                LogMessageNum(LOG_SFS, "EepromPatch: validating header", h);
                // The file's header is written with its own tag this time, which replaces the
                // temporary one.
                status = ReadImageFileBlock(file, uint16_t(h), writeBuffer.get(), SFS_BLOCK_SIZE);
                if (status == CX_STATUS_OK) {
                    LogMessageNum(LOG_SFS, "EepromPatch: writing block", h);
                    status = SpimemWriteBlock(h, writeBuffer.get(), SFS_BLOCK_SIZE, statistics);
                }
            } else {
                status = invalidateHeader(h, tag, writeBuffer.get(), file, statistics);
            }
        }
    }

    // Protection is restored after a failure or an abort as well. Its result is ignored, so the
    // status of the patch itself is what the caller sees.
    if (write) {
        LogMessage(LOG_SFS, "EepromPatch: Protecting flash memory");
        SpimemProtect(1);
    }
    SpimemClose();
    // Filled in whatever the status is, so a caller must look at the status first, as upgrade()
    // does. The bytesDone reported here is the size of the file, not the progress counter.
    if (verify && statistics) {
        statistics->memoryType = 0;
        statistics->bytesDone = fileSize;
        statistics->mismatches = mismatches;
        statistics->verified = 1;
    }
    writeBuffer.reset();
    verifyBuffer.reset();
    // The handle is open only if every check before OpenImageFile() passed. A failing close turns
    // even a completed patch into an error.
    if (file != INVALID_HANDLE_VALUE && !CloseHandle(file)) {
        LogMessage(LOG_SFS_FILE_ERROR, "PatchEeprom::fclose");
        status = CX_STATUS_FILE_CLOSE_ERROR;
    }
    return status;
}

/*
 * Turns an SFS image and a flash summary into a list of operations and a list of block copies,
 * without touching the device. PlanSfsUpgrade classes both sides by version and header count,
 * derives one of ten upgrade types, and lets PlanBuilder append to the caller's plan. When the
 * flash has no valid header, SfsHeaderlessFlashInfo has to fill the flash record first.
 * SfsCheckPlan then tests the finished steps against the image, the flash size and the running
 * partition.
 */
#include "CxSfsPlan.h"

#include "CxLog.h"

#include <cstring>

namespace {

// The order matters: the header is invalidated before its blocks change and validated after they
// are verified, so an interrupted run does not leave a valid header over half-written contents.
const uint32_t kListA[4] = {SFS_OP_INVALIDATE_0, SFS_OP_WRITE_A, SFS_OP_VERIFY_A, SFS_OP_VALIDATE_0};
const uint32_t kListB[4] = {SFS_OP_INVALIDATE_1, SFS_OP_WRITE_B, SFS_OP_VERIFY_B, SFS_OP_VALIDATE_1};
const uint32_t kListOld[4] = {SFS_OP_INVALIDATE_0, SFS_OP_WRITE_OLD, SFS_OP_VERIFY_OLD, SFS_OP_VALIDATE_0};
// The image's block 1 written and verified after header 0 is valid again.
const uint32_t kBlock1Last[2] = {SFS_OP_WRITE_B, SFS_OP_VERIFY_B};

// Appends operations and steps to a plan it does not own. Both append calls drop entries past the
// array limits without reporting it; the longest plan built below has eight operations and five
// steps, so a longer one needs the limits checked.
class PlanBuilder {
public:
    PlanBuilder(SfsUpgradePlan& plan, uint32_t mode) : plan_(plan), write_(mode & 1), verify_(mode & 2) {}

    void op(uint32_t code)
    {
        // Guards the fixed array in the plan; the count stays at the limit.
        if (plan_.operationCount >= SFS_PLAN_MAX_OPERATIONS)
            return;
        // Bits 8 to 11 give the kind of operation, the lower bits its variant: 0x210 & 0xF00 is
        // 0x200, a write. Validating and invalidating headers count as writing, so a verify-only
        // plan leaves the headers alone.
        const uint32_t group = code & 0xF00;
        const bool needsWrite = group == 0x200 || group == 0x300 || group == 0x400;
        const bool needsVerify = group == 0x100;
        if ((needsWrite && !write_) || (needsVerify && !verify_))
            code = SFS_OP_NONE;
        // An operation the mode rules out still takes its slot as SFS_OP_NONE, so positions in the
        // list do not depend on the mode.
        plan_.operations[plan_.operationCount++] = code;
    }
    void ops(const uint32_t* list, uint32_t count)
    {
        for (uint32_t i = 0; i < count; ++i)
            op(list[i]);
    }
    // stepA and stepB leave the other destination at length 0, which SfsCheckPlan skips.
    void stepA(uint16_t source, uint16_t length, uint16_t dest) { step(source, length, dest, length, 0, 0); }
    void stepB(uint16_t source, uint16_t length, uint16_t dest) { step(source, length, 0, 0, dest, length); }
    void step(uint16_t source, uint16_t length, uint16_t a, uint16_t aLength, uint16_t b, uint16_t bLength)
    {
        if (plan_.stepCount >= SFS_PLAN_MAX_STEPS)
            return;
        SfsUpgradeStep& s = plan_.steps[plan_.stepCount++];
        s.sourceStart = source;
        s.sourceLength = length;
        s.destAStart = a;
        s.destALength = aLength;
        s.destBStart = b;
        s.destBLength = bLength;
    }
    bool write() const { return write_; }
    bool verify() const { return verify_; }

private:
    SfsUpgradePlan& plan_;
    bool write_;
    bool verify_;
};

// 0 for formats before version 3, otherwise the number of headers found. A version 3 image without
// headers also gives 0, which PlanSfsUpgrade rejects separately.
uint32_t imageKind(const SfsImageInfo& image)
{
    return image.version < SFS_VERSION_3 ? 0 : image.headersFound;
}

uint32_t flashKind(const CxSpimemInfo& flash)
{
    return flash.version < SFS_VERSION_3 ? 0 : flash.partitionCount;
}

// The regions each kind of plan reads from the image must exist and follow each other.
bool regionsUsable(uint32_t type, const SfsImageInfo& image)
{
    // These bounds keep the unsigned arithmetic in PlanSfsUpgrade from wrapping: end - 1, pad - 1
    // and pad - enc + 1 must all be at least 1. Blocks 0 and 1 are the headers, hence the minimum
    // of 2. In the two-partition case enc1 > pad also keeps the second copy clear of the first.
    const SfsPartitionInfo& p0 = image.partitions[0];
    const uint32_t end = p0.end.start;
    const uint32_t pad = p0.padding.start;
    const uint32_t enc = p0.encapsulation.start;
    switch (type) {
    case 1:
    case 4:
    case 7:
        return end >= 2;
    case 2:
    case 5:
    case 8:
        return pad >= 2 && end > pad;
    default: {
        const uint32_t enc1 = image.partitions[1].encapsulation.start;
        return enc >= 2 && pad >= enc && end > pad && enc1 > pad;
    }
    }
}

bool overlaps(uint32_t aStart, uint32_t aLength, uint32_t bStart, uint32_t bLength)
{
    // Half-open ranges: [2, 130) and [130, 258) only touch and do not overlap. An empty range
    // overlaps nothing.
    return aLength && bLength && aStart < bStart + bLength && bStart < aStart + aLength;
}

} // namespace

void SfsHeaderlessFlashInfo(const SfsImageInfo& image, CxSpimemInfo* flash)
{
    if (!flash)
        return;
    // Zeroing also sets activePartition to 0. With at most one partition reported, block1Holds is
    // then false in PlanSfsUpgrade, and block 1 needs no delayed rewrite.
    std::memset(flash, 0, sizeof *flash);
    flash->version = image.version;
    flash->partitionCount = 1;
    flash->partitionsV3 = image.version >= SFS_VERSION_3 ? 1 : 0;
    flash->partitionSize = image.partitionSize;
    flash->sfsSize = image.sfsSize;
    flash->populatedStart = 2;
    flash->populatedSize = 0xFFFF;
    flash->filesStart = 2;
    flash->filesSize = 0xFFFF;
    flash->storageStart = 0xFFFF;
}

CxStatus PlanSfsUpgrade(uint32_t mode, const SfsImageInfo* image, const CxSpimemInfo* flash, SfsUpgradePlan* plan)
{
    if (!image || !flash)
        return CX_STATUS_INVALID_UPGRADE_TYPE;
    const uint32_t ik = imageKind(*image);
    const uint32_t fk = flashKind(*flash);
    // A kind above 2 has no upgrade type, and kind 0 together with version 3 means that no header
    // or partition was counted.
    if (ik > 2 || fk > 2 || (ik == 0 && image->version >= SFS_VERSION_3) || (fk == 0 && flash->version >= SFS_VERSION_3))
        return CX_STATUS_INVALID_UPGRADE_TYPE;
    // Numbers the pairs of kinds from 1 to 9: a two-header image (2) on a one-partition flash (1)
    // gives 1 + 2 + 3 = 6. Two partitions on both sides give 9, which updates a single partition
    // and so needs equal partition sizes; otherwise type 10 rewrites both.
    uint32_t type = 1 + ik + 3 * fk;
    if (type == 9 && image->partitionSize != flash->partitionSize)
        type = 10;
    if (!regionsUsable(type, *image)) {
        LogMessageNum(CX_LOG_SFS | CX_LOG_ERROR, "PlanSfsUpgrade: regions missing or out of order", type);
        return CX_STATUS_INVALID_UPGRADE_TYPE;
    }
    if (!plan)
        return CX_STATUS_OK;

    plan->upgradeType = type;
    plan->operationCount = 0;
    plan->totalBlocks = 0;
    plan->flags &= ~SFS_PLAN_ONE_PARTITION;
    // The builder appends from the plan's present stepCount, which is not reset here; this is why
    // the caller must pass the plan zeroed.
    PlanBuilder b(*plan, mode);
    const SfsPartitionInfo& p0 = image->partitions[0];
    const uint16_t end = p0.end.start;
    const uint16_t pad = p0.padding.start;
    const uint16_t enc = p0.encapsulation.start;
    const uint16_t enc1 = image->partitions[1].encapsulation.start;
    // Blocks of one partition, both ends included: enc 2 and pad 9 give 8.
    const uint16_t n = uint16_t(pad - enc + 1);
    // Flash block for the END block, behind the two headers, all partitions and the protected
    // blocks: size 100, two headers and 4 protected blocks give 206.
    const uint16_t t = uint16_t(image->partitionSize * image->headersFound + 2 + image->protectedBlocks);
    // Block 1 holds a header that may be the flash's only valid one (another partition's, or the
    // header of a flash whose block 0 is not valid): it is then rewritten only once header 0 is valid.
    const bool block1Holds = fk == 2 || flash->activePartition == 1;
    uint16_t total = 0;

    switch (type) {
    case 1:
    case 4:
    case 7:
        b.ops(kListOld, 4);
        if (block1Holds) {
            b.ops(kBlock1Last, 2);
            b.stepA(0, 1, 0);
            b.stepA(2, uint16_t(end - 1), 2);
            b.stepB(1, 1, 1);
        } else {
            b.stepA(0, uint16_t(end + 1), 0);
        }
        // Both branches copy blocks 0 to end once: with end 10, either 11 in one run or 1 + 9 + 1.
        total = uint16_t(end + 1);
        break;
    case 2:
    case 5:
    case 8:
        b.ops(kListA, 4);
        if (block1Holds) {
            b.ops(kBlock1Last, 2);
            b.stepA(0, 1, 0);
            b.stepA(2, uint16_t(pad - 1), 2);
            b.stepA(end, 1, t);
            b.stepB(1, 1, 1);
        } else {
            b.stepA(0, uint16_t(pad + 1), 0);
            b.stepA(end, 1, t);
        }
        // Blocks 0 to pad plus the END block, which moves from its place in the image to t.
        total = uint16_t(pad + 2);
        break;
    case 3:
    case 6:
    case 10:
        // The partition whose header is not the only valid one is written first; the END block goes
        // with the partition written second.
        if (flash->activePartition == 1) {
            b.ops(kListA, 4);
            b.ops(kListB, 4);
            b.stepA(0, 1, 0);
            b.stepA(enc, n, enc);
            b.stepB(1, 1, 1);
            // Partition 1 is filled from the image blocks of partition 0; only the destination
            // differs.
            b.stepB(enc, n, enc1);
            b.stepB(end, 1, t);
        } else {
            b.ops(kListB, 4);
            b.ops(kListA, 4);
            b.stepB(1, 1, 1);
            b.stepB(enc, n, enc1);
            b.stepA(0, 1, 0);
            b.stepA(enc, n, enc);
            b.stepA(end, 1, t);
        }
        // Two headers, two copies of n blocks and the END block: n = 8 gives 19.
        total = uint16_t(2 * n + 3);
        break;
    case 9: {
        plan->flags |= SFS_PLAN_ONE_PARTITION;
        const uint32_t active = flash->activePartition;
        int which = -1;  // 1: X, partition 1 written; 0: Y, partition 0 written
        // Writing targets the partition that is not running, while verifying alone checks the
        // running one. With neither mode bit, or an active partition other than 0 or 1, the plan
        // stays empty and the call still succeeds.
        if (b.write())
            which = active == 0 ? 1 : active == 1 ? 0 : -1;
        else if (b.verify())
            which = active == 1 ? 1 : active == 0 ? 0 : -1;
        if (which == 1) {
            b.ops(kListB, 4);
            // The old header is invalidated after the new one has become valid, so the flash keeps
            // a valid header throughout the switch.
            if (b.write())
                b.op(SFS_OP_INVALIDATE_0);
            b.stepB(1, 1, 1);
            b.stepB(enc, n, enc1);
            total = uint16_t(n + 1);
        } else if (which == 0) {
            b.ops(kListA, 4);
            if (b.write())
                b.op(SFS_OP_INVALIDATE_1);
            b.stepA(0, 1, 0);
            b.stepA(enc, n, enc);
            total = uint16_t(n + 1);
        }
        break;
    }
    default:
        break;
    }
    // Each block counts once for writing and again for verifying, so 19 becomes 38.
    if ((mode & 3) == 3)
        total = uint16_t(total * 2);
    plan->totalBlocks = total;
    return CX_STATUS_OK;
}

CxStatus SfsCheckPlan(const SfsUpgradePlan& plan, const SfsImageInfo& image, const CxSpimemInfo& flash,
                      uint32_t flashBlocks, uint32_t* block)
{
    CxStatus status = CX_STATUS_OK;
    // Keeps the first offending block; later failures are still logged but do not replace it.
    auto fail = [&](uint32_t at) {
        if (status == CX_STATUS_OK && block)
            *block = at;
        status = CX_STATUS_PATCH_SIZE_CONFLICT;
    };
    // The running partition of a two-partition flash, which a one-partition upgrade must not touch.
    bool writes = false;
    for (uint32_t i = 0; i < plan.operationCount && i < SFS_PLAN_MAX_OPERATIONS; ++i)
        writes = writes || (plan.operations[i] & 0xF00) == 0x200;
    // A verify-only plan of type 9 reads the running partition on purpose, so the guard applies
    // just to plans that write.
    const bool guardActive = writes && (plan.flags & SFS_PLAN_ONE_PARTITION) && flash.partitionCount == 2;
    // Counted back from the populated area's end, which both headers give alike.
    const uint32_t populatedEnd = flash.storageStart;
    // With the populated area ending at 258 and partitions of 128 blocks, partition 0 starts at
    // 258 - 2 * 128 = 2 and partition 1 at 130.
    const uint32_t runningStart =
        populatedEnd - (flash.partitionCount - flash.activePartition) * uint32_t(flash.partitionSize);
    for (uint32_t i = 0; i < plan.stepCount && i < SFS_PLAN_MAX_STEPS; ++i) {
        const SfsUpgradeStep& s = plan.steps[i];
        const uint16_t starts[2] = {s.destAStart, s.destBStart};
        const uint16_t lengths[2] = {s.destALength, s.destBLength};
        for (int d = 0; d < 2; ++d) {
            if (lengths[d] == 0)
                continue;
            const uint32_t last = uint32_t(starts[d]) + lengths[d] - 1;
            if (uint64_t(last + 1) * SFS_BLOCK_SIZE > uint64_t(flashBlocks) * SFS_BLOCK_SIZE) {
                LogMessageNum(CX_LOG_SFS | CX_LOG_ERROR, "EepromPatch: out of flash", last);
                fail(last);
            }
            if (s.sourceLength < lengths[d] || uint32_t(s.sourceStart) + lengths[d] > image.fileBlocks) {
                LogMessageNum(CX_LOG_SFS | CX_LOG_ERROR, "EepromPatch: beyond the image", s.sourceStart);
                fail(s.sourceStart);
            }
            // Comparing the starts is enough: a run copied from 0 to 0 also puts image block 1
            // into flash block 1.
            if (starts[d] < 2 && s.sourceStart != starts[d]) {
                LogMessageNum(CX_LOG_SFS | CX_LOG_ERROR, "EepromPatch: header block from elsewhere", starts[d]);
                fail(starts[d]);
            }
            if (guardActive && overlaps(starts[d], lengths[d], runningStart, flash.partitionSize)) {
                LogMessageNum(CX_LOG_SFS | CX_LOG_ERROR, "EepromPatch: running partition", starts[d]);
                fail(starts[d]);
            }
        }
    }
    return status;
}

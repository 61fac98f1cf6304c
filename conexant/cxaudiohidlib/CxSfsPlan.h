#pragma once
// Planning of an SFS upgrade: which image blocks go to which flash blocks, in which order.

#include "CxSfsTypes.h"
#include "CxStatus.h"
#include "ICxAudioHidDevSpimem.h"

#include <cstdint>

// Mode bit 0 write, bit 1 verify. 49 for records that give no upgrade type or an image whose regions
// the plan needs are missing or out of order; a null plan only checks. The caller passes the plan zeroed.
CxStatus PlanSfsUpgrade(uint32_t mode, const SfsImageInfo* image, const CxSpimemInfo* flash, SfsUpgradePlan* plan);

// The flash summary to plan with when the flash holds no valid header (blank, or an upgrade of a
// one-header flash was interrupted): a one-partition flash of the image's format, which the image
// is written to whole.
void SfsHeaderlessFlashInfo(const SfsImageInfo& image, CxSpimemInfo* flash);

// Checks every step before anything is erased: sources inside the image file, destinations inside
// the flash (`flashBlocks`), a header block written only from its own image block, and a type-9
// plan that leaves the running partition alone. 0, or 31 with the offending block in `*block`.
CxStatus SfsCheckPlan(const SfsUpgradePlan& plan, const SfsImageInfo& image, const CxSpimemInfo& flash,
                      uint32_t flashBlocks, uint32_t* block);

#include "timerresolution.h"

#include <windows.h>
#include <mmsystem.h>

#include <cstdlib>

namespace {

const UINT kPeriodMs = 1;
bool held = false;

void giveBack()
{
    if (!held)
        return;
    timeEndPeriod(kPeriodMs);
    held = false;
}

} // namespace

void holdFineTimerResolution()
{
    if (held || timeBeginPeriod(kPeriodMs) != TIMERR_NOERROR)
        return;
    held = true;
    // Runs on every normal end of the process, also one inside the parser.
    if (std::atexit(giveBack) != 0)
        giveBack();
}

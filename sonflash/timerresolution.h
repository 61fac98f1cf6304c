#pragma once

// Windows rounds Sleep and the time-outs of waits up to the system timer tick
// (15.625 ms by default) unless the process asks for a finer resolution: the
// pauses and polls of the updaters would each last a whole tick.
//
// Asks for 1 ms for the rest of the process. The request is given back when
// the process ends, whether main returns or exit() is called (the option
// parser ends the process itself on --help and on bad options). Further calls
// do nothing while the request is held.
void holdFineTimerResolution();

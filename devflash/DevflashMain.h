// Devflash's entry point: options, detector, wait, exit code.
#pragma once

// Exit codes.
enum DevflashExit {
  DevflashUpdateStarted = 0,
  DevflashBadOptions = 1, // also: the detector could not be created or started
  DevflashWaitFailed = 2,
  DevflashNoUpdate = 3,
};

// The whole program; reads its arguments from the process's command line.
int devflashMain();

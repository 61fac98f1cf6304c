// Devflash's entry point: options, detector, wait, exit code.
#pragma once

// Exit codes.
enum DevflashExit {
  DevflashUpdateStarted = 0,
  DevflashBadOptions = 1, // also: the detector could not be created or started
  DevflashWaitFailed = 2,
  DevflashNoUpdate = 3,
};

#include <windows.h>

#include <string>
#include <vector>

// The whole program; reads its arguments from the process's command line.
int devflashMain();
// The same with the command line given (program name first, split as Windows
// splits it).
int devflashMain(const wchar_t *commandLine);

// Everything after the first pause and the split of the command line: `args` are
// the arguments after the program name. `waitMs` bounds the wait for the end
// (INFINITE for the program itself).
int runDevflash(const std::vector<std::wstring> &args, DWORD waitMs = INFINITE);

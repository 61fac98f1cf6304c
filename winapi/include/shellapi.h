// Shell functions used by the programs: splitting a command line into arguments.
#pragma once

#include <windows.h>

// Splits a command line by the Windows rules (program name first, then the
// arguments with their quotes and backslashes). The array and its strings are
// one LocalAlloc block: free it with LocalFree. Null on failure.
LPWSTR *WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int *pNumArgs);

// The process's command line. Declared here as well so that a program that
// splits its command line needs nothing beyond this header.
LPWSTR WINAPI GetCommandLineW(void);

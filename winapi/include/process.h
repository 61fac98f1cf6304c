// C run-time threads: _beginthreadex starts a thread like CreateThread and
// returns its handle (close it with CloseHandle).
#pragma once

#include <windows.h>

uintptr_t __cdecl _beginthreadex(void *security, unsigned stack_size, unsigned(__stdcall *start_address)(void *),
                                 void *arglist, unsigned initflag, unsigned *thrdaddr);

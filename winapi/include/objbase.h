// COM base: the runtime functions and the storage access modes.
#pragma once

#include <combaseapi.h>

#define STGM_READ 0x00000000L
#define STGM_WRITE 0x00000001L
#define STGM_READWRITE 0x00000002L

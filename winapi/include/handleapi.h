// Part of the Windows API that <windows.h> declares here.
#pragma once
#include <windows.h>

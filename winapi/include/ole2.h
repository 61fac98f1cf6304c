// OLE on top of COM: running an object.
#pragma once

#include <objbase.h>

// Puts an object into its running state; objects that have no such state are
// running already.
HRESULT WINAPI OleRun(LPUNKNOWN pUnknown);

// Included before headers that use DEFINE_GUID to define the GUIDs in this unit.
// Here every DEFINE_GUID already defines its GUID (with internal linkage), so
// this header only has to exist and bring DEFINE_GUID along.
#pragma once

#include "winapi_detail/types.h"

#ifndef INITGUID
#define INITGUID
#endif

// Defining property keys. As with DEFINE_GUID here, every key is defined with
// internal linkage where its header is included.
#pragma once

#include <wtypes.h>

#ifdef __cplusplus
typedef const PROPERTYKEY &REFPROPERTYKEY;
inline bool IsEqualPropertyKey(const PROPERTYKEY &a, const PROPERTYKEY &b) {
  return a.pid == b.pid && a.fmtid == b.fmtid;
}
#endif

#define DEFINE_PROPERTYKEY(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8, pid) \
  static const PROPERTYKEY name = {{l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}, pid}

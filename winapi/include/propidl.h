// Property values (PROPVARIANT) and their release. Our own declarations;
// names, values and layouts are those of the Windows interface.
#pragma once

#include <wtypes.h>

#include <cstring>

typedef struct tagPROPVARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    CHAR cVal;
    UCHAR bVal;
    SHORT iVal;
    USHORT uiVal;
    LONG lVal;
    ULONG ulVal;
    INT intVal;
    UINT uintVal;
    LARGE_INTEGER hVal;
    ULARGE_INTEGER uhVal;
    FLOAT fltVal;
    DOUBLE dblVal;
    VARIANT_BOOL boolVal;
    SCODE scode;
    FILETIME filetime;
    CLSID *puuid;
    BLOB blob;
    LPSTR pszVal;
    LPWSTR pwszVal;
    BSTR bstrVal;
  };
} PROPVARIANT, *LPPROPVARIANT;
typedef const PROPVARIANT *REFPROPVARIANT;

inline void PropVariantInit(PROPVARIANT *pvar) { std::memset(pvar, 0, sizeof(PROPVARIANT)); }
// Frees what the value owns (strings with CoTaskMemFree) and leaves it VT_EMPTY.
HRESULT WINAPI PropVariantClear(PROPVARIANT *pvar);

// Base types of the Windows API stand-in. Sizes follow the 32-bit and 64-bit
// Windows data models where they are fixed: DWORD/UINT/ULONG are 32-bit
// unsigned, BOOL/LONG/HRESULT 32-bit signed, HANDLE a pointer. WCHAR is the
// host's wchar_t (32 bits on Linux), so nothing may assume two bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define STDMETHODCALLTYPE
#define STDAPICALLTYPE
#define __stdcall
#define __cdecl

#ifndef CONST
#define CONST const
#endif
#define VOID void
#define FAR
#define NEAR
#define IN
#define OUT
#define OPTIONAL

typedef void *PVOID, *LPVOID, *HANDLE;
typedef const void *LPCVOID, *PCVOID;
typedef HANDLE *PHANDLE, *LPHANDLE;
typedef int32_t BOOL, *PBOOL, *LPBOOL;
typedef uint8_t BYTE, *PBYTE, *LPBYTE, UCHAR, *PUCHAR, BOOLEAN, *PBOOLEAN;
typedef char CHAR, *PCHAR, *LPSTR, *PSTR;
typedef const char *LPCSTR, *PCSTR;
// Buffer sizes in bytes need sizeof(WCHAR): ten characters take 40 bytes where wchar_t has 32 bits
// and 20 where it has 16.
typedef wchar_t WCHAR, *PWCHAR, *LPWSTR, *PWSTR;
typedef const wchar_t *LPCWSTR, *PCWSTR;
typedef LPWSTR LPTSTR, PTSTR;
typedef LPCWSTR LPCTSTR, PCTSTR;
typedef WCHAR TCHAR;
typedef int16_t SHORT, *PSHORT;
typedef uint16_t USHORT, *PUSHORT, WORD, *PWORD, *LPWORD;
// LONG is int32_t and not the built-in long, which has 64 bits on 64-bit Linux. Code that passes
// the address of a plain long as a PLONG therefore does not compile there.
typedef int32_t INT, *PINT, *LPINT, LONG, *PLONG, *LPLONG, HRESULT, NTSTATUS;
typedef uint32_t UINT, *PUINT, ULONG, *PULONG, DWORD, *PDWORD, *LPDWORD;
typedef int64_t LONGLONG, LONG64, INT64;
typedef uint64_t ULONGLONG, DWORD64, ULONG64, UINT64, DWORDLONG;
// Integers as wide as a pointer. WPARAM, LPARAM and LRESULT build on them so that a message can
// carry a pointer; a detour through LONG or DWORD would cut off its upper half on a 64-bit host.
typedef intptr_t INT_PTR, LONG_PTR, *PLONG_PTR;
typedef uintptr_t UINT_PTR, ULONG_PTR, DWORD_PTR, *PULONG_PTR;
typedef ULONG_PTR SIZE_T, *PSIZE_T;
typedef LONG_PTR SSIZE_T;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM, LRESULT;
typedef WORD ATOM;
typedef DWORD ACCESS_MASK, REGSAM;
typedef ULONG CONFIGRET;
typedef DWORD DEVINST, DEVNODE, *PDEVINST, *PDEVNODE;
typedef float FLOAT;
typedef double DOUBLE;

#define TRUE 1
#define FALSE 0

// The paste acts on the argument as written, before macro expansion, so s must be a literal:
// TEXT("a") gives L"a", but a macro name NAME would turn into the identifier LNAME.
#define TEXT(s) L##s
#define _T(s) L##s

#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | ((WORD)((BYTE)(b))) << 8))
// The low half comes first: MAKELONG(0x5678, 0x1234) is 0x12345678. The high half is widened to an
// unsigned DWORD before the shift, so that 0x8000 or more does not shift into the sign bit of an
// int.
#define MAKELONG(a, b) ((LONG)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l) & 0xffff))
#define HIWORD(l) ((WORD)(((DWORD_PTR)(l) >> 16) & 0xffff))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w) & 0xff))
#define HIBYTE(w) ((BYTE)(((DWORD_PTR)(w) >> 8) & 0xff))

// Goes through LONG_PTR so that the whole pointer width is filled with ones. It differs from null,
// so a null check does not catch it.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// Gives each handle name its own struct pointer type, so passing an HWND for an HKEY is a compile
// error. HANDLE is void * and still accepts them without a cast.
#define DECLARE_HANDLE(name) struct name##__ { int unused; }; typedef struct name##__ *name
DECLARE_HANDLE(HWND);
DECLARE_HANDLE(HINSTANCE);
DECLARE_HANDLE(HKEY);
DECLARE_HANDLE(HICON);
DECLARE_HANDLE(HBRUSH);
DECLARE_HANDLE(HMENU);
DECLARE_HANDLE(HDC);
DECLARE_HANDLE(HCURSOR);
typedef HINSTANCE HMODULE;
typedef HANDLE HDEVNOTIFY;
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;
typedef LONG_PTR (*FARPROC)();

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID, *LPGUID, *PGUID, UUID, IID, CLSID, FMTID;
typedef const GUID *LPCGUID, *REFGUID_PTR;
#ifdef __cplusplus
typedef const GUID &REFGUID;
typedef const GUID &REFIID;
typedef const GUID &REFCLSID;
typedef const GUID &REFFMTID;
inline bool operator==(const GUID &a, const GUID &b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
inline bool operator!=(const GUID &a, const GUID &b) { return !(a == b); }
#define IsEqualGUID(a, b) ((a) == (b))
#define IsEqualIID(a, b) ((a) == (b))
#define IsEqualCLSID(a, b) ((a) == (b))
#endif

// A GUID defined once per use site; with internal linkage so it may appear in several units.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
  static const GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Both members share the same eight bytes. On a little-endian host LowPart is the low half: a
// QuadPart of -1 reads as LowPart 0xFFFFFFFF and HighPart -1. The halves are reached through u.
typedef union _LARGE_INTEGER {
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Two 32-bit halves, so the record may be aligned to four bytes only. Combine them by shifting the
// high half up by 32, not by casting the address to a 64-bit pointer.
typedef struct _FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;

// HRESULT helpers
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
#define S_OK ((HRESULT)0)
// Positive, so SUCCEEDED is true for it although it differs from S_OK; a comparison with S_OK
// treats it as a failure.
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
// Zero and negative values pass through, so a value that is already a failure HRESULT is not
// wrapped twice. Error 87 (0x57) becomes 0x80070057, the same value as E_INVALIDARG. The argument
// is evaluated more than once, so it should have no side effects.
#define HRESULT_FROM_WIN32(x) \
  ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x) & 0x0000FFFF) | (7 << 16) | 0x80000000)))

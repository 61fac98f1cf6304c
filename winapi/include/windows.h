// The Windows API as the programs use it, on hosts other than Windows: the
// kernel32 and user32 parts (kernel objects, waits, threads, files, modules,
// windows and message queues). Our own declarations; names, values and record
// layouts are those of the Windows interface.
#pragma once

#include "winapi_detail/types.h"
#include "winerror.h"
#include "winapi_detail/crt.h"

#include <cstdarg>
#include <cstring>

// ---------------------------------------------------------------------------
// Helpers of the base headers.
#define MAX_PATH 260
#define MAXDWORD 0xffffffffu
// Keeps the wait results apart: indexes 0 to 63 added to WAIT_OBJECT_0 end at 0x3F, and added to
// WAIT_ABANDONED_0 they run from 0x80 to 0xBF, just below WAIT_IO_COMPLETION at 0xC0.
#define MAXIMUM_WAIT_OBJECTS 64
// Has the same bits as WAIT_FAILED. One is a time-out passed in, the other a result handed back,
// so the two should not be mixed up.
#define INFINITE 0xFFFFFFFFu

#define UNREFERENCED_PARAMETER(p) ((void)(p))
// The length of this macro and its neighbours is in bytes, not elements; for a wide buffer,
// multiply the character count by sizeof(WCHAR).
#define ZeroMemory(dst, len) std::memset((dst), 0, (len))
#define SecureZeroMemory(dst, len) std::memset((dst), 0, (len))
#define FillMemory(dst, len, fill) std::memset((dst), (fill), (len))
// memcpy needs ranges that do not overlap; use MoveMemory to shift data within one buffer.
#define CopyMemory(dst, src, len) std::memcpy((dst), (src), (len))
#define MoveMemory(dst, src, len) std::memmove((dst), (src), (len))
// Counts elements, and works on true arrays only. For WCHAR buf[260] it gives 260; for a pointer
// it quietly divides the pointer's size by the element's, for example 8 / 4 = 2.
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#ifndef _countof
#define _countof(a) (sizeof(a) / sizeof((a)[0]))
#endif

// The sublanguage sits above the ten bits of the primary language: LANG_ENGLISH with
// SUBLANG_ENGLISH_US is (1 << 10) | 9 = 0x409.
#define MAKELANGID(p, s) ((((WORD)(s)) << 10) | (WORD)(p))
#define LANG_NEUTRAL 0x00
#define LANG_ENGLISH 0x09
#define SUBLANG_NEUTRAL 0x00
#define SUBLANG_DEFAULT 0x01
#define SUBLANG_ENGLISH_US 0x01

typedef struct _POINT {
  LONG x;
  LONG y;
} POINT, *PPOINT, *LPPOINT;

typedef struct _RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
} RECT, *PRECT, *LPRECT;

// ---------------------------------------------------------------------------
// Last error.
DWORD WINAPI GetLastError(void);
void WINAPI SetLastError(DWORD dwErrCode);

// ---------------------------------------------------------------------------
// Handles and waits.
#define STATUS_WAIT_0 ((DWORD)0x00000000L)
#define STATUS_ABANDONED_WAIT_0 ((DWORD)0x00000080L)
#define STATUS_TIMEOUT ((DWORD)0x00000102L)
#define STATUS_PENDING ((DWORD)0x00000103L)
// The value is 0x103, or 259. A thread that really returns 259 looks as if it were still running
// in GetExitCodeThread, so wait on its handle to learn whether it has ended.
#define STILL_ACTIVE STATUS_PENDING

#define WAIT_OBJECT_0 ((STATUS_WAIT_0) + 0)
// The wait did succeed and the caller now owns the mutex, but the previous owner ended without
// releasing it. The data it guards may be half changed, and the new owner must still release it.
#define WAIT_ABANDONED ((STATUS_ABANDONED_WAIT_0) + 0)
#define WAIT_ABANDONED_0 ((STATUS_ABANDONED_WAIT_0) + 0)
#define WAIT_IO_COMPLETION ((DWORD)0x000000C0L)
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)

#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define EVENT_MODIFY_STATE 0x0002
// Works out to 0x1F0003: the standard rights, SYNCHRONIZE and the two low bits that are specific
// to the object.
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define MUTEX_MODIFY_STATE 0x0001
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1)

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

// Gives up the handle, not necessarily the object: closing a thread's handle does not end the
// thread. Window, module and service handles have their own release calls.
BOOL WINAPI CloseHandle(HANDLE hObject);
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// With bWaitAll false, the result minus WAIT_OBJECT_0 is the index of the object that ended the
// wait, the lowest one if several were ready. Put the handle that must win, such as a stop event,
// first.
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);

// Events.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName);
// On an auto-reset event this lets one waiter through, and that wait clears the event again. A
// manual-reset event stays set for all waiters until ResetEvent.
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);

// Mutexes.
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
// Must come from the thread that owns the mutex, once for each successful acquisition, since an
// owner may acquire it again without blocking.
BOOL WINAPI ReleaseMutex(HANDLE hMutex);

// Plain text replacement: after this header a method or variable spelled CreateEvent is renamed
// too, in each unit that includes it. The same holds for the other unsuffixed names below.
#define CreateEvent CreateEventW
#define CreateMutex CreateMutexW

// Waitable timers. Due times count in 100 ns units, negative ones from now;
// this layer takes only those (a positive, absolute one fails with
// ERROR_NOT_SUPPORTED, as do a completion routine and a name). A timer expires
// on the timer tick at or after its due time, a high-resolution one (Windows 10
// 1803 and later; older systems refuse the flag with ERROR_INVALID_PARAMETER)
// at the due time itself.
#define CREATE_WAITABLE_TIMER_MANUAL_RESET 0x00000001
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#define TIMER_QUERY_STATE 0x0001
#define TIMER_MODIFY_STATE 0x0002
#define TIMER_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | TIMER_QUERY_STATE | TIMER_MODIFY_STATE)

typedef VOID(CALLBACK *PTIMERAPCROUTINE)(LPVOID lpArgToCompletionRoutine, DWORD dwTimerLowValue,
                                         DWORD dwTimerHighValue);

HANDLE WINAPI CreateWaitableTimerExW(LPSECURITY_ATTRIBUTES lpTimerAttributes, LPCWSTR lpTimerName, DWORD dwFlags,
                                     DWORD dwDesiredAccess);
// The two times use different units: the due time counts 100 ns steps, the period milliseconds. A
// first expiry 5 ms from now is -50000, and repeating every 5 ms is an lPeriod of 5. A period of 0
// makes the timer fire once.
BOOL WINAPI SetWaitableTimer(HANDLE hTimer, const LARGE_INTEGER *lpDueTime, LONG lPeriod,
                             PTIMERAPCROUTINE pfnCompletionRoutine, LPVOID lpArgToCompletionRoutine, BOOL fResume);
// Stops a pending expiry but does not signal the timer, so a thread that waits on it without a
// time-out keeps waiting.
BOOL WINAPI CancelWaitableTimer(HANDLE hTimer);

#define CreateWaitableTimerEx CreateWaitableTimerExW

// ---------------------------------------------------------------------------
// Critical sections: recursive locks owned by a thread.
typedef struct _RTL_CRITICAL_SECTION_DEBUG *PRTL_CRITICAL_SECTION_DEBUG;
// Initialise it before first use and delete it when no thread holds it. Do not copy or move the
// record: a copy would carry the same LockSemaphore value and owner fields while being a separate
// record.
typedef struct _RTL_CRITICAL_SECTION {
  PRTL_CRITICAL_SECTION_DEBUG DebugInfo;
  LONG LockCount;
  LONG RecursionCount;
  HANDLE OwningThread;
  HANDLE LockSemaphore; // here: the lock object behind the section
  ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, *PRTL_CRITICAL_SECTION;
typedef RTL_CRITICAL_SECTION CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Reports success as a BOOL, which InitializeCriticalSection, being void, cannot do.
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// Returns at once instead of blocking. Call LeaveCriticalSection only if the result is nonzero; a
// second entry by the owning thread also succeeds and needs its own leave.
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Interlocked operations on 32-bit values.
inline LONG InterlockedIncrement(LONG volatile *p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Returns the value after the change, as does the increment. When a reference count goes from 1 to
// 0, exactly one caller sees 0 and can destroy the object; reading the count again afterwards
// would be a race.
inline LONG InterlockedDecrement(LONG volatile *p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile *p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Returns the value before the addition, unlike the increment and decrement: adding 3 to 5 stores
// 8 and returns 5.
inline LONG InterlockedExchangeAdd(LONG volatile *p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
// Stores exchange only if *p equals comparand, and returns the old value either way. With *p at 5,
// a call with exchange 9 and comparand 5 stores 9 and returns 5; with comparand 4 it leaves 5 in
// place and returns 5. The store took place exactly when the result equals the comparand passed
// in.
inline LONG InterlockedCompareExchange(LONG volatile *p, LONG exchange, LONG comparand) {
  // On a mismatch the built-in writes the current value into the local comparand; on a match
  // comparand already equals the old value. That is why the return needs no second read of *p,
  // which could see a later change. The false asks for the strong form, which does not fail
  // without a real mismatch.
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// ---------------------------------------------------------------------------
// Threads and processes.
typedef DWORD(WINAPI *PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// The thread does not run until ResumeThread, which leaves time to store its handle or id where
// the thread will look for it.
#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId);
// Returns the previous suspend count, not a BOOL: 1 for a thread that was just started suspended,
// and (DWORD)-1 on failure.
DWORD WINAPI ResumeThread(HANDLE hThread);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD WINAPI GetCurrentThreadId(void);
HANDLE WINAPI GetCurrentThread(void);
DWORD WINAPI GetThreadId(HANDLE Thread);
HANDLE WINAPI GetCurrentProcess(void);
DWORD WINAPI GetCurrentProcessId(void);
BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL Wow64Process);

// Time, on the machine's clock.
void WINAPI Sleep(DWORD dwMilliseconds);
// Wraps to 0 after about 49.7 days. Subtract two readings as DWORDs instead of comparing them:
// from 0xFFFFFFF0 to 0x00000010 the difference is 0x20, or 32 ms, across the wrap. GetTickCount64
// avoids this.
DWORD WINAPI GetTickCount(void);
ULONGLONG WINAPI GetTickCount64(void);

// ---------------------------------------------------------------------------
// Files and overlapped I/O.
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L

#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

// These five are alternatives, not flags, so pass exactly one; OPEN_EXISTING is 3 but does not
// mean the first two combined.
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#define FILE_ATTRIBUTE_NORMAL 0x00000080
// Has all bits set, so testing it for FILE_ATTRIBUTE_DIRECTORY would be true for a path that does
// not exist. Compare with this value first.
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

#define FILE_FLAG_WRITE_THROUGH 0x80000000
// Goes in dwFlagsAndAttributes, together with the attributes. Its bit equals GENERIC_WRITE, so the
// compiler does not notice when it lands in the access argument.
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000
#define FILE_FLAG_RANDOM_ACCESS 0x10000000
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000

#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)-1)

// One record per transfer in flight. The record and the data buffer must stay in place until the
// transfer has finished, even after a cancel, because the result is written into them later. Clear
// it before use so that no stale offset or event is taken up.
typedef struct _OVERLAPPED {
  ULONG_PTR Internal;     // status of the transfer (STATUS_PENDING while it runs)
  ULONG_PTR InternalHigh; // bytes transferred
  // The two halves form the 64-bit file position: for 0x100000010, OffsetHigh is 1 and Offset is
  // 0x10.
  union {
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    };
    PVOID Pointer;
  };
  // Signalled on completion. Transfers that run at the same time need an event each, or a waiter
  // cannot tell which one finished.
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// Only looks at the status, without waiting. True means finished, not successful, and it is also
// true for a cleared record that was never started, as 0 is not STATUS_PENDING.
#define HasOverlappedIoCompleted(lpOverlapped) (((DWORD)(lpOverlapped)->Internal) != STATUS_PENDING)

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// With an OVERLAPPED, FALSE together with ERROR_IO_PENDING as the last error means that the read
// has started, not that it failed. The outcome then comes from GetOverlappedResult.
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPDWORD lpNumberOfBytesWritten,
                      LPOVERLAPPED lpOverlapped);
// With bWait FALSE, a transfer that still runs gives FALSE and ERROR_IO_INCOMPLETE. With TRUE the
// call blocks until the transfer ends, which is the way to make its record and buffer reusable
// after a cancel.
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait);
BOOL WINAPI CancelIo(HANDLE hFile);
// Cancels the transfer of the given record, or all on the handle if it is null, whichever thread
// started them; CancelIo covers only those of the calling thread. It merely requests the end, so
// still wait for the completion.
BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);
// Returns the low half alone. A file whose low half happens to be 0xFFFFFFFF looks like
// INVALID_FILE_SIZE, so the last error has to decide; GetFileSizeEx keeps size and success apart.
DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
// Has the same ambiguity as GetFileSize: (DWORD)-1 can be a valid low half of the position. Prefer
// SetFilePointerEx, which returns success separately.
DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh, DWORD dwMoveMethod);
BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);

#define CreateFile CreateFileW
#define GetFileAttributes GetFileAttributesW
#define DeleteFile DeleteFileW

// Standard handles: the process's standard streams.
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
HANDLE WINAPI GetStdHandle(DWORD nStdHandle);

// File mappings (read-only views of regular files).
#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08
#define FILE_MAP_COPY 0x0001
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
#define FILE_MAP_ALL_ACCESS 0x000F001F

// Fails with null, while CreateFileW fails with INVALID_HANDLE_VALUE, so the two results need
// different checks.
HANDLE WINAPI CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes, DWORD flProtect,
                                 DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow, LPCWSTR lpName);
// The offset is passed as high half, then low half. A byte count of 0 maps from there to the end
// of the mapping.
LPVOID WINAPI MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                            DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);
// Takes the address that MapViewOfFile returned, so keep that pointer unchanged while a second one
// walks through the data.
BOOL WINAPI UnmapViewOfFile(LPCVOID lpBaseAddress);

#define CreateFileMapping CreateFileMappingW

// ---------------------------------------------------------------------------
// Modules.
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
// Balance each successful load with one FreeLibrary. GetModuleHandleW adds no reference, so its
// result must not be freed. Function pointers from the module are invalid once it is unloaded.
HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// The name is a narrow string even in a wide build. Cast the result to the function's true type
// before calling, and check for null first.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// nSize counts characters. A result equal to nSize means that the path was cut, so retry with a
// larger buffer; 0 means failure.
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

#define GetModuleHandle GetModuleHandleW
#define LoadLibrary LoadLibraryW
#define GetModuleFileName GetModuleFileNameW

// ---------------------------------------------------------------------------
// Local memory and messages for error codes.
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Returns null on success and the handle itself on failure, the reverse of the usual check.
HLOCAL WINAPI LocalFree(HLOCAL hMem);

// With this flag lpBuffer is not a buffer but the address of an LPWSTR, cast to LPWSTR, that
// receives the new block. The caller frees that block with LocalFree.
#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
// Needed for system messages that contain inserts such as %1 when no Arguments are supplied;
// without it the call would look for values that are not there.
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                            LPWSTR lpBuffer, DWORD nSize, va_list *Arguments);
#define FormatMessage FormatMessageW

// Code pages: CP_UTF8 for conversions; the ANSI code page is UTF-8 here.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_UTF8 65001
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_ERR_INVALID_CHARS 0x00000080
// A source length of -1 takes the string up to and including its terminator, and the result then
// counts it. With an explicit length no terminator is added. A target size of 0 returns the size
// needed, in characters, for a second call.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
// The reverse conversion: here the source length counts wide characters and the target size counts
// bytes. For CP_UTF8 pass null for the last two arguments.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar);

// ---------------------------------------------------------------------------
// user32: window classes, windows and message queues.
typedef LRESULT(CALLBACK *WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagWNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
} WNDCLASSW, *PWNDCLASSW, *LPWNDCLASSW;

// cbSize must be sizeof(WNDCLASSEXW). Clear the rest before filling it in, as stray values in the
// handles or extra sizes would be taken as real.
typedef struct tagWNDCLASSEXW {
  UINT cbSize;
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCWSTR lpszMenuName;
  LPCWSTR lpszClassName;
  HICON hIconSm;
} WNDCLASSEXW, *PWNDCLASSEXW, *LPWNDCLASSEXW;

// Reaches the window procedure through lParam of WM_NCCREATE and WM_CREATE; lpCreateParams is the
// lpParam of CreateWindowExW, the usual way to hand over an object pointer. Height precedes width
// and y precedes x, the reverse of that call's arguments.
typedef struct tagCREATESTRUCTW {
  LPVOID lpCreateParams;
  HINSTANCE hInstance;
  HMENU hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  LPCWSTR lpszName;
  LPCWSTR lpszClass;
  DWORD dwExStyle;
} CREATESTRUCTW, *LPCREATESTRUCTW;

// hwnd is null for messages from PostThreadMessageW. DispatchMessageW has no window procedure for
// those, so the message loop must handle them itself.
typedef struct tagMSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG, *PMSG, *LPMSG;

// A marker for the parent argument of CreateWindowExW, not a window. It makes a message-only
// window, which is invisible and does not receive broadcast messages.
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)
#define CW_USEDEFAULT ((int)0x80000000)

#define WS_OVERLAPPED 0x00000000L
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
// Covers two bits, so test it by comparing the masked style with the whole value, not with zero.
#define WS_CAPTION 0x00C00000L
#define WS_SYSMENU 0x00080000L
#define WS_THICKFRAME 0x00040000L
#define WS_MINIMIZEBOX 0x00020000L
#define WS_MAXIMIZEBOX 0x00010000L
#define WS_OVERLAPPEDWINDOW \
  (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
#define WS_EX_TOOLWINDOW 0x00000080L
#define WS_EX_NOACTIVATE 0x08000000L

// Negative indexes name built-in slots; those from 0 up address the extra bytes reserved by
// cbWndExtra.
#define GWL_WNDPROC (-4)
#define GWL_HINSTANCE (-6)
#define GWL_ID (-12)
#define GWL_STYLE (-16)
#define GWL_EXSTYLE (-20)
#define GWL_USERDATA (-21)
#define GWLP_WNDPROC (-4)
#define GWLP_HINSTANCE (-6)
#define GWLP_HWNDPARENT (-8)
#define GWLP_ID (-12)
#define GWLP_USERDATA (-21)

#define PM_NOREMOVE 0x0000
#define PM_REMOVE 0x0001
#define PM_NOYIELD 0x0002

#define WM_NULL 0x0000
#define WM_CREATE 0x0001
#define WM_DESTROY 0x0002
#define WM_CLOSE 0x0010
// Ends the message loop: GetMessageW returns 0 for it. It belongs to the thread's queue and does
// not reach a window procedure through DispatchMessageW.
#define WM_QUIT 0x0012
#define WM_ENDSESSION 0x0016
// Sent during creation before WM_CREATE, so an object pointer stored here is there for the
// messages that follow. Some messages can arrive earlier still, so the window procedure must cope
// with an empty user-data slot.
#define WM_NCCREATE 0x0081
// The last message a window gets, after WM_DESTROY, and so the place to drop an object tied to it.
#define WM_NCDESTROY 0x0082
#define WM_TIMER 0x0113
#define WM_POWERBROADCAST 0x0218
#define WM_DEVICECHANGE 0x0219
// Values from here to 0x7FFF are private to a window class; those from WM_APP up serve the
// application as a whole and do not clash with them.
#define WM_USER 0x0400
#define WM_APP 0x8000

// Return value of a window that refuses a query of WM_DEVICECHANGE.
#define BROADCAST_QUERY_DENY 0x424D5144

// Zero, so it cannot be tested with &; it is the default recipient kind when the service flag is
// absent.
#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000
#define DEVICE_NOTIFY_SERVICE_HANDLE 0x00000001
#define DEVICE_NOTIFY_ALL_INTERFACE_CLASSES 0x00000004

ATOM WINAPI RegisterClassW(const WNDCLASSW *lpWndClass);
ATOM WINAPI RegisterClassExW(const WNDCLASSEXW *lpWndClass);
BOOL WINAPI GetClassInfoW(HINSTANCE hInstance, LPCWSTR lpClassName, LPWNDCLASSW lpWndClass);
BOOL WINAPI GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx);
BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance);

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X, int Y,
                            int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam);
// Supplies 0 as the extended style. Being a macro, it cannot have its address taken.
#define CreateWindowW(cls, name, style, x, y, w, h, parent, menu, inst, param) \
  CreateWindowExW(0L, cls, name, style, x, y, w, h, parent, menu, inst, param)
// Must be called by the thread that created the window. Other threads post a message, such as
// WM_CLOSE, to ask for it.
BOOL WINAPI DestroyWindow(HWND hWnd);
BOOL WINAPI IsWindow(HWND hWnd);
DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId);
LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// For a procedure that replaced another one through SetWindowLongPtrW: messages it does not handle
// go on to the saved one by this call.
LRESULT WINAPI CallWindowProcW(WNDPROC lpPrevWndFunc, HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// LONG has 32 bits, so a pointer stored this way loses its upper half on a 64-bit host. Use the
// Ptr form for GWLP_USERDATA and GWLP_WNDPROC.
LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong);
LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex);
// Returns the previous value, which may rightly be 0. To recognise failure, call SetLastError(0)
// first and look at GetLastError when the result is 0.
LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex);

// Has three outcomes despite the BOOL: positive for a message, 0 for WM_QUIT and -1 for an error.
// A loop that tests only for nonzero would go on after an error with an unfilled record.
BOOL WINAPI GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// Does not wait; the result tells only whether there was a message. WM_QUIT counts as one, so the
// caller must check for it itself.
BOOL WINAPI PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg);
BOOL WINAPI TranslateMessage(const MSG *lpMsg);
LRESULT WINAPI DispatchMessageW(const MSG *lpMsg);
// Returns before the message is handled, so what wParam or lParam points to must outlive the call.
// SendMessageW returns only after the window procedure has, which lets it pass stack data but can
// deadlock if the two threads wait for each other.
BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Fails if the target thread has no message queue yet. The thread makes one by a first
// PeekMessageW, best done before it announces that it is ready.
BOOL WINAPI PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// Makes the calling thread's loop end, with the exit code in wParam of WM_QUIT; another thread's
// loop is not affected.
void WINAPI PostQuitMessage(int nExitCode);
LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);

// hRecipient is a window or a service handle, as Flags says. The result is null on failure and is
// given back with UnregisterDeviceNotification, not CloseHandle.
HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags);
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle);

#define WNDCLASS WNDCLASSW
#define WNDCLASSEX WNDCLASSEXW
#define RegisterClass RegisterClassW
#define RegisterClassEx RegisterClassExW
#define GetClassInfo GetClassInfoW
#define UnregisterClass UnregisterClassW
#define CreateWindowEx CreateWindowExW
// Expands in two steps: CreateWindow becomes CreateWindowW, itself a macro that then becomes
// CreateWindowExW.
#define CreateWindow CreateWindowW
#define DefWindowProc DefWindowProcW
#define SetWindowLong SetWindowLongW
#define GetWindowLong GetWindowLongW
#define SetWindowLongPtr SetWindowLongPtrW
#define GetWindowLongPtr GetWindowLongPtrW
#define GetMessage GetMessageW
#define PeekMessage PeekMessageW
#define DispatchMessage DispatchMessageW
#define PostMessage PostMessageW
#define PostThreadMessage PostThreadMessageW
#define SendMessage SendMessageW
#define RegisterDeviceNotification RegisterDeviceNotificationW

// Local memory, error texts and code-page conversions.
#include <windows.h>
#include <winapi_detail/faults.h>

#include "internal/text.h"

#include <cstdlib>
#include <string>

using winapi_detail::shouldFail;

// Blocks come from the C heap, so they must go back through LocalFree, whose std::free matches
// both allocation calls used here.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
  if (shouldFail("LocalAlloc")) return nullptr;
  // A zero-byte block is still a block; every block is fixed memory here.
  const size_t size = uBytes ? uBytes : 1;
  // Without LMEM_ZEROINIT the contents are indeterminate, so the caller must write before reading.
  // The other flags have no effect.
  void *p = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, size) : std::malloc(size);
  if (!p) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return static_cast<HLOCAL>(p);
}

HLOCAL WINAPI LocalFree(HLOCAL hMem) {
  // std::free ignores null, so a null handle needs no check. The null returned below is how
  // LocalFree signals success.
  std::free(hMem);
  return nullptr;
}

namespace {
// The texts are stored without a line ending because FormatMessageW decides for each call whether
// to append one.
struct ErrorText {
  DWORD code;
  const wchar_t *text;
};
// Our own short descriptions of the errors this layer reports.
constexpr ErrorText kTexts[] = {
    {ERROR_SUCCESS, L"The operation completed successfully."},
    {ERROR_INVALID_FUNCTION, L"Incorrect function."},
    {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified."},
    {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified."},
    {ERROR_ACCESS_DENIED, L"Access is denied."},
    {ERROR_INVALID_HANDLE, L"The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory is available."},
    {ERROR_GEN_FAILURE, L"A device attached to the system is not functioning."},
    {ERROR_SHARING_VIOLATION, L"The file is in use by another process."},
    {ERROR_INVALID_PARAMETER, L"The parameter is incorrect."},
    {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small."},
    {WAIT_TIMEOUT, L"The wait operation timed out."},
    {ERROR_OPERATION_ABORTED, L"The I/O operation has been aborted."},
    {ERROR_IO_INCOMPLETE, L"Overlapped I/O event is not in a signaled state."},
    {ERROR_IO_PENDING, L"Overlapped I/O operation is in progress."},
    {ERROR_DEVICE_NOT_CONNECTED, L"The device is not connected."},
    {ERROR_NOT_FOUND, L"Element not found."},
    {ERROR_CANCELLED, L"The operation was canceled by the user."},
};
} // namespace

// Finds the text for the id in kTexts, then delivers it in a new block or in the caller's buffer.
// The result counts characters without the NUL, and 0 means failure.
DWORD WINAPI FormatMessageW(DWORD dwFlags, LPCVOID, DWORD dwMessageId, DWORD, LPWSTR lpBuffer, DWORD nSize,
                            va_list *) {
  // System texts only; inserts are never expanded.
  if (!(dwFlags & FORMAT_MESSAGE_FROM_SYSTEM) || (dwFlags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const wchar_t *found = nullptr;
  for (const ErrorText &t : kTexts)
    if (t.code == dwMessageId) found = t.text;
  if (!found) {
    SetLastError(317L); // ERROR_MR_MID_NOT_FOUND
    return 0;
  }
  std::wstring text(found);
  // Any width bit set in the flags leaves the line ending off. "Access is denied." has 17
  // characters, so with CR LF the call returns 19 and needs room for 20.
  if (!(dwFlags & FORMAT_MESSAGE_MAX_WIDTH_MASK)) text += L"\r\n";
  if (dwFlags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    // In this mode nSize is a minimum, not a limit: a short text with nSize 64 still gets a block
    // of 64 characters.
    const size_t chars = std::max<size_t>(text.size() + 1, nSize);
    // lpBuffer is really the address of a pointer in this mode. The block passes to the caller,
    // who releases it with LocalFree.
    auto *out = static_cast<LPWSTR>(LocalAlloc(LMEM_ZEROINIT, chars * sizeof(WCHAR)));
    if (!out) return 0;
    std::wmemcpy(out, text.c_str(), text.size() + 1);
    *reinterpret_cast<LPWSTR *>(lpBuffer) = out;
    return static_cast<DWORD>(text.size());
  }
  // The size test includes the NUL although the returned length does not. Nothing is written when
  // the buffer is too small.
  if (!lpBuffer || nSize < text.size() + 1) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::wmemcpy(lpBuffer, text.c_str(), text.size() + 1);
  return static_cast<DWORD>(text.size());
}

// The ANSI and OEM code pages are UTF-8 on this host.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
  if (CodePage != CP_UTF8 && CodePage != CP_ACP && CodePage != CP_OEMCP) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!lpMultiByteStr || cbMultiByte == 0 || cchWideChar < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A negative count means NUL-terminated input, and the NUL is converted too: "abc" gives 4 with
  // -1 but 3 with an explicit count of 3.
  const size_t length = cbMultiByte < 0 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
  const std::string in(lpMultiByteStr, length);
  const std::wstring out = winapi_internal::fromUtf8(in);
  // If the input does not itself encode U+FFFD, one in the output can only mark bytes that failed
  // to convert, so strict mode rejects the call.
  if ((dwFlags & MB_ERR_INVALID_CHARS) && out.find(static_cast<wchar_t>(0xFFFD)) != std::wstring::npos &&
      in.find("\xEF\xBF\xBD") == std::string::npos) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // The size query comes before the buffer check, so a caller may pass a null buffer with size 0
  // to learn the length.
  if (cchWideChar == 0) return static_cast<int>(out.size());
  if (!lpWideCharStr || static_cast<size_t>(cchWideChar) < out.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // No terminator is added. The output ends in a NUL only if the converted input included one.
  std::wmemcpy(lpWideCharStr, out.data(), out.size());
  return static_cast<int>(out.size());
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD, LPCWSTR lpWideCharStr, int cchWideChar, LPSTR lpMultiByteStr,
                               int cbMultiByte, LPCSTR, LPBOOL lpUsedDefaultChar) {
  if (CodePage != CP_UTF8 && CodePage != CP_ACP && CodePage != CP_OEMCP) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!lpWideCharStr || cchWideChar == 0 || cbMultiByte < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // UTF-8 output needs no default character, so the flag is cleared before the conversion, even
  // for a size query.
  if (lpUsedDefaultChar) *lpUsedDefaultChar = FALSE;
  // As in the other direction, -1 takes in the NUL: a string holding only U+00E9 needs 2 bytes
  // plus 1, so the result is 3.
  const size_t length = cchWideChar < 0 ? std::wcslen(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
  const std::string out = winapi_internal::toUtf8(std::wstring(lpWideCharStr, length));
  // Sizes are counted in bytes, which can exceed the number of wide characters, so callers should
  // ask for the size first.
  if (cbMultiByte == 0) return static_cast<int>(out.size());
  if (!lpMultiByteStr || static_cast<size_t>(cbMultiByte) < out.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(lpMultiByteStr, out.data(), out.size());
  return static_cast<int>(out.size());
}

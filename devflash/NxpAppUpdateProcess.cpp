#include "NxpAppUpdateProcess.h"

// Some SDKs declare the HID functions without C linkage for C++ callers.
extern "C" {
#include <hidsdi.h>
#include <hidpi.h>
}

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <iostream>
#include <limits>

#include "NxpMessage.h"

namespace {
// Writes one line to standard error as UTF-8 bytes: a wide stream would stay
// silent once the narrow one has been used on the same file.
void errorLine(const std::wstring &text) {
  std::string out;
  const int length = static_cast<int>(text.size());
  const int bytes = length ? WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr) : 0;
  if (bytes > 0) {
    out.resize(static_cast<size_t>(bytes));
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, &out[0], bytes, nullptr, nullptr);
  }
  std::cerr << out << std::endl;
}

bool readCaps(HANDLE handle, HIDP_CAPS &caps) {
  PHIDP_PREPARSED_DATA data = nullptr;
  if (!HidD_GetPreparsedData(handle, &data)) return false;
  std::memset(&caps, 0, sizeof caps);
  const NTSTATUS status = HidP_GetCaps(data, &caps);
  HidD_FreePreparsedData(data);
  return status == HIDP_STATUS_SUCCESS;
}

// The file, its mapping and its view, released on every way out.
struct MappedImage {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE mapping = nullptr;
  const uint8_t *view = nullptr;
  ~MappedImage() {
    if (view) UnmapViewOfFile(view);
    if (mapping && mapping != INVALID_HANDLE_VALUE) CloseHandle(mapping);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
  }
};
} // namespace

bool parseProtocolVersion(const WCHAR *text, int &version) {
  if (!text || text[0] != L'P') return false;
  const WCHAR *p = text + 1;
  while (*p && std::iswspace(static_cast<wint_t>(*p))) ++p;
  bool negative = false;
  if (*p == L'+' || *p == L'-') {
    negative = (*p == L'-');
    ++p;
  }
  if (*p < L'0' || *p > L'9') return false;
  long long value = 0;
  for (; *p >= L'0' && *p <= L'9'; ++p) {
    value = value * 10 + (*p - L'0');
    if (value > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) return false;
  version = static_cast<int>(value);
  return true;
}

NxpAppUpdateProcess::NxpAppUpdateProcess() = default;

NxpAppUpdateProcess::~NxpAppUpdateProcess() {
  waitForEnd();
  reportHandles.clear();
}

void NxpAppUpdateProcess::classifyInterfaces() {
  reportHandles.clear();
  firstClassified = nullptr;
  for (HANDLE h : deviceHandles()) {
    HIDP_CAPS caps;
    // Only the interfaces in front of the first foreign one are the updater's;
    // the order is the arrival order, so the result does not depend on chance.
    if (h == INVALID_HANDLE_VALUE || !readCaps(h, caps) || caps.UsagePage != kUpdaterUsagePage) break;
    if (!firstClassified) firstClassified = h;
    // A kind's handle and its length come from the same interface: the first.
    if (caps.FeatureReportByteLength != 0 && reportHandles.emplace(FeatureReport, h).second)
      featureReportLength = caps.FeatureReportByteLength;
    if (caps.OutputReportByteLength != 0 && reportHandles.emplace(OutputReport, h).second)
      outputReportLength = caps.OutputReportByteLength;
    if (caps.InputReportByteLength != 0 && reportHandles.emplace(InputReport, h).second)
      inputReportLength = caps.InputReportByteLength;
  }
}

HANDLE NxpAppUpdateProcess::handleForKind(int kind) const {
  if (kind == -1) return firstClassified;
  auto it = reportHandles.find(kind);
  return it == reportHandles.end() ? nullptr : it->second;
}

int NxpAppUpdateProcess::protocolVersion() {
  if (cachedProtocolVersion != -1) return cachedProtocolVersion;
  HANDLE h = handleForKind(-1);
  if (!h) return -1;
  WCHAR text[64];
  std::memset(text, 0, sizeof text);
  if (!HidD_GetIndexedString(h, 4, text, sizeof text)) return -1;
  text[63] = 0;
  int version = -1;
  if (!parseProtocolVersion(text, version)) return -1;
  cachedProtocolVersion = version;
  return version;
}

int NxpAppUpdateProcess::transportVersion() {
  return transportFixed ? fixedVersion : protocolVersion();
}

bool NxpAppUpdateProcess::readyFor(int v) const {
  auto has = [this](int kind) { return reportHandles.count(kind) != 0; };
  if (v == 3 || v == 4) return has(InputReport) && has(OutputReport);
  if (v == 2) return has(FeatureReport) && has(OutputReport);
  if (v <= 1) return has(FeatureReport);
  return false;
}

bool NxpAppUpdateProcess::isReady() {
  if (!AbstractUpdateProcess::hasDevices()) return false;
  classifyInterfaces();
  return readyFor(transportVersion());
}

bool NxpAppUpdateProcess::reconnect() {
  if (!AbstractUpdateProcess::reopenDevices()) {
    // Some handles are closed now and their values may already name other
    // objects: nothing is sent until a reopen has brought every interface back.
    reportHandles.clear();
    firstClassified = nullptr;
    handlesLost = true;
    return false;
  }
  handlesLost = false;
  classifyInterfaces();
  return isReady();
}

std::vector<uint8_t> NxpAppUpdateProcess::writeBuffer() {
  return std::vector<uint8_t>(transportVersion() < 3 ? featureReportLength : outputReportLength, 0);
}

std::vector<uint8_t> NxpAppUpdateProcess::readBuffer() {
  return std::vector<uint8_t>(transportVersion() < 3 ? featureReportLength : inputReportLength, 0);
}

bool NxpAppUpdateProcess::transfer(HANDLE handle, bool write, std::vector<uint8_t> &bytes) {
  if (!handle || handle == INVALID_HANDLE_VALUE || bytes.empty()) return false;
  OVERLAPPED ov;
  std::memset(&ov, 0, sizeof ov);
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return false;
  const DWORD length = static_cast<DWORD>(bytes.size());
  BOOL ok = write ? WriteFile(handle, bytes.data(), length, nullptr, &ov)
                  : ReadFile(handle, bytes.data(), length, nullptr, &ov);
  DWORD count = 0;
  if (ok || GetLastError() == ERROR_IO_PENDING) {
    if (!ok && WaitForSingleObject(ov.hEvent, write ? kWriteTimeoutMs : kReadTimeoutMs) != WAIT_OBJECT_0)
      CancelIo(handle);
    // Waits for the cancellation too: the buffer and the event must outlive the transfer.
    ok = GetOverlappedResult(handle, &ov, &count, TRUE);
  }
  CloseHandle(ov.hEvent);
  return ok && count > 0;
}

bool NxpAppUpdateProcess::writeReport(std::vector<uint8_t> &bytes) {
  if (!nxp::messageOf(bytes)) return false;
  if (transportVersion() < 3) {
    HANDLE h = handleForKind(FeatureReport);
    return h && HidD_SetFeature(h, bytes.data(), static_cast<ULONG>(bytes.size()));
  }
  return transfer(handleForKind(OutputReport), true, bytes);
}

bool NxpAppUpdateProcess::readReport(std::vector<uint8_t> &bytes) {
  if (!nxp::messageOf(bytes)) return false;
  if (transportVersion() < 3) {
    HANDLE h = handleForKind(FeatureReport);
    return h && HidD_GetFeature(h, bytes.data(), static_cast<ULONG>(bytes.size()));
  }
  return transfer(handleForKind(InputReport), false, bytes);
}

bool NxpAppUpdateProcess::queryStatus() {
  if (!testStorage) return true;
  std::vector<uint8_t> out = writeBuffer();
  std::vector<uint8_t> in = readBuffer();
  if (!nxp::buildQueryStatus(out)) return false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!reconnect()) continue;
    if (!writeReport(out)) {
      Sleep(10);
      continue;
    }
    // A read buffer too short for a message fails the read below, like any failed read.
    if (uint8_t *m = nxp::messageOf(in)) {
      nxp::clearMessage(in);
      m[0] = 0x0E;
      m[1] = 0x0E;
    }
    Sleep(5);
    // A failed read is a failed attempt, never an answer.
    if (!readReport(in)) {
      Sleep(10);
      continue;
    }
    const nxp::StatusClass s = nxp::classifyStatus(nxp::messageOf(in)[nxp::kStatusOffset]);
    if (s == nxp::StatusBusy) {
      Sleep(10);
      continue;
    }
    return s == nxp::StatusAccepted;
  }
  return false;
}

bool NxpAppUpdateProcess::sendData(const uint8_t *bytes, size_t length) {
  if (length == 0) return true;
  std::vector<uint8_t> out = writeBuffer();
  uint8_t sequence = 1;
  for (size_t offset = 0; offset < length; offset += nxp::kChunkMax, ++sequence) {
    Sleep(5);
    const size_t n = std::min(nxp::kChunkMax, length - offset);
    if (!nxp::buildDataChunk(out, sequence, bytes + offset, n)) return false;
    if (!reconnect()) return false;
    if (writeReport(out)) continue;
    Sleep(10);
    if (!reconnect()) return false;
    if (!writeReport(out)) return false;
  }
  return true;
}

bool NxpAppUpdateProcess::readData(uint8_t *destination, size_t length) {
  int failures = 0;
  uint8_t sequence = 1;
  size_t offset = 0;
  while (offset < length && failures < 3) {
    Sleep(5);
    const size_t wanted = std::min(nxp::kChunkMax, length - offset);
    std::vector<uint8_t> out = writeBuffer();
    std::vector<uint8_t> in = readBuffer();
    if (!nxp::buildReadBack(out, sequence, wanted) || !nxp::messageOf(in)) return false;
    if (!reconnect()) return false;
    if (!writeReport(out)) {
      ++failures;
      Sleep(10);
      continue;
    }
    nxp::clearMessage(in);
    if (!readReport(in)) {
      ++failures;
      Sleep(10);
      continue;
    }
    std::memcpy(destination + offset, nxp::messageOf(in) + 4, wanted);
    offset += wanted;
    ++sequence;
  }
  return failures < 3;
}

bool NxpAppUpdateProcess::checkImage(const std::wstring &path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  uint8_t tag[nxp::kTagSize] = {};
  DWORD got = 0;
  bool ok = SetFilePointer(file, static_cast<LONG>(nxp::kTagOffset), nullptr, FILE_BEGIN) !=
            INVALID_SET_FILE_POINTER;
  // Bytes beyond the end of the file stay 0, which no tag accepts.
  if (ok) ok = ReadFile(file, tag, sizeof tag, &got, nullptr) != FALSE;
  CloseHandle(file);
  return ok && nxp::tagMatches(tag, vid, pid);
}

bool NxpAppUpdateProcess::update(const std::wstring &path) {
  MappedImage image;
  image.file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (image.file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    errorLine(L"Failed to open file " + path + L" gle=" + std::to_wstring(error));
    return false;
  }
  DWORD sizeHigh = 0;
  const DWORD size = GetFileSize(image.file, &sizeHigh);
  if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR) return false;
  const uint64_t blocks = (static_cast<uint64_t>(size) + nxp::kBlockSize - 1) / nxp::kBlockSize;
  // More blocks than the 16-bit block number can count: refused before anything is sent.
  if (sizeHigh != 0 || blocks > kMaxBlocks) return false;
  image.mapping = CreateFileMappingW(image.file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!image.mapping || image.mapping == INVALID_HANDLE_VALUE) return false;
  image.view = static_cast<const uint8_t *>(MapViewOfFile(image.mapping, FILE_MAP_READ, 0, 0, 0));
  if (!image.view) return false;

  // The transport follows the version read now for the whole update.
  fixedVersion = protocolVersion();
  transportFixed = true;

  progress(0);
  progress(3);

  std::vector<uint8_t> out = writeBuffer();
  bool started = false;
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    // The start has no reopen of its own; after a failed one it waits for the interfaces.
    if (handlesLost && !reconnect()) {
      Sleep(1000);
      continue;
    }
    if (!nxp::buildStartUpdate(out) || !writeReport(out)) {
      Sleep(1000);
      continue;
    }
    Sleep(3000);
    if (queryStatus()) {
      started = true;
    } else {
      Sleep(1000);
    }
  }
  if (!started) return false;

  Sleep(1000);
  progress(5);

  for (uint64_t i = 0; i < blocks; ++i) {
    const uint64_t offset = i * nxp::kBlockSize;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(nxp::kBlockSize, size - offset));
    bool done = false;
    for (int attempt = 0; attempt < 6 && !done; ++attempt) {
      const DWORD pause = attempt == 0 ? 5 : 750;
      if (attempt > 0) Sleep(750);
      if (!sendData(image.view + offset, n)) continue;
      std::vector<uint8_t> commit = writeBuffer();
      if (!nxp::buildCommitBlock(commit, static_cast<uint16_t>(i + 1))) continue;
      Sleep(pause);
      // Costs the attempt like a failed chunk: a removal that is vetoed closes
      // the handles for a moment, and a device that has gone fails every attempt.
      if (!reconnect()) continue;
      if (!writeReport(commit)) continue;
      Sleep(pause);
      if (queryStatus()) {
        done = true;
      } else {
        Sleep(5);
      }
    }
    if (!done) return false;
    const uint64_t sent = offset + n;
    progress(static_cast<int>(10 + sent * 80 / size));
  }

  progress(95);
  Sleep(10);
  std::vector<uint8_t> finish = writeBuffer();
  if (!nxp::buildFinishUpdate(finish) || !writeReport(finish)) {
    // The image is committed; only the closing command went missing.
    errorLine(L"FinishUpdate was not sent, gle=" + std::to_wstring(GetLastError()));
  }
  progress(100);
  return true;
}

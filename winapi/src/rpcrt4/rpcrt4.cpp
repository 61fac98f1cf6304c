// UUIDs: random (version 4) from a fixed-seed generator, so runs repeat.
#include <windows.h>
#include <rpc.h>
#include <winapi_detail/faults.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <mutex>

using winapi_detail::shouldFail;

namespace {

// Makes UUIDs and converts them to and from their 36-character text. UuidCreate draws two 64-bit
// numbers from one generator shared by all threads under a lock; its start value is fixed, so the
// numbers depend only on how many were drawn before. Strings from UuidToStringW are malloc blocks
// that the caller gives back through RpcStringFreeW. Results are returned as a status.
uint64_t nextRandom() {
  static std::mutex lock;
  static uint64_t state = 0x5EEDC0DE12345678ull;
  std::lock_guard<std::mutex> guard(lock);
  // splitmix64
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

int hexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  return -1;
}

} // namespace

RPC_STATUS RPC_ENTRY UuidCreate(UUID *Uuid) {
  if (shouldFail("UuidCreate")) return static_cast<RPC_STATUS>(GetLastError());
  if (!Uuid) return ERROR_INVALID_PARAMETER;
  const uint64_t a = nextRandom();
  const uint64_t b = nextRandom();
  Uuid->Data1 = static_cast<uint32_t>(a >> 32);
  Uuid->Data2 = static_cast<uint16_t>(a >> 16);
  // Twelve random bits stay and the top four become 4: low bits 0xABCD give 0x4BCD.
  Uuid->Data3 = static_cast<uint16_t>((a & 0x0FFF) | 0x4000); // version 4
  for (int i = 0; i < 8; ++i) Uuid->Data4[i] = static_cast<uint8_t>(b >> (56 - 8 * i));
  // The top two bits become 10, so 0xFF turns into 0xBF.
  Uuid->Data4[0] = static_cast<uint8_t>((Uuid->Data4[0] & 0x3F) | 0x80); // RFC 4122 variant
  return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY UuidToStringW(const UUID *Uuid, RPC_WSTR *StringUuid) {
  if (shouldFail("UuidToStringW")) return static_cast<RPC_STATUS>(GetLastError());
  if (!StringUuid) return ERROR_INVALID_PARAMETER;
  // A null UUID is written as the nil one, all zeros.
  static const UUID nil{};
  const UUID &u = Uuid ? *Uuid : nil;
  // 36 characters and the terminator.
  auto *text = static_cast<RPC_WSTR>(std::malloc(37 * sizeof(WCHAR)));
  if (!text) return RPC_S_OUT_OF_MEMORY;
  std::swprintf(text, 37, L"%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(u.Data1),
                static_cast<unsigned>(u.Data2), static_cast<unsigned>(u.Data3), u.Data4[0], u.Data4[1], u.Data4[2],
                u.Data4[3], u.Data4[4], u.Data4[5], u.Data4[6], u.Data4[7]);
  *StringUuid = text;
  return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY UuidFromStringW(RPC_WSTR StringUuid, UUID *Uuid) {
  if (!Uuid) return ERROR_INVALID_PARAMETER;
  if (!StringUuid) {
    *Uuid = UUID{};
    return RPC_S_OK;
  }
  // Exactly 36 characters, so a form in braces is refused and the reads below stay inside the
  // string.
  if (std::wcslen(StringUuid) != 36) return RPC_S_INVALID_STRING_UUID;
  uint8_t bytes[16];
  int n = 0;
  for (int i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (StringUuid[i] != L'-') return RPC_S_INVALID_STRING_UUID;
      ++i;
      continue;
    }
    // Each group has an even number of digits, so a pair never spans a hyphen's place.
    const int hi = hexDigit(StringUuid[i]), lo = hexDigit(StringUuid[i + 1]);
    if (hi < 0 || lo < 0) return RPC_S_INVALID_STRING_UUID;
    bytes[n++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  // Written only after the whole text has parsed; a bad string leaves the caller's UUID as it was.
  Uuid->Data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  Uuid->Data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  Uuid->Data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  for (int i = 0; i < 8; ++i) Uuid->Data4[i] = bytes[8 + i];
  return RPC_S_OK;
}

RPC_STATUS RPC_ENTRY RpcStringFreeW(RPC_WSTR *String) {
  if (!String) return ERROR_INVALID_PARAMETER;
  std::free(*String);
  *String = nullptr;
  return RPC_S_OK;
}

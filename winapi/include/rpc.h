// RPC run-time functions the programs use: UUID creation and its text form.
#pragma once

#include <windows.h>

typedef LONG RPC_STATUS;
// The SDK's RPC_WSTR is a pointer to 16-bit units, which is WCHAR on Windows.
// Here it is WCHAR as well, so a cast to wchar_t* stays right where WCHAR is
// 32 bits.
typedef WCHAR *RPC_WSTR;
typedef const WCHAR *RPC_CWSTR;
#define RPC_ENTRY

RPC_STATUS RPC_ENTRY UuidCreate(UUID *Uuid);
RPC_STATUS RPC_ENTRY UuidToStringW(const UUID *Uuid, RPC_WSTR *StringUuid);
RPC_STATUS RPC_ENTRY UuidFromStringW(RPC_WSTR StringUuid, UUID *Uuid);
RPC_STATUS RPC_ENTRY RpcStringFreeW(RPC_WSTR *String);

#define UuidToString UuidToStringW
#define UuidFromString UuidFromStringW
#define RpcStringFree RpcStringFreeW

// Configuration manager (cfgmgr32.dll): device nodes of the device tree, their
// ids, relations and status.
#pragma once

#include <windows.h>

// Walks the device tree through DEVINST handles. CM_Locate_DevNodeW turns an instance id into a
// node, the parent, child and sibling calls step from that node to its relatives, and the id and
// status calls read what belongs to it. Results arrive through pointer arguments, while the return
// value is a CONFIGRET. Its CR_ numbering is separate from the Win32 error codes, so the two must
// not be compared.
typedef CONFIGRET RETURN_TYPE;
typedef WCHAR *DEVINSTID_W;

#define MAX_DEVICE_ID_LEN 200

#define CR_SUCCESS 0x00000000
#define CR_DEFAULT 0x00000001
#define CR_OUT_OF_MEMORY 0x00000002
#define CR_INVALID_POINTER 0x00000003
#define CR_INVALID_FLAG 0x00000004
#define CR_INVALID_DEVNODE 0x00000005
// Same value as CR_INVALID_DEVNODE, so one switch cannot have a case label for both.
#define CR_INVALID_DEVINST CR_INVALID_DEVNODE
#define CR_NO_SUCH_DEVNODE 0x0000000D
#define CR_NO_SUCH_DEVINST CR_NO_SUCH_DEVNODE
#define CR_FAILURE 0x00000013
#define CR_BUFFER_SMALL 0x0000001A
#define CR_REGISTRY_ERROR 0x0000001B
#define CR_NO_SUCH_VALUE 0x00000025
#define CR_INVALID_DATA 0x0000001F
#define CR_ACCESS_DENIED 0x00000033

// CM_Locate_DevNode flags.
#define CM_LOCATE_DEVNODE_NORMAL 0x00000000
// Also finds devices that are known but not connected; a normal lookup fails for those.
#define CM_LOCATE_DEVNODE_PHANTOM 0x00000001
#define CM_LOCATE_DEVNODE_CANCELREMOVE 0x00000002
#define CM_LOCATE_DEVNODE_NOVALIDATION 0x00000004

// Node status bits (CM_Get_DevNode_Status).
#define DN_ROOT_ENUMERATED 0x00000001
#define DN_DRIVER_LOADED 0x00000002
#define DN_ENUM_LOADED 0x00000004
#define DN_STARTED 0x00000008
#define DN_MANUAL 0x00000010
#define DN_NEED_TO_ENUM 0x00000020
#define DN_DRIVER_BLOCKED 0x00000040
#define DN_HARDWARE_ENUM 0x00000080
#define DN_NEED_RESTART 0x00000100
// The problem number of CM_Get_DevNode_Status has a meaning only while this bit is set. Status
// bits combine: 0x0000000A is DN_DRIVER_LOADED plus DN_STARTED.
#define DN_HAS_PROBLEM 0x00000400
#define DN_DISABLEABLE 0x00002000
#define DN_REMOVABLE 0x00004000
#define DN_PRIVATE_PROBLEM 0x00008000
#define DN_WILL_BE_REMOVED 0x00040000
#define DN_NT_ENUMERATOR 0x00800000
#define DN_NT_DRIVER 0x01000000

// Problem codes.
#define CM_PROB_NOT_CONFIGURED 0x00000001
#define CM_PROB_FAILED_START 0x0000000A
#define CM_PROB_DISABLED 0x00000016
#define CM_PROB_FAILED_INSTALL 0x0000001C
#define CM_PROB_HARDWARE_DISABLED 0x0000001D
#define CM_PROB_DEVICE_NOT_THERE 0x00000018
#define CM_PROB_DRIVER_FAILED_LOAD 0x0000001F

#ifdef __cplusplus
extern "C" {
#endif

CONFIGRET WINAPI CM_Locate_DevNodeW(PDEVINST pdnDevInst, DEVINSTID_W pDeviceID, ULONG ulFlags);
CONFIGRET WINAPI CM_Get_Parent(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
// Gives the first child only; the others follow by calling CM_Get_Sibling on each result until it
// returns CR_NO_SUCH_DEVNODE.
CONFIGRET WINAPI CM_Get_Child(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
CONFIGRET WINAPI CM_Get_Sibling(PDEVINST pdnDevInst, DEVINST dnDevInst, ULONG ulFlags);
// Length in characters, without the terminator.
CONFIGRET WINAPI CM_Get_Device_ID_Size(PULONG pulLen, DEVINST dnDevInst, ULONG ulFlags);
// BufferLen counts characters and must leave room for the terminator, which CM_Get_Device_ID_Size
// leaves out: a reported length of 20 needs a buffer of 21.
CONFIGRET WINAPI CM_Get_Device_IDW(DEVINST dnDevInst, PWSTR Buffer, ULONG BufferLen, ULONG ulFlags);
CONFIGRET WINAPI CM_Get_DevNode_Status(PULONG pulStatus, PULONG pulProblemNumber, DEVINST dnDevInst,
                                       ULONG ulFlags);
// Waits until no device installation is pending. Returns WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD WINAPI CMP_WaitNoPendingInstallEvents(DWORD dwTimeout);

#ifdef __cplusplus
}
#endif

#define CM_Locate_DevNode CM_Locate_DevNodeW
#define CM_Get_Device_ID CM_Get_Device_IDW
#define CM_WaitNoPendingInstallEvents CMP_WaitNoPendingInstallEvents

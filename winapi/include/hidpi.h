// HID parser interface (hid.dll): capabilities and link collections of a
// top-level collection, read from its preparsed data.
#pragma once

#include <windows.h>

#include <hidusage.h>

// Gives access to a parsed HID report descriptor through an opaque pointer, whose structure is
// left incomplete so that callers can only pass it on. HidP_GetCaps comes first, because its
// NumberLinkCollectionNodes tells how large an array HidP_GetLinkCollectionNodes needs. Both
// return an NTSTATUS from the HIDP_STATUS_ values, whose success code is 0x00110000 and not zero,
// so a test against zero would take success for failure.
typedef struct _HIDP_PREPARSED_DATA *PHIDP_PREPARSED_DATA;

typedef enum _HIDP_REPORT_TYPE { HidP_Input, HidP_Output, HidP_Feature } HIDP_REPORT_TYPE;

typedef struct _HIDP_CAPS {
  USAGE Usage;
  USAGE UsagePage;
  // The report lengths include the leading report id byte, so a report with 8 data bytes has
  // length 9. A length of zero means the collection has no report of that type.
  USHORT InputReportByteLength;
  USHORT OutputReportByteLength;
  USHORT FeatureReportByteLength;
  USHORT Reserved[17];
  USHORT NumberLinkCollectionNodes;
  USHORT NumberInputButtonCaps;
  USHORT NumberInputValueCaps;
  USHORT NumberInputDataIndices;
  USHORT NumberOutputButtonCaps;
  USHORT NumberOutputValueCaps;
  USHORT NumberOutputDataIndices;
  USHORT NumberFeatureButtonCaps;
  USHORT NumberFeatureValueCaps;
  USHORT NumberFeatureDataIndices;
} HIDP_CAPS, *PHIDP_CAPS;

// One node of a tree stored as a flat array. Parent, NextSibling and FirstChild are indices into
// that array, with node 0 as the top-level collection. Zero in FirstChild or NextSibling ends the
// walk, since the root is nobody's child or sibling.
typedef struct _HIDP_LINK_COLLECTION_NODE {
  USAGE LinkUsage;
  USAGE LinkUsagePage;
  USHORT Parent;
  USHORT NumberOfChildren;
  USHORT NextSibling;
  USHORT FirstChild;
  // The three bit fields add up to 8 + 1 + 23 = 32 bits and so share one ULONG.
  ULONG CollectionType : 8;
  ULONG IsAlias : 1;
  ULONG Reserved : 23;
  PVOID UserContext;
} HIDP_LINK_COLLECTION_NODE, *PHIDP_LINK_COLLECTION_NODE;

// Status values: facility 0x11 (HID parser), success and error severities.
#define HIDP_STATUS_SUCCESS ((NTSTATUS)0x00110000L)
// Warning severity: the top bit is set, so the value is negative as an NTSTATUS and fails a test
// for zero or above.
#define HIDP_STATUS_NULL ((NTSTATUS)0x80110001L)
#define HIDP_STATUS_INVALID_PREPARSED_DATA ((NTSTATUS)0xC0110001L)
#define HIDP_STATUS_INVALID_REPORT_TYPE ((NTSTATUS)0xC0110002L)
#define HIDP_STATUS_INVALID_REPORT_LENGTH ((NTSTATUS)0xC0110003L)
#define HIDP_STATUS_USAGE_NOT_FOUND ((NTSTATUS)0xC0110004L)
#define HIDP_STATUS_VALUE_OUT_OF_RANGE ((NTSTATUS)0xC0110005L)
#define HIDP_STATUS_BAD_LOG_PHY_VALUES ((NTSTATUS)0xC0110006L)
#define HIDP_STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0110007L)
#define HIDP_STATUS_INTERNAL_ERROR ((NTSTATUS)0xC0110008L)
#define HIDP_STATUS_I8042_TRANS_UNKNOWN ((NTSTATUS)0xC0110009L)
#define HIDP_STATUS_INCOMPATIBLE_REPORT_ID ((NTSTATUS)0xC011000AL)
#define HIDP_STATUS_NOT_VALUE_ARRAY ((NTSTATUS)0xC011000BL)
#define HIDP_STATUS_IS_VALUE_ARRAY ((NTSTATUS)0xC011000CL)
#define HIDP_STATUS_DATA_INDEX_NOT_FOUND ((NTSTATUS)0xC011000DL)
#define HIDP_STATUS_DATA_INDEX_OUT_OF_RANGE ((NTSTATUS)0xC011000EL)
#define HIDP_STATUS_BUTTON_NOT_PRESSED ((NTSTATUS)0xC011000FL)
#define HIDP_STATUS_REPORT_DOES_NOT_EXIST ((NTSTATUS)0xC0110010L)
#define HIDP_STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0110020L)

#ifdef __cplusplus
extern "C" {
#endif

NTSTATUS WINAPI HidP_GetCaps(PHIDP_PREPARSED_DATA PreparsedData, PHIDP_CAPS Capabilities);
// LinkCollectionNodesLength counts nodes, not bytes. It holds the capacity of the array on entry
// and the number of nodes on return.
NTSTATUS WINAPI HidP_GetLinkCollectionNodes(PHIDP_LINK_COLLECTION_NODE LinkCollectionNodes,
                                            PULONG LinkCollectionNodesLength,
                                            PHIDP_PREPARSED_DATA PreparsedData);

#ifdef __cplusplus
}
#endif

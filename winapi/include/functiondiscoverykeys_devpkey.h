// Property keys of devices and device interfaces.
#pragma once

#include <propkeydef.h>

// {026E516E-B814-414B-83CD-856D6FEF4822}, 2: the friendly name of the interface (adapter).
DEFINE_PROPERTYKEY(PKEY_DeviceInterface_FriendlyName, 0x026E516E, 0xB814, 0x414B, 0x83, 0xCD, 0x85, 0x6D, 0x6F,
                   0xEF, 0x48, 0x22, 2);
// {A45C254E-DF1C-4EFD-8020-67D146A850E0}, 14: the friendly name of the endpoint.
DEFINE_PROPERTYKEY(PKEY_Device_FriendlyName, 0xA45C254E, 0xDF1C, 0x4EFD, 0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50,
                   0xE0, 14);
// {A45C254E-DF1C-4EFD-8020-67D146A850E0}, 2: the description of the endpoint.
DEFINE_PROPERTYKEY(PKEY_Device_DeviceDesc, 0xA45C254E, 0xDF1C, 0x4EFD, 0x80, 0x20, 0x67, 0xD1, 0x46, 0xA8, 0x50,
                   0xE0, 2);

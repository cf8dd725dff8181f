// The virtual PAL: the physical layer of PAL root 0 on the virtual multi-adapter board, one child
// root per AHCI controller (see vpal.cpp).
#pragma once

#include "firmware/pal/pal_types.h"
#include "firmware/runtime/physical_request.h"
#include "interface/firmware_entry.h"
#include "kernel/types.h"

// A device handle of a child, as the PAL manager and everything above it see it.
struct vpal_handle {
  pal_root* child;
  u64 inner;  // the handle the child gave the device
};

// The link-error record csmi_get_link_errors fills (zeroed by the virtual PAL).
inline constexpr u32 VPAL_LINK_ERROR_RECORD_SIZE = 16;

extern pal_root* gpVmPalRoot;

u32 PALInit_VM(pal_root* root, u32 arg);
// VmDriver_AddDevice and VmDriver_InitDevice (the driver's calls): interface/firmware_entry.h.
pal_root* RemoveVirtualPal(pal_root* child);

// Wraps a child's device report: the base info then names the parent root and a virtual handle.
// False (the report unchanged) when no memory is left.
bool vpal_wrap(pal_dev_base_info* b);
// A request a child hands back leaves the virtual PAL as it entered: virtual handle, parent root.
void vpal_restore_request(pal_root* child, pal_phy_request* r);

// Start-up and stop of the PAL: the manager's start-up record, the roots of every chip with their
// physical layers, the controller phys of the first root, and the adapter disable of a stop.
//
// Locking: called from stage one (before any firmware thread), from stage two in PARSE (before
// interrupts are enabled for the firmware) and from the stop sequence, one caller at a time.
#pragma once

#include "kernel/types.h"

struct hal_pal_params;

// The PAL manager's start-up ratios and limits.
inline constexpr u32 PAL_MGMT_DEV_RATIO_NUM = 7;
inline constexpr u32 PAL_MGMT_DEV_RATIO_DEN = 16;
inline constexpr u32 PAL_MAX_DRIVES_ON_CTLR = 32;

// Stage one: fills the manager's start-up record (7/16, 32 drives, the board's direct-attach
// count, one root per chip) and starts the manager.
void pal_manager_start(u32 root_count, u32 max_direct_attach);
// Stage two: PAL_API_Init for every chip with its register block from `chip_params` (the
// physical layer is the one get_swr_pal_init chooses), the board WWID taken from the first root
// when it speaks protocol 1, then "PL Rev: %s\n" with the first root's revision.
void pal_start_roots(u32 chip_count, const hal_pal_params* chip_params);
// Stage two: one PhyEnable bit of the first root per logical phy (the board's physical number).
void pal_enable_phys(u8 phy_count);
// Stop: disables the adapter's physical layer; its result (PAL_NOT_SUPPORTED without one).
u32 pal_disable_adapter(u32 adapter);

// Platform call-outs the PAL takes from start-up: the device-table allocation at root start, the
// choice of physical layer per chip, memory BARs and the sensor-channel control block.
#pragma once

#include "firmware/pal/pal_types.h"
#include "kernel/types.h"

using pal_pl_init_fn = u32 (*)(pal_root* root, u32 arg);

void PAL_CO_Init(pal_root* root);
pal_pl_init_fn get_swr_pal_init(u8 chip);
void* PAL_CO_GetMemBARVirtAddr(u8 chip, u16 bar);
void PAL_CO_SetMemBARVirtAddr(u8 chip, u16 bar, void* address);
u32 PAL_CO_GetVRKDControlInfo(void* destination);

// Least behaviour until start-up supplies them: the physical layer of each chip is the routine
// stored here (none: the root stays without a physical layer).
extern pal_pl_init_fn pal_pl_init_for_chip[PAL_MAX_ROOTS];

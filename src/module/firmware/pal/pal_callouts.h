// Platform call-outs the PAL takes from start-up: the device-table allocation at root start, the
// choice of physical layer per chip, memory BARs and the sensor-channel control block. Bring-up
// defines them (bringup/pal_callouts.cpp) and always fills `bringup_pal`, through which the PAL
// calls them.
//
// Locking of the table: see runtime/ops_table.h.
#pragma once

#include "firmware/pal/pal_types.h"
#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

using pal_pl_init_fn = u32 (*)(pal_root* root, u32 arg);

void PAL_CO_Init(pal_root* root);
// The board's physical layer: the single-adapter AHCI layer on a stand-alone AHCI board (root
// protocol 2), the virtual PAL on the virtual multi-adapter board (protocol 3); any other board
// locks up (0xCF). Records the board id in the first root.
pal_pl_init_fn get_pal_init(u32 board_id);
// The chip's physical layer: the one installed in pal_pl_init_for_chip, else the board's for the
// board id of the chip's HAL description.
pal_pl_init_fn get_swr_pal_init(u8 chip);
void* PAL_CO_GetMemBARVirtAddr(u8 chip, u16 bar);
void PAL_CO_SetMemBARVirtAddr(u8 chip, u16 bar, void* address);
u32 PAL_CO_GetVRKDControlInfo(void* destination);

struct bringup_pal_ops {
  void (*PAL_CO_Init)(pal_root* root);
  pal_pl_init_fn (*get_swr_pal_init)(u8 chip);
  void* (*PAL_CO_GetMemBARVirtAddr)(u8 chip, u16 bar);
  void (*PAL_CO_SetMemBARVirtAddr)(u8 chip, u16 bar, void* address);
  u32 (*PAL_CO_GetVRKDControlInfo)(void* destination);
};
extern bringup_pal_ops bringup_pal;

// A physical layer installed ahead of start-up for a chip (by a bench or a scripted layer);
// empty entries take the board's choice.
extern pal_pl_init_fn pal_pl_init_for_chip[PAL_MAX_ROOTS];

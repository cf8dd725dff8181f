// Start-up and stop entry points of drive access (the PAL manager and roots, the drive table,
// hot plug, LEDs).
//
// Least behaviour until drive access lands: no physical layer is started, so no root reports a
// revision and no phy is enabled; the drive table, hot plug and LEDs have nothing to set up.
// Each is weak: its owner's definition replaces it.
#pragma once

#include "kernel/types.h"

// Stage one, step 24: fills the PAL manager's start-up record (7/16, 32 drives, the board's
// direct-attach count, one root per chip) and starts the manager.
void pal_manager_start(u32 root_count, u32 max_direct_attach);
// Stage two, steps 1-3: starts the physical layer of every chip, assigns the board WWID when the
// first root speaks protocol 1, and prints "PL Rev: %s\n".
void pal_start_roots(u32 chip_count);
// Stage two, step 11: one PhyEnable bit of the first root per logical phy.
void pal_enable_phys(u8 phy_count);
u32 pal_disable_adapter(u32 adapter);

void drive_init();
void hot_plug_init();
void encl_init();

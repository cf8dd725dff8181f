// The cage consoles ("dt_test", "brisq_test") and the backplane report they share.
#pragma once

#include "kernel/types.h"

void cli_dt_test_init();
void cli_brisq_test_init();
// The backplane NVRAM report of a present direct-attach cage box (0..3); nothing for others.
void dt_test_display_bp_info_single(u32 box);
// A carrier flash through its handle: the flash status.
u8 dt_flash_carrier_handle(u32 handle, const u8* image, u32 length);

// The backup-power layer's entry points used by the HAL.
//
// Least behaviour until the backup-power layer lands: there is no back end, so the layer starts
// in its minimal form, the cache-module PIC is never the back end, the back end reports no error
// and no bootloader (encl/encl_least.cpp, weak).
//
// The HAL owns this header so that it names no floor above; the backup-power layer (encl/)
// defines what it declares.
#pragma once

#include "kernel/types.h"

void init_green_backup_layer();
bool gb_is_cache_pic();
void gb_set_pic_brn_bit();

bool gb_hw_error();
bool gb_pic_in_bootloader();
void gb_clear_backup_error_flag();

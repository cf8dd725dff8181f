// The backup-power layer's entry points used by the HAL.
//
// Least behaviour until the backup-power layer lands: there is no back end, so the layer starts
// in its minimal form and the cache-module PIC is never the back end.
//
// The HAL owns this header so that it names no floor above; the backup-power layer (encl/)
// defines what it declares.
#pragma once

#include "kernel/types.h"

void init_green_backup_layer();
bool gb_is_cache_pic();
void gb_set_pic_brn_bit();

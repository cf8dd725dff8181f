// The controller and connector modes' entry points that the local NVRAM's start-up calls. The
// NVRAM layer owns this header so that it names no floor above; the drive layer
// (drive/ctrlr_mode.cpp) defines what it declares.
#pragma once

#include "kernel/types.h"

// Start-up, once the local NVRAM image is read: the stored next-start modes take effect.
void ctrlr_mode_load_from_nvram();
// Stores the board's default modes (new or upgraded NVRAM image).
bool ctrlr_mode_set_default(u32 write_now);
void ctrlr_mode_show();
void ctrlr_mode_cli_init();

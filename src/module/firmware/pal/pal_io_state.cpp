#include "firmware/pal/pal_io_state.h"

pal_io_vars PalIoVars = {};
pal_drive_io_state pal_drive_io[PAL_MAX_DEVICES] = {};
ctrlr_mode_vars CtrlrModeVars = {};

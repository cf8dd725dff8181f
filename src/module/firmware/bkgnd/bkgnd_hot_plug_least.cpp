// Least behaviour of the background entry points hot plug calls (weak: background operations'
// definitions replace them): no rebuild runs and parity initialisations are not tracked.
#include "firmware/pal/drive_params.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/standin.h"

u32 rpi_add_drive_calls = 0;

// The drive is taken as present again so that its removal fails it, sanitizing or not.
ZORVA_STANDIN void erase_clear_sanitize_params(u32 drive) {
  drive_parms* d = drive_record(drive);
  if (!d) return;
  mrv_guard lock;
  d->drive_present = 1;
  d->sanitize_state = 0;
}

ZORVA_STANDIN void RPI_add_drive(u32, u32) { ++rpi_add_drive_calls; }

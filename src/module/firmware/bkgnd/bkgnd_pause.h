// Pausing background work: the firmware's own pause (background_suspend / background_resume,
// which the floors below reach through `bkgnd_pal`), the host's pause (BMIC BKGND_DISABLE and
// BKGND_ENABLE), and the acknowledgements BKGND copies from them at each pass.
//
// Locking: every flag is one byte written whole (atomic). BKGND copies the requests into the
// acknowledgements under mrv_lock. The waiters never hold mrv_lock while they wait: OS_sleep drops
// it for them.
#pragma once

#include <atomic>

#include "firmware/drive/neighbour_flags.h"  // host_background_pause, background_waiting_for_cli_bmic
#include "kernel/types.h"

struct logical_request;

extern std::atomic<u8> background_pause;            // the firmware asks for a pause
extern std::atomic<u8> background_paused;           // BKGND: copy of background_pause
extern std::atomic<u8> host_background_paused;      // BKGND: copy of host_background_pause
extern std::atomic<u8> disabled_background_paused;  // BKGND: copy of the driver-disabled flag

// Sets the pause and returns once BKGND acknowledged it (at once in BKGND itself, which runs no
// background step while it does something else), then stops parity initialisation and waits for
// the surface scan to stop.
void background_suspend();
void background_resume();
u32 is_background_paused();
void background_resume_on_cfg_tbl_update();

// BMIC 0x98 and 0x99 (request block 1 with 0x98: hot-plug events are held as well). Both answer 1.
u32 bmic_background_disable(logical_request* request);
u32 bmic_background_enable(logical_request* request);

// BKGND's acknowledgement at the top of a pass: copies the requests (mrv_lock held); true when any
// pause is in force.
bool background_take_pause_copies(u8 driver_disabled);

// Start of a run: no pause asked or acknowledged.
void background_pause_reset();

// What the host path and the flush ask of the posted-write control's backup power, until that
// control is built here: their least behaviour leaves backup power as the board set it.
#pragma once

// Backup power on for the backed lines that a posted write is about to fill (when it is off).
void turn_batteries_on();
// Turns backup power off once the cache holds nothing that it must keep over a power loss.
void turn_batteries_off_if_cache_empty();

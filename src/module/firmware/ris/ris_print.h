// The configuration printed to the controller log, and the "ris" console menu.
//
// Printing reads global_ris without a lock, in whatever task changed the state.
#pragma once

#include "firmware/ris/ris_queries.h"
#include "kernel/types.h"

// print_ris (unit, or 64 for all after the controller lines) is declared with the queries
// (ris/ris_queries.h), whose callers print after a state change.
void print_ris_all();
// ris_print_init (firmware/ris/record/ris.h) registers the menu.

// Level and state names of the log lines.
const char* raid_level_ascii(u8 fault_tolerance_mode, u8 data_distribution_mode);
const char* volume_state_ascii(u8 volume_state);

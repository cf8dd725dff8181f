// The configuration printed to the controller log, and the "ris" console menu.
//
// Printing reads global_ris without a lock, in whatever task changed the state.
#pragma once

#include "firmware/io/geometry.h"
#include "firmware/ris/ris_queries.h"
#include "kernel/types.h"

// print_ris (unit, or 64 for all after the controller lines) is declared with the queries
// (ris/ris_queries.h), whose callers print after a state change.
void print_ris_all();
// ris_print_init (firmware/ris/record/ris.h) registers the menu.
// The level and state names of the log lines are the I/O engine's (io/geometry.h).

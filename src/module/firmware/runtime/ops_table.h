// Interface tables: how a lower floor calls up.
//
// A floor that needs something of a floor above declares a plain record of function pointers
// named for what it is (`cache_io_ops`), owns its one instance (`cache_io`), and its callers call
// through it (`cache_io.check_inconsistency_expected_due_to_new_dirt(...)`). Each row starts as
// its default row: the least behaviour callers need while the floor above has not built the
// function, defined beside the instance in namespace `<record>_default` and marked
// ZORVA_DEFAULT_ROW. The floor above defines the real function under its own name, and bring-up
// (bringup/install_*.cpp) puts it in the row, at start-up before any firmware task runs. A row
// that bring-up fills no longer needs its default: the default is deleted and struck from the
// ledger (src/module/firmware/standin_ledger.txt), which lists the default rows still in use as
// `OWNER  <record>.<row>(<arguments>)`.
//
// Locking: none. Rows are written only by the install, once, before any task runs, and only read
// afterwards.
//
// Declare an instance ZORVA_OPS_TABLE: the tables live in one section, so that a test can see
// which rows still hold a default after a start-up.
#pragma once

#include "firmware/runtime/standin.h"

#define ZORVA_OPS_TABLE __attribute__((section("zorva_ops")))

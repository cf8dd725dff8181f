// Stand-ins of the background operations the pass calls and that are not built yet
// (bkgnd_calls.h): none has anything to do, so the pass finds no scan,
// erase, expansion, drive check or update due.
#include "firmware/bkgnd/bkgnd_calls.h"

#include "firmware/runtime/standin.h"

ZORVA_STANDIN void enclosure_sep_log_harvest(u32) {}

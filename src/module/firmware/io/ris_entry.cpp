#include "firmware/io/ris_entry.h"

// Every row is always filled by bring-up.
ZORVA_OPS_TABLE ris_io_ops ris_io = {};

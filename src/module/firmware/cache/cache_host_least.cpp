// Least behaviour of the write cache's state the SCSI targets and the unit states read
// (ris/ris_cache_neighbours.h), until the write cache lands: the cache is not enabled.
#include "firmware/ris/ris_cache_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN u8 write_cache_enabled() { return 0; }

// Least behaviour of the write cache's state the SCSI targets read (host/scsi_targets.h), until
// the write cache lands: the cache is not enabled.
#include "firmware/host/scsi_targets.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN u8 write_cache_enabled() { return 0; }

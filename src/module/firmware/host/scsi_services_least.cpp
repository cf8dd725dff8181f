// Least behaviour of the drive and cache services the SCSI targets use, until their layers
// land (weak: replaced by them): no drive has a write cache to synchronise, no drive reports a
// physical block size above 512 bytes, and the write cache is not enabled.
#include "firmware/host/scsi_targets.h"

__attribute__((weak)) u8 synchronize_drive_cache(u32, u32, u32) { return 0; }
__attribute__((weak)) u8 drive_physical_block_size_shift(u32) { return 0; }
__attribute__((weak)) u8 write_cache_enabled() { return 0; }

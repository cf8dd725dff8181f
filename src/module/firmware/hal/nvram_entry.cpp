#include "firmware/hal/nvram_entry.h"

u8 local_nvram_contents[LOCAL_NVRAM_IMAGE_SIZE];
u8 cache_nvram_contents[CACHE_NVRAM_IMAGE_SIZE];

// Every row is always filled by bring-up.
ZORVA_OPS_TABLE nvram_hal_ops nvram_hal = {};

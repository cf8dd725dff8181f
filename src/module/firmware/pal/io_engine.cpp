#include "firmware/pal/io_engine.h"

u8 bus_reset_delay_counter[IO_MAX_ADAPTERS];
std::atomic<u32> one_sec_tick{0};

// Every row is always filled by bring-up.
ZORVA_OPS_TABLE io_pal_ops io_pal = {};

// Least behaviour of the configuration's LED entry point (ris_services.h).
#include "firmware/pal/ris_services.h"

__attribute__((weak)) void update_do_not_remove_status(u32) {}

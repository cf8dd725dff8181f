// Least behaviour of the configuration's LED entry point (ris_services.h).
#include "firmware/pal/ris_services.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void update_do_not_remove_status(u32) {}

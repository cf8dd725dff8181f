#include "firmware/pal/ris_services.h"

// Every row is always filled by bring-up.
ZORVA_OPS_TABLE ris_pal_ops ris_pal = {};

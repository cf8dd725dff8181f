#include "firmware/pal/diag_services.h"

// Both rows are always filled by bring-up.
ZORVA_OPS_TABLE diag_pal_ops diag_pal = {};

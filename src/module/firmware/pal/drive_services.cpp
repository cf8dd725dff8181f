#include "firmware/pal/drive_services.h"

// Every row is always filled by bring-up.
ZORVA_OPS_TABLE drive_pal_ops drive_pal = {};

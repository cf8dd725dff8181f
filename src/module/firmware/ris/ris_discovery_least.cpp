// Least behaviour of the configuration entry points discovery calls.
#include "firmware/drive/ris_discovery_least.h"

void drive_specific_restore(u32) {}

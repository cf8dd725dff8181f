#include "firmware/encl/encl_start_least.h"

#include "firmware/runtime/standin.h"

ZORVA_PLACEHOLDER void sensor_init() {}
ZORVA_PLACEHOLDER void sensor_start() {}

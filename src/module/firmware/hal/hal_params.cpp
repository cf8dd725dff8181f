#include "firmware/hal/hal_params.h"

const char* hal_bootblock_version() { return ""; }

#include "firmware/runtime/run_flags.h"

run_flags RunFlags = {};

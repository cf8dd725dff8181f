#include "firmware/cache/pending_c53host.h"

#include "firmware/runtime/standin.h"

// Backup power stays as the board left it.
ZORVA_PLACEHOLDER void turn_batteries_on() {}

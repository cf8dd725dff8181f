// Least behaviour of the pause of background work (weak: background operations' definitions
// replace them): no rebuild, expansion or scan runs yet, so there is nothing to pause.
#include "firmware/ris/ris_bkgnd_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void background_suspend() {}
ZORVA_STANDIN void background_resume() {}

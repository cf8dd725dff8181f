// Least behaviour of what background operations do when a unit or a drive leaves
// (ris/ris_unit_neighbours.h; weak: background operations' definitions replace them): no erase
// or expansion runs yet, so there is none to stop.
#include "firmware/ris/ris_unit_neighbours.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void erase_abort(u32, u32, u32) {}
ZORVA_STANDIN void expand_abort(u32, u32) {}

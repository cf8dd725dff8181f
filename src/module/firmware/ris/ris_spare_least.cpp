// Least behaviour of spare activation from PARSE until spares land: no spare service ever asks
// for an activation, so there is nothing to activate (weak: replaced by the spare layer).
#include "firmware/io/ris_entry.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void service_activate_spare() {}

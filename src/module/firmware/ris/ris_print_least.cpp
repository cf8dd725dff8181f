// Least behaviour of the record print (ris_queries.h) until the console's record print lands.
#include "firmware/ris/ris_queries.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void print_ris(u32) {}

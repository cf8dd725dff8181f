#include "firmware/ris/ris_host_neighbours.h"

// The host interface's unit attentions are always filled by bring-up.
ZORVA_OPS_TABLE host_ris_ops host_ris = {
    .SetPendingUAcondition = nullptr,
    .ClearPendingUAconditions = nullptr,
};

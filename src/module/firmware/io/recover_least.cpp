// Least behaviour of error recovery's intake until the ERROR task recovers requests: nothing is
// regenerated, retried or remapped, so the failure goes on to completion as it is and the host
// sees the error (weak: replaced by the error recovery task).
#include "firmware/io/completion.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void queue_recovery(physical_request* request) { to_completion_task(request); }

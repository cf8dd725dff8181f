// Diagnostics' state back to its start-up values (test programs between cases).
#pragma once

void diag_reset_state();

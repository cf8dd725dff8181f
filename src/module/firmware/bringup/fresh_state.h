// The firmware's state as a fresh load of the module has it, for a process that starts the
// firmware more than once (an in-process test between its cases). The module itself never calls
// this: a load starts from its statics' initial values.
#pragma once

// Puts every part's state that a load initializes once back to its initial value. Call it with
// the firmware stopped (after the driver's removal and the runtime's release).
void firmware_reset_state();

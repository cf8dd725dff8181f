// The drive part's state as a fresh load has it (see firmware/bringup/fresh_state.h): what the
// last discovery found (its end, a refused cabling or dual domain) belongs to that run's domain.
#pragma once

void drive_reset_state();

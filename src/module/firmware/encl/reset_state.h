// The enclosure part's state as a fresh load has it (see firmware/bringup/fresh_state.h): the
// backup-power layer's table and its cache-PIC back end belong to that run's board, and the
// sensor table to that run's board description.
#pragma once

void encl_reset_state();

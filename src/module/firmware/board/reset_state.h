// The board's state as a fresh load has it (see firmware/bringup/fresh_state.h): a later start
// parses the board anew, which may be another one.
#pragma once

void board_reset_state();

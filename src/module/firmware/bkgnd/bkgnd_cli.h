// The background task's console commands.
#pragma once

// Registers "set gas_gauge_timer" and "test start_rpi" (run once as the background task starts).
void bkgnd_cli_init();

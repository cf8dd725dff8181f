// Console commands of the runtime.
#pragma once

// Registers "uart", "show sob_replay" and "show rom_table" with the console.
void runtime_cli_init();

// The installs of the interface tables (runtime/ops_table.h): each bundle's puts the real
// functions of the floors above into the tables of the floors below. The module's load runs
// install_every_table (bringup/install_glue.cpp), and start-up runs it again before anything
// else, so before any firmware task or caller can run; test programs that link the firmware's
// objects run it before their first case as well (tests/support). Installing again writes the
// same rows.
#pragma once

void install_every_table();

// The bundles'.
void install_bkgnd();
void install_encl();
void install_diag_io();
void install_io_pal();
void install_host_io();
void install_drive_pal();
void install_cli_runtime();
void install_runtime();
void install_ris_io();
void install_pal_callouts();
void install_hal();
void install_cache();
// The tables of one floor, filled with what it asks of the floors above.
void install_drive_neighbours();
void install_ris_neighbours();
void install_nvram_neighbours();
void install_board_neighbours();

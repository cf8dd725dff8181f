// The installs of the interface tables (runtime/ops_table.h): each bundle's puts the real
// functions of the floors above into the tables of the floors below. Start-up runs
// install_every_table before anything else, so before any firmware task or caller can run; test
// programs that link the firmware's objects run it before their first case (tests/support).
// Installing again writes the same rows.
#pragma once

void install_every_table();

// The bundles'.
void install_bkgnd();
void install_encl();
// The tables of one floor, filled with what it asks of the floors above.
void install_drive_neighbours();
void install_ris_neighbours();
void install_nvram_neighbours();
void install_board_neighbours();

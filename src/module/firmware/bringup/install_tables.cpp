#include "firmware/bringup/install_tables.h"

void install_every_table() {
  install_bkgnd();
  install_encl();
  install_diag_io();
  install_io_pal();
  install_host_io();
  install_drive_pal();
  install_cli_runtime();
  install_runtime();
  install_ris_io();
  install_pal_callouts();
  install_hal();
  install_cache();
  install_drive_neighbours();
  install_ris_neighbours();
  install_nvram_neighbours();
  install_board_neighbours();
}

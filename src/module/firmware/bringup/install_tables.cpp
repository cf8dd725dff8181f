#include "firmware/bringup/install_tables.h"

void install_every_table() {
  install_bkgnd();
  install_encl();
  install_drive_neighbours();
  install_ris_neighbours();
  install_nvram_neighbours();
  install_board_neighbours();
}

#include "firmware/bringup/install_tables.h"

void install_every_table() {
  install_bkgnd();
  install_encl();
}

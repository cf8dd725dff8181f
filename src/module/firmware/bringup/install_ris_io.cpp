// Configuration's entry points into the I/O engine's table.
#include "firmware/bringup/install_tables.h"
#include "firmware/io/ris_entry.h"
#include "firmware/ris/record/ris.h"

void install_ris_io() {
  ris_io.service_activate_spare = service_activate_spare;
  ris_io.metadata_read_wait = metadata_read_wait;
  ris_io.metadata_write = metadata_write;
  ris_io.save_ris = save_ris;
}

// What the NVRAM layer asks of the floors above it: the configuration's queries and the
// controller modes' entry points into the NVRAM layer's tables.
#include "firmware/bringup/install_tables.h"
#include "firmware/drive/ctrlr_mode.h"
#include "firmware/nvram/ctrlr_mode_entry.h"
#include "firmware/nvram/nvram_neighbours.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_queries.h"

void install_nvram_neighbours() {
  ris_nvram.ris_loaded = ris_loaded;
  ris_nvram.ris_config_save_counter = ris_config_save_counter;
  ris_nvram.ris_global_config_sig = ris_global_config_sig;
  ris_nvram.ris_set_cache_errors = ris_set_cache_errors;

  drive_nvram.ctrlr_mode_load_from_nvram = ctrlr_mode_load_from_nvram;
  drive_nvram.ctrlr_mode_set_default = ctrlr_mode_set_default;
  drive_nvram.ctrlr_mode_show = ctrlr_mode_show;
  drive_nvram.ctrlr_mode_cli_init = ctrlr_mode_cli_init;
}

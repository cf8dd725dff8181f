#include "firmware/nvram/nvram_neighbours.h"

// The configuration's queries and the modes' entry points are always filled by bring-up.
ZORVA_OPS_TABLE ris_nvram_ops ris_nvram = {
    .ris_loaded = nullptr,
    .ris_config_save_counter = nullptr,
    .ris_global_config_sig = nullptr,
    .ris_set_cache_errors = nullptr,
};

ZORVA_OPS_TABLE drive_nvram_ops drive_nvram = {
    .ctrlr_mode_load_from_nvram = nullptr,
    .ctrlr_mode_set_default = nullptr,
    .ctrlr_mode_show = nullptr,
    .ctrlr_mode_cli_init = nullptr,
};

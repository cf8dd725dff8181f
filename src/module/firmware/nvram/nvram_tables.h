// Field-description tables of the local and cache NVRAM images, read by the structure dumper.
#pragma once

#include "firmware/runtime/dumper.h"

extern const field_desc_record local_nvram_fields[];
extern const field_desc_record hal_local_nvram_fields[];
extern const field_desc_record pci_info_fields[];
extern const field_desc_record nvram_lockup_context_fields[];
extern const field_desc_record nvram_phy_map_fields[];
extern const field_desc_record nvram_bandwidth_fields[];
extern const field_desc_record nvram_power_mode_fields[];
extern const field_desc_record nvram_ctrlr_mode_fields[];
extern const field_desc_record cache_nvram_struct_fields[];
extern const field_desc_record transfer_data_fields[];

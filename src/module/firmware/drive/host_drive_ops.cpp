#include "firmware/drive/host_drive_ops.h"

// The host command set's entry points are always filled by bring-up.
ZORVA_OPS_TABLE host_drive_ops host_drive = {
    ._log_event = nullptr,
    .reset_ris_host_event_ptr = nullptr,
    .scsi_opcode_to_data_direction = nullptr,
    .scsi_opcode_to_CDB_length = nullptr,
    .get_tape_drive_params = nullptr,
    .tape_drive_present = nullptr,
    .clear_tape_drive_params = nullptr,
    .pci_bandwidth_show = nullptr,
    .ciss_cfgtable_drives_spun_down = nullptr,
};

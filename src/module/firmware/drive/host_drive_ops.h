// What drive management (and the configuration above it) asks of the host command set, through
// `host_drive`: the event log (and where the host's reading of the record's log starts once a
// record is installed), an opcode's data direction and CDB length from the host's SCSI
// command table, a tape drive's identification, the host link's bandwidth report and the mark
// in the host's configuration table that the drives were spun down. Bring-up fills every row
// with the host command set's function.
//
// Locking: see runtime/ops_table.h; ciss_cfgtable_drives_spun_down is called with mrv_lock held.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct logical_request;

struct host_drive_ops {
  // Logs an event (class, subclass, detail and its arguments) for the host.
  void (*_log_event)(u16 event_class, u16 subclass, u16 detail, u64 a1, u64 a2, u32 a3, u32 a4,
                     u32 a5);
  // The host's next read of the installed record's event log is its oldest entry.
  void (*reset_ris_host_event_ptr)();
  // SCSI_DIR_* flags (drive/scsi_opcodes_entry.h) and CDB length of an opcode; 0 above 255.
  u8 (*scsi_opcode_to_data_direction)(u32 opcode);
  u8 (*scsi_opcode_to_CDB_length)(u32 opcode);
  void (*get_tape_drive_params)(u32 index, logical_request* logical, void* buffer);
  // A tape device sits at the index; forgetting its identification (a failed tape).
  bool (*tape_drive_present)(u32 index);
  void (*clear_tape_drive_params)(u32 index);
  void (*pci_bandwidth_show)();
  void (*ciss_cfgtable_drives_spun_down)();
};
extern host_drive_ops host_drive;

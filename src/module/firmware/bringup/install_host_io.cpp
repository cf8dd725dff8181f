// The host command set's entry points into the tables of drive access and the I/O engine.
#include "firmware/bringup/install_tables.h"
#include "firmware/host/bmic.h"
#include "firmware/host/ciss_host.h"
#include "firmware/host/diag_commands.h"
#include "firmware/host/direct_access.h"
#include "firmware/host/event_log.h"
#include "firmware/host/ovk_window.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/host_entry.h"
#include "firmware/io/host_window.h"
#include "firmware/pal/host_services.h"

namespace {
void event_record(u8* record, u16 c, u16 s, u16 d, u64 a1, u64 a2, u32 a3, u32 a4, u32 a5) {
  fill_detail(record, c, s, d, a1, a2, a3, a4, a5, true);
}
}  // namespace

void install_host_io() {
  host_io.fill_event_record = event_record;
  host_pal.log_event = _log_event;

  host_io.execute_scsi_request = execute_scsi_request;
  host_io.execute_bmic_request = execute_bmic_request;
  host_io.bmic_get_data_direction = bmic_get_data_direction;
  host_io.BuildInvalidCISSCmdInfo = BuildInvalidCISSCmdInfo;
  host_io.direct_scsi_access = direct_scsi_access;
  host_io.scsi_invalid_command = scsi_invalid_command;
  host_io.build_volume_state_specific_sense_data = build_volume_state_specific_sense_data;
  host_io.scsi_check_condition = scsi_check_condition;
  host_io.fault_injection_tick = fault_injection_tick;
  host_io.host_transport_notify_completion = host_transport_notify_completion;
  host_io.handle_invalid_ciss_request = handle_invalid_ciss_request;
  host_io.Update_LMEER_ErrorInfo = Update_LMEER_ErrorInfo;

  host_window.command_acceptable = ovk_command_acceptable;
  host_window.queue_command = ovk_queue_command;
  host_window.complete_error_info = ovk_complete_error_info;
  host_window.set_announcement = ovk_set_announcement;
  host_window.set_control = ovk_set_control;
  host_window.reset_pending = ovk_reset_pending;
}

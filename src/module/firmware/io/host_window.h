// What the management processor's command channel (diag/periodic_sampling.cpp) asks of the host
// command set, through `host_window`: whether a command fetched from the window may run, its
// intake into PARSE, the completion of its error information, the configuration table's two
// words of the channel, and whether a controller reset is pending.
//
// No default rows: bring-up always fills every row (host/ovk_window.cpp).
//
// Locking: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct ciss_list_buffer;
struct lreq_host_command;

struct host_window_ops {
  // Whether the command in `command` (the 68 bytes fetched from the window) is one the channel
  // runs: a BMIC command to the controller whose data moves only through its one scatter-gather
  // element, outside the volume read and write path.
  bool (*command_acceptable)(const u8* command);
  // Appends the channel's list buffer to PARSE's inbound list under the intake lock; false (not
  // queued) while the transport does not take commands.
  bool (*queue_command)(ciss_list_buffer* buffer);
  // Completes the error information of the channel's finished command, as the transport does
  // for a host command.
  void (*complete_error_info)(lreq_host_command* header);
  // Writes the configuration table's announcement word (byte 112) or control value (byte 116).
  void (*set_announcement)(u32 value);
  void (*set_control)(u32 value);
  bool (*reset_pending)();
};
extern host_window_ops host_window;

// The firmware's entry points that the glue calls: the hook record the glue fills and calls
// through, and the calls it makes directly. Together with interface/os_services.h this is all the
// glue may know of the firmware.
//
// Part of the glue-firmware interface: every function here is implemented by the firmware
// subsystem named beside it and declared only here (the owner's header includes this one). The
// glue calls them through `firmware_entry` (below), whose rows the firmware's bring-up fills when
// the module is loaded (bringup/install_glue.cpp), before the module's entry runs; the glue never
// names a firmware symbol. The `raidstack` record itself lives in the glue (module.cpp fills its
// slots from `firmware_entry` at module load).
//
// Locking: none. The rows are written once, at load, before any caller runs, and only read
// afterwards.
#pragma once

#include "interface/ciss.h"
#include "kernel/types.h"

// The hook record of the command path (filled in this order: new command, interrupt control,
// stop background I/O, application define).
struct raidstack_hooks {
  void (*new_command)(ciss_command_list* block);
  void (*interrupt_control)(u32 type, u32 vector);
  u32 (*background_ios)();
  void (*application_define)();
};
extern raidstack_hooks raidstack;

// ---- host transport (host/) --------------------------------------------------------------------
// Takes one command block; it completes exactly once through ciss_cmd_completion.
void CISS_NewCommand(ciss_command_list* command);

// ---- start-up and stop (the bring-up layer) ----------------------------------------------------
// Start-up stage one, synchronously in the probing context.
void raid_application_define();
// Copies min(length, 196) bytes of the CISS configuration table.
void get_ciss_config_table(void* destination, u32 length);
// Bounded polls (every 100 ticks, at most 60) until PARSE accepts host commands; false when it
// did not in time.
[[nodiscard]] bool wait_for_lm_start();
// First step of every stop: pauses background work; the PAL adapter disable's answer.
u32 stop_background_ios();
// Shuts the physical adapters down after the firmware's flush.
void zorva_shutdown_adapter();

// ---- runtime (runtime/) ------------------------------------------------------------------------
// Releases the runtime's resources (threads must have ended).
void free_os_resources();
// Asks every firmware thread to end and waits a bounded time for them.
void stop_all_threads();
// Firmware threads that have not ended yet.
u32 firmware_threads_running();
// Whether the firmware has locked up (it answers no further commands).
bool firmware_locked_up();
// Switches the copy of the firmware's console output into the serial output buffer.
void firmware_serial_output_logging(bool on);

// ---- interrupts (pal/, hal/) -------------------------------------------------------------------
// Physical layer's low-level interrupt routine: vector 255 = all.
u32 PAL_LISR(u32 root_index, u32 vector);
// Platform chip interrupt routines of the software-RAID adapter: non-zero when handled.
u32 HAL_LISR_MSIX(u32 chip, u32 vector);
u32 HAL_LISR_LEGACY(u32 chip, u32 vector);

// ---- console (cli/) ----------------------------------------------------------------------------
// Hands one line to the firmware; 0 accepted, non-zero refused (a line still pending, or longer
// than 255 bytes).
u32 host_cli_pass_through(const char* text, u32 length);

// ---- virtual physical layer (vpal/) ------------------------------------------------------------
// A child root per adapter, bound to the adapter's controller record.
void* VmDriver_AddDevice(void* parent_root);
u32 VmDriver_InitDevice(void* child_root, void* adapter, u32 board_id);

// The rows the glue calls the firmware through; see the functions above.
struct firmware_entry_ops {
  void (*CISS_NewCommand)(ciss_command_list* command);
  void (*raid_application_define)();
  void (*get_ciss_config_table)(void* destination, u32 length);
  bool (*wait_for_lm_start)();
  u32 (*stop_background_ios)();
  void (*zorva_shutdown_adapter)();
  void (*free_os_resources)();
  void (*stop_all_threads)();
  u32 (*firmware_threads_running)();
  bool (*firmware_locked_up)();
  void (*firmware_serial_output_logging)(bool on);
  u32 (*PAL_LISR)(u32 root_index, u32 vector);
  u32 (*HAL_LISR_MSIX)(u32 chip, u32 vector);
  u32 (*HAL_LISR_LEGACY)(u32 chip, u32 vector);
  u32 (*host_cli_pass_through)(const char* text, u32 length);
  void* (*VmDriver_AddDevice)(void* parent_root);
  u32 (*VmDriver_InitDevice)(void* child_root, void* adapter, u32 board_id);
};
extern firmware_entry_ops firmware_entry;

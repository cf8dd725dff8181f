// The firmware's entry points that the driver calls directly (the rest it reaches through the
// `raidstack` hook record). Each is defined by its firmware subsystem.
#pragma once

#include "glue/ciss.h"
#include "kernel/types.h"

// Host transport: takes one command block; it completes exactly once through ciss_cmd_completion.
void CISS_NewCommand(ciss_command_list* command);
// Start-up stage one, synchronously in the probing context.
void raid_application_define();
// Copies min(length, 196) bytes of the CISS configuration table.
void get_ciss_config_table(void* destination, u32 length);
// Waits (bounded) until PARSE accepts host commands; false when it did not in time.
[[nodiscard]] bool wait_for_lm_start();
// First step of every stop: pauses background work; the PAL adapter disable's answer.
u32 stop_background_ios();
// Shuts the physical adapters down after the firmware's flush.
void zorva_shutdown_adapter();
// Releases the runtime's resources (threads must have ended).
void free_os_resources();
// Physical layer's low-level interrupt routine: vector 255 = all.
u32 PAL_LISR(u32 root, u32 vector);
// Platform chip interrupt routines of the software-RAID adapter: non-zero when handled.
u32 HAL_LISR_MSIX(u32 chip, u32 vector);
u32 HAL_LISR_LEGACY(u32 chip, u32 vector);
// Console: hands one line to the firmware; 0 accepted, non-zero refused (a line still pending,
// or longer than 255 bytes).
u32 host_cli_pass_through(const char* text, u32 length);
// Virtual physical layer: a child root per adapter, bound to the adapter's controller record.
void* VmDriver_AddDevice(void* parent_root);
u32 VmDriver_InitDevice(void* child_root, void* adapter, u32 board_id);

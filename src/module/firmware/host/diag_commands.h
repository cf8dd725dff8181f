// The host's test and diagnostic commands: CISS message requests (task management, resets,
// scans) and the controller reset; fault injection and the marking of bad blocks; the firmware
// debug family and the diagnostic option word.
//
// Stopping commands (the controller reset, the injector's lockup and hang, a failed reset's
// lockup) park the firmware; the process goes on, and the transport, once shut down, refuses
// later commands.
//
// Locking: the handlers run on PARSE. The injector's settings change under mrv_lock; its tick
// runs on the heartbeat with mrv_lock held. Marking a block locks its stripe and pauses background
// work meanwhile.
#pragma once

#include <atomic>

#include "kernel/types.h"

struct logical_request;

// ---- message requests and the controller reset -----------------------------------------------
// Row 0x96: 1, or 0 for a controller reset (completed before the reset).
u32 bmic_MessageRequest(logical_request* request);
// Row 0x40 and the controller-reset message: completes the host command and parks the firmware
// until its stop; then 0.
u32 bmic_reset_command(logical_request* request);
extern std::atomic<u8> reset_command_pending;
// The logical-unit reset of a device: a SATA device has one logical unit and its physical layer
// no logical-unit reset, so it gets the device reset. 0 done.
u32 reset_logical_unit(u32 device, u8 path, u16 lun);
extern u8 query_task_response;

// ---- fault injection ---------------------------------------------------------------------------
// The settings as the host sends them (56 bytes, little-endian).
namespace inject_layout {
inline constexpr u32 TIME_TO_FIRST_ERROR = 0;
inline constexpr u32 TIME_BETWEEN_ERRORS = 4;
inline constexpr u32 ACTION = 8;
inline constexpr u32 ERROR_TYPES = 12;
inline constexpr u32 SCSI_CHIP_BITMAP = 16;
inline constexpr u32 DRIVE_BITMAP = 20;  // 8 u16 words: bit n of word w is drive 16w + n
inline constexpr u32 DRIVE_BITMAP_WORDS = 8;
inline constexpr u32 IOP_ERROR = 38;
inline constexpr u32 IOP_SCSI_STATUS = 39;
inline constexpr u32 IOP_SENSE_KEY = 40;
inline constexpr u32 IOP_SENSE_CODE = 41;
inline constexpr u32 IOP_SENSE_QUAL = 42;
inline constexpr u32 IOP_SENSE_BYTE_0 = 43;
inline constexpr u32 IOP_INFO_DWORD = 44;
inline constexpr u32 ROM_FAULT_BITMAP = 48;
inline constexpr u32 ROM_FAULT_SECTOR = 49;
inline constexpr u32 RAM_ECC_FAULT_BITMAP = 52;
inline constexpr u32 SIZE = 56;
static_assert(DRIVE_BITMAP + 2 * DRIVE_BITMAP_WORDS <= IOP_ERROR);
static_assert(IOP_INFO_DWORD + 4 == ROM_FAULT_BITMAP && RAM_ECC_FAULT_BITMAP < SIZE);
}  // namespace inject_layout

// Action word bits.
inline constexpr u32 INJECT_ACTION_HANG = 1u << 0;
inline constexpr u32 INJECT_ACTION_LOCKUP = 1u << 1;
// error_types bits.
inline constexpr u32 INJECT_BUS_RESET = 0x0001;
inline constexpr u32 INJECT_DEVICE_RESET = 0x0002;
inline constexpr u32 INJECT_IO_ERROR = 0x0004;
inline constexpr u32 INJECT_LU_RESET = 0x0010;
inline constexpr u32 INJECT_ABORT_TASK = 0x0040;
inline constexpr u32 INJECT_ABORT_TASK_SET = 0x0080;
inline constexpr u32 INJECT_BAD_BLOCKS = 0x0100;
inline constexpr u32 INJECT_IT_NEXUS_RESET = 0x0400;
inline constexpr u32 INJECT_QUERY_TASK = 0x0800;
inline constexpr u32 INJECT_QUERY_TASK_SET = 0x1000;
inline constexpr u32 INJECT_CLEAR_TASK_SET = 0x2000;
inline constexpr u32 INJECT_INTERVAL_MIN = 5;
inline constexpr u32 LU_INJECTED_LOCKUP = 226;
inline constexpr u32 LU_INJECTED_TMF_FAILED = 168;

// A device the injector's resets reach: a present drive, or an enclosure processor.
bool inject_reset_target(u32 drive);
extern u8 fault_injection_settings[inject_layout::SIZE];
extern u32 fault_injection_delay;
extern std::atomic<u8> call_inject_fault_task;
extern u64 last_rand_lba;
// fault_injection_enabled: io/host_entry.h. The heartbeat runs the tick through `host_io`.
void fault_injection_tick();

// Row 0xFA: 1.
u32 bmic_inject_faults(logical_request* request);
// The task functions of an injection: kind INJECT_ABORT_TASK or INJECT_QUERY_TASK for the first
// outstanding request of a selected drive; INJECT_ABORT_TASK_SET, INJECT_QUERY_TASK_SET or
// INJECT_CLEAR_TASK_SET for every selected idle drive.
void inject_fault_tmf_task_single(u32 kind);
void inject_fault_tmf_task_set(u32 kind);
// The background task's part: random blocks of the selected drives are made unreadable.
void inject_fault_from_bkgnd_task();

// ---- marking blocks bad ------------------------------------------------------------------------
namespace mark_bad_layout {
inline constexpr u32 DRIVE = 0;
inline constexpr u32 BYTES = 1;
inline constexpr u32 OFFSET = 2;  // u16
inline constexpr u32 PBLOCK = 4;  // u64
inline constexpr u32 SIZE = 12;
}  // namespace mark_bad_layout
inline constexpr u32 MARK_BAD_SPAN_LIMIT = 1024;  // offset + bytes may not pass it
inline constexpr u8 MARK_BAD_FULL_BLOCK = 0x01;   // CDB byte 2: all 64 bits of the block count

// 0 marked (or the block lies in no unit and was marked), 4 not marked.
u8 mark_bad_with_stripe_locking(u32 drive, u64 block);
// Row 0xF9: 1.
u32 bmic_mark_bad_sector(logical_request* request);

// ---- firmware debug and the diagnostic options -----------------------------------------------
// Row 0xF2, subcommands in CDB bytes 2-5: 1.
u32 bmic_firmware_debug(logical_request* request);
// Rows 0xF4 and 0xF5: the 4-byte option word from and to the host; 1.
u32 bmic_debug_set_diags_options(logical_request* request);
u32 bmic_debug_sense_diags_options(logical_request* request);
// The physical layer's debug log (no table row): CDB byte 1 the log, byte 9 the mode.
u32 bmic_debug_log(logical_request* request);

// Reply sizes of the firmware debug subcommands.
inline constexpr u16 FWDBG_SENSOR_OVERRIDE_SIZE = 12;
inline constexpr u16 FWDBG_SENSOR_INFO_SIZE = 60;
inline constexpr u16 FWDBG_MEMORY_SEGMENT_SIZE = 24;
inline constexpr u16 FWDBG_BANDWIDTH_SIZE = 24;
inline constexpr u16 FWDBG_BANDWIDTH_OVERRIDE_SIZE = 16;
inline constexpr u16 FWDBG_PHY_RATES_SIZE = 24;

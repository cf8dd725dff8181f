// The BMIC management command set: one 256-row table gives every opcode its handler, printable
// name, data direction and matching SENSE opcode; one dispatcher sends a management request to
// its row. A row whose handler is not built yet is named (the console and the SG check see its
// name and direction) but answered as an unsupported opcode, in one place: bmic_row_handler.
//
// Handler contract: a handler takes the request, moves data with the host copy (a copy stops at
// the end of the host buffer; a reply shorter than the buffer leaves the rest untouched), sets
// the request status (0 success, 2 nothing to report, 4 failed, 16 invalid) and returns 1 when the
// request is finished; any other value means the handler completes it later itself.
//
// Locking: the table is read-only. Handlers run on the thread that executes the request (PARSE).
#pragma once

#include <array>

#include "firmware/io/host_entry.h"
#include "kernel/types.h"

struct logical_request;

using bmic_handler = u32 (*)(logical_request* request);

// flags of a row: bits 0-2 the data direction, bits 3-10 the matching SENSE opcode.
inline constexpr u8 BMIC_DIR_NONE = 1;
inline constexpr u8 BMIC_DIR_TO_HOST = 2;
inline constexpr u8 BMIC_DIR_FROM_HOST = 4;
inline constexpr u8 BMIC_DIR_BOTH = 6;
inline constexpr u64 BMIC_DIR_MASK = 0x7;
inline constexpr u32 BMIC_SENSE_SHIFT = 3;
inline constexpr u64 BMIC_SENSE_MASK = 0xFFull << BMIC_SENSE_SHIFT;
inline constexpr u32 BMIC_NO_COMMAND = 256;  // lookups' answer for "none"

struct bmic_cmd_row {
  bmic_handler handler;  // null: named, but its handler is not built yet
  const char* name;      // null: an unnamed row
  u64 flags;
};

extern const std::array<bmic_cmd_row, 256> bmic_cmd_table;

// Request statuses of BMIC handlers (runtime/logical_request.h names the bits).
inline constexpr u8 BMIC_STATUS_OK = 0;
inline constexpr u8 BMIC_STATUS_NOTHING = 2;
inline constexpr u8 BMIC_STATUS_FAILED = 4;
inline constexpr u8 BMIC_STATUS_INVALID = 16;

// Opcodes the firmware itself names.
inline constexpr u8 BMIC_ID_CTLR = 0x11;
inline constexpr u8 BMIC_ID_PHYS_DRIVE = 0x15;
inline constexpr u8 BMIC_SPLIT_RESYNC = 0x5E;
inline constexpr u8 BMIC_CLI_PASS_THRU = 0x6A;
inline constexpr u8 BMIC_COMPONENT_FLASH = 0x6C;
inline constexpr u8 BMIC_CLEAR_CONFIG = 0x6E;
inline constexpr u8 BMIC_NOTIFY_ON_EVENT = 0xD0;
inline constexpr u8 BMIC_ASYNC_EVENT_NOTIFY = 0xD1;
inline constexpr u8 BMIC_FIRMWARE_DEBUG = 0xF2;

// ---- dispatch and lookups (the first two installed in `host_io`, io/host_entry.h) ----------
// 1 finished (the caller completes the request), other values: completes later.
u32 execute_bmic_request(logical_request* request);
// 1 when the opcode carries no data.
u8 bmic_get_data_direction(u8 opcode);
u8 bmic_command_supported(u32 opcode);
const char* bmic_command_to_ascii(u32 opcode);  // "" for an unnamed row or above 255
u8 bmic_command_to_data_direction(u32 opcode);  // 0 above 255
u32 bmic_matching_sense_command(u32 opcode);    // 256 when none
u8 bmic_command_is_read_or_write(u8 opcode);
u32 bmic_ascii_to_command(const char* text);  // 256 when no row has the name
u8 valid_bmic_unit(const logical_request* request);
bool bmic_is_transfer_length_correct(u32 opcode, u32 subcommand, u16 transfer_length, u16 needed);

// ---- answers shared by the handlers ----------------------------------------------------------
// Sends min(length, host buffer) bytes of the reply from the buffer's start.
void bmic_send_reply(logical_request* request, const u8* reply, u32 length);
// Copies length bytes from the start of the host buffer (the rest of buffer stays); 0.
u32 bmic_fetch_parse_data(logical_request* request, u8* buffer, u32 length);
// Fails the request with the sense data given: command status 4, CHECK CONDITION, status 16.
void bmic_set_cmd_error(logical_request* request, u8 sense_key, u8 asc, u8 ascq);

// ---- handlers --------------------------------------------------------------------------------
// Performance statistics (bmic_pms.cpp).
u32 bmic_pms_start(logical_request* request);
u32 bmic_pms_read_record(logical_request* request);
u32 bmic_pms_stop(logical_request* request);
// DIAGS_PASS_THRU (bmic_diags.cpp): diagnostics answer it; 0 while its queued tests run.
u32 bmic_diags_pass_thru_special(logical_request* request);
u32 bmic_identify_controller(logical_request* request);
u32 bmic_identify_physical_drive(logical_request* request);
u32 bmic_cli_pass_through(logical_request* request);
u32 bmic_notify_on_event(logical_request* request);
u32 bmic_async_event_notify(logical_request* request);
u32 bmic_flush_dirty_cache_buffers(logical_request* request);
u32 bmic_get_raid_layout_map(logical_request* request);
u32 bmic_sense_cache_status(logical_request* request);
u32 bmic_set_cache_configuration(logical_request* request);
u32 bmic_sense_bus_parameters(logical_request* request);
u32 bmic_sense_subsystem_info(logical_request* request);
u32 bmic_get_request_sense_data(logical_request* request);
u32 bmic_get_non_expander_bp_inventory(logical_request* request);
u32 bmic_SenseNVRAM(logical_request* request);
u32 bmic_SetNVRAM(logical_request* request);
u32 bmic_clear_controller_config(logical_request* request);
u32 bmic_component_flash(logical_request* request);
u32 bmic_write_host_wellness(logical_request* request);
u32 bmic_read_deferred_update(logical_request* request);
u32 bmic_write_deferred_update(logical_request* request);
u32 bmic_set_deferred_update_status(logical_request* request);
u32 bmic_sense_deferred_update(logical_request* request);
// The management processor's periodic sampling (periodic_sampling_cmd.cpp).
u32 bmic_initiate_period_sampling(logical_request* request);
// CSMI, physical-layer and I2C NVRAM pass-through (pass_through.cpp); the PAL one answers 0 and
// leaves the request to its physical request.
u32 bmic_csmi_pass_thru(logical_request* request);
u32 bmic_pal_pass_thru(logical_request* request);
u32 bmic_i2c_nvram_passthru(logical_request* request);
// A unit's identity, its mirror pairs and its label (unit_identity.cpp).
u32 bmic_identify_logical_drive(logical_request* request);
u32 bmic_sense_mirror_drive_pair_info(logical_request* request);
u32 bmic_label_logical_volume(logical_request* request);

// The console commands "bmic", "bmic_hex", "ciss" and "ciss_hex", rows of the console's table
// (all words, the command word first; lens unused).
int cli_bmic(int argc, char** argv, u32* lens);
// True for a request the console built: its buffer is the controller's own work buffer, which the
// host copy moves locally instead of across the bridge.
bool bmic_console_request(const logical_request* request);

// After a command that held background work to reprogram a component (the component flash):
// surface analysis starts over and the pause of background work ends.
void resume_activity();

inline constexpr u32 BMIC_ID_CTLR_SIZE = 341;
inline constexpr u32 BMIC_ID_PHYS_DRIVE_SIZE = 2048;
inline constexpr u32 BMIC_EVENT_RECORD_SIZE = 512;
inline constexpr u32 BMIC_ASYNC_REPLY_SIZE = 8;

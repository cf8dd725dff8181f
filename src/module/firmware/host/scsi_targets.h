// The SCSI targets of the firmware: the volumes (units 0-63) and the controller LUN (unit 64).
// One 256-row command table gives every opcode its handler, name, CDB length and flags; the
// dispatcher sends each SCSI request to its row. Replies are built in controller memory and sent
// to the host's scatter-gather list, never past its end; refusals end in CHECK CONDITION with 18
// bytes of fixed-format sense data built by one function.
//
// Locking: the table is read-only. Handlers run in PARSE (or the task executing the request);
// the unit-attention count changes atomically, a unit's mask without a lock.
#pragma once

#include <array>

#include "firmware/drive/scsi_opcodes_entry.h"  // SCSI_DIR_*
#include "firmware/io/host_entry.h"
#include "firmware/ris/ris_cache_neighbours.h"  // write_cache_enabled
#include "firmware/ris/ris_host_neighbours.h"   // the unit attentions
#include "firmware/runtime/logical_request.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"
#include "interface/ciss_codes.h"
#include "kernel/types.h"

struct logical_request;

using scsi_handler = u32 (*)(logical_request* request);

// flags of a row (and SCSI_DIR_*: drive/scsi_opcodes_entry.h).
inline constexpr u8 SCSI_MEDIA_WRITE = 0x08;

struct scsi_cmd_row {
  scsi_handler handler;
  const char* name;  // null: no name
  u8 cdb_length;
  u8 flags;
};

extern const std::array<scsi_cmd_row, 256> scsi_cmd_table;

// Opcodes, sense keys and additional sense codes: hw/scsi.h (SCSI) and interface/ciss_codes.h
// (the CISS and BMIC opcodes of the host interface).

inline constexpr u8 CONTROLLER_LUN_UNIT = 64;

// Unit-attention bits of a volume: UA_* (ris/ris_host_neighbours.h).

// When 0 (the default) the host's DROP_DEAD opcode is refused as an invalid command instead of
// stopping the firmware.
extern u8 scsi_drop_dead_enabled;

// ---- lookups ---------------------------------------------------------------------------------
u8 scsi_target_opcode_supported(u32 opcode);
const char* scsi_opcode_to_ascii(u32 opcode);
u32 scsi_ascii_to_opcode(const char* text);  // 256 when no row has the name
u8 scsi_opcode_is_read_or_write(u32 opcode);
u8 scsi_opcode_is_atapi_data_out(u32 opcode);
u8 scsi_short_circuit_disable_opcode(u32 opcode);
u8 scsi_opcode_to_smgr_flags(u32 opcode);
// 1 for a read, write or verify CDB of a request (its 16 bytes; outputs may be null), else 0 with
// both outputs 0.
u8 scsi_cdb_to_lba(const u8* cdb, u64* lba, u32* count);
// (scsi_opcode_to_data_direction, scsi_opcode_to_CDB_length: drive/scsi_opcodes_entry.h)

// ---- dispatch and common answers (the first four installed in `host_io`, io/host_entry.h) -----
// 1 finished (the caller completes the request), other values: completes later.
u32 execute_scsi_request(logical_request* request);
u32 scsi_invalid_command(logical_request* request);
void build_volume_state_specific_sense_data(logical_request* request, u8 volume_state);
// Command status 1, CHECK CONDITION with 18 bytes of sense.
void scsi_check_condition(logical_request* request, u8 key, u8 asc, u8 ascq);
u32 scsi_no_op(logical_request* request);
// The unit's configuration, or null with CHECK CONDITION 05/25/00 set.
u8* sanity_check_logical_unit(logical_request* request);

// 18 bytes of fixed-format sense into the area (null: nothing).
void build_internal_scsi_response_data(u8* sense, u8 key, u8 asc, u8 ascq);

// 2 when it set CHECK CONDITION (the command must not run); else 0.
u32 ProcessPendingUAcondition(logical_request* request);
int scsi_strncpy(u8* destination, const char* text, u32 length);
void scsi_init();

// ---- handlers --------------------------------------------------------------------------------
u32 scsi_TestUnitReady(logical_request* request);
u32 scsi_RequestSense(logical_request* request);
u32 scsi_ReserveUnit(logical_request* request);
u32 scsi_ReleaseUnit(logical_request* request);
u32 scsi_StartUnit(logical_request* request);
u32 scsi_drop_dead(logical_request* request);
u32 scsi_Inquiry(logical_request* request);
u32 scsi_ControllerInquiry(logical_request* request);
u32 scsi_VolumeInquiry(logical_request* request);
u32 scsi_ModeSense(logical_request* request);
u32 scsi_ReadCapacity(logical_request* request);
u32 scsi_ServiceActionIn(logical_request* request);
u32 scsi_ReportLuns(logical_request* request);
u32 scsi_MaintenanceIn(logical_request* request);
u32 scsi_MaintenanceOut(logical_request* request);
u32 scsi_SynchronizeCache(logical_request* request);
u32 scsi_VerifyData(logical_request* request);
// The read (and byte check) part of VERIFY over [lba, lba + count) of the request's unit
// (count > 0, the range inside the unit): sets status and sense; 1.
u32 verify_read_range(logical_request* request, u64 lba, u32 count);
u32 ciss_report_physical_luns(logical_request* request);

// ---- helpers shared by the handlers ----------------------------------------------------------
bool scsi_is_controller_lun(const logical_request* request);
void scsi_set_cmd_status(logical_request* request, u16 status, u32 residual);
// Refused: CHECK CONDITION 05/24/00; `invalid` also sets request status 0x10.
u32 scsi_refuse_field(logical_request* request, bool invalid);
// Bytes of the host's scatter-gather list.
u64 scsi_host_buffer_size(const logical_request* request);
// Copies to (or from) the host's list from its start; stops at the list's end. Returns the bytes
// moved.
u32 scsi_copy_to_host(logical_request* request, const u8* data, u32 length);
u32 scsi_copy_from_host(logical_request* request, u8* data, u32 length);
// Sends min(allocation, reply) bytes; an allocation larger than the reply is an underrun.
void scsi_send_reply(logical_request* request, const u8* reply, u32 reply_length, u32 allocation);

// An opcode's data direction (SCSI_DIR_*) and CDB length from the table; 0 above 255.
u8 scsi_opcode_to_data_direction(u32 opcode);
u8 scsi_opcode_to_CDB_length(u32 opcode);
// A unit's pending unit attentions (UA_* bits): 0, or 4 for a unit above 63.
u32 SetPendingUAcondition(u32 unit, u32 bits);
u32 ClearPendingUAconditions(u32 unit);

// The host transport: the CISS command list as the firmware reads it, the controller-side list
// buffers that shadow host commands, the intake into PARSE's inbound list, command parsing into
// logical requests, the completion with CISS command status and error information, and the
// 196-byte CISS configuration table.
//
// The command list and the error information live in host DMA memory: they are read and written
// field by field at their CISS offsets (little-endian, interface/ciss.h), never through a struct
// overlay, and never past the block's SG array.
//
// Locking: ParseVars.ciss_lock guards the free stack of list buffers, its count, the inbound list
// and ciss_parse_posted; it is held only for those list operations, never across a completion to
// the driver. Parsing runs only in PARSE. The status operations touch one list buffer, owned by
// whoever works on its command.
#pragma once

#include <cstddef>

#include "firmware/hal/hal_upcalls.h"
#include "firmware/io/host_entry.h"
#include "firmware/io/host_transport.h"
#include "firmware/runtime/scsi_status.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"
#include "interface/firmware_entry.h"
#include "interface/glue_entry.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;
struct lreq_host_command;

// The command list and the error information: interface/ciss.h (CL_* and EI_* offsets).
inline constexpr u32 EI_SENSE_AREA = 32;  // sense bytes a list buffer's image keeps

// ---- list buffers (the record and its error flags: io/host_transport.h) ----------------------
inline constexpr u32 CISS_LIST_BUFFERS = 1025;
extern ciss_list_buffer* listbuff_pool;
extern ciss_list_buffer* free_listbuff_pool[CISS_LIST_BUFFERS];
extern u32 listbuff_pool_index;

// ---- the transport ---------------------------------------------------------------------------
// Transport ids and the operations table: io/host_transport.h.
[[nodiscard]] int host_transport_initialize(u32 n);
// host_transport_shutdown: hal/hal_upcalls.h, where the HAL calls it.

// CISS_NewCommand, the driver's new-command entry: interface/firmware_entry.h.
void HAL_CO_CISS_NewCommand(ciss_list_buffer* buffer);
// Completes every command still waiting on the inbound list with `status` (a controller reset
// ends them: nothing will parse them).
void ciss_refuse_inbound(u16 status);
int HAL_API_CISS_Init();
int ciss_shutdown();
void HAL_API_CISS_Heartbeat();
void HAL_API_CISS_LockUp();
void host_xport_notify_host_rescan_noop(u32 device_classes);

void notify_ciss_completion(lreq_host_command* header);
void update_ciss_req_error_data(lreq_host_command* header);
int HAL_API_CISS_ReturnCompletion(ciss_list_buffer* buffer);
void ciss_set_cmd_status(lreq_host_command* header, u16 status, u32 residual);
u8* ciss_set_scsi_resp_data(lreq_host_command* header, u8 scsi_status, u8 sense_length);
// Reports a finished host request (after counting it); completes a command PARSE could not turn
// into a request; the extended error report of a failed drive request of a host command, filled
// only while the host asked for it (LMEER_enabled: io/host_transport.h) and for SCSI statuses
// above 0x40. Installed in `host_io` (io/host_entry.h).
void host_transport_notify_completion(lreq_host_command* header);
void handle_invalid_ciss_request(lreq_host_command* header);
void Update_LMEER_ErrorInfo(physical_request* p, logical_request* L);
void BuildInvalidCISSCmdInfo(const char* text, ciss_list_buffer* buffer, u8 offense_offset,
                             u8 offense_size, u32 offense_value);
inline constexpr u8 LMEER_SCSI_STATUS_MIN = 0x40;
extern u8 verbose_LMEER_output;
// Frees the list-buffer pool at module removal.
void ciss_transport_release();

// Set when parsing ended because it returned a unit attention.
extern u8 PendingUAconditionProcessed;

// Turns one list buffer into a logical request. None: rejected (PARSE completes it as invalid),
// or, with *already_completed set, handed back by the diagnostic short-circuit.
logical_request* parse_ciss_request(ciss_list_buffer* buffer, u8* already_completed);
// Whether a list buffer, not yet parsed, holds one of the management sense commands that only
// read the controller's memory (see host_transport_ops).
bool ciss_request_reads_state_only(const ciss_list_buffer* buffer);

// ---- the configuration table -----------------------------------------------------------------
inline constexpr u32 CISS_CFG_TABLE_SIZE = 196;
inline constexpr u32 CFG_SIGNATURE = 0;
inline constexpr u32 CFG_SPEC_VERSION = 4;
inline constexpr u32 CFG_TRANSPORT_SUPPORT = 8;
inline constexpr u32 CFG_TRANSPORT_ACTIVE = 12;
inline constexpr u32 CFG_TRANSPORT_REQUEST = 16;
inline constexpr u32 CFG_CMD_POOL_HIGH = 20;
inline constexpr u32 CFG_COALESCE_DELAY = 24;
inline constexpr u32 CFG_COALESCE_COUNT = 28;
inline constexpr u32 CFG_MAX_OUTSTANDING = 32;
inline constexpr u32 CFG_BUS_TYPES = 36;
inline constexpr u32 CFG_TRANSPORT_TABLE_OFFSET = 40;
inline constexpr u32 CFG_SERVER_NAME = 44;  // 16 bytes
inline constexpr u32 CFG_HEARTBEAT = 60;
inline constexpr u32 CFG_DRIVER_SUPPORT = 64;
inline constexpr u32 CFG_MAX_SG = 68;
inline constexpr u32 CFG_MAX_LOGICAL_UNITS = 72;
inline constexpr u32 CFG_MAX_PHYSICAL_DEVICES = 76;
inline constexpr u32 CFG_MAX_DRIVES_PER_UNIT = 80;
inline constexpr u32 CFG_MAX_PERFORMANT_CMDS = 84;
inline constexpr u32 CFG_MAX_BLOCK_FETCH = 88;
inline constexpr u32 CFG_POWER_SUPPORT = 92;
inline constexpr u32 CFG_POWER_ENABLE = 96;
inline constexpr u32 CFG_TASK_MGMT_SUPPORT = 100;
inline constexpr u32 CFG_TASK_MGMT_TAG_MASK = 104;  // 8 bytes
inline constexpr u32 CFG_VENDOR_WORD = 112;
inline constexpr u32 CFG_PERIODIC_SAMPLING = 116;
inline constexpr u32 CFG_MISC_FW_SUPPORT = 120;
inline constexpr u32 CFG_DRIVER_VERSION = 124;  // 32 bytes
inline constexpr u32 CFG_MAX_CACHED_WRITE = 156;
inline constexpr u32 CFG_DRIVER_SCRATCHPAD = 160;  // 16 bytes
inline constexpr u32 CFG_MAX_ERROR_INFO = 176;
inline constexpr u32 CFG_ACCEL_MAX_SG = 180;
inline constexpr u32 CFG_ACCEL_FETCH_TABLE = 184;
inline constexpr u32 CFG_EVENT_NOTIFY = 188;
inline constexpr u32 CFG_CLEAR_EVENT_NOTIFY = 192;
static_assert(CFG_CLEAR_EVENT_NOTIFY + 4 == CISS_CFG_TABLE_SIZE);

// Host-selected bits.
inline constexpr u32 CFG_DRIVER_UA_REPORTING = 1u << 0;
inline constexpr u32 CFG_DRIVER_FIXED_TIMEOUT = 1u << 4;
inline constexpr u32 CFG_DRIVER_FW_BIT = 1u << 5;
inline constexpr u32 CFG_DRIVER_UNMASK_SEP = 1u << 9;
inline constexpr u32 CFG_ACTIVE_PERFORMANT = 1u << 2;
inline constexpr u32 CFG_REQUEST_LMEER = 1u << 5;
inline constexpr u32 CFG_REQUEST_TIMEOUT_SCALE = 1u << 26;
inline constexpr u32 CFG_POWER_SPUN_DOWN = 1u << 1;

extern u8 ciss_cfg_tbl[CISS_CFG_TABLE_SIZE];
extern u8* HAL_cfg_table;
extern u8 unmask_on_chip_sep;
extern u8 PerformantMode;
extern u8 TimeoutScaleMode;

// Zeroes the table and writes the fields the transport start sets first.
void ciss_cfgtable_reset(u8* table);
void HAL_CO_CISS_ConfigTableInit(u8* table);
void HAL_CO_CISS_ConfigTableUpdate();
// Marks in the table that the internal drives were spun down at the host's request (the caller
// holds mrv_lock); nothing before the table is set.
void ciss_cfgtable_drives_spun_down();

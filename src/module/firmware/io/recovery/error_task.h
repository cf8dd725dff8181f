// The error task (ERROR): every drive request that fails is handed here by completion or the
// scheduler (queue_recovery) and recovered one at a time: the drive error ladder first
// (process_errors, drive_ladder.cpp), then regeneration from the unit's redundancy and the
// remap of a bad block, then completion with the final status.
//
// Only one request is recovered at a time, so the task's reserved requests, its command block
// and its buffers are never shared. A request of the task's own logical request
// (recover_logical) never enters the queue: it is completed at once, so recovery of the task's
// own commands cannot recurse.
//
// Locking: the queue (recover_q_head/tail, next_recover) changes only under mrv_lock;
// queue_recovery is called with it held. Everything else here is the ERROR task's own and is
// read by others only as a statistic (the console).
#pragma once

#include "firmware/drive/core/internal_command.h"
#include "firmware/io/drive_error_history.h"  // the monitor parameters the task and the ladder count
#include "firmware/io/recovery_buffers.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;

// The qualifier of a medium error answered from the media error log rather than by the drive:
// the error task does not recover such an answer again.
inline constexpr u8 ASCQ_FROM_MEDIA_LOG = 0xEE;
inline constexpr u32 RECOVERY_REGEN_REQUESTS = 32;
inline constexpr u32 RECOVERY_SECTOR_BYTES = 512;

// The queue of failed requests, oldest first, linked through next_recover (mrv_lock).
extern physical_request* recover_q_head;
extern physical_request* recover_q_tail;
// The request being recovered and the low-precision timer when it was taken (none: null).
extern physical_request* active_recover_request;
extern u32 active_recover_start_time;
extern physical_request* last_failed_request;
extern u32 recover_requests_total;  // requests taken from the queue
// Bit 0: regeneration could not rebuild the data; cleared for every request.
extern u8 recover_status;
inline constexpr u8 RECOVER_STATUS_DATA_LOST = 0x01;

// The task's own requests and buffers, taken by error_handling_init (recover_logical itself is
// the logical pool's, runtime/logical_pool.h). Null when start-up could not take them.
extern physical_request* recover_physical;  // recover_logical's paired request
extern physical_request* regen_request[RECOVERY_REGEN_REQUESTS];  // RAID 1 uses the first
extern physical_request* ure_physical_block_request;
extern internal_command_block recov_nexus;
extern u8* recovery_read_address;         // recovery_read_buffer_size sectors
extern u32 recovery_read_buffer_size;     // sectors (io/raid/raid5_regen.cpp)
extern u8* err_task_dt_registers;         // 48 bytes
extern u8* err_task_tray_data;            // 250 bytes
extern u8* err_task_brisq_pic_registers;  // 48 bytes
// last_phy_error_check_time (drive/phy_errors.h) spaces the ladder's link error checks.

// logical_request::recovery_flags bit 7: the request has been through the error task.
inline constexpr u8 LREQ_RECOVERY_SEEN = 0x80;
// logical_request::request_type bits the error task and the ladder read.
inline constexpr u32 RT_SATA_LOCATE_BLOCK = 0x8;       // locate the block on SATA drives
inline constexpr u32 RT_ERROR_TASK_OWN = 0x800;        // the error task's own requests
inline constexpr u32 RT_RETRY_MEDIUM_ERRORS = 0x6000;  // remappable medium errors are retried
inline constexpr u32 RT_OWN_STRIPE_LOCK = 0x8000;      // holds no stripe lock of its own
inline constexpr u32 RT_RECOVERED_IS_FAILURE = 0x200000;
inline constexpr u32 RT_SURFACE_ANALYSIS = 0x1000;  // exactly this value

// physical_transfer::flags bit 2: the request carries data that must not be retried.
inline constexpr u32 PT_FLAG_NO_RETRY = 0x4;
// physical_transfer::flags 0x20: a read into the parity read buffer (XOR source).
inline constexpr u32 PT_FLAG_READ_BUFFER = 0x20;

// Fatal stops of the error task and the ladder.
inline constexpr u32 LU_RESET_FAILED = 171;
inline constexpr u32 LU_WRITE_SEQUENCE = 252;

// error_handling_init (io/io_start.h) takes them at start-up, from the PARSE thread's
// initialisation before any I/O; Error_Task (io/io_tasks.h) is the ERROR thread's body.

// Error classification.
u8 remappable_media_error(u8 asc);
// The track-error rule for a medium (key 3) or hardware (key 4) error of drive d.
bool track_error_rule(u32 drive, u8 key, u8 asc, u8 ascq);

// Regeneration's services (run in the ERROR task only).
// 1 when R was put back on the queue behind a stripe lock held by another request; 0 when the
// task may go on (*held: the task took the lock, *token its id).
u8 regen_lock_stripe(physical_request* request, u8 unit, u8* held, u16* token);
// One 512-byte READ of the block through recov_nexus and recover_physical, into
// recovery_buffer_address + offset (use_read_buffer: into recovery_read_address as the XOR
// source at the same offset). The status (3 or less: good).
u8 regen_read_sector(u32 drive, u64 block, u32 offset, u8 use_read_buffer);
// One 512-byte WRITE of the block from recovery_buffer_address.
u8 regen_write_sector(u32 drive, u64 block);
// 1 with out[0..1] = the host address (low, high word) of the block's new data in the write
// sequence that starts at `first` (drive WRITE_SEQUENCE_ANY_DRIVE: any drive); else 0 and out = 0.
// The sequence's parity writes are passed over: they hold no drive's new data.
inline constexpr u32 WRITE_SEQUENCE_ANY_DRIVE = 32;
u8 is_block_in_write_sequence(u32 drive, u64 block, physical_request* first, u32 out[2]);
// The same for one request: 1 when m is a data write (disk operation) whose range holds the
// block, with the address of the block's new data in its SG elements.
u8 write_request_sector(const physical_request* m, u64 block, u32 out[2]);
// One waiting internal command of the task through recov_nexus and its reserved requests.
u8 recovery_command(u32 drive, u8 opcode, u8 parameter, void* buffer, u32 length, u64 lba);
// The drive is present / is going away (the physical layer's device state 0x88).
bool recovery_drive_present(u32 drive);
bool recovery_drive_going_away(u32 drive);
// The time-out ladder's link fault hook: nothing to do in this controller.
u32 handle_link_fault(physical_request* request);

// The drive error ladder (drive_ladder.cpp). Runs in the ERROR task only.
// 0: a retry succeeded (driver_status 2); 1: the ladder is finished (driver_status 2 for errors
// that count as success, else 4).
inline constexpr u32 LADDER_RETRY_GOOD = 0;
inline constexpr u32 LADDER_DONE = 1;
u32 process_errors(physical_request* request, u8* cfg, physical_request* scratch);
// Sends the failed request again through the task's reserved logical request straight into the
// drive's elevator, waits, and copies the outcome back; the retry's driver_status.
u8 retry_request(physical_request* request, physical_request* scratch);

// Drive failure reasons used by the task and the ladder.
inline constexpr u8 FAIL_REMAP_FAILED = 5;
inline constexpr u8 FAIL_TIMEOUTS = 7;
inline constexpr u8 FAIL_SELECTION = 8;
inline constexpr u8 FAIL_MEDIUM = 9;
inline constexpr u8 FAIL_POSITIONING = 10;
inline constexpr u8 FAIL_NOT_READY_ASC = 11;
inline constexpr u8 FAIL_NOT_READY = 12;
inline constexpr u8 FAIL_TRANSPORT = 13;
inline constexpr u8 FAIL_ABORTED = 14;
inline constexpr u8 FAIL_DATA_PROTECT = 15;
inline constexpr u8 FAIL_SPIN_UP = 16;
inline constexpr u8 FAIL_REMAPPED_WRITE = 29;
inline constexpr u8 FAIL_DEFERRED = 31;
inline constexpr u8 FAIL_WRITE_REDUNDANT = 43;

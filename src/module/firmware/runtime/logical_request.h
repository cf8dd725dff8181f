// The logical request: the unit of work of the firmware (a host command against a volume or the
// controller, a management command, or an internal operation). Every logical request is paired
// for life with one physical request, so a request that needs one drive command never waits for
// the physical pool.
//
// In memory only (never stored or sent): later subsystems add their working fields.
#pragma once

#include <cstddef>

#include "firmware/runtime/lreq_cache.h"
#include "firmware/runtime/physical_request.h"
#include "interface/sg_descriptor.h"
#include "kernel/types.h"

// flags
inline constexpr u8 LREQ_FLAG_TASK_RESERVED = 0x01;
inline constexpr u8 LREQ_FLAG_PHYSICAL_IN_USE = 0x02;
inline constexpr u8 LREQ_FLAG_SG_ALLOCATED = 0x08;
// A volume read or write the host did not send that is still counted as active (its owner
// undoes the count when it ends).
inline constexpr u8 LREQ_FLAG_COUNT_ACTIVE = 0x10;
// A volume read or write whose list points at controller memory, not at host memory: the drive
// layer translates its addresses, and copies to and from the list reach it as they are.
inline constexpr u8 LREQ_FLAG_CONTROLLER_DATA = 0x20;

// request_type bits whose SG lists check_logicals verifies.
inline constexpr u32 LREQ_TYPE_HOST_DATA_A = 1u << 24;
inline constexpr u32 LREQ_TYPE_HOST_DATA_B = 1u << 25;

// status bits, accumulated from the physical requests (driver_status) and set by the handlers.
// Values up to 3 count as success, above 3 as failure.
inline constexpr u8 LREQ_STATUS_RECOVERED = 0x02;   // done, though not on every copy
inline constexpr u8 LREQ_STATUS_FAILED = 0x04;      // clears RECOVERED; a medium error to the host
inline constexpr u8 LREQ_STATUS_RETRY_ONCE = 0x08;  // may be retried once more
inline constexpr u8 LREQ_STATUS_INVALID = 0x10;     // refused: invalid command, printed
inline constexpr u8 LREQ_STATUS_INVALID_QUIET = 0x20;  // refused: invalid command
inline constexpr u8 LREQ_STATUS_RETRY = 0x80;          // a retry is requested
// The bits a failed request hands to its host command's error flags.
inline constexpr u8 LREQ_STATUS_HOST_BITS =
    LREQ_STATUS_RECOVERED | LREQ_STATUS_FAILED | LREQ_STATUS_INVALID | LREQ_STATUS_INVALID_QUIET;
constexpr bool lreq_status_ok(u8 status) { return status <= 3; }

// `command` codes of the work a logical request carries. The byte also carries a BMIC opcode for
// a management command, so it stays a number rather than an enum.
inline constexpr u8 CMD_READ = 0x20;
inline constexpr u8 CMD_WRITE = 0x30;
inline constexpr u8 CMD_WRITE_THROUGH = 0x31;  // write to media; becomes CMD_WRITE once admitted
inline constexpr u8 CMD_SCSI = 0x90;           // a SCSI command for the command table
inline constexpr u8 CMD_UNSUPPORTED_LUN = 0x91;
inline constexpr u8 CMD_MESSAGE = 0x96;
inline constexpr u8 CMD_NO_SUCH_BMIC = 0xFF;

// Bytes of one block of `block_count` (and of the drives' blocks behind it).
inline constexpr u32 LREQ_BLOCK_BYTES = 512;

inline constexpr u16 LREQ_WAKE_NONE = 19;
inline constexpr u32 LREQ_SG_INLINE = 64;
inline constexpr u8 LREQ_ORIGINATOR_CISS = 1;

// The host command that the request serves; cleared at start-up and on every free.
struct lreq_host_command {
  u32 transport_id;  // its first byte is the kind of originator: 1 for a host CISS command
  u8 uncounted;
  u8 latency_sample;
  u8 reply_queue;
  u8 reserved0;
  u32 start_time;
  u32 reserved1;
  void* parent;  // the CISS command list
  u64 reserved2;
};
static_assert(sizeof(lreq_host_command) == 32);
static_assert(offsetof(lreq_host_command, parent) == 16);

struct logical_request;
// Completion callback: 1 free the request now, 0 the callback keeps it, 2 continue the normal
// completion; any other answer is an internal error.
using logical_callback = u32 (*)(logical_request* request, void* private_data, u32 status);

struct logical_request {
  u8 unit;
  u8 command;
  u8 status;
  u8 retry_count;
  u8 flags;
  u8 lreq_log_enabled;
  u8 priority;  // host commands start with 4
  u8 fatal_phys_drive;
  u32 request_type;
  lreq_host_command host;
  physical_request* physical;  // set once at start-up
  logical_callback callback;
  void* callback_link;  // I/O engine use; cleared on free
  u8 cdb[16];
  u64 block;
  u32 block_count;
  u32 physical_count;
  u32 sg_count;
  sg_descriptor* sg;  // simple_array, the host command's own list, or an LPRAM list (> 64)
  sg_descriptor simple_array[LREQ_SG_INLINE];
  u32 work_buffer_length;
  void* work_buffer;  // LPRAM, owned by the request and freed with it
  struct wcxc_transfer_status wcxc_transfer_status;
  u16 wake_id;         // task to wake on completion; LREQ_WAKE_NONE for none
  void* private_data;  // the owner's
  // Completion: called (and cleared) before the callback, with its own argument.
  void (*notify)(logical_request* request, void* argument);
  void* notify_argument;
  logical_request* chain_next;  // the next request of a chain completed with this one
  u8 retry_once_count;          // 1 after the one retry that status 0x08 allows
  u8 recovery_flags;            // the error task's marks (io/recovery/error_task.h)
  lreq_cache_fields cache;      // the write cache's (runtime/lreq_cache.h)
  // The unit layout the I/O engine mapped a volume request with while the unit's data moves to a
  // new layout (its drives are served by that layout's member states); null: the unit's own.
  const u8* layout;
};

static_assert(offsetof(logical_request, request_type) == 8);
// The console names pdrive as the fourth byte of block.
inline constexpr u32 LREQ_PDRIVE_OFFSET = offsetof(logical_request, block) + 3;

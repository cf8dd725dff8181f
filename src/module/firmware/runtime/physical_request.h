// The physical request: one command to one device, from the RAID mapper down to the drive-access
// layer and back. The record carries the firmware's view of the command and the header that the
// drive-access layer fills (PALPhyReq), so one allocation serves the whole road.
//
// In memory only (never stored or sent): later subsystems add their working fields at the end.
#pragma once

#include <cstddef>
#include <span>

#include "hw/scsi_cdb.h"
#include "interface/sg_descriptor.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;
struct pal_root;

// flags
inline constexpr u8 PREQ_FLAG_BOUND = 0x01;  // paired for life with a logical request

// originator_code
inline constexpr u8 ORIG_HOST_IO = 0;
inline constexpr u8 ORIG_PASS_THROUGH = 1;
inline constexpr u8 ORIG_TRANSFER = 2;
inline constexpr u8 ORIG_INTERNAL_COMMAND = 3;
inline constexpr u8 ORIG_ICL_COMPLETION = 4;

// operation_type
inline constexpr u8 DISK_OPERATION = 0;
inline constexpr u8 HOST_BUFFER_OPERATION = 1;
inline constexpr u8 ZERO_CHECK_OPERATION = 2;
inline constexpr u8 ZERO_CHECK_OPERATION_FIND_MM = 3;
inline constexpr u8 RECOVER_OPERATION = 4;
inline constexpr u8 RECOVER_OPERATION_POTENTIAL = 5;

// priority
inline constexpr u8 SMGR_PRIORITY_NONE = 0;
inline constexpr u8 SMGR_PRIORITY_HIGHEST = 1;
inline constexpr u8 SMGR_PRIORITY_LOWEST = 15;

// wcxc_transfer_status.status / .flags
inline constexpr u16 NON_FATAL_ERROR = 0x0001;
inline constexpr u16 CACHE_DMA_WAIT = 0x0001;
inline constexpr u16 CACHE_DMA_NO_WAIT = 0x0002;

// PALPhyReq.RequestType
inline constexpr u32 PAL_REQ_TYPE_SAS = 1;
inline constexpr u32 PAL_REQ_TYPE_SMP = 2;
inline constexpr u32 PAL_REQ_TYPE_ADAPTER = 4;
inline constexpr u32 PAL_REQ_TYPE_ATA_PASSTHRU = 8;

// driver_status: the drive-access layer's completion status. Up to 2 is success (callers test
// driver_status_ok); error recovery adds the two flag bits.
inline constexpr u8 DRIVER_STATUS_GOOD = 0;
inline constexpr u8 DRIVER_STATUS_DATA = 2;    // done with a length mismatch, or not performed
                                               // but acceptable (a failed member of a usable unit)
inline constexpr u8 DRIVER_STATUS_FAILED = 4;  // iop_error says why
inline constexpr u8 DRIVER_STATUS_UNREADABLE = 0x08;  // recovery: the data could not be read
inline constexpr u8 DRIVER_STATUS_RESUBMIT = 0x80;    // recovery: the logical request may be resent
constexpr bool driver_status_ok(u8 status) { return status < 3; }

// iop_error: the physical layer's completion code.
inline constexpr u8 IOP_ERR_DONE = 0;
inline constexpr u8 IOP_ERR_HOT_REMOVED = 2;         // the device was hot-removed
inline constexpr u8 IOP_ERR_CHECK = 4;               // SCSI status and sense data in the request
inline constexpr u8 IOP_ERR_SELECTION_TIMEOUT = 10;  // device gone, or the link did not return
inline constexpr u8 IOP_ERR_NOT_ANSWERING = 11;      // the device does not answer in time
inline constexpr u8 IOP_ERR_COMRESET = 14;           // aborted by a COM reset (retryable)
inline constexpr u8 IOP_ERR_TRANSPORT = 15;
inline constexpr u8 IOP_ERR_BAD_TARGET = 16;
inline constexpr u8 IOP_ERR_DATA_CUT = 18;      // overrun: the answer was cut to the buffer
inline constexpr u8 IOP_ERR_PROTOCOL = 20;      // the host sees a protocol error
inline constexpr u8 IOP_ERR_TARGET_RESET = 23;  // aborted by a target reset
inline constexpr u8 IOP_ERR_DATA_SHORT = 34;    // underrun: iop_residual bytes not moved
inline constexpr u8 IOP_ERR_ABORTED = 39;
inline constexpr u8 IOP_ERR_UNSOLICITED_ABORT = 46;  // the host sees an unsolicited abort
inline constexpr u8 IOP_ERR_HARDWARE = 48;
inline constexpr u8 IOP_ERR_DRIVE_FAILED = 0x31;  // ended because its drive is being failed
inline constexpr u8 IOP_ERR_NO_PATH = 0xFF;       // not sent: no path, or a failed member

// stripe_reject byte
inline constexpr u8 PREQ_STRIPE_OPERATION_MASK = 0x03;
inline constexpr u8 PREQ_REJECT_CODE_SHIFT = 2;

// physical_transfer.ee_word
inline constexpr u32 PREQ_TRANSFER_EE = 0x1;

inline constexpr u32 PREQ_SEND_TIME_NONE = 0xFFFFFFFF;
inline constexpr u16 PREQ_STRIPE_LOCK_NONE = 0xFFFF;

inline constexpr u32 PREQ_SG_INLINE = 64;       // longer lists are separate allocations
inline constexpr u8 PREQ_XOR_READ_PENDING = 1;  // xor_read
// request_type: what the request carries.
inline constexpr u8 PREQ_TYPE_SCSI = 0;
inline constexpr u8 PREQ_TYPE_SMP = 1;
inline constexpr u8 PREQ_TYPE_ATA_PASSTHRU = 2;
inline constexpr u8 PREQ_TYPE_ADAPTER = 3;  // a command built whole by its sender (a pass-through
                                            // or a prebuilt internal command), sent as it is
inline constexpr u32 PREQ_SENSE_SIZE = 56;

// DMA and XOR progress; the same record is embedded in the logical request.
struct wcxc_transfer_status {
  u16 status;
  u16 flags;
  u32 sequence_count;
  void (*callback)(void* request);
  physical_request* dma_sequence_request;
  physical_request* pal_sequence_request;
  u32 offset_to_first_mismatch;
  void (*callback_sub)(void* request);
  u32 sequence_num;
};

// The drive-access layer's request header.
struct pal_phy_request {
  pal_root* PALRootPtr;
  u32 RequestType;
  void* UserCmdPtr;  // back to the physical request
  u64 Handle;
  u16 PLErr;
  u64 SavedHandle;  // the virtual handle while a child layer carries the request
};

struct physical_transfer_private {
  u32 sg_offset;
  u32 stripe_size;
  u32 bytes_to_transfer;
  u32 next_sg_length;
  u64 next_sg_addr;
};

// What to move and where. A separate SG list (more than 64 elements) is two allocations: the
// firmware's list in LPRAM (sg_ptr; its first u32 counts the further requests that share it) and
// the drive-access layer's list in SHRAM (PAL_sg_ptr).
struct physical_transfer {
  u16 parity_buffer_offset;
  u32 buffer_size;
  void* buffer_index;
  void* datum_staging_buffer_index;
  u32 sg_offset;
  void* sg_ptr;
  void* PAL_sg_ptr;
  u32 ee_word;
  u32 bytes_to_transfer;
  u64 host_sg_flags;  // non-zero: a host-memory transfer
  u32 flags;
  u32 sg_count;
  sg_descriptor sg_array[PREQ_SG_INLINE];
  u64 next_address;
  u32 next_length;
  physical_transfer_private priv;
};

struct physical_request {
  u32 start_time;
  u8 flags;
  u8 bus_resets_occurred;
  u8 queue_flags;
  u8 abort_on_timeout;
  u8 originator_code;
  u8 operation_type;
  u8 drive;
  u8 parity_drive;
  u8 driver_status;
  u8 cdb_length;
  u8 iop_scsi_status;
  u8 request_type;  // PREQ_TYPE_*
  logical_request* logical;
  u32 sequence_count;
  u16 actual_drive;
  u8 unlock_count;
  u8 io_byte;
  u8 q_type;
  u8 path;
  u8 bus_id;
  u8 stripe_reject;  // bits 0-1 stripe_operation, bits 2-7 reject_code
  void* iop;
  pal_phy_request PALPhyReq;
  physical_request* next_request;
  physical_request* sequence;
  u8 cdb[16];
  u8 priority;
  u8 parity_group_number;
  u64 stripe;
  u32 stripe_length;
  struct wcxc_transfer_status wcxc_transfer_status;
  u8 io_scratch[16];
  // The drive block an LBA+count command starts at and the blocks it names: set with the CDB by
  // preq_set_rw_cdb (or preq_adopt_cdb for a CDB built elsewhere), and read by every layer below
  // the mapper instead of decoding the CDB again. block_count is 0 for other commands.
  u64 block;
  u32 block_count;
  void* parity_buffer_address;
  u8 xor_read;  // PREQ_XOR_READ_PENDING: the completion XORs the data read into the buffer
  u8 xor_rd_count;
  u8 xor_align[2];
  u32 xor_work;
  physical_request* next_xor;
  u16 scsi_lun;
  u8 unrotated_drive_index;
  u8 xor_multiply_count;
  struct physical_transfer physical_transfer;
  u8 msix_vector;
  u8 retry_count;
  u8 reset_count;
  u8 recover_retry_count;
  u8 iop_error;
  u32 iop_residual;
  u32 timeout_value;
  // Fixed-format sense as the device returned it.
  u8 iop_sense_byte_0;
  u8 iop_sense_byte_1;
  u8 iop_sense_key;
  u8 iop_info_dword[4];
  u8 iop_sense_addl_length;
  u8 iop_sense_reserved[4];
  u8 iop_sense_code;
  u8 iop_sense_qual;
  u8 iop_sense_fru_code;
  u8 iop_sense_bit_pointer;
  u8 iop_sense_field_pointer;
  u8 iop_sense_product_unique;
  u8 iop_sense_align[38];
  // List links.
  physical_request* elevator_down;
  physical_request* next_stripe;
  physical_request* next_io;
  physical_request* next_free;
  physical_request* prev_outst;
  physical_request* next_outst;
  physical_request* next_complete;
  physical_request* next_recover;
  // Drive access: 1 when the SG list holds host buffers the physical layer maps for DMA.
  u8 sg_mapping_flag;
  // The drive's in-flight list (latency watch), under Elevator_Lock. A record is on it only while
  // in_flight_listed is 1: a zeroed record is off every list. send_time is the low-precision timer
  // at the send; PREQ_SEND_TIME_NONE when no timer runs.
  u8 in_flight_listed;
  physical_request* in_flight_next;
  physical_request* in_flight_prev;
  u32 send_time;
  // The time-out list (prev_outst / next_outst), under preq_timeout_Lock: while timeout_listed is
  // 1, timeout_value holds the deadline (a one_sec_tick value) and timeout_callback the handler
  // due at it. timeout_seconds is the time-out a pass-through or timed request asked for, kept
  // apart from the deadline so that a retry is sent with the same time-out again.
  u8 timeout_listed;
  void (*timeout_callback)(physical_request* request);
  u32 timeout_seconds;
  // The scheduler's list of requests waiting for their host data (global lock).
  physical_request* wait_next;
  physical_request* wait_prev;
  // The stripe lock the request's chain holds (io/stripe_lock.h), PREQ_STRIPE_LOCK_NONE when it
  // holds none.
  u16 stripe_lock_id;
};

static_assert(offsetof(physical_request, iop_sense_align) + 38 -
                  offsetof(physical_request, iop_sense_byte_0) ==
              PREQ_SENSE_SIZE);
static_assert(offsetof(physical_request, logical) == 16);

// Puts an LBA+count command in the request: its CDB (every other byte cleared), its length, its
// block and its block count. false, with the request untouched, when the opcode names no block
// range or the values do not fit its form.
[[nodiscard]] inline bool preq_set_rw_cdb(physical_request* p, u8 opcode, u64 lba, u32 count,
                                          u8 flags = 0) {
  const u8 length = hw::scsi_rw_build(p->cdb, opcode, lba, count, flags);
  if (length == 0) return false;
  p->cdb_length = length;
  p->block = lba;
  p->block_count = count;
  return true;
}

// The same in the smallest of the candidate forms (hw::SCSI_FORM_* bits) that holds the range.
[[nodiscard]] inline bool preq_set_rw_cdb_smallest(physical_request* p, hw::scsi_rw_kind kind,
                                                   u8 forms, u64 lba, u32 count, u8 flags = 0) {
  const hw::scsi_cdb_form form = hw::scsi_rw_smallest_form(forms, lba, count, flags);
  return form != hw::scsi_cdb_form::none &&
         preq_set_rw_cdb(p, hw::scsi_rw_opcode(kind, form), lba, count, flags);
}

// A CDB that arrives built (a pass-through): copied as it stands, and for an LBA+count command its
// block and count are read once into the request. Other commands keep the block the caller set.
inline void preq_adopt_cdb(physical_request* p, std::span<const u8> cdb) {
  const size_t n = cdb.size() < sizeof p->cdb ? cdb.size() : sizeof p->cdb;
  for (size_t i = 0; i < sizeof p->cdb; ++i) p->cdb[i] = i < n ? cdb[i] : u8{0};
  const hw::scsi_rw_cdb rw = hw::scsi_rw_decode(std::span<const u8>(p->cdb, n));
  p->block_count = rw.valid ? rw.count : 0;
  if (rw.valid) p->block = rw.lba;
}

inline u8 preq_stripe_operation(const physical_request* p) {
  return p->stripe_reject & PREQ_STRIPE_OPERATION_MASK;
}
inline void preq_set_stripe_operation(physical_request* p, u8 operation) {
  p->stripe_reject = static_cast<u8>((p->stripe_reject & ~PREQ_STRIPE_OPERATION_MASK) |
                                     (operation & PREQ_STRIPE_OPERATION_MASK));
}
inline u8 preq_reject_code(const physical_request* p) {
  return static_cast<u8>(p->stripe_reject >> PREQ_REJECT_CODE_SHIFT);
}

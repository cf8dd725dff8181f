// The error task's small services: the error classification tables, the stripe lock that
// regeneration takes, the single-sector reads and writes of regeneration and the search for a
// block's new data in a write sequence.
#include <array>
#include <cstring>

#include "firmware/drive/core/internal_command.h"
#include "firmware/io/completion.h"
#include "firmware/io/recovery/error_task.h"
#include "firmware/io/recovery/recovery_cdb.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_sense.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/scsi_status.h"
#include "hw/scsi.h"

namespace {

using namespace hw;

// Classifies drive errors and supplies the stripe locking, single-sector I/O and pending-write
// lookup that regeneration is built from. Sector reads and writes both go through
// regen_sector_command, which picks the command form and repeats recovery_command while
// retry_worth_it allows. They share recov_nexus, recover_logical and recover_physical, so the
// outcome of one command must be read before the next is started.
constexpr u16 ANY = 0xFFFF;
// The qualifier is held in 16 bits so that ANY (0xFFFF) cannot equal a real one-byte qualifier.
struct kcq_row {
  u8 key;
  u8 asc;
  u16 ascq;  // ANY: every qualifier
};
constexpr std::array<u8, 10> remappable_ascs{0x03, 0x0C, 0x10, 0x11, 0x12,
                                             0x13, 0x14, 0x16, 0x17, 0x18};
constexpr std::array<kcq_row, 8> remappable_track_error_list{{
    {3, 0x09, 0x00},
    {3, 0x15, 0x01},
    {3, 0x15, 0x03},
    {4, 0x01, 0x00},
    {4, 0x03, 0x00},
    {4, 0x09, ANY},
    {4, 0x15, 0x01},
    {4, 0x16, 0x00},
}};
// Matched against the drive's logged errors, not the current one: a current 3/15/01 meets the rule
// if, say, 1/44/00 is in the log, although 1/44/00 as the current error would not.
constexpr std::array<kcq_row, 11> remappable_track_error_preq{{
    {1, 0x1C, 0x00},
    {1, 0x44, 0x00},
    {2, 0x04, 0xF2},
    {3, 0x09, 0x00},
    {3, 0x15, 0x01},
    {3, 0x15, 0x03},
    {4, 0x01, 0x00},
    {4, 0x03, 0x03},
    {4, 0x09, ANY},
    {4, 0x15, 0x01},
    {4, 0x16, 0x16},
}};

template <size_t N>
bool matches(const std::array<kcq_row, N>& rows, u8 key, u8 asc, u8 ascq) {
  for (const kcq_row& r : rows)
    if (r.key == key && r.asc == asc && (r.ascq == ANY || r.ascq == ascq)) return true;
  return false;
}

constexpr u8 VENDOR_CODE_TRACK_ERRORS = 1;
constexpr u8 ERROR_KIND_SENSE = 1;
constexpr u32 REGEN_ATTEMPTS = 3;

// Repeats only a failure that another try could change: a medium error reported with a check
// condition is final, as is a request marked no-retry or a drive that is absent or not answering.
bool retry_worth_it(const physical_request* p, u32 d) {
  if (driver_status_ok(p->driver_status)) return false;
  if (p->physical_transfer.flags & PT_FLAG_NO_RETRY) return false;
  if (p->iop_error == IOP_ERR_NOT_ANSWERING) return false;
  if (!recovery_drive_present(d)) return false;
  u8 key = 0;
  get_sense_info(p, &key, nullptr, nullptr, nullptr, nullptr);
  return !(scsi_status_is_check_condition(p->iop_scsi_status) && key == SK_MEDIUM_ERROR);
}

// One sector through recov_nexus, up to three attempts.
u8 regen_sector_command(u32 d, u64 block, bool write, void* buffer, u8 parameter) {
  if (!buffer) return DRIVER_STATUS_FAILED;
  // The 10-byte commands carry a 32-bit block address. Block 0xFFFFFFFE still uses them, while
  // 0xFFFFFFFF and above take the 16-byte form.
  const bool wide = block + 1 > 0xFFFFFFFFull;
  const u8 op =
      write ? (wide ? SCSI_WRITE_16 : SCSI_WRITE_10) : (wide ? SCSI_READ_16 : SCSI_READ_10);
  u8 s = DRIVER_STATUS_FAILED;
  for (u32 attempt = 0; attempt < REGEN_ATTEMPTS; ++attempt) {
    s = recovery_command(d, op, parameter, buffer, RECOVERY_SECTOR_BYTES, block);
    if (!retry_worth_it(recover_physical, d)) break;
  }
  return s;
}

}  // namespace

u8 recovery_command(u32 d, u8 opcode, u8 parameter, void* buffer, u32 length, u64 lba) {
  if (!recover_logical || !recover_physical) return DRIVER_STATUS_FAILED;
  return ic_wait_command_in(recov_nexus, d, recover_logical, recover_physical, opcode, parameter,
                            buffer, length, lba);
}

// Presence changes under the global lock (hot removal, failing a drive).
bool recovery_drive_present(u32 d) {
  if (d >= DRIVE_PARAMS_COUNT) return false;
  mrv_guard g;
  return drive_params[d].drive_present;
}

bool recovery_drive_going_away(u32 d) {
  constexpr u8 going_away = DEVSTATE_REMOVAL_PENDING | DEVSTATE_FAILED;
  mrv_guard g;
  const pal_device_info* e = d < PAL_MAX_DEVICES ? pal_entry(d) : nullptr;
  return e && (e->DevState & going_away);
}

u8 remappable_media_error(u8 asc) {
  for (u8 a : remappable_ascs)
    if (a == asc) return 1;
  return 0;
}

bool track_error_rule(u32 d, u8 key, u8 asc, u8 ascq) {
  if (d >= DRIVE_PARAMS_COUNT) return false;
  const drive_parms& p = drive_params[d];
  if (p.rpm == 1 || p.vendor_code != VENDOR_CODE_TRACK_ERRORS) return false;
  if (!matches(remappable_track_error_list, key, asc, ascq)) return false;
  const drive_error_log& h = p.error_log;
  const u32 logged = h.errors_logged;
  if (logged == 0) return false;
  const u32 kept = logged < DRIVE_ERROR_LOG_ENTRIES ? logged : DRIVE_ERROR_LOG_ENTRIES;
  // Once the log has wrapped, the oldest entry sits where the next one would go. If it held 8
  // entries, 10 logged errors would start the walk at entry 2.
  const u32 oldest = logged < DRIVE_ERROR_LOG_ENTRIES ? 0 : logged % DRIVE_ERROR_LOG_ENTRIES;
  for (u32 i = 0; i < kept; ++i) {
    const drive_error_log_entry& e = h.entries[(oldest + i) % DRIVE_ERROR_LOG_ENTRIES];
    if (e.error_type != ERROR_KIND_SENSE) continue;
    if (matches(remappable_track_error_preq, e.sense_key, e.sense_code, e.qualifier)) return true;
  }
  return false;
}

u8 regen_lock_stripe(physical_request* R, u8 unit, u8* held, u16* token) {
  *held = 0;
  *token = STRIPE_LOCK_NONE;
  logical_request* L = R->logical;
  if (L && (L->request_type & RT_OWN_STRIPE_LOCK)) return 0;
  u16 id = STRIPE_LOCK_NONE;
  // A null result means no other lock is in the way. An id is then returned only if a lock was
  // really taken, and *held tells the caller whether it has one to release.
  const stripe_lock* c = lock_unlocked_st_internal(R->stripe, R->stripe_length, unit, 1, L, &id);
  if (!c) {
    *held = id != STRIPE_LOCK_NONE;
    *token = id;
    return 0;
  }
  // The request's own logical request already holds the stripe, so the task goes on with *held at
  // 0 and must not release that lock.
  if (c->owner == L) return 0;
  {
    // The guard's scope closes before the sleep, so this guard does not keep mrv_lock while the
    // task waits. After a return of 1 the request belongs to the queue again.
    mrv_guard g;
    queue_recovery(R);
  }
  (void)OS_sleep(1);
  return 1;
}

u8 regen_read_sector(u32 d, u64 block, u32 offset, u8 use_read_buffer) {
  if (!recovery_buffer_address) return DRIVER_STATUS_FAILED;
  // The sum is made in 64 bits because a 32-bit one could wrap: offset 0xFFFFFF00 plus 512 would
  // become 256 and pass. The last offset accepted is 523776.
  if (u64{offset} + RECOVERY_SECTOR_BYTES > u64{RECOVERY_BUFFER_SECTORS} * RECOVERY_SECTOR_BYTES)
    return DRIVER_STATUS_FAILED;
  if (!use_read_buffer)
    return regen_sector_command(d, block, false, recovery_buffer_address + offset, 0);
  if (!recovery_read_address ||
      u64{offset} + RECOVERY_SECTOR_BYTES > u64{recovery_read_buffer_size} * RECOVERY_SECTOR_BYTES)
    return DRIVER_STATUS_FAILED;
  // The sector lands in the read buffer and is the XOR source for the recovery buffer.
  recover_physical->parity_buffer_address = recovery_buffer_address + offset;
  return regen_sector_command(d, block, false, recovery_read_address + offset, ICB_XOR_READ);
}

u8 regen_write_sector(u32 d, u64 block) {
  return regen_sector_command(d, block, true, recovery_buffer_address, 0);
}

u8 write_request_sector(const physical_request* m, u64 block, u32 out[2]) {
  out[0] = out[1] = 0;
  if (m->drive == m->parity_drive || m->operation_type != DISK_OPERATION ||
      !cdb_is_write(m->cdb[0]))
    return 0;
  const cdb_range r = cdb_block_range(m);
  // Subtracting after the lower bound check avoids forming first + count, which could overflow.
  if (block < r.first || block - r.first >= r.count) return 0;
  // Byte offset of the block in the request's data, reduced by each element passed. With two
  // 4096-byte elements, the tenth block starts at 4608, skips the first element and lands 512
  // bytes into the second.
  u64 at = (block - r.first) * RECOVERY_SECTOR_BYTES;
  const physical_transfer& t = m->physical_transfer;
  const u32 n = t.sg_count < PREQ_SG_INLINE ? t.sg_count : PREQ_SG_INLINE;
  for (u32 i = 0; i < n; ++i) {
    const sg_descriptor& e = t.sg_array[i];
    if (at >= e.length) {
      at -= e.length;
      continue;
    }
    // The caller gets a single address, so a sector split across two elements cannot be described
    // and ends in the lockup below, as does one beyond the inline elements.
    if (at + RECOVERY_SECTOR_BYTES > e.length) break;
    const u64 address = e.address + at;
    out[0] = static_cast<u32>(address);
    out[1] = static_cast<u32>(address >> 32);
    return 1;
  }
  UART_Print(0, "IBIWS: Unexpected S/G list, lreq=0x%p, sg_count=%u\n",
             static_cast<void*>(m->logical), t.sg_count);
  HAL_LockUp(LU_WRITE_SEQUENCE, t.sg_count, nullptr, __func__, __FILE__, __LINE__);
  return 0;
}

u8 is_block_in_write_sequence(u32 drive, u64 block, physical_request* first, u32 out[2]) {
  out[0] = out[1] = 0;
  // A parity write carries no drive's new data: the mapper links a row's parity write after its
  // data writes, so the walk passes over it and goes on with the data writes.
  for (const physical_request* m = first; m; m = m->next_request) {
    if (m->drive == m->parity_drive || (drive != WRITE_SEQUENCE_ANY_DRIVE && m->drive != drive))
      continue;
    // The first match in link order wins. A miss zeroes out again, so nothing stale is left when
    // the walk ends.
    if (write_request_sector(m, block, out)) return 1;
  }
  return 0;
}

u32 handle_link_fault(physical_request*) { return 0; }

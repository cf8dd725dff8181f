// VERIFY(10), (12), (16) and the 6-byte form of the volumes: the range is read through the
// unit's mapper as an internal volume read, chunk by chunk under a stripe lock, and, with byte
// checking, compared with the host's data.
//
// The handler runs in PARSE. While it waits for a stripe lock or for its read it lets PARSE's
// own queues (retries, requests queued for dispatch) run, one tick at a time: a retry of its read,
// or of the request that holds the lock it waits for, runs on those queues.
#include <atomic>
#include <cstring>

#include "firmware/hal/hal_dma.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/io/map_request.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/xrram.h"

using namespace hw;

namespace {

// Byte-check modes of CDB byte 1 bits 1-2.
constexpr u8 BYTCHK_SHIFT = 1;
constexpr u8 BYTCHK_MASK = 0x3;
constexpr u8 BYTCHK_WHOLE_RANGE = 1;  // count blocks of host data
constexpr u8 BYTCHK_ONE_BLOCK = 3;    // one host block against every block of the range

constexpr u8 VERIFY_READ_RETRIES = 3;
// An internal volume read that takes no stripe lock of its own: the handler holds the chunk's.
constexpr u32 VERIFY_READ_TYPE = LREQ_RT_VOLUME | REQUEST_NO_LOCK;

// Group numbers and protection fields that VERIFY does not support.
bool verify_fields_refused(const u8* cdb) {
  if (cdb[1] & 0xE0) return true;  // VRPROTECT
  if (cdb[0] == SCSI_VERIFY_10 && (cdb[6] & 0x1F)) return true;
  if (cdb[0] == SCSI_VERIFY_16 && (cdb[14] & 0x1F)) return true;
  return false;
}

void one_tick() {
  dispatch_ready_logicals();
  (void)OS_sleep(1);
}

// A transfer buffer for the life of the command.
class xr_buffer {
 public:
  explicit xr_buffer(u32 sectors) : data_(static_cast<u8*>(XRRAM_Alloc(sectors, &desc_, 1))) {}
  ~xr_buffer() {
    if (data_) XRRAM_Free(desc_);
  }
  xr_buffer(const xr_buffer&) = delete;
  xr_buffer& operator=(const xr_buffer&) = delete;
  u8* get() const { return data_; }

 private:
  mem_block_desc* desc_ = nullptr;
  u8* data_;
};

struct read_wait {
  std::atomic<u32> done{0};
  u8 status = 0;
};

u32 read_done(logical_request*, void* wait, u32 status) {
  auto* w = static_cast<read_wait*>(wait);
  w->status = static_cast<u8>(status);
  w->done.store(1, std::memory_order_release);
  return CALLBACK_RESULT_KEPT;
}

// Reads [block, block + n) of the unit into `into` under the range's stripe lock; answers the
// read's status.
u8 read_chunk(u8 unit, u64 block, u32 n, u8* into) {
  logical_request* C = alloc_logical_request();
  if (!C) return LREQ_STATUS_FAILED;
  read_wait wait;
  C->unit = unit;
  C->command = CMD_READ;
  C->request_type = VERIFY_READ_TYPE;
  C->block = block;
  C->block_count = n;
  C->retry_count = VERIFY_READ_RETRIES;
  C->status = 0;
  C->wake_id = LREQ_WAKE_NONE;
  C->sg = C->simple_array;
  C->sg_count = 1;
  C->flags |= LREQ_FLAG_CONTROLLER_DATA;
  C->simple_array[0] = {reinterpret_cast<u64>(into), n * LREQ_BLOCK_BYTES, 0};
  C->callback = read_done;
  C->private_data = &wait;
  u16 id = STRIPE_LOCK_NONE;
  while (lock_unlocked_st_internal(block, n, unit, 1, C, &id) != nullptr || id == STRIPE_LOCK_NONE)
    one_tick();
  execute_logical_request(C);
  while (!wait.done.load(std::memory_order_acquire)) one_tick();
  unlock_stripe(block, n, unit, get_logical_data(unit), id);
  free_logical_request(C);
  return wait.status;
}

// The host data XORed into what was read: true when they are equal.
bool same_data(const u8* host, u8* read, u32 bytes) {
  wcxc_transfer_status done{};
  done.sequence_count = 1;
  if (DMA_SimpleMove(HAL_DMA_XFER_SYNCHRONOUS | HAL_DMA_XFER_XOR, reinterpret_cast<u64>(host),
                     reinterpret_cast<u64>(read), bytes, &done) != HAL_DMA_OK ||
      done.status != 0)
    return false;
  return XOR_ZeroCheck(read, bytes, 0) != 0;
}

void fail(logical_request* L, u8 status, u8 key, u8 asc) {
  L->status = status;
  scsi_check_condition(L, key, asc, 0);
}

}  // namespace

u32 scsi_VerifyData(logical_request* L) {
  if (scsi_is_controller_lun(L)) return scsi_invalid_command(L);
  if (!ris_loaded() || L->unit >= RIS_UNITS) {
    L->status = LREQ_STATUS_INVALID;
    scsi_check_condition(L, SK_ILLEGAL_REQUEST, ASC_LUN_NOT_SUPPORTED, 0);
    return 1;
  }
  u64 lba = 0;
  u32 count = 0;
  if (!scsi_cdb_to_lba(L->cdb, &lba, &count)) return scsi_invalid_command(L);
  const u8* ld = get_logical_data(L->unit);
  const u8 state = ld_byte(ld, LD_VOLUME_STATE);
  if (!valid_unit_state_for_io(state)) {
    build_volume_state_specific_sense_data(L, state);
    L->status = LREQ_STATUS_FAILED;
    return 1;
  }
  const u64 capacity = zbytes::le64(ld + LD_BLOCKS_ON_VOLUME);
  if (lba > capacity || lba + count > capacity) {
    L->status = LREQ_STATUS_INVALID;
    scsi_check_condition(L, SK_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE, 0);
    return 1;
  }
  if (count == 0) return 1;
  if (verify_fields_refused(L->cdb) || count > get_xrram_max_alloc_size_in_sectors() / 2)
    return scsi_refuse_field(L, true);
  return verify_read_range(L, lba, count);
}

u32 verify_read_range(logical_request* L, u64 lba, u32 count) {
  const u8 mode = (L->cdb[1] >> BYTCHK_SHIFT) & BYTCHK_MASK;
  const bool compare = mode == BYTCHK_WHOLE_RANGE || mode == BYTCHK_ONE_BLOCK;
  xr_buffer host(count), read(count);
  if (!host.get() || !read.get()) return scsi_refuse_field(L, true);
  const u32 chunk = mode == BYTCHK_ONE_BLOCK ? 1 : count;
  // A host list shorter than the data the mode compares with refuses the command before any
  // block is read.
  const u32 host_bytes = (mode == BYTCHK_ONE_BLOCK ? 1 : count) * LREQ_BLOCK_BYTES;
  if (compare && scsi_host_buffer_size(L) < host_bytes) return scsi_refuse_field(L, true);
  if (mode == BYTCHK_ONE_BLOCK && scsi_copy_from_host(L, host.get(), host_bytes) != host_bytes)
    return scsi_refuse_field(L, true);
  for (u32 done = 0; done < count; done += chunk) {
    const u8 status = read_chunk(L->unit, lba + done, chunk, read.get());
    if (lreq_status_ok(status)) {
      if (mode == BYTCHK_WHOLE_RANGE &&
          scsi_copy_from_host(L, host.get(), host_bytes) != host_bytes)
        return scsi_refuse_field(L, true);
      if (compare && !same_data(host.get(), read.get(), chunk * LREQ_BLOCK_BYTES)) {
        fail(L, LREQ_STATUS_FAILED, SK_MISCOMPARE, ASC_MISCOMPARE);
        return 1;
      }
      if (status != 0) {
        fail(L, LREQ_STATUS_RECOVERED, SK_RECOVERED_ERROR, ASC_RECOVERED_DATA);
        return 1;
      }
      L->status = 0;
      continue;
    }
    // The read's failure may have taken the unit out of service: the host hears of that.
    const u8* ld = get_logical_data(L->unit);
    const u8 state = ld ? ld_byte(ld, LD_VOLUME_STATE) : VOLUME_STATE_FAILED;
    if (valid_unit_state_for_io(state)) {
      fail(L, LREQ_STATUS_FAILED, SK_MEDIUM_ERROR, ASC_UNRECOVERED_READ);
    } else {
      build_volume_state_specific_sense_data(L, state);
      L->status = LREQ_STATUS_FAILED;
    }
    return 1;
  }
  return 1;
}

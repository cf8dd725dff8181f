// Volume reads and writes in PARSE: the checks against the configuration and the unit, the
// first-write bookkeeping, the active-request counts and the hand-off to the unit's mapper.
#include <algorithm>

#include "firmware/io/cache_entry.h"
#include "firmware/io/completion.h"
#include "firmware/io/host_entry.h"
#include "firmware/io/io_exec.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/io/ris_entry.h"
#include "firmware/io/volume_zones.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/tasks.h"

using namespace hw;

namespace {

constexpr u8 UNIT_PHYSICAL_DRIVE = 0x80;
constexpr u8 UNIT_FLAG_EJECTED = 0x40;
constexpr u32 SURFACE_RESCAN_BYTE = 2;
// Host ranges that end below this go through the cache.
constexpr u64 CACHE_RANGE_END = 1ull << 61;
constexpr u8 CACHE_RESULT_FAILED = 0x1;
constexpr u8 CACHE_RESULT_COMPLETE = 0x2;
constexpr u8 CACHE_RESULT_CHILD = 0x8;

// Hands a host read or write to the cache. Answers the request the caller goes on with: the
// request itself, the read-ahead the cache built in its place, or null when the cache completed
// or keeps the request.
logical_request* through_cache(logical_request* L) {
  const u8 r = cache_io.cache_process_host_request(L, L->unit);
  if (r == 0) return L;
  // Read before the completion, which may free the request.
  logical_request* child = (r & CACHE_RESULT_CHILD) ? L->cache.child : nullptr;
  if (r & CACHE_RESULT_COMPLETE) {
    if (r & CACHE_RESULT_FAILED) {
      L->status = LREQ_STATUS_FAILED;
      sob_alert("Cache Request Failed, cache_op_status=0x%X CacheDMAStatus=0x%X\n",
                static_cast<u32>(r), static_cast<u32>(L->wcxc_transfer_status.flags));
      if (!(L->wcxc_transfer_status.flags & LREQ_DMA_NO_WAIT_PENDING))
        logical_request_complete(L);
      else
        cache_logical_complete(L);
    } else {
      cache_logical_complete(L);
    }
  }
  if (!child) return nullptr;
  child->lreq_log_enabled = load_relaxed(IoPathVars.lreq_logging);
  return child;
}

// Refuses with fixed-format sense K/A/00 (host requests) or only a status; finished.
u32 reject(logical_request* L, u8 key, u8 asc) {
  L->status = LREQ_STATUS_INVALID;
  if (L->request_type & LREQ_RT_HOST) host_io.scsi_check_condition(L, key, asc, 0);
  return 1;
}

void count_active(std::atomic<u32>& counter, u8 unit) {
  counter.fetch_add(1, std::memory_order_relaxed);
  CompletionVars.unit_active_requests[unit].fetch_add(1, std::memory_order_relaxed);
}

void clear_mask(u8* ld, u32 mask, u16 zones) {
  if (zones) ld_set_word(ld, mask, static_cast<u16>(ld_word(ld, mask) & ~zones));
}

// Clears the zones a request touched (from both masks for a write, from the no-access mask for
// a read) and counts the volume's first write. The record changes under the global lock: a
// failing member's task recomputes, prints and saves the unit under it meanwhile.
void clear_zones(u8* ld, u16 zones, bool write, bool first_write) {
  mrv_guard lock;
  clear_mask(ld, LD_NO_ACCESS_YET_ZONES, zones);
  if (write) clear_mask(ld, LD_NO_WRITE_YET_ZONES, zones);
  if (first_write) {
    IoPathVars.first_write_seen.store(1, std::memory_order_relaxed);
    zbytes::put_le32(ld + LD_SURFACE_WRITE_COUNT, zbytes::le32(ld + LD_SURFACE_WRITE_COUNT) + 1);
  }
}

}  // namespace

u32 logical_read_write(logical_request* L) {
  if (L->request_type & LREQ_RT_CONTROLLER) return host_io.scsi_invalid_command(L);
  // Physical drives addressed directly are served by the pass-through path.
  if (L->unit & UNIT_PHYSICAL_DRIVE) return host_io.direct_scsi_access(L);
  if (!ris_loaded() || load_relaxed(RunFlags.abnormal_volume_state))
    return reject(L, SK_ILLEGAL_REQUEST, ASC_NO_CONFIGURATION);
  u8* ld = get_logical_data(L->unit);
  if (!ld) return reject(L, SK_ILLEGAL_REQUEST, ASC_LUN_NOT_SUPPORTED);
  if (!(L->request_type & LREQ_RT_INTERNAL) || !load_relaxed(IoPathVars.expand_needed))
    IoPathVars.volume_io_seen.store(1, std::memory_order_relaxed);
  if (L->request_type & LREQ_RT_HOST) IoPathVars.host_activity_seen.store(1, std::memory_order_relaxed);
  if (zbytes::le32(ld + LD_MISCELLANEOUS_UNIT_FLAGS) & MUF_CONFIG_NOT_SUPPORTED) {
    host_io.build_volume_state_specific_sense_data(L, VOLUME_STATE_CONFIG_NOT_SUPPORTED);
    return 1;
  }
  const u64 end = L->block + L->block_count;
  // While the unit's data moves, a request may lie in either layout's range; the layout it is
  // mapped with bounds it below.
  const bool moving = ris_expand_pending(L->unit);
  const u8* cur = moving ? get_current_logical_data(L->unit) : nullptr;
  const u64 limit = std::max(zbytes::le64(ld + LD_BLOCKS_ON_VOLUME),
                             cur ? zbytes::le64(cur + LD_BLOCKS_ON_VOLUME) : 0);
  if (end > limit || end <= L->block) return reject(L, SK_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
  const u8 state = ld_byte(ld, LD_VOLUME_STATE);
  if (!valid_unit_state_for_io(state)) {
    host_io.build_volume_state_specific_sense_data(
        L, (ld[LD_UNIT_FLAGS] & UNIT_FLAG_EJECTED) ? VOLUME_STATE_EJECTED : state);
    return 1;
  }

  // A request executed again (a retry, or after a wait in the cache) was counted the first time.
  if ((L->request_type & LREQ_RT_HOST) && L->host.latency_sample &&
      !(L->request_type & (LREQ_RT_RETRIED | LREQ_RT_CACHE_RETRIED)) &&
      load_relaxed(RunFlags.pms_running))
    diag_io.pms_count_logicals(L);
  // A write to a write-protected volume, or a read of one whose reads are refused, is refused
  // below and never reaches the cache.
  const u8 surface0 = ld_byte(ld, LD_SURFACE);
  const bool refused = (L->command == CMD_READ && (surface0 & SURFACE_READ_REFUSED)) ||
                       (L->command != CMD_READ && (surface0 & SURFACE_WRITE_PROTECTED));
  if ((L->request_type & LREQ_RT_HOST) && end < CACHE_RANGE_END && !refused) {
    L = through_cache(L);
    if (!L) return 0;
  }

  const bool host = L->request_type & LREQ_RT_HOST;
  const u8 unit = L->unit;
  // The surface bytes are read whole: a failing drive's state change rewrites them under the
  // global lock while requests are mapped.
  auto surface = [ld](u32 i) { return ld_byte(ld, LD_SURFACE + i); };
  if (L->command == CMD_WRITE_THROUGH) L->command = CMD_WRITE;
  // A request the host did not send is counted as active only when its flags ask for it; its
  // owner undoes the count.
  const bool counted = host || (L->flags & LREQ_FLAG_COUNT_ACTIVE);
  if (L->command == CMD_WRITE) {
    if (surface(0) & SURFACE_WRITE_PROTECTED)
      return reject(L, SK_DATA_PROTECT, ASC_WRITE_PROTECTED);
    const u16 not_written = ld_word(ld, LD_NO_WRITE_YET_ZONES);
    const u16 zones = not_written ? map_lba_range_to_nwy_zones(ld, L->block, L->block_count) : 0;
    const bool first_write = !load_relaxed(IoPathVars.first_write_seen);
    if ((zones & not_written) || first_write || surface(SURFACE_RESCAN_BYTE) != 0) {
      clear_zones(ld, zones, true, first_write);
      // The notice ends the scan hold: without it the hold stays and every write saves.
      bkgnd_pal.surface_notify_write_occurred();
      ris_io.save_ris();
    }
    if (counted) {
      L->request_type |= LREQ_RT_ACTIVE_WRITE;
      count_active(CompletionVars.active_write_thru_count, unit);
      if (host) L->callback = write_thru_complete_cb;
    }
  } else if (L->command == CMD_READ) {
    if (surface(0) & SURFACE_READ_REFUSED) return reject(L, SK_DATA_PROTECT, ASC_READ_REFUSED);
    const u16 not_accessed = ld_word(ld, LD_NO_ACCESS_YET_ZONES);
    if (not_accessed && !(L->request_type & LREQ_RT_INTERNAL)) {
      const u16 zones = map_lba_range_to_nwy_zones(ld, L->block, L->block_count) & not_accessed;
      if (zones) {
        clear_zones(ld, zones, false, false);
        if (load_relaxed(IoPathVars.first_write_seen)) ris_io.save_ris();
      }
    }
    if (counted) {
      L->request_type |= LREQ_RT_ACTIVE_READ;
      count_active(CompletionVars.active_host_read_count, unit);
      if (host) L->callback = host_read_complete_cb;
    }
  }
  // A unit whose data moves to a new layout: each request is mapped with the layout that holds
  // its blocks now.
  const u8* layout = ld;
  L->layout = nullptr;
  if (moving && bkgnd_drive.logical_request_to_logical_data)
    if (const u8* chosen = bkgnd_drive.logical_request_to_logical_data(L)) layout = chosen;
  if (layout != ld) L->layout = layout;
  if (end > zbytes::le64(layout + LD_BLOCKS_ON_VOLUME))
    return reject(L, SK_ILLEGAL_REQUEST, ASC_LBA_OUT_OF_RANGE);
  return map_volume_request(L, layout);
}

u32 quiesce_other_host_requests(logical_request* L, u32 cease_cache) {
  const u32 allowed = L ? 1 : 0;
  // In PARSE the wait would hold every later command behind the slowest request in flight, and
  // one that the drive error ladder works on takes a minute: the management sense commands,
  // which read only memory, are answered meanwhile; other commands wait for the quiesce to end.
  const bool in_parse = current_task_id() == TASK_PARSE;
  while (logical_io_count() > allowed) {
    dispatch_ready_logicals();
    if (in_parse) parse_state_queries();
    OS_sleep(1);
  }
  // Without a write cache there is nothing to cease: the cache is always quiet.
  (void)cease_cache;
  return 1;
}

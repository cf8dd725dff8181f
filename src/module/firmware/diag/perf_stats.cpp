// The performance statistics: the live counters, the counting entries of the I/O paths, and the
// record the host reads.
#include "firmware/diag/perf_stats.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "firmware/diag/diag_services.h"
#include "firmware/diag/periodic_sampling.h"
#include "firmware/io/cache_entry.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/io/pms_fields.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/xrram.h"
#include "interface/byteorder.h"
#include "firmware/pal/drive_params.h"
#include "hw/scsi.h"

using namespace pms;

namespace {

using counter = std::atomic<u32>;
constexpr auto relaxed = std::memory_order_relaxed;
constexpr u32 ALL_ONES = 0xFFFFFFFFu;
constexpr u32 TIMER_PER_TENTH = 10000;  // low-precision timer units in 0.1 s
constexpr u32 FORMAT_110 = 110, FORMAT_109 = 109, FORMAT_105 = 105;
constexpr u32 UNIT_COUNTS = (u32{DRIVES} << 16) | VOLUMES;  // u16 64 volumes, u16 32 drives

struct live_record {
  counter head[H_WORDS];
  counter vol[VOLUMES][V_WORDS];
  counter drv[DRIVES][D_WORDS];
  // Sums' wrap-arounds, the ends of the last read and write of each volume, each drive's last
  // completion (0 while it has nothing outstanding), the heartbeat's samples.
  counter latency_wraps;
  counter read_wraps[VOLUMES], write_wraps[VOLUMES], drive_wraps[DRIVES];
  std::atomic<u64> last_read_end[VOLUMES], last_write_end[VOLUMES];
  counter last_completion[DRIVES];
  counter timer_interrupts;
  counter last_tick_time;
};
live_record live;

// Counters saturate one below all ones: all ones means "not available".
void count(counter& c, u32 amount = 1) {
  u32 old = c.load(relaxed), sum;
  do {
    sum = old + amount;
    if (sum < old || sum == ALL_ONES) sum = ALL_ONES - 1;
  } while (!c.compare_exchange_weak(old, sum, relaxed));
}

// A latency sum wraps; the wraps are counted beside it.
void add_latency(counter& sum, counter& wraps, u32 latency) {
  if (sum.fetch_add(latency, relaxed) + latency < latency) wraps.fetch_add(1, relaxed);
}

void raise(counter& c, u32 v) {
  u32 old = c.load(relaxed);
  while (v > old && !c.compare_exchange_weak(old, v, relaxed)) {
  }
}

bool is_write(u8 command) { return command == CMD_WRITE || command == CMD_WRITE_THROUGH; }

const u8* volume_config(u32 unit) {
  if (unit >= VOLUMES || !ris_loaded()) return nullptr;
  const u8* ld = get_logical_data(unit);
  return ld_unit_used(ld) ? ld : nullptr;
}

u32 volume_flags(u32 unit) {
  const u8* ld = volume_config(unit);
  return ld ? 2 * zone_shift(zbytes::le64(ld + LD_BLOCKS_ON_VOLUME)) + 1 : 0;
}

// Advances the sample interval by the whole tenths since the last advance; the remainder is
// carried to the next one, so that the interval does not drift from the time that passed.
void advance_interval(u32 now) {
  const u32 last = live.last_tick_time.load(relaxed);
  const u32 tenths = (now - last) / TIMER_PER_TENTH;
  if (!tenths) return;
  live.last_tick_time.store(last + tenths * TIMER_PER_TENTH, relaxed);
  count(live.head[H_SAMPLE_INTERVAL], tenths);
}

void clear_locked(u32 now) {
  for (auto& c : live.head) c.store(0, relaxed);
  for (auto& row : live.vol)
    for (auto& c : row) c.store(0, relaxed);
  for (auto& row : live.drv)
    for (auto& c : row) c.store(0, relaxed);
  live.latency_wraps.store(0, relaxed);
  for (u32 v = 0; v < VOLUMES; ++v) {
    live.read_wraps[v].store(0, relaxed);
    live.write_wraps[v].store(0, relaxed);
    live.last_read_end[v].store(0, relaxed);
    live.last_write_end[v].store(0, relaxed);
    live.vol[v][V_FLAGS].store(volume_flags(v), relaxed);
  }
  for (u32 d = 0; d < DRIVES; ++d) {
    live.drive_wraps[d].store(0, relaxed);
    live.last_completion[d].store(0, relaxed);
  }
  live.timer_interrupts.store(0, relaxed);
  live.last_tick_time.store(now, relaxed);
  pms_record.percent_active.store(0, relaxed);
  pms_record.max_outstanding_comm_lists.store(0, relaxed);
  pms_record.logical_io_start_time.store(now, relaxed);
}

// The resource levels the heartbeat sums, in the order of the fixed fields from H_FREE_PHYSICAL.
static_assert(VOLUMES == CACHE_QUEUE_UNITS);

// `waiting`: per volume, its requests that wait on the write cache's lists (the I/O path does not
// count them as outstanding).
void current_levels(u32* out, u32* waiting) {
  out[H_FREE_PHYSICAL] = physical_requests_available();
  out[H_FREE_LOGICAL] = logical_requests_available();
  out[H_FREE_XBUF] = XRRAM_Avail();
  out[H_FREE_LARGEST_XBUF] = XRRAM_Largest();
  out[H_FREE_HEAP] = MEM_Avail(MEM_POOL_LPRAM);
  // The stripe-lock levels are not sampled yet: they stay 0.
  out[H_LOCKED_STRIPES] = 0;
  out[H_LOCKED_STRIPE_WAITING] = 0;
  out[H_CACHED_SECTORS] = 0;
  out[H_DIRTY_QUEUE] = 0;
  if (cache_io.pms_levels) cache_io.pms_levels(&out[H_CACHED_SECTORS], &out[H_DIRTY_QUEUE], waiting);
}
constexpr u32 SUMMED_LEVELS[] = {H_FREE_PHYSICAL, H_FREE_LOGICAL,  H_FREE_XBUF,
                                 H_FREE_LARGEST_XBUF, H_FREE_HEAP, H_LOCKED_STRIPES,
                                 H_LOCKED_STRIPE_WAITING, H_CACHED_SECTORS, H_DIRTY_QUEUE};

u32 average(u64 wraps, u32 sum, u32 n) {
  return n ? static_cast<u32>(((wraps << 32) + sum) / n) : 0;
}
u32 raw_sum(u32 wraps, u32 sum) { return (sum >> 7) | (wraps << 25); }

u32 get_word(const u8* out, u32 word) { return zbytes::le32(out + word * 4); }
void set_word(u8* out, u32 word, u32 v) { zbytes::put_le32(out + word * 4, v); }
u32 vol_word(u32 v, u32 i) { return VOLUME_DATA_AT / 4 + v * V_WORDS + i; }
u32 drv_word(u32 d, u32 i) { return DRIVE_DATA_AT / 4 + d * D_WORDS + i; }

// The live words as they stand, laid out as format 110; the caller holds the global lock.
void copy_live_locked(u8* out, u32 now) {
  os_assert_mrv_held();
  for (u32 i = 0; i < H_WORDS; ++i) set_word(out, i, live.head[i].load(relaxed));
  for (u32 v = 0; v < VOLUMES; ++v)
    for (u32 i = 0; i < V_WORDS; ++i) set_word(out, vol_word(v, i), live.vol[v][i].load(relaxed));
  for (u32 d = 0; d < DRIVES; ++d)
    for (u32 i = 0; i < D_WORDS; ++i) set_word(out, drv_word(d, i), live.drv[d][i].load(relaxed));
  u32 active = load_relaxed(pms_record.percent_active);
  if (load_relaxed(ParseVars.cmds) != 0)
    active += now - load_relaxed(pms_record.logical_io_start_time);
  set_word(out, H_PERCENT_ACTIVE, active);
  set_word(out, H_MAX_OUTSTANDING, load_relaxed(pms_record.max_outstanding_comm_lists));
}

// The fields that describe format 110, the volumes that exist and the drives' flags.
void describe_format_110(u8* out) {
  set_word(out, H_STRUCTURE_VERSION, FORMAT_110);
  set_word(out, H_PERCENT_BUSY, ALL_ONES);
  set_word(out, H_TOTAL_LENGTH, RECORD_BYTES);
  set_word(out, H_MAX_UNIT_COUNTS, UNIT_COUNTS);
  set_word(out, H_VOLUME_DATA_AT, VOLUME_DATA_AT);
  set_word(out, H_DRIVE_DATA_AT, DRIVE_DATA_AT);
  set_word(out, H_FIXED_LENGTH, FIXED_BYTES);
  set_word(out, H_ROW_SIZES, (u32{DRIVE_ROW} << 16) | VOLUME_ROW);
  u32 mask = 0;
  for (u32 v = 0; v < VOLUMES; ++v) {
    const bool exists = volume_config(v) != nullptr;
    if (exists && v < 32) mask |= 1u << v;
    set_word(out, vol_word(v, V_FLAGS), exists ? (get_word(out, vol_word(v, V_FLAGS)) | 1u) : 0);
  }
  set_word(out, H_VOLUME_MASK, mask);
  for (u32 d = 0; d < DRIVES; ++d) {
    const bool present = drive_params[d].drive_present != 0;
    const bool in_use = present && configured(d);
    set_word(out, drv_word(d, D_FLAGS), (in_use ? 1u : 0u) | (present ? 2u : 0u));
  }
}
u32 per_mille(u32 value, u32 interval) {
  return interval ? static_cast<u32>(std::min<u64>(u64{value} / (u64{interval} * 10), 1000)) : 0;
}

}  // namespace

// ---- counting ----------------------------------------------------------------------------------

void pms_calculate_cmdlist_latency(lreq_host_command* header) {
  const u32 latency = OS_LP_Timer() - header->start_time;
  add_latency(live.head[H_COMMAND_LATENCY], live.latency_wraps, latency);
  count(live.head[H_COMMAND_COUNT]);
}

void pms_count_logicals(const logical_request* L) {
  const u32 unit = L->unit;
  if (unit >= VOLUMES) return;
  const bool write = is_write(L->command);
  if (!write && L->command != CMD_READ) return;
  counter* row = live.vol[unit];
  const u32 n = L->block_count;
  count(row[write ? V_WRITES : V_READS]);
  count(row[write ? V_SECTORS_WRITTEN : V_SECTORS_READ], n);
  if (const u8* ld = volume_config(unit); ld && n >= 2) {
    const u32 strip = zbytes::le16(ld + LD_DISTRIBUTION_FACTOR);
    if (strip >= n && strip - static_cast<u32>(L->block % strip) < n)
      count(row[write ? V_UNALIGNED_WRITES : V_UNALIGNED_READS]);
  }
  std::atomic<u64>& end = write ? live.last_write_end[unit] : live.last_read_end[unit];
  if (end.exchange(L->block + n, relaxed) != L->block)
    count(row[write ? V_NON_SEQ_WRITES : V_NON_SEQ_READS]);
}

void pms_calculate_logical_latency(const logical_request* L) {
  const u32 unit = L->unit;
  if (unit >= VOLUMES) return;
  const bool write = is_write(L->command);
  if (!write && L->command != CMD_READ) return;
  count(live.head[H_LOGICAL_REQUEST_COUNT]);
  counter* row = live.vol[unit];
  const u32 latency = OS_LP_Timer() - L->host.start_time;
  add_latency(row[write ? V_WRITE_LATENCY : V_READ_LATENCY],
              write ? live.write_wraps[unit] : live.read_wraps[unit], latency);
  raise(row[write ? V_MAX_WRITE_LATENCY : V_MAX_READ_LATENCY], latency);
  count(row[(write ? V_WRITE_BY_SIZE : V_READ_BY_SIZE) + size_bucket(L->block_count)]);
  const u32 shift = row[V_FLAGS].load(relaxed) >> 1;
  const u64 zone = std::min<u64>(L->block >> shift, ZONES - 1);
  count(row[(write ? V_WRITE_BY_ZONE : V_READ_BY_ZONE) + zone]);
}

void pms_count_physical(u32 drive, u8 opcode, u32 outstanding) {
  if (drive >= DRIVES) return;
  counter* row = live.drv[drive];
  if (opcode == hw::SCSI_READ_10 || opcode == hw::SCSI_READ_16) count(row[D_READS]);
  if (opcode == hw::SCSI_WRITE_10 || opcode == hw::SCSI_WRITE_16) count(row[D_WRITES]);
  raise(row[D_MAX_QUEUE_DEPTH], outstanding);
}

void pms_calculate_physical_latency(physical_request* r) {
  const u32 d = r->actual_drive;
  if (d >= DRIVES) return;
  const u32 now = OS_LP_Timer();
  counter* row = live.drv[d];
  const u32 latency = now - r->start_time;
  add_latency(row[D_LATENCY], live.drive_wraps[d], latency);
  raise(row[D_MAX_LATENCY], latency);
  const u32 last = live.last_completion[d].load(relaxed);
  if (last) raise(row[D_MAX_WAIT_BETWEEN_COMPLETIONS], now - last);
  live.last_completion[d].store(pal_drive_outstanding(d) ? (now ? now : 1) : 0, relaxed);
}

void pms_timer_tick() {
  {
    // A read advances the interval too, under the same lock.
    mrv_guard lock;
    advance_interval(OS_LP_Timer());
  }
  live.head[H_PERCENT_BUSY].store(ALL_ONES, relaxed);
  if (!load_relaxed(RunFlags.pms_running)) return;
  count(live.timer_interrupts);
  u32 levels[H_WORDS] = {};
  u32 waiting[VOLUMES] = {};
  current_levels(levels, waiting);
  for (u32 h : SUMMED_LEVELS) count(live.head[h], levels[h]);
  for (u32 v = 0; v < VOLUMES; ++v) {
    const u32 depth = load_relaxed(CompletionVars.unit_active_requests[v]) + waiting[v];
    if (depth) count(live.vol[v][V_QUEUE_DEPTH], depth);
  }
}

void pms_count_cache(u32 unit, u32 item, u32 amount) {
  if (item == PMS_CACHE_TRANSFER_WAIT) {
    count(live.head[H_PERCENT_WAITING_DMA], amount);
    return;
  }
  if (unit >= VOLUMES) return;
  counter* row = live.vol[unit];
  switch (item) {
    case PMS_CACHE_HIT:
      count(row[V_CACHE_HITS], amount);
      break;
    case PMS_CACHE_MISS:
      count(row[V_CACHE_MISSES], amount);
      break;
    case PMS_CACHE_READ_AHEAD_SECTORS:
      count(row[V_READ_AHEAD_SECTORS], amount);
      break;
    case PMS_CACHE_POSTED_WRITE:
      count(row[V_POSTED_WRITES], amount);
      break;
    case PMS_CACHE_FLUSH_REQUEST:
      count(row[V_FLUSH_REQUESTS], amount);
      break;
    case PMS_CACHE_SECTORS_FLUSHED:
      count(row[V_SECTORS_FLUSHED], amount);
      break;
    case PMS_CACHE_FLUSH_READ_FILL:
      count(row[V_FLUSH_READ_FILLS], amount);
      break;
    default:
      break;
  }
}

// ---- the host's commands -----------------------------------------------------------------------

void pms_clear() {
  mrv_guard lock;
  clear_locked(OS_LP_Timer());
}

u32 pms_start() {
  if (!ris_loaded() || load_relaxed(RunFlags.pms_running)) return 16;
  pms_clear();
  RunFlags.pms_running.store(1, relaxed);
  return 0;
}

void pms_stop() {
  RunFlags.pms_running.store(0, relaxed);
  pms_clear();
}

void pms_reset() {
  RunFlags.pms_running.store(0, relaxed);
  clear_locked(0);
}

u32 pms_read_record(u8* out, u32 options) {
  if (!load_relaxed(RunFlags.pms_running)) return 0;
  // The record is built in `out` as format 110 and then cut to the format asked for.
  std::memset(out, 0, RECORD_BYTES);
  auto get = [out](u32 word) { return get_word(out, word); };
  auto set = [out](u32 word, u32 v) { set_word(out, word, v); };
  const auto vol = vol_word;
  const auto drv = drv_word;

  // The copy: the record's words, the wrap counters and the samples, under the global lock.
  u32 read_wraps[VOLUMES], write_wraps[VOLUMES], drive_wraps[DRIVES];
  u32 latency_wraps, ticks;
  {
    mrv_guard lock;
    const u32 now = OS_LP_Timer();
    advance_interval(now);
    copy_live_locked(out, now);
    for (u32 v = 0; v < VOLUMES; ++v) {
      read_wraps[v] = live.read_wraps[v].load(relaxed);
      write_wraps[v] = live.write_wraps[v].load(relaxed);
    }
    for (u32 d = 0; d < DRIVES; ++d) drive_wraps[d] = live.drive_wraps[d].load(relaxed);
    latency_wraps = live.latency_wraps.load(relaxed);
    ticks = live.timer_interrupts.load(relaxed);
    if (options & OPT_CLEAR) clear_locked(now);
  }

  // The fixed fields, the volumes and drives that exist.
  describe_format_110(out);

  if (options & OPT_RAW) {
    set(H_COMMAND_LATENCY, raw_sum(latency_wraps, get(H_COMMAND_LATENCY)));
    for (u32 v = 0; v < VOLUMES; ++v) {
      set(vol(v, V_READ_LATENCY), raw_sum(read_wraps[v], get(vol(v, V_READ_LATENCY))));
      set(vol(v, V_WRITE_LATENCY), raw_sum(write_wraps[v], get(vol(v, V_WRITE_LATENCY))));
    }
    for (u32 d = 0; d < DRIVES; ++d)
      set(drv(d, D_LATENCY), raw_sum(drive_wraps[d], get(drv(d, D_LATENCY))));
  } else {
    const u32 interval = get(H_SAMPLE_INTERVAL);
    set(H_PERCENT_ACTIVE, per_mille(get(H_PERCENT_ACTIVE), interval));
    set(H_PERCENT_WAITING_DMA, per_mille(get(H_PERCENT_WAITING_DMA), interval));
    set(H_COMMAND_LATENCY, average(latency_wraps, get(H_COMMAND_LATENCY), get(H_COMMAND_COUNT)));
    u32 levels[H_WORDS] = {};
    u32 waiting[VOLUMES] = {};
    if (!ticks) current_levels(levels, waiting);
    for (u32 h : SUMMED_LEVELS) set(h, ticks ? get(h) / ticks : levels[h]);
    for (u32 v = 0; v < VOLUMES; ++v) {
      set(vol(v, V_READ_LATENCY),
          average(read_wraps[v], get(vol(v, V_READ_LATENCY)), get(vol(v, V_READS))));
      set(vol(v, V_WRITE_LATENCY),
          average(write_wraps[v], get(vol(v, V_WRITE_LATENCY)), get(vol(v, V_WRITES))));
      set(vol(v, V_QUEUE_DEPTH),
          ticks ? get(vol(v, V_QUEUE_DEPTH)) / ticks
                : load_relaxed(CompletionVars.unit_active_requests[v]) + waiting[v]);
    }
    for (u32 d = 0; d < DRIVES; ++d)
      set(drv(d, D_LATENCY), average(drive_wraps[d], get(drv(d, D_LATENCY)),
                                     get(drv(d, D_READS)) + get(drv(d, D_WRITES))));
  }

  // The format: 110 whole; 109 and 105 with shorter volume rows moved down (every row moves to
  // a lower place than any row still to move, so they are moved in order).
  if ((options & OPT_FORMAT_109) && (options & OPT_FORMAT_110)) return RECORD_BYTES;
  const bool f109 = (options & OPT_FORMAT_109) != 0;
  const u32 length = f109 ? RECORD_109_BYTES : RECORD_105_BYTES;
  const u32 volume_at = f109 ? VOLUME_DATA_AT : VOLUME_DATA_AT_105;
  const u32 volume_row = f109 ? VOLUME_ROW_109 : VOLUME_ROW_105;
  const u32 drive_at = f109 ? DRIVE_DATA_AT_109 : DRIVE_DATA_AT_105;
  set(H_STRUCTURE_VERSION, f109 ? FORMAT_109 : FORMAT_105);
  set(H_TOTAL_LENGTH, length);
  set(H_VOLUME_DATA_AT, volume_at);
  set(H_DRIVE_DATA_AT, drive_at);
  set(H_ROW_SIZES, (u32{DRIVE_ROW} << 16) | volume_row);
  for (u32 v = 0; v < VOLUMES; ++v)
    std::memmove(out + volume_at + v * volume_row, out + VOLUME_DATA_AT + v * VOLUME_ROW,
                 volume_row);
  for (u32 d = 0; d < DRIVES; ++d)
    std::memmove(out + drive_at + d * DRIVE_ROW, out + DRIVE_DATA_AT + d * DRIVE_ROW, DRIVE_ROW);
  std::memset(out + length, 0, RECORD_BYTES - length);
  return length;
}

// ---- the console's dump ------------------------------------------------------------------------

// The tables describe the record as these words lay it out.
static_assert(pms_fields[H_ROW_SIZES].offset == H_ROW_SIZES * 4);
static_assert(pms_fields[H_WORDS].offset == VOLUME_DATA_AT && pms_fields[H_WORDS].width == VOLUME_ROW);
static_assert(pms_fields[H_WORDS + 1].offset == DRIVE_DATA_AT &&
              pms_fields[H_WORDS + 1].width == DRIVE_ROW);
static_assert(pms_vol_fields[V_COALESCED].offset == V_COALESCED * 4);
static_assert(pms_vol_fields[V_COALESCED + 4].offset == V_WRITE_BY_ZONE * 4 &&
              pms_vol_fields[V_COALESCED + 4].count == ZONES);
static_assert(pms_phys_fields[D_FLAGS].offset == D_FLAGS * 4);

u32 pms_calculate_percent_busy(const u8*) { return ALL_ONES; }

u32 dump_pms_record() {
  auto* record = static_cast<u8*>(__mem_alloc(MEM_POOL_LPRAM, 0, RECORD_BYTES));
  if (!record) {
    UART_Print(0, "No memory for the record\n");
    return pms_calculate_percent_busy(nullptr);
  }
  std::memset(record, 0, RECORD_BYTES);
  {
    mrv_guard lock;
    copy_live_locked(record, OS_LP_Timer());
  }
  describe_format_110(record);
  dump_data_struct(record, RECORD_BYTES, pms_fields, 0, 0);
  const u32 busy = pms_calculate_percent_busy(record);
  __mem_free(MEM_POOL_LPRAM, record);
  return busy;
}

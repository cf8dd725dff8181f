/*
 * Keeps host requests off rotating drives for short windows so that a running rebuild gets disk
 * time, and sets queue-depth limits on the drives it uses. The heartbeat opens windows and
 * completed volume requests extend them, while the blocks the rebuild reports decide at each
 * evaluation whether windows continue. All of this meets in the shared window words, where one
 * reserved end value means that no window is open. A cancel closes the window and bars new ones
 * until the next rebuild iteration starts. The cancel and the depth update both restart idle
 * drives with waiting requests once the lock is dropped.
 */
#include "firmware/bkgnd/rebuild_quiesce.h"

#include "firmware/bkgnd/bkgnd_tasks.h"
#include "firmware/io/io_path.h"
#include "firmware/io/raid/parity_layout.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/io/io_exec.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_block.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/tasks.h"

rebuild_quiesce_state rebuild_quiesce;
std::atomic<u32> rebuild_quiesce_cancel_count{0};

namespace {

// The evaluation runs on every 16th heartbeat.
constexpr u32 EVALUATION_PERIOD = 16;
// Blocks per evaluation period and unit of weight above which windows stop while little of the
// work is done inside them.
constexpr u32 WEIGHT_BLOCKS = 24576;
// Request flags of update_rebuild_quiescing_end: a volume request that is not the rebuild's own.
constexpr u32 RQ_VOLUME = 1u << 25;
constexpr u32 RQ_REBUILD = 1u << 14;
constexpr u32 RPM_SOLID_STATE = 1;

// The cached verdict of the last evaluation: skip the windows until the next one.
bool skip_quiesce = false;

// The weight scales the speed above which windows may be skipped; every_call opens on each
// heartbeat instead of every second one.
struct window_rule {
  u8 code;
  u32 length;  // low-precision timer units
  u32 weight;
  bool every_call;
};
// 'u' has no row, so it passes the paced-priority test but never opens a window.
constexpr window_rule WINDOW_RULES[] = {
    {'D', 10000, 1, false},
    {'H', 15000, 2, false},
    {'L', 20000, 2, false},
    {'v', 20000, 3, true},
};

u32 lp_now() { return HAL_API_Timer_ReadLPTimer(); }

void close_window() { rebuild_quiesce.end.store(REBUILD_NO_WINDOW, std::memory_order_relaxed); }
void open_window(u32 length) {
  u32 end = lp_now() + length;
  // An end that lands on the reserved value would read as no window, so it moves one unit on:
  // 0xFFFFD8EF + 10000 gives 0xFFFFFFFF, stored as 0.
  if (end == REBUILD_NO_WINDOW) end = 0;
  rebuild_quiesce.length.store(length, std::memory_order_relaxed);
  rebuild_quiesce.end.store(end, std::memory_order_relaxed);
}

bool paced_priority(u8 p) { return p >= REBUILD_PRIORITY_QUIESCE_MIN; }

// The drive that serves position i of the unit being rebuilt: the member while it is good and its
// spare is not, else the spare.
u32 serving_drive(const u8* cfg, u32 i) {
  const u8 m = ld_byte(cfg, LD_DRIVE_MAP + i);
  if (m >= RIS_DRIVES) return RIS_DRIVES;
  const u8 s = ld_spare_entry(cfg, m);
  const bool member_good = ld_member_state(cfg, m) == member_state::good;
  const bool spare_good = s < RIS_DRIVES && ld_member_state(cfg, s) == member_state::good;
  // A spare entry that names the member itself is not a separate spare, so a good member still
  // serves. With neither drive good, the spare is returned if there is one, else the member.
  if (member_good && !(s != m && spare_good)) return m;
  return s < RIS_DRIVES ? s : m;
}

// With a limit of 32, 'D' gives 24, 'L' gives 8, and 'H', through the default, gives 16.
u16 limit_for(u8 priority, const drive_parms& d) {
  const u32 q = d.qdepth_limit;
  switch (priority) {
    case 'D':
      return static_cast<u16>(q - q / 4);
    case 'L':
      return static_cast<u16>(q / 4);
    case 'u':
      return 1;
    case 'v':
      return d.rpm == RPM_SOLID_STATE ? 1 : 4;
    default:
      return static_cast<u16>(q / 2);
  }
}

// The pacing statistics (block counters, totals, heartbeat calls, evaluations).
void zero_statistics() {
  rebuild_quiesce_state& q = rebuild_quiesce;
  q.blocks_since_evaluation = 0;
  q.blocks_in_window_since_evaluation = 0;
  q.blocks_in_windows = 0;
  q.blocks_total = 0;
  q.calls = 0;
  q.skipped = 0;
  q.implemented = 0;
}

// With nothing outstanding, the drive has no completion to come that could start its queue, so it
// must be restarted explicitly.
bool idle_with_waiting(u32 d) { return pal_drive_outstanding(d) == 0 && queued_now(pdd[d]) != 0; }

}  // namespace

void quiesce_for_rebuild() {
  rebuild_quiesce_state& q = rebuild_quiesce;
  const u32 n = q.calls;
  // Counted before the early returns, so the call number follows heartbeats, not opened windows.
  q.calls = n + 1;
  const u8 priority = ris_rebuild_priority();
  if (!IoPathVars.rebuild_running.load(std::memory_order_relaxed) ||
      q.cancel.load(std::memory_order_relaxed) || bkgnd_pal.is_background_paused() ||
      host_background_paused.load() || !paced_priority(priority))
    return;
  const window_rule* rule = nullptr;
  for (const window_rule& r : WINDOW_RULES)
    if (r.code == priority) rule = &r;
  if (!rule) return;
  const u32 call = n + 1;
  // Windows fall on even calls. The evaluation period is even too, so these rules still reach each
  // evaluation.
  if (!rule->every_call && call % 2 != 0) return;
  mrv_guard lock;
  if (call % EVALUATION_PERIOD != 0) {
    // Between evaluations the last verdict stands.
    if (n > 0 && skip_quiesce) return;
    open_window(rule->length);
    return;
  }
  q.blocks_in_windows += q.blocks_in_window_since_evaluation;
  // Example for 'D': 800000 blocks in a period average 50000 a heartbeat, above 24576, so windows
  // stop if at most 200000 were done inside them. For 'v' the threshold is 73728, and the same
  // rate keeps them.
  const bool little_inside = q.blocks_in_window_since_evaluation <= q.blocks_since_evaluation / 4;
  const bool fast = q.blocks_since_evaluation / EVALUATION_PERIOD > rule->weight * WEIGHT_BLOCKS;
  q.blocks_since_evaluation = 0;
  q.blocks_in_window_since_evaluation = 0;
  if (little_inside && fast) {
    ++q.skipped;
    close_window();
    skip_quiesce = true;
  } else {
    ++q.implemented;
    skip_quiesce = false;
    open_window(rule->length);
  }
}

u32 is_disk_io_quiesced_for_rebuild(u32 drive) {
  // Read once, so the test for no window and the subtraction below use the same value.
  const u32 end = rebuild_quiesce.end.load(std::memory_order_relaxed);
  if (end == REBUILD_NO_WINDOW) return 0;
  const drive_parms* d = drive_record(drive);
  if (!d || d->rpm == RPM_SOLID_STATE) return 0;
  // Unsigned subtraction also works across a timer wrap. With end 5000 and length 10000, time 4000
  // leaves 1000 and holds the request; time 5001 wraps to a huge value and releases it.
  return end - lp_now() <= rebuild_quiesce.length.load(std::memory_order_relaxed) ? 1 : 0;
}

void update_rebuild_quiescing_end(u32 drive, u32 request_flags) {
  const drive_parms* d = drive_record(drive);
  if (!d || d->rpm == RPM_SOLID_STATE || rebuild_depth(*d) == 0) return;
  if (!(request_flags & RQ_VOLUME) || (request_flags & RQ_REBUILD)) return;
  mrv_guard lock;
  const u32 end = rebuild_quiesce.end.load(std::memory_order_relaxed);
  const u32 length = rebuild_quiesce.length.load(std::memory_order_relaxed);
  // Checked under the lock, so a completion cannot reopen a window that a cancel has just closed.
  if (end == REBUILD_NO_WINDOW || end - lp_now() > length) return;
  // The full length starts again from now, so steady completions keep pushing the end back.
  open_window(length);
}

// Tests only the reserved value, not the timer: a window counts as open here until it is closed,
// even once its time has run out.
bool rebuild_hold_window_open() {
  return rebuild_quiesce.end.load(std::memory_order_relaxed) != REBUILD_NO_WINDOW;
}

void rebuild_quiesce_iteration_started() {
  rebuild_quiesce.cancel.store(0, std::memory_order_relaxed);
}

void rebuild_quiesce_count_blocks(u32 blocks) {
  // The lock keeps the counters consistent with the evaluation, which reads and zeroes them
  // together.
  mrv_guard lock;
  rebuild_quiesce.blocks_since_evaluation += blocks;
  rebuild_quiesce.blocks_total += blocks;
  if (rebuild_hold_window_open()) rebuild_quiesce.blocks_in_window_since_evaluation += blocks;
}

void check_rebuild_qdepth() {
  {
    mrv_guard lock;
    zero_statistics();
    const u8 priority = ris_rebuild_priority();
    const u8* cfg = rp_logical;
    const bool paced = ris_loaded() && IoPathVars.rebuild_running.load() &&
                       paced_priority(priority) && cfg && rp.drive_rebuilding < RIS_DRIVES;
    if (paced) {
      const u32 members = ld_byte(cfg, LD_PHYSICAL_DRIVE_COUNT);
      const u8 ft = ld_byte(cfg, LD_FAULT_TOLERANCE_MODE);
      const u32 groups = ld_byte(cfg, LD_NUM_PARITY_GROUPS);
      const u32 dpg = ld_byte(cfg, LD_DRIVES_PER_PARITY_GROUP);
      const u8 target_group = map_drive_to_parity_group(rp.drive_rebuilding, cfg);
      for (u32 i = 0; i < members && i < LD_DRIVE_MAP_SIZE; ++i) {
        const u32 d = serving_drive(cfg, i);
        drive_parms* p = d < RIS_DRIVES ? drive_record(d) : nullptr;
        if (!p) continue;
        const bool copy_end = d == rp.drive_rebuilding || d == rp.source_drive;
        // No source drive means the data is regenerated from parity, which involves the whole
        // parity group. With 4 drives per group, position 5 is in group 1, so it is limited only
        // if the target is in group 1 as well.
        const bool parity_member = rp.source_drive == REBUILD_NO_DRIVE &&
                                   (ft == FT_RAID4 || ft == FT_RAID5 || ft == FT_RAID6) &&
                                   (groups <= 1 || (dpg != 0 && i / dpg == target_group));
        if (!copy_end && !parity_member) continue;
        __atomic_store_n(&p->rebuild_queue_depth, limit_for(priority, *p), __ATOMIC_RELAXED);
      }
    } else {
      // Clears every drive, not just one unit's members, because there may be no current unit to
      // walk.
      for (u32 d = 0; d < PALMGR.MaxDrivesOnCtlr && d < PAL_MAX_DEVICES; ++d)
        __atomic_store_n(&drive_params[d].rebuild_queue_depth, u16{0}, __ATOMIC_RELAXED);
    }
    close_window();
  }
  for (u32 d = 0; d < PALMGR.MaxDrivesOnCtlr && d < PAL_MAX_DEVICES; ++d)
    if (idle_with_waiting(d)) restart_device(d);
}

void rebuild_quiesce_cancel() {
  rebuild_quiesce_cancel_count.fetch_add(1);
  u32 restart[RIS_DRIVES];
  u32 n = 0;
  {
    mrv_guard lock;
    // Without this flag the next heartbeat could open a new window at once.
    rebuild_quiesce.cancel.store(1, std::memory_order_relaxed);
    close_window();
    const u8* cfg = rp_logical;
    if (cfg) {
      const u32 members = ld_byte(cfg, LD_PHYSICAL_DRIVE_COUNT);
      for (u32 i = 0; i < members && i < LD_DRIVE_MAP_SIZE; ++i) {
        const u32 d = serving_drive(cfg, i);
        if (d >= RIS_DRIVES || rebuild_depth(drive_params[d]) == 0) continue;
        // Drives are only collected here, since the restart must run without the lock; the bound
        // on n protects the array.
        if (idle_with_waiting(d) && n < RIS_DRIVES) restart[n++] = d;
      }
    }
  }
  // Submission restarts without the lock (the caller's lock, if it held one, is dropped too).
  mrv_drop_scope unlocked;
  for (u32 k = 0; k < n; ++k) restart_device(restart[k]);
}

void rebuild_quiesce_cancel_on_blocking_io(physical_request* r) {
  const logical_request* l = r ? r->logical : nullptr;
  if (l && (l->request_type & LREQ_RT_HOST) && paced_priority(ris_rebuild_priority()))
    rebuild_quiesce_cancel();
}

void mem_stall_rebuild_check(u32 task_id) {
  // Only a stall of the background task during a rebuild matters: it cancels the window so that
  // held host requests can proceed while the task waits.
  if (task_id == TASK_BKGND && load_relaxed(RunFlags.rebuild_in_progress) != 0 &&
      paced_priority(ris_rebuild_priority())) {
    rebuild_quiesce_cancel();
  }
}

void print_rebuild_quiesce_progress() {
  const rebuild_quiesce_state& q = rebuild_quiesce;
  // Blocks of 512 bytes are halved to KiB and each call is taken as one second: 4096000 blocks
  // over 100 calls print as 20480 KiB/sec.
  const u64 per = u64{q.calls} * 2;
  if (q.blocks_in_windows && per)
    UART_Print(0, "  avg quiesce rate                 = %llu KiB/sec\n",
               static_cast<unsigned long long>(q.blocks_in_windows / per));
  if (q.blocks_total && per)
    UART_Print(0, "  avg rebuild rate(current setting)= %llu KiB/sec\n",
               static_cast<unsigned long long>(q.blocks_total / per));
  UART_Print(0, "  Skipped Quiesce: %u  Implemented Quiesce: %u\n", q.skipped, q.implemented);
}

void rebuild_quiesce_reset() {
  rebuild_quiesce_state& q = rebuild_quiesce;
  q.end.store(REBUILD_NO_WINDOW);
  q.length.store(0);
  q.cancel.store(0);
  zero_statistics();
  // zero_statistics leaves the cached verdict alone, so it is cleared separately here.
  skip_quiesce = false;
  rebuild_quiesce_cancel_count.store(0);
}

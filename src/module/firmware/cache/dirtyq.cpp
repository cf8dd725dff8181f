/*
 * Queues dirty cache lines by volume and picks the one to flush next. Lines wait either on a FIFO
 * threaded through the line records or in a red-black tree ordered by tag; DirtyQNext moves lines
 * from the first to the second when sorted flushing applies. It returns a line without dequeuing
 * it, so DirtyQRemove has to follow once the line is dealt with. The tree takes lines only after
 * DirtyQInit has been given a node pool, sized by DirtyQMemBytes. Lists, trees and counters are
 * shared through wcache and file-level state, which the queue operations change under mrv_guard or
 * with interrupts disabled.
 */
#include "firmware/cache/dirtyq.h"

#include <algorithm>
#include <atomic>

#include "firmware/cache/cache_state.h"
#include "firmware/io/elevator.h"
#include "firmware/io/io_path.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"

namespace {

// The extra last slot gives root_of a valid reference for a line whose volume is out of range.
constexpr u32 ROOTS = CACHE_VOLUMES + 1;
constexpr u16 RED = 1;
constexpr u16 BLACK = 0;
constexpr u32 MCCF_NO_SEQ_WAIT = 0x20;
// Wins over MCCF_NO_STRIPE_CHECK when both are set, because ready_to_flush tests it first.
constexpr u32 MCCF_ALWAYS_STRIPE_CHECK = 0x08;
constexpr u32 MCCF_NO_STRIPE_CHECK = 0x4000;
constexpr u32 MCCF_NO_DRIVE_BUSY = 0x04;
constexpr u32 MCCF_HOLD_WITHOUT_WAITERS = 0x400;
constexpr u32 MCCF_NO_SORT = 0x40;
constexpr u32 DRIVE_BUSY_REQUESTS = 31;  // a drive with more outstanding counts as busy
constexpr u32 MCCF_KEEP_TAG = 0x100;
constexpr u32 SEQ_TREND_SORT_MAX = 1023;
constexpr u32 SEQ_TREND_STREAM = 614;
constexpr u32 STREAM_WINDOW = 99999;

// Stands in for missing children and for the root's parent. It must stay black, since the fix-up
// loops read its colour without testing for nil.
dirty_queue_node sentinel_node;
dirty_queue_node* const nil = &sentinel_node;
dirty_queue_node* root[ROOTS];
dirty_queue_node* rbtNodePool;
dirty_queue_node* rbtNextFree;
u32 freeNodeCount;
u32 rbtTotalNodeCount;
// The FLUSH task asks whether the queue is ready while the restart on PARSE sets it up: the mark is
// set once the trees are, and read before them.
std::atomic<u8> initComplete{0};
// Where the tag-ordered sweep of each volume has got to; DirtyQNext looks for the next tag above
// it.
u64 dirtyQlastTag[CACHE_VOLUMES];

cache_line& L(u32 i) { return wcache.table[i]; }
// The key is read from the line record, not stored in the node, so a line's tag must not change
// while it is in a tree.
u64 key(const dirty_queue_node* n) { return L(n->line).tag; }
dirty_queue_node*& root_of(u32 line) {
  const u32 v = L(line).volume;
  return root[v < CACHE_VOLUMES ? v : CACHE_VOLUMES];
}
cache_volume* volume_of(u32 line) {
  const u32 v = L(line).volume;
  return v < CACHE_VOLUMES ? &wcache.volumes[v] : nullptr;
}

// The child on side d (0 left, 1 right), so that each rotation and fix-up is written once for
// both mirror cases.
dirty_queue_node*& side(dirty_queue_node* n, int d) { return d ? n->right : n->left; }

// d = 0 rotates x to the left (its right child takes its place), d = 1 to the right.
void rotate(dirty_queue_node*& r, dirty_queue_node* x, int d) {
  dirty_queue_node* y = side(x, !d);
  side(x, !d) = side(y, d);
  // The sentinel's parent must not be overwritten here: delete_fixup may be running with x equal
  // to nil and finds its way up through that field.
  if (side(y, d) != nil) side(y, d)->parent = x;
  y->parent = x->parent;
  if (x->parent == nil)
    r = y;
  else if (x == x->parent->left)
    x->parent->left = y;
  else
    x->parent->right = y;
  side(y, d) = x;
  x->parent = y;
}

// Restores the rule that a red node has no red parent. A red uncle only needs recolouring and
// moves the problem two levels up; otherwise at most two rotations end it.
void insert_fixup(dirty_queue_node*& r, dirty_queue_node* z) {
  while (z->parent->colour == RED) {
    dirty_queue_node* gp = z->parent->parent;
    const int d = z->parent == gp->left ? 0 : 1;
    dirty_queue_node* uncle = side(gp, !d);
    if (uncle->colour == RED) {
      z->parent->colour = BLACK;
      uncle->colour = BLACK;
      gp->colour = RED;
      z = gp;
      continue;
    }
    // An inner grandchild is first rotated to the outside, so that the single rotation below
    // balances the tree.
    if (z == side(z->parent, !d)) {
      z = z->parent;
      rotate(r, z, d);
    }
    z->parent->colour = BLACK;
    z->parent->parent->colour = RED;
    rotate(r, z->parent->parent, !d);
  }
  r->colour = BLACK;
}

// x stands one black node short on its paths. The loop borrows from the sibling w, or recolours w
// red and hands the shortage to the parent, until x is red or the root.
void delete_fixup(dirty_queue_node*& r, dirty_queue_node* x) {
  while (x != r && x->colour == BLACK) {
    const int d = x == x->parent->left ? 0 : 1;
    dirty_queue_node* w = side(x->parent, !d);
    if (w->colour == RED) {
      w->colour = BLACK;
      x->parent->colour = RED;
      rotate(r, x->parent, d);
      w = side(x->parent, !d);
    }
    if (w->left->colour == BLACK && w->right->colour == BLACK) {
      w->colour = RED;
      x = x->parent;
      continue;
    }
    if (side(w, !d)->colour == BLACK) {
      side(w, d)->colour = BLACK;
      w->colour = RED;
      rotate(r, w, !d);
      w = side(x->parent, !d);
    }
    w->colour = x->parent->colour;
    x->parent->colour = BLACK;
    side(w, !d)->colour = BLACK;
    rotate(r, x->parent, d);
    x = r;
  }
  x->colour = BLACK;
}

// Free nodes are chained through their parent field, so a node must be out of its tree before it
// comes here.
void free_node(dirty_queue_node* n) {
  n->left = n->right = nullptr;
  n->line = CACHE_NO_LINE;
  n->parent = rbtNextFree;
  rbtNextFree = n;
  ++freeNodeCount;
}

void clear_subtree(dirty_queue_node* n) {
  if (n == nil || n == nullptr) return;
  // Both children go first, because free_node clears the links. The volume's sorted_dq_len is left
  // to the caller.
  clear_subtree(n->left);
  clear_subtree(n->right);
  if (n->line < wcache.total_cache_lines) L(n->line).dq_node = nullptr;
  free_node(n);
}

// The node with the smallest tag above `above` (when `strict`), else the smallest; nil if none.
dirty_queue_node* next_above(dirty_queue_node* r, u64 above, bool strict) {
  dirty_queue_node* best = nil;
  for (dirty_queue_node* n = r; n != nil;) {
    if (!strict || key(n) > above) {
      best = n;
      n = n->left;
    } else {
      n = n->right;
    }
  }
  return best;
}

void fifo_unlink(u32 line) {
  cache_line& l = L(line);
  cache_volume* cv = volume_of(line);
  if (l.dq_prev != CACHE_NO_LINE)
    L(l.dq_prev).dq_next = l.dq_next;
  else if (cv)
    cv->dq_head = l.dq_next;
  if (l.dq_next != CACHE_NO_LINE)
    L(l.dq_next).dq_prev = l.dq_prev;
  else if (cv)
    cv->dq_tail = l.dq_prev;
  if (cv && cv->simple_dq_len) --cv->simple_dq_len;
  if (wcache.simple_dirty_list_length) --wcache.simple_dirty_list_length;
  // A line linked to itself is on no FIFO; DirtyQRemove and DirtyQCheckLinePresent rely on this
  // mark. CACHE_NO_LINE in dq_prev means the head instead.
  l.dq_prev = l.dq_next = line;
}

// The line must already be off the FIFO. Without a valid volume it is left unlinked and uncounted.
void fifo_append(u32 line) {
  cache_line& l = L(line);
  cache_volume* cv = volume_of(line);
  if (!cv) return;
  l.dq_next = CACHE_NO_LINE;
  l.dq_prev = cv->dq_tail;
  if (cv->dq_tail != CACHE_NO_LINE)
    L(cv->dq_tail).dq_next = line;
  else
    cv->dq_head = line;
  cv->dq_tail = line;
  ++cv->simple_dq_len;
  ++wcache.simple_dirty_list_length;
}

bool ready_to_flush(u32 line, u32 v, u32 now, u32 T) {
  if (wcache.usage[line] & USAGE_BUSY_FOR_FLUSH) return false;
  const cache_volume& cv = wcache.volumes[v];
  // With no flush outstanding on the volume, neither age nor stripe locks hold the line back.
  if (cv.flush_reqs == 0) return true;
  const cache_line& l = L(line);
  // Unsigned subtraction keeps the age right when the timer wraps. With acc_flush_lat at 160, a
  // sequentially written line has to be 10 ticks old (320 >> 5).
  const bool aged = (T & MCCF_NO_SEQ_WAIT) || l.seq_written == 0 ||
                    now - l.write_time >= (2 * cv.acc_flush_lat) >> 5;
  if (!aged) return false;
  if (!(T & MCCF_ALWAYS_STRIPE_CHECK) &&
      ((T & MCCF_NO_STRIPE_CHECK) || cv.ssd_volume || !cv.parity_volume))
    return true;
  // The line's tag is scaled to a block range; a lock found on that range keeps the line from
  // being flushed for now.
  return stripe_locked_internal(l.tag * CACHE_LINE_BLOCKS, CACHE_LINE_BLOCKS,
                                static_cast<u8>(v), get_current_logical_data(v), 1) == nullptr;
}

bool throttled(u32 v, u32 T) {
  // Writers waiting for buffers override each limit below, as flushing is what frees lines for
  // them.
  if (wcache.waiting_for_bufs_to_flush) return false;
  const cache_volume& cv = wcache.volumes[v];
  // Picks the depth limit by how many write lines are free: with shift 4, 100 free lines give
  // level 6, capped at the last table row. The column depends on whether read-ahead is pending.
  u32 level = wcache.available_write_lines >> wcache.shift;
  if (level >= CACHE_FLUSH_DEPTH_LEVELS) level = CACHE_FLUSH_DEPTH_LEVELS - 1;
  const u32 depth = cv.flush_depth_table[level][wcache.read_ahead_reqs_pending != 0 ? 1 : 0];
  // Exceeding the depth is not enough: the read lines in use, divided by 32, must also be below
  // the pending flush writes.
  if (cv.flush_reqs > depth &&
      (wcache.num_read_cache_lines - wcache.available_read_lines) / 32 <
          wcache.flush_write_reqs_pending)
    return true;
  if (!(T & MCCF_NO_DRIVE_BUSY) && drives_too_busy(v)) return true;
  if ((T & MCCF_HOLD_WITHOUT_WAITERS) && wcache.wait_counts[WAIT_SPACE] == 0) return true;
  return false;
}

}  // namespace

// The spare is preferred once one is assigned, even when both drives are good; the member keeps
// the work only while it is good and the spare is not.
u32 cache_serving_drive(const u8* ld, u32 member) {
  const u32 spare = ld_spare_entry(ld, member);
  if (spare >= IO_MAX_DRIVES) return member;
  if (ld_member_state(ld, member) == member_state::good &&
      ld_member_state(ld, spare) != member_state::good)
    return member;
  return spare;
}

// Whether every drive serving the volume is saturated (more requests queued and in flight than a
// drive's command queue holds), or its configuration lists no drives: the flush then waits. A
// volume without a configuration has no drives to judge, and is not held for them.
bool drives_too_busy(u32 v) {
  const u8* ld = v < CACHE_VOLUMES ? get_current_logical_data(v) : nullptr;
  if (!ld) return false;
  const u32 members = std::min<u32>(ld_byte(ld, LD_PHYSICAL_DRIVE_COUNT), LD_DRIVE_MAP_SIZE);
  if (members == 0) return true;
  for (u32 p = 0; p < members; ++p) {
    const u32 member = ld_byte(ld, LD_DRIVE_MAP + p);
    // Map entries outside the drive range are skipped and so never count as an idle drive.
    if (member >= IO_MAX_DRIVES) continue;
    if (drive_requests_pending(cache_serving_drive(ld, member)) <= DRIVE_BUSY_REQUESTS) return false;
  }
  return true;
}

u32 dirtyq_mccf() {
  const ris_record* r = ris_current();
  return r ? ris_view_of(r).get<ris_ctlr::more_cache_cfg_flags>() : 0;
}

u32 DirtyQMemBytes(u32 n) {
  UART_Print(0, "Initializing DirtyQ (numLines=0x%04X, MemBytes=%u)\n", n,
             n * static_cast<u32>(sizeof(dirty_queue_node)));
  // A line takes one tree node while sorted, so a pool smaller than the number of real lines could
  // run dry in DirtyQAdd_LockHeld.
  if (n < wcache.num_real_cache_lines) {
    UART_Print(0, "DQMem: numLines < cache.num_real_cache_lines\n");
    HAL_LockUp(LU_REQ_INVALID_INTERNAL, 0, nullptr, __func__, __FILE__, __LINE__);
  }
  return n * static_cast<u32>(sizeof(dirty_queue_node));
}

void DirtyQInit(u32 n, dirty_queue_node* pool) {
  mrv_guard g;
  for (u32 v = 0; v < CACHE_VOLUMES; ++v) {
    wcache.volumes[v].dq_head = wcache.volumes[v].dq_tail = CACHE_NO_LINE;
    wcache.volumes[v].simple_dq_len = wcache.volumes[v].sorted_dq_len = 0;
    dirtyQlastTag[v] = 0;
  }
  wcache.simple_dirty_list_length = 0;
  sentinel_node = {nil, nil, nil, BLACK, CACHE_NO_LINE};
  rbtNodePool = pool;
  rbtNextFree = nullptr;
  freeNodeCount = 0;
  // Freeing from the end leaves pool[0] on top, so nodes are first handed out in ascending order.
  for (u32 i = n; i > 0; --i) free_node(&pool[i - 1]);
  rbtTotalNodeCount = n;
  for (auto& r : root) r = nil;
  initComplete = 1;
}

// Drops the trees and the pool but leaves the FIFO links and counts as they are; DirtyQInit resets
// the list heads and lengths.
void DirtyQReset() {
  rbtNodePool = rbtNextFree = nullptr;
  freeNodeCount = rbtTotalNodeCount = 0;
  initComplete = 0;
  for (auto& r : root) r = nil;
  for (auto& t : dirtyQlastTag) t = 0;
}

bool DirtyQReady() { return initComplete != 0; }

u32 DirtyQLength() {
  mrv_guard g;
  // Nodes not on the free list are the ones in trees, which gives the sorted total without walking
  // them.
  const u32 sorted = initComplete ? rbtTotalNodeCount - freeNodeCount : 0;
  return sorted + wcache.simple_dirty_list_length;
}

void DirtyQAddSimple(u32 line) {
  mrv_guard g;
  if (line >= wcache.num_real_cache_lines) return;
  // Taking the line out first means that re-adding a queued line moves it to the tail instead of
  // linking it twice. Passing 0 is right because the guard is already held.
  DirtyQRemove(line, 0);
  fifo_append(line);
}

void DirtyQAdd(u32 line) {
  mrv_guard g;
  DirtyQAdd_LockHeld(line);
}

// The caller holds the lock and has taken the line off the FIFO, because DirtyQRemove clears only
// one of the two places per call.
void DirtyQAdd_LockHeld(u32 line) {
  if (!initComplete || line >= wcache.num_real_cache_lines || !volume_of(line)) return;
  dirty_queue_node*& r = root_of(line);
  const u64 k = L(line).tag;
  dirty_queue_node* parent = nil;
  for (dirty_queue_node* n = r; n != nil;) {
    if (n->line == line) return;
    parent = n;
    // Equal tags go to the right, and the linking step below must use the same comparison.
    n = k >= key(n) ? n->right : n->left;
  }
  dirty_queue_node* z = rbtNextFree;
  if (!z) {
    UART_Print(0, "DQ: no free nodes\n");
    HAL_LockUp(LU_REQ_INVALID_INTERNAL, 0, nullptr, __func__, __FILE__, __LINE__);
    return;
  }
  rbtNextFree = z->parent;
  --freeNodeCount;
  z->line = line;
  z->left = z->right = nil;
  z->colour = RED;
  z->parent = parent;
  if (parent == nil)
    r = z;
  else if (k >= key(parent))
    parent->right = z;
  else
    parent->left = z;
  L(line).dq_node = z;
  insert_fixup(r, z);
  ++volume_of(line)->sorted_dq_len;
}

// Pass take_lock as 0 when the lock is already held. A line that is not queued, or is out of
// range, is left alone.
void DirtyQRemove(u32 line, u32 take_lock) {
  if (take_lock) OS_int_global_disable();
  if (line < wcache.num_real_cache_lines) {
    cache_line& l = L(line);
    if (l.dq_prev != line) {
      fifo_unlink(line);
    } else if (l.dq_node) {
      dirty_queue_node* z = l.dq_node;
      l.dq_node = nullptr;
      if (z != nil) {
        dirty_queue_node*& r = root_of(line);
        // y is the node actually unlinked. If z has two children, y is its in-order successor,
        // which has no left child and can be spliced out easily.
        dirty_queue_node* y = (z->left == nil || z->right == nil) ? z : z->right;
        if (y != z)
          while (y->left != nil) y = y->left;
        dirty_queue_node* x = y->left != nil ? y->left : y->right;
        // Set even when x is the sentinel, since delete_fixup starts from x->parent.
        x->parent = y->parent;
        if (y->parent == nil)
          r = x;
        else if (y == y->parent->left)
          y->parent->left = x;
        else
          y->parent->right = x;
        if (y != z) {
          // z keeps its place and colour and takes over y's line, so that line's dq_node must be
          // pointed at z before y is freed.
          z->line = y->line;
          L(z->line).dq_node = z;
        }
        if (y->colour == BLACK) delete_fixup(r, x);
        sentinel_node.parent = nil;
        free_node(y);
        if (cache_volume* cv = volume_of(line); cv && cv->sorted_dq_len) --cv->sorted_dq_len;
      }
    }
  }
  if (take_lock) OS_int_global_enable();
}

// Empties only the volume's tree; lines on its FIFO stay queued.
void DirtyQClearVolume(u32 v) {
  mrv_guard g;
  if (v >= CACHE_VOLUMES || !initComplete) return;
  clear_subtree(root[v]);
  root[v] = nil;
  wcache.volumes[v].sorted_dq_len = 0;
}

void DirtyQPrioritize(u32 line) {
  if (line == CACHE_NO_LINE || line >= wcache.num_real_cache_lines) return;
  mrv_guard g;
  L(line).flags |= LINE_PRIORITY;
  // One slot stays empty so that equal head and tail mean an empty ring. When the ring is full,
  // the new line is not entered.
  const u32 next = (wcache.priority_head + 1) % CACHE_PRIORITY_RING;
  if (next == wcache.priority_tail) return;
  wcache.priority_ring[wcache.priority_head] = line;
  wcache.priority_head = next;
}

bool DirtyQPriorityLinesWaiting() {
  return wcache.priority_head != wcache.priority_tail && DirtyQLength() != 0;
}

// Returns bit 1 (value 2) for the FIFO and bit 0 (value 1) for the tree.
u32 DirtyQCheckLinePresent(u32 line) {
  if (line >= wcache.num_real_cache_lines) return 0;
  u32 bits = L(line).dq_prev != line ? 2 : 0;
  if (initComplete && volume_of(line)) {
    const u64 k = L(line).tag;
    for (dirty_queue_node* n = root_of(line); n != nil; n = k >= key(n) ? n->right : n->left)
      if (n->line == line) {
        bits |= 1;
        break;
      }
  }
  return bits;
}

u64 DirtyQLastTag(u32 v) { return v < CACHE_VOLUMES ? dirtyQlastTag[v] : 0; }
void DirtyQSetLastTag(u32 v, u64 tag) {
  if (v < CACHE_VOLUMES) dirtyQlastTag[v] = tag;
}

u32 DirtyQNext(u8* priority_taken) {
  mrv_guard g;
  if (priority_taken) *priority_taken = 0;
  if (!initComplete) return CACHE_NO_LINE;
  while (wcache.priority_tail != wcache.priority_head) {
    const u32 line = wcache.priority_ring[wcache.priority_tail];
    const u8 u = line < wcache.num_real_cache_lines ? wcache.usage[line] : 0;
    // Entries that are no longer dirty, are locked or have lost their priority mark are dropped
    // from the ring. An out-of-range line reads as usage 0, so its record is never touched.
    const bool candidate = (u & USAGE_DIRTY) && !(u & USAGE_F_LOCK) &&
                           (L(line).flags & LINE_PRIORITY);
    if (candidate) {
      if (u & USAGE_BUSY_FOR_FLUSH) {
        // A busy line keeps its place at the tail of the ring, and this call goes on to the
        // ordinary queues.
        ++wcache.priority_flush_line_busy;
        break;
      }
      if (priority_taken) *priority_taken = 1;
      // The tail is not advanced, so the same line is offered again until it stops being a
      // candidate.
      return line;
    }
    wcache.priority_tail = (wcache.priority_tail + 1) % CACHE_PRIORITY_RING;
  }

  const u32 now = HAL_API_Timer_ReadLPTimer();
  const u32 T = dirtyq_mccf();
  const u32 units = wcache.last_pwrite_configured_unit + 1;
  for (u32 visited = 0; visited < units && visited < CACHE_VOLUMES; ++visited) {
    const u32 v = wcache.dq_round_robin % units;
    // Advanced before the volume is judged, so the next call starts with the following volume
    // whatever happens here. With 3 units, 2 is followed by 0.
    wcache.dq_round_robin = (v + 1) % units;
    cache_volume& cv = wcache.volumes[v];
    if (root[v] == nil && cv.dq_head == CACHE_NO_LINE) continue;
    const bool held = throttled(v, T);
    if (cv.dq_head != CACHE_NO_LINE && !cv.ssd_volume && cv.seq_w_trend <= SEQ_TREND_SORT_MAX &&
        !(T & MCCF_NO_SORT)) {
      while (cv.dq_head != CACHE_NO_LINE) {
        const u32 h = cv.dq_head;
        // With an empty tree, a head that can go at once stays on the FIFO and is returned below.
        // Once one line has been sorted, the rest of the FIFO follows it.
        if (root[v] == nil && !held && ready_to_flush(h, v, now, T)) break;
        fifo_unlink(h);
        DirtyQAdd_LockHeld(h);
      }
    }
    // Tested after the sorting step, so a throttled volume still gets its lines ordered while it
    // waits.
    if (held) continue;
    // Leaves a volume that is still streaming alone while write lines are plentiful and its queue
    // is short, so that longer runs can build up. With flush_run_lines at 16, that means 64 queued
    // lines or fewer.
    if (wcache.available_write_lines >= wcache.num_write_cache_lines / 2 &&
        now - cv.last_write_time <= STREAM_WINDOW && cv.seq_w_trend > SEQ_TREND_STREAM &&
        4 * cv.flush_run_lines >= cv.simple_dq_len + cv.sorted_dq_len)
      continue;
    if (root[v] != nil && cv.sorted_dq_len != 0) {
      u32 last = CACHE_NO_LINE;
      for (u32 k = 0; k < cv.sorted_dq_len; ++k) {
        dirty_queue_node* n = next_above(root[v], dirtyQlastTag[v], true);
        // Past the highest tag the sweep wraps to the lowest, so it runs in one direction only.
        if (n == nil) n = next_above(root[v], 0, false);
        last = n->line;
        if (ready_to_flush(last, v, now, T)) {
          ++wcache.dirtyq_flush_sorted;
          return last;
        }
        const u64 t = L(last).tag;
        const u32 run = cv.flush_run_lines ? cv.flush_run_lines : 1;
        // Skips the rest of the run holding a line that is not ready: tag 21 with runs of 8 gives
        // 23, so the search resumes at 24. MCCF_KEEP_TAG steps past this tag only.
        dirtyQlastTag[v] = (T & MCCF_KEEP_TAG) ? t : t + run - (t % run) - 1;
      }
      return last;
    }
    // The length is taken once at the start, because lines that are not ready go back to the tail.
    // Each is tried once, and a full pass restores the original order.
    for (u32 k = cv.simple_dq_len; k > 0 && cv.dq_head != CACHE_NO_LINE; --k) {
      const u32 h = cv.dq_head;
      if (ready_to_flush(h, v, now, T)) {
        ++wcache.dirtyq_flush_unsorted;
        return h;
      }
      fifo_unlink(h);
      fifo_append(h);
    }
  }
  return CACHE_NO_LINE;
}

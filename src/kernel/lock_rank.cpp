// The lock-rank check: a per-thread list of the ranked locks the thread holds.
#include "kernel/lock_rank.h"

#include <cstdio>
#include <cstdlib>

namespace {

struct held_lock {
  const void* lock;
  const lock_rank_class* cls;
};

struct held_list {
  held_lock at[LOCK_RANK_MAX_HELD];
  unsigned count;
};

thread_local held_list held{};

[[noreturn]] void rank_abort(const lock_rank_class* taking, const held_lock& h) {
  std::fprintf(stderr, "lock rank: %s (rank %u) taken while holding %s (rank %u)\n", taking->name,
               taking->rank, h.cls->name, h.cls->rank);
  std::fputs("lock rank: this thread holds:", stderr);
  for (unsigned i = 0; i < held.count; ++i)
    std::fprintf(stderr, " %s (%u)", held.at[i].cls->name, held.at[i].cls->rank);
  std::fputs("\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void lock_rank_acquire(const void* lock, const lock_rank_class* cls, bool check) {
  if (cls == nullptr) return;
  if (check) {
    for (unsigned i = 0; i < held.count; ++i) {
      const held_lock& h = held.at[i];
      if (h.cls->rank < cls->rank) continue;
      // Another lock of one nestable class: allowed (a class is known by its rank, since each
      // translation unit may hold its own copy of the class record). The same lock again is left
      // to the lock's own recursion report.
      if (h.cls->rank == cls->rank && h.cls->nestable && cls->nestable) continue;
      if (h.lock == lock) continue;
      rank_abort(cls, h);
    }
  }
  if (held.count == LOCK_RANK_MAX_HELD) {
    std::fprintf(stderr, "lock rank: %s (rank %u) taken while holding %u ranked locks\n", cls->name,
                 cls->rank, held.count);
    std::fflush(stderr);
    std::abort();
  }
  held.at[held.count++] = {lock, cls};
}

void lock_rank_release(const void* lock) {
  for (unsigned i = held.count; i-- > 0;) {
    if (held.at[i].lock != lock) continue;
    for (unsigned j = i + 1; j < held.count; ++j) held.at[j - 1] = held.at[j];
    --held.count;
    return;
  }
}

unsigned lock_rank_held_count() { return held.count; }

#include "firmware/io/drive_order.h"

#include <array>

#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/print.h"

namespace {
constexpr u32 BUCKETS = 17;  // boxes 0..15, and one for drives in no box
constexpr u32 NO_BOX_BUCKET = 16;
constexpr u32 BUCKET_MAX = 31;
}  // namespace

void reorder_drive_map(u8* logical_data) {
  const ris_ld_view ld{logical_data};
  const u32 n = ris_members(ld);
  if (n == 0) return;
  std::array<std::array<u8, ris_ld::drive_map::count>, BUCKETS> bucket{};
  std::array<u32, BUCKETS> count{};
  for (u32 i = 0; i < n; ++i) {
    const u8 d = ld.get<ris_ld::drive_map>(i);
    const drive_parms* p = drive_record(d);
    u32 b = p ? p->box_index : NO_BOX_BUCKET;
    if (b >= NO_BOX_BUCKET) b = NO_BOX_BUCKET;
    bucket[b][count[b]++] = d;
  }
  std::array<u8, ris_ld::drive_map::count> order{};
  std::array<bool, BUCKETS> taken{};
  u32 placed = 0;
  while (placed < n) {
    u32 best = BUCKETS;
    for (u32 b = 0; b < BUCKETS; ++b)
      if (!taken[b] && count[b] >= 1 && count[b] <= BUCKET_MAX && (best == BUCKETS || count[b] < count[best]))
        best = b;
    if (best == BUCKETS) {
      sob_error("reorder_drive_map encountered empty box.  Using default map.\n");
      return;
    }
    taken[best] = true;
    for (u32 k = 0; k < count[best]; ++k) order[placed++] = bucket[best][k];
  }
  for (u32 i = 0; i < n; ++i) ld.set<ris_ld::drive_map>(i, order[i]);
}

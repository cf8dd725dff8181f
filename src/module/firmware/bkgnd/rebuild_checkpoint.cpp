// The rebuild's checkpoint: the running progress copied into the first rebuild-progress entry of
// the configuration record, saved with it, and read back at the next start. What comes back from
// the drives is checked before it is trusted: a checkpoint that names no unit or drive this
// controller has, or a range outside the target's data area, is discarded and the rebuild starts
// over.
#include <cstring>

#include "firmware/bkgnd/rebuild.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/xrram.h"

namespace {

constexpr u32 CHECKPOINT_ENTRY = 0;
constexpr u32 ITERATION_MODES = 2;

ris_view<ris_arr::REBUILD_PROGRESS_SIZE> entry() {
  return ris_rebuild_progress(ris_view_of(ris_current()), CHECKPOINT_ENTRY);
}

}  // namespace

void rebuild_checkpoint_store() {
  const auto cp = entry();
  if (cp.p) rebuild_progress_encode(cp.p);
}

void rebuild_progress_encode(u8* bytes) {
  const ris_view<ris_arr::REBUILD_PROGRESS_SIZE> cp{bytes};
  std::memset(cp.p, 0, ris_arr::REBUILD_PROGRESS_SIZE);
  cp.set<ris_rbp::unit>(rp.unit);
  cp.set<ris_rbp::drive_rebuilding>(rp.drive_rebuilding);
  cp.set<ris_rbp::source_drive>(rp.source_drive);
  cp.set<ris_rbp::member_examined>(rp.member_examined);
  cp.set<ris_rbp::member_spare>(rp.member_spare);
  cp.set<ris_rbp::spare_rebuild>(rp.spare_rebuild);
  cp.set<ris_rbp::replaced_member>(rp.replaced_member);
  cp.set<ris_rbp::read_error>(RebuildVars.read_error);
  cp.set<ris_rbp::hot_plugs>(RebuildVars.hot_plugs);
  cp.set<ris_rbp::iteration_block_count>(rp.iteration_block_count);
  cp.set<ris_rbp::current_block>(RebuildVars.current_block);
  cp.set<ris_rbp::blocks_left_to_rebuild>(RebuildVars.blocks_left);
  cp.set<ris_rbp::iteration_mode>(rp.compare_mode);
  cp.set<ris_rbp::mode0_iterations>(RebuildVars.mode0_iterations);
  cp.set<ris_rbp::mode1_clean_iterations>(RebuildVars.mode1_clean);
  cp.set<ris_rbp::start_tick>(RebuildVars.start_tick);
  // The rebuild moves these two while the console reads them.
  cp.set<ris_rbp::large_current_block>(__atomic_load_n(&rp.large_current_block, __ATOMIC_RELAXED));
  cp.set<ris_rbp::big_blocks_left_to_rebuild>(
      __atomic_load_n(&rp.big_blocks_left_to_rebuild, __ATOMIC_RELAXED));
}

void rebuild_checkpoint_clear() {
  const auto cp = entry();
  if (cp.p) std::memset(cp.p, 0, ris_arr::REBUILD_PROGRESS_SIZE);
}

bool rebuild_checkpoint_load() {
  const auto cp = entry();
  if (!cp.p) return false;
  const u8 unit = cp.get<ris_rbp::unit>();
  const u8 target = cp.get<ris_rbp::drive_rebuilding>();
  const u8 source = cp.get<ris_rbp::source_drive>();
  const u64 current = cp.get<ris_rbp::large_current_block>();
  const u64 left = cp.get<ris_rbp::big_blocks_left_to_rebuild>();
  const u32 ibc = cp.get<ris_rbp::iteration_block_count>();
  const u32 mode = cp.get<ris_rbp::iteration_mode>();
  if (left == 0 || unit >= RIS_UNITS || target >= RIS_DRIVES ||
      (source != REBUILD_NO_DRIVE && source >= RIS_DRIVES))
    return false;
  const u8* cfg = get_logical_data(unit);
  if (!cfg) return false;
  const u64 offset = zbytes::le64(cfg + LD_OFFSET_TO_DATA);
  const u64 per_drive = zbytes::le64(cfg + LD_BLOCKS_PER_DRIVE);
  // The range left must be the tail of the target's data area.
  if (current < offset || left > per_drive || current - offset != per_drive - left) return false;
  if (ibc == 0 || ibc > REBUILD_MAX_RANGE_BLOCKS || ibc > get_xrram_max_alloc_size_in_sectors() ||
      mode >= ITERATION_MODES)
    return false;
  const u8 replaced = cp.get<ris_rbp::replaced_member>();
  const u8 spare = cp.get<ris_rbp::spare_rebuild>();
  if (spare > 1 || (spare && replaced >= RIS_DRIVES)) return false;
  rp.unit = unit;
  rp.drive_rebuilding = target;
  rp.source_drive = source;
  rp.member_examined = cp.get<ris_rbp::member_examined>();
  rp.member_spare = cp.get<ris_rbp::member_spare>();
  rp.spare_rebuild = spare;
  rp.replaced_member = replaced;
  rp.iteration_block_count = ibc;
  rp.compare_mode = mode;
  rp.large_current_block = current;
  rp.big_blocks_left_to_rebuild = left;
  RebuildVars.read_error = cp.get<ris_rbp::read_error>();
  RebuildVars.current_block = cp.get<ris_rbp::current_block>();
  RebuildVars.blocks_left = cp.get<ris_rbp::blocks_left_to_rebuild>();
  RebuildVars.mode0_iterations = cp.get<ris_rbp::mode0_iterations>();
  RebuildVars.mode1_clean = cp.get<ris_rbp::mode1_clean_iterations>();
  return true;
}

// The console's lines of the running rebuild ("bkgnd show"): its progress record field by field,
// the unit's extent and untouched zones, the time it has run, its average rate and the time
// left at that rate, then the quiesce pacing's figures.
#include <cinttypes>

#include "firmware/bkgnd/bkgnd_calls.h"
#include "firmware/bkgnd/rebuild.h"
#include "firmware/bkgnd/rebuild_quiesce.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"

namespace {

// The stored form's fields, in its order.
const field_desc_record rebuild_progress_fields[] = {
    {"unit", 1, 1, ris_rbp::unit::offset, nullptr},
    {"drive_rebuilding", 1, 1, ris_rbp::drive_rebuilding::offset, nullptr},
    {"source_drive", 1, 1, ris_rbp::source_drive::offset, nullptr},
    {"member_examined", 1, 1, ris_rbp::member_examined::offset, nullptr},
    {"member_spare", 1, 1, ris_rbp::member_spare::offset, nullptr},
    {"spare_rebuild", 1, 1, ris_rbp::spare_rebuild::offset, nullptr},
    {"replaced_member", 1, 1, ris_rbp::replaced_member::offset, nullptr},
    {"read_error", 1, 1, ris_rbp::read_error::offset, nullptr},
    {"hot_plugs", 1, 2, ris_rbp::hot_plugs::offset, nullptr},
    {"iteration_block_count", 1, 4, ris_rbp::iteration_block_count::offset, nullptr},
    {"current_block", 1, 4, ris_rbp::current_block::offset, nullptr},
    {"blocks_left_to_rebuild", 1, 4, ris_rbp::blocks_left_to_rebuild::offset, nullptr},
    {"iteration_mode", 1, 4, ris_rbp::iteration_mode::offset, nullptr},
    {"mode0_iterations", 1, 4, ris_rbp::mode0_iterations::offset, nullptr},
    {"mode1_clean_iterations", 1, 4, ris_rbp::mode1_clean_iterations::offset, nullptr},
    {"start_tick", 1, 4, ris_rbp::start_tick::offset, nullptr},
    {"large_current_block", 1, 8, ris_rbp::large_current_block::offset, nullptr},
    {"big_blocks_left_to_rebuild", 1, 8, ris_rbp::big_blocks_left_to_rebuild::offset, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

constexpr u32 SHOWN_TICKS_PER_MINUTE = 6000;
constexpr u32 SHOWN_TICKS_PER_SECOND = 100;
constexpr u64 BLOCKS_PER_MIB = 2048;
constexpr u32 SECONDS_PER_MINUTE = 60;

}  // namespace

void rebuild_show_progress() {
  u8 record[ris_arr::REBUILD_PROGRESS_SIZE] = {};
  u64 per_drive = 0, offset = 0;
  u16 untouched = 0;
  {
    // The unit's layout and the progress change under the global lock (and the two moving
    // counters by atomic stores).
    mrv_guard lock;
    rebuild_progress_encode(record);
    if (const u8* cfg = rp_logical) {
      per_drive = zbytes::le64(cfg + LD_BLOCKS_PER_DRIVE);
      offset = zbytes::le64(cfg + LD_OFFSET_TO_DATA);
      untouched = zbytes::le16(cfg + ris_ld::no_access_yet_zones::offset);
    }
  }
  const ris_view<ris_arr::REBUILD_PROGRESS_SIZE> r{record};
  const u64 current = r.get<ris_rbp::large_current_block>();
  const u64 left = r.get<ris_rbp::big_blocks_left_to_rebuild>();
  dump_data_struct(record, sizeof record, rebuild_progress_fields, 0, 0);
  UART_Print(0, "  blocks per drive                 = %" PRIu64 "\n", per_drive);
  UART_Print(0, "  no access yet zones              = 0x%04X\n", untouched);
  const u32 elapsed = OS_time_get() - r.get<ris_rbp::start_tick>();
  UART_Print(0, "  elapsed rebuild time             = %u minutes\n", elapsed / SHOWN_TICKS_PER_MINUTE);
  if (elapsed != 0) {
    // Blocks a second since the start.
    const u64 done = current > offset ? current - offset : 0;
    const u64 rate = done * SHOWN_TICKS_PER_SECOND / elapsed;
    UART_Print(0, "  avg rebuild rate                 = %5u MiB/sec\n",
               static_cast<u32>(rate / BLOCKS_PER_MIB));
    if (rate != 0)
      UART_Print(0, "  est rbld time remaining          = %llu minutes (U%02u)\n",
                 static_cast<unsigned long long>(left / rate / SECONDS_PER_MINUTE),
                 static_cast<u32>(r.get<ris_rbp::unit>()));
  }
  print_rebuild_quiesce_progress();
}

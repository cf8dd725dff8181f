// The controller settings a loaded record carries, put into effect.
#include <cstring>

#include "firmware/drive/core/internal_command.h"
#include "firmware/io/elevator.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_load.h"

namespace {
// Records of this version or older carry no meaningful rebuild progress.
constexpr u16 RIS_VERSION_NO_REBUILD_PROGRESS = 26;
}  // namespace

void apply_record_controller_settings(ris_rec_view rec) {
  IoPathVars.check_host_sg.store(rec.get<ris_ctlr::validate_command_lists>(),
                                 std::memory_order_relaxed);
  ElevatorVars.disable_elevator.store(rec.get<ris_ctlr::disable_elevator>(),
                                      std::memory_order_relaxed);
  max_drive_queue_depth = rec.get<ris_ctlr::max_drive_queue_depth>();
  PALMGR.DevPathSelMethod = rec.get<ris_ctlr::device_path_selection_method>();
  // The latency setting first: it puts the sweep size back to its default, and the record's
  // trend count is the sweep size the host set last.
  update_elevator(rec.get<ris_ctlr::elevator_latency>());
  ElevatorVars.elevator_trend_count.store(rec.get<ris_ctlr::elevator_trend_count>(),
                                          std::memory_order_relaxed);
  configure_drive_cache(RIS_DRIVES, nullptr);
  configure_queue_depth_for_all_drives();
  if (rec.get<ris_hdr::version>() <= RIS_VERSION_NO_REBUILD_PROGRESS)
    std::memset(rec.p + ris_arr::REBUILD_PROGRESS, 0,
                ris_arr::REBUILD_PROGRESS_SIZE * ris_arr::REBUILD_PROGRESS_ENTRIES);
}

#include "firmware/pal/bkgnd_services.h"

std::atomic<u8> disable_hot_plug_events{0};
rebuild_progress rp{0, REBUILD_NO_DRIVE, REBUILD_NO_DRIVE, 0, 0, 0, 0, 0, 0, 0};
u8* rp_logical = nullptr;
expand_progress xp;

// The rebuild's pacing rows, the media-error log's rows, the pauses, the generator and the write
// notice are always filled by bring-up.
ZORVA_OPS_TABLE bkgnd_pal_ops bkgnd_pal = {
    .update_rebuild_quiescing_end = nullptr,
    .is_disk_io_quiesced_for_rebuild = nullptr,
    .quiesce_for_rebuild = nullptr,
    .log_media_error = nullptr,
    .short_circuit_ure = nullptr,
    .log_bad_block = nullptr,
    .known_bad_block = nullptr,
    .mark_media_error_unfixable = nullptr,
    .delete_media_errors = nullptr,
    .delete_all_media_errors = nullptr,
    .background_suspend = nullptr,
    .background_resume = nullptr,
    .is_background_paused = nullptr,
    .rand32 = nullptr,
    .rand64 = nullptr,
    .surface_notify_write_occurred = nullptr,
};

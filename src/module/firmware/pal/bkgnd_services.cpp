#include "firmware/pal/bkgnd_services.h"

#include "firmware/pal/io_engine.h"

std::atomic<u8> disable_hot_plug_events{0};
rebuild_progress rp{0, REBUILD_NO_DRIVE, REBUILD_NO_DRIVE, 0, 0, 0, 0, 0, 0, 0};
u8* rp_logical = nullptr;

namespace {
// The pauses asked for and not yet ended: counted, so that a caller that asks whether work is
// paused is told.
std::atomic<u32> pause_requests{0};

std::atomic<u64> rand_state{0x9E3779B97F4A7C15ull};
u64 rand_next() {
  u64 x = rand_state.load(std::memory_order_relaxed) ^ (u64{one_sec_tick.load()} << 17);
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  rand_state.store(x, std::memory_order_relaxed);
  return x;
}
}  // namespace

namespace bkgnd_pal_ops_default {
ZORVA_DEFAULT_ROW void background_suspend() { pause_requests.fetch_add(1); }
ZORVA_DEFAULT_ROW void background_resume() {
  u32 n = pause_requests.load();
  while (n != 0 && !pause_requests.compare_exchange_weak(n, n - 1)) {
  }
}
ZORVA_DEFAULT_ROW u32 is_background_paused() { return pause_requests.load() != 0 ? 1 : 0; }
// A 64-bit xorshift stirred with the heartbeat's seconds.
ZORVA_DEFAULT_ROW u32 rand32() { return static_cast<u32>(rand_next() >> 16); }
ZORVA_DEFAULT_ROW u64 rand64() { return rand_next(); }
}  // namespace bkgnd_pal_ops_default

// The rebuild's pacing rows, the media-error log's rows and the write notice are always filled by
// bring-up.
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
    .background_suspend = bkgnd_pal_ops_default::background_suspend,
    .background_resume = bkgnd_pal_ops_default::background_resume,
    .is_background_paused = bkgnd_pal_ops_default::is_background_paused,
    .rand32 = bkgnd_pal_ops_default::rand32,
    .rand64 = bkgnd_pal_ops_default::rand64,
    .surface_notify_write_occurred = nullptr,
};

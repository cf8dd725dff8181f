#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/io_engine.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/standin.h"

std::atomic<u8> disable_hot_plug_events{0};

void update_rebuild_quiescing_end(u32, u32) {}
u32 is_disk_io_quiesced_for_rebuild(u32) { return 0; }
// No rebuild yet: a member in rebuild state has nothing rebuilt.
ZORVA_STANDIN u32 reading_from_rebuilt_blocks(physical_request*) { return 1; }
ZORVA_STANDIN void rebuild_quiesce_cancel_on_blocking_io(physical_request*) {}

rebuild_progress rp{0, REBUILD_NO_DRIVE, REBUILD_NO_DRIVE, 0, 0, 0, 0, 0, 0, 0};
u8* rp_logical = nullptr;
// The rebuild's own bookkeeping of read errors and aborts, and the surface scan's completion
// handler, come with the rebuild and surface tasks.
ZORVA_STANDIN void rebuild_set_read_error(u32) {}
ZORVA_STANDIN u32 drive_rebuild_aborted(u32) { return 0; }
ZORVA_STANDIN void handle_completing_non_blocking_surface_io(u32) {}
ZORVA_STANDIN u32 rebuildable_replacement(u32 drive, const rebuild_progress*) {
  return rp_logical && drive < 256 && ld_member_state(rp_logical, drive) == member_state::rebuild &&
         drive_rebuild_aborted(drive) == 0;
}

// A plain generator until background operations bring theirs: a 64-bit xorshift stirred with the
// heartbeat's seconds.
namespace {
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
ZORVA_STANDIN u32 rand32() { return static_cast<u32>(rand_next() >> 16); }
ZORVA_STANDIN u64 rand64() { return rand_next(); }

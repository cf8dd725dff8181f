#include "firmware/pal/bkgnd_services.h"
#include "firmware/runtime/standin.h"

std::atomic<u8> disable_hot_plug_events{0};

void update_rebuild_quiescing_end(u32, u32) {}
u32 is_disk_io_quiesced_for_rebuild(u32) { return 0; }
void log_media_error(physical_request*) {}
// No media-error log and no rebuild yet: nothing is answered from the log, and a member in
// rebuild state has nothing rebuilt.
ZORVA_STANDIN u32 short_circuit_ure(physical_request*) { return 0; }
ZORVA_STANDIN u32 reading_from_rebuilt_blocks(physical_request*) { return 1; }
ZORVA_STANDIN void rebuild_quiesce_cancel_on_blocking_io(physical_request*) {}

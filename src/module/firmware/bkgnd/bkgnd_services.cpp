#include "firmware/pal/bkgnd_services.h"

std::atomic<u8> disable_hot_plug_events{0};

void update_rebuild_quiescing_end(u32, u32) {}
u32 is_disk_io_quiesced_for_rebuild(u32) { return 0; }
void log_media_error(physical_request*) {}

#include "firmware/bkgnd/rebuild_quiesce.h"

std::atomic<u32> rebuild_quiesce_cancel_count{0};

void rebuild_quiesce_cancel() { rebuild_quiesce_cancel_count.fetch_add(1); }

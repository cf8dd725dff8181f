// Broken requests at completion stop the controller: a drive request counted off a logical
// request that has none left, and a completion callback answering outside its protocol.
#include "drive_bench.h"
#include "firmware/io/completion.h"
#include "firmware/pal/io_engine.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"

namespace drivetest {
namespace {

class completion_stop_test : public drive_test {};

u32 answer_three(logical_request*, void*, u32) { return 3; }

// One broken request per case: a stopped controller parks every other context.
void complete_broken(u32 physical_count, logical_callback callback) {
  logical_request* L = get_thread_logical();
  physical_request* p = get_physical_from_logical(L);
  p->logical = L;
  p->originator_code = ORIG_HOST_IO;
  p->operation_type = DISK_OPERATION;
  p->driver_status = DRIVER_STATUS_GOOD;
  L->status = 0;
  L->request_type = 0;
  L->physical_count = physical_count;
  L->callback = callback;
  physical_request_complete(p);
}

TEST_F(completion_stop_test, a_drive_request_counted_off_a_request_with_none_left_stops_with_191) {
  in_task([] { complete_broken(0, nullptr); }, 0, false);
  EXPECT_TRUE(lockup_raised(LU_PHYSICAL_COUNT_UNDERFLOW));
}

TEST_F(completion_stop_test, a_callback_answering_3_stops_with_227) {
  in_task([] { complete_broken(1, answer_three); }, 0, false);
  EXPECT_TRUE(lockup_raised(227));
}

}  // namespace
}  // namespace drivetest

// Least behaviour of the drive request scheduler (weak: the scheduler's real definition replaces
// it): no stripe locks, no spares; each request of the chain joins its member's queue and the
// queue is started.
#include "firmware/io/drive_schedule.h"

#include "firmware/io/io_path.h"
#include "firmware/pal/io_engine.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN void schedule_drive_request(physical_request* r, u8) {
  while (r) {
    physical_request* next = r->next_request;
    r->actual_drive = r->drive;
    queue_elevator_request(r, 0);
    restart_device(r->drive);
    r = next;
  }
}

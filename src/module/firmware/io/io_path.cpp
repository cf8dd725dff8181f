#include "firmware/io/io_path.h"

io_path_vars IoPathVars = {};
physical_drive_data pdd[IO_MAX_DRIVES] = {};
logical_drive_data ldd[IO_MAX_UNITS] = {};

u32 logical_io_count() {
  mrv_guard g;
  return io_path_load(IoPathVars.logical_io_submitted) -
         io_path_load(IoPathVars.logical_io_completed);
}

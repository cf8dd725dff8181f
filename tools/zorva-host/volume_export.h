// The volumes as files: every disk of the kernel's block layer is a file in the export folder,
// named for the controller's volume (U00, U01, ...), as large as the volume, read and written
// at any offset; fsync flushes the volume's cache. A FUSE file system served by several threads.
#pragma once

#include <string>

#include "kernel/blkdev.h"

namespace volume_export {

// The file name of a disk: "U" and the volume's unit number from the controller's vendor
// identification descriptor, or the block layer's name when the device has none.
std::string file_name(const blk_disk_info& info);

// Mounts the export on `dir` (made when missing; a stale mount of a server that died is cleared
// first). False with the reason when the export cannot run (no /dev/fuse, the mount refused).
bool start(const std::string& dir, std::string* why);
// Unmounts and waits for the serving threads, at most `wait_ms`; false when they did not end
// (the caller's own stop bound then decides).
bool stop(unsigned wait_ms);

}  // namespace volume_export

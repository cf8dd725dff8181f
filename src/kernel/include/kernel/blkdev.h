// The block layer: every disk the SCSI mid-layer lists becomes a block device of the kernel,
// read and written in byte ranges by programs above it (the server's file export, tests).
//
// A disk's capacity comes from READ CAPACITY(16). Reads and writes are cut into READ(16) and
// WRITE(16) commands that respect the host's limits (max_sectors, sg_tablesize; scatter entries
// of one page of the caller's buffer each, the last one shorter) and are all handed to the
// mid-layer at once, so the
// device's queue depth decides how many are in flight. A range that does not start or end on a
// block boundary is read, merged and written back (read-modify-write) under a lock on the blocks
// it touches, so two writers of one block never lose each other's bytes. Flush sends
// SYNCHRONIZE CACHE(10).
//
// Errors are answers: -EIO when the device failed a command (its sense is logged), -ENXIO once
// the disk left (removed by a rescan, its host gone), -EINVAL for a range past the end.
//
// Disks appear when the mid-layer adds a disk device and the layer is started (the attach reads
// the capacity and identification in the adding thread, so a rescan that returns has attached
// its disks), and leave when the mid-layer removes the device: the removal waits for the disk's
// requests in progress, and every later request answers -ENXIO while a caller still holds the disk.
//
// Locking: every call may be made from any thread, kernel thread or not, with no spinlock held;
// reads, writes and flushes block until their commands complete.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kernel/types.h"

struct blk_disk;
struct scsi_device;

inline constexpr u32 BLK_SECTOR_SIZE = 512;

struct blk_disk_info {
  std::string name;    // "sd<host>:<channel>:<id>:<lun>"
  u64 capacity_bytes;  // 0 when READ CAPACITY failed at attach
  u32 block_size;      // the device's logical block size
  unsigned host_no, channel, id, lun;
  std::string vendor, model;  // INQUIRY's, trailing blanks cut
  std::vector<u8> ident;      // the device identification page (INQUIRY VPD 0x83); may be empty
  bool gone;                  // the device left: every request answers -ENXIO
};

// Starts attaching disks (those listed now and every later one); blk_stop detaches them all
// and stops attaching. Without a start the layer sends no command to any device.
KAPI void blk_start();
KAPI void blk_stop();

KAPI void blk_put(blk_disk* d);

// A reference on a disk, dropped with the object: the disk's memory stays while it is held, also
// after the device left.
class blk_ref {
 public:
  blk_ref() = default;
  explicit blk_ref(blk_disk* d) : d_(d) {}
  ~blk_ref() { blk_put(d_); }
  blk_ref(blk_ref&& o) noexcept : d_(o.release()) {}
  blk_ref& operator=(blk_ref&& o) noexcept {
    if (this != &o) {
      blk_put(d_);
      d_ = o.release();
    }
    return *this;
  }
  blk_ref(const blk_ref&) = delete;
  blk_ref& operator=(const blk_ref&) = delete;
  blk_disk* get() const { return d_; }
  explicit operator bool() const { return d_ != nullptr; }
  blk_disk* release() {
    blk_disk* d = d_;
    d_ = nullptr;
    return d;
  }

 private:
  blk_disk* d_ = nullptr;
};

// The disks attached now, each held.
KAPI std::vector<blk_ref> blk_disks();
// Changes whenever a disk is attached or detached.
KAPI u64 blk_generation();

KAPI blk_disk_info blk_info(blk_disk* d);

// Byte ranges at any offset and length. 0, or a negative errno as above.
KAPI int blk_read(blk_disk* d, u64 offset, void* buf, size_t len);
KAPI int blk_write(blk_disk* d, u64 offset, const void* buf, size_t len);
KAPI int blk_flush(blk_disk* d);

// Statistics for tests: commands sent since the disk attached.
struct blk_disk_stats {
  u64 reads, writes, flushes;  // commands, not requests
  u64 rmw;                     // requests that needed a read-modify-write
  u64 errors;
  unsigned max_inflight;  // the most commands of the disk with the mid-layer at once
};
KAPI blk_disk_stats blk_stats(blk_disk* d);

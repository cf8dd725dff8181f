// The drive-management test bench: the PAL bench (board, manager, scripted physical layer) with
// the memory managers and pools built, a fake drive behind each device index that answers the
// SCSI commands the firmware sends (in the order it sends them, inline), and a firmware task
// that runs a test's body.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "firmware/drive/core/discovery.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/pal/drive_params.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/tasks.h"
#include "pal_test.h"

namespace drivetest {

struct fake_drive {
  bool answers = true;     // false: every command fails with iop_error 10
  bool not_ready = false;  // NOT READY 04/02 until a START
  bool stop_answering_tur_after_start = false;
  u8 peripheral = 0;  // INQUIRY byte 0
  std::string vendor = "ATA     ";
  std::string product = "ZEMU SATA DISK  ";
  std::string revision = "0001";
  std::string serial = "ZS00000001";
  u32 inquiry_length = 36;  // what the standard data announces (5 + additional)
  u32 vpd80_grow = 0;       // page 0x80 grows by this much on every read
  u64 blocks = 937703088;   // last LBA + 1
  u32 block_size = 512;
  bool rc16_illegal = false;
  u16 rotation = 7200;
  u16 queue_depth_word = 31;  // IDENTIFY word 75 (+1 = depth)
  bool ncq = true;
  std::string firmware = "ZF000001";
  // With `stores`, READ and WRITE (10 and 16) run on a sparse medium of 512-byte blocks
  // (unwritten blocks read 0); without, they are refused as unknown commands.
  bool stores = false;
  std::map<u64, std::vector<u8>> medium;
  // With `flat` non-empty, a READ or WRITE that lies wholly in blocks [flat_first, flat_first +
  // flat.size() / 512) runs on `flat` instead (a bench that reads the same blocks many times
  // sizes it once and allocates nothing per command).
  u64 flat_first = 0;
  std::vector<u8> flat;
  // A READ (10 or 16) that starts at block short_read_block brings only its first
  // short_read_bytes bytes and ends short (a length mismatch, the rest counted as residual); the
  // buffer behind them is left as it was.
  u64 short_read_block = ~u64{0};
  u32 short_read_bytes = 0;
  u32 busy_writes = 0;             // the next writes answer SCSI BUSY
  bool write_fails = false;        // every write fails with a CHECK CONDITION (MEDIUM ERROR)
  u32 writes = 0;                  // write commands received
  std::function<void()> on_write;  // runs as a write arrives, in the task that sent it
  // Nonzero: every command is refused with CHECK CONDITION and this fixed-format sense (response
  // code in byte 0, key, ASC, ASCQ; the information field valid when refuse_info_valid).
  u8 refuse_response = 0;
  u8 refuse_key = 0, refuse_asc = 0, refuse_ascq = 0;
  bool refuse_info_valid = true;
  // Nonzero: READ LONG(10) answers a long sector of this many bytes (block b's bytes are
  // (i + b) & 0xFF until a WRITE LONG(10) stores others; a read asking for another length is
  // refused with ILLEGAL REQUEST, ILI and the surplus in the information field). Zero: both are
  // refused as unknown commands.
  u32 long_sector_bytes = 0;
  std::map<u64, std::vector<u8>> long_sectors;  // what WRITE LONG(10) stored, by block
  u32 served = 0;
  bool logs = true;  // false: the command lists below are not kept (a bench of many commands)
  std::vector<std::vector<u8>> cdbs;
  std::vector<u32> first_element_lengths;
  std::vector<u32> sg_counts;
  std::vector<u64> ticks;  // jiffies when each command arrived
};

// Fake drives by device index (process-wide: CTest runs each test in a process of its own).
inline std::map<u32, fake_drive> fakes;

class drive_test : public paltest::pal_test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Boots the manager with `sata` SATA drives on phys 0.. (handles 0x100 + phy) and scans.
  void boot_with_sata(u8 sata);
  fake_drive& fake(u32 index) { return fakes[index]; }

  // Runs body in the PARSE task and, with wait, waits until it returns.
  void in_task(std::function<void()> body, unsigned ticks_max = 20000, bool wait = true) {
    in_task_as(TASK_PARSE, std::move(body), ticks_max, wait);
  }
  // The same in firmware task `index`.
  void in_task_as(u32 index, std::function<void()> body, unsigned ticks_max = 20000,
                  bool wait = true);
  bool lockup_raised(u32 code);

  std::atomic<u32> tasks_done_{0};
  u32 tasks_started_ = 0;
  static inline u8* region_ = nullptr;
};

// The opcodes a fake drive was sent, in order.
std::vector<u8> opcodes(const fake_drive& d);

}  // namespace drivetest

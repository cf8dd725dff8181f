// Drives whose image files are slow: every command the SATA model runs first takes host time
// (the drive setting host_stall_us), as a loaded host's disk makes it. The machine's clock must
// not run past a command the drive still holds, so the controller finds every drive at start-up,
// no command times out, and a RAID 5 unit over them stays whole and holds what the host wrote
// (checked on the image files against the test's own parity model).
#include "firmware/pal/drive_params.h"
#include "firmware/runtime/rtos.h"
#include "volume_io_fixture.h"

namespace {

class slow_drives : public raid5_io {};

TEST_F(slow_drives, a_drive_slow_on_the_host_is_found_at_start_up_and_nothing_times_out) {
  constexpr u32 MEMBERS = 3;
  constexpr u16 STRIP = 16;
  // 30 ms of host time a command on drive 0, 5 ms on the others: the controller's time-outs
  // (8 s for a start-up command) are far longer than any one command's real time, so only a
  // clock that runs while a drive works lets one fire.
  start(MEMBERS, [](emu::machine_desc& d) {
    for (auto& c : d.ahci)
      for (size_t i = 0; i < c.devices.size(); ++i)
        c.devices[i].settings += i == 0 ? " host_stall_us=30000" : " host_stall_us=5000";
  });
  if (HasFatalFailure()) return;
  {
    mrv_guard lock;  // the drive-event task changes the table under the global lock
    for (u32 d = 0; d < MEMBERS; ++d) EXPECT_EQ(drive_params[d].drive_present, 1) << "drive " << d;
  }
  record rec;
  rec.add({0,
           2,
           3 /* RAID 5 */,
           {0, 1, 2},
           MEMBERS - 1,
           STRIP,
           DATA_OFFSET,
           PER_DRIVE,
           (MEMBERS - 1) * PER_DRIVE});
  install(rec);
  if (HasFatalFailure()) return;
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  constexpr u32 ROWS = 6;
  constexpr u32 R = (MEMBERS - 1) * STRIP;
  std::vector<u8> data = pattern(0, ROWS * R, 7);
  u8 sense[96] = {};
  ASSERT_EQ(rw(v, true, 0, ROWS * R, data, sense, 3), 0);
  std::vector<u8> back(data.size(), 0);
  ASSERT_EQ(rw(v, false, 0, ROWS * R, back, sense, 2), 0);
  EXPECT_TRUE(back == data) << "read back differs";
  const parity_model m{MEMBERS, STRIP, DATA_OFFSET};
  for (u64 r = 0; r < ROWS; ++r) expect_row(m, r, data, 0);
  {
    mrv_guard lock;
    EXPECT_EQ(ris_unit_volume_state(0), VOLUME_STATE_OK) << "the unit is not whole";
  }
  EXPECT_FALSE(klog_contains("Timeout PR=", log_mark_));
  EXPECT_FALSE(klog_contains("RESET DEVICE", log_mark_));
  EXPECT_FALSE(klog_contains("Failing [0-9]+ cmds", log_mark_));
}

}  // namespace

// The drive error log in the black box on a booted machine with a striped volume: once its
// eight-hour row is due, the black box's sections carry each configured drive's logged errors as
// records of the test's own decoding: at most the ring's 64 entries, oldest first, each once, and
// one empty record for a drive with nothing logged. Eight hours are too long to run on the
// virtual clock, so the test fills sections itself at a tick count eight hours on, as the
// sampling command's handler does, with the machine's drives, volume and paths as they stand.
#include <map>
#include <vector>

#include "black_box_decoder.h"
#include "firmware/diag/black_box.h"
#include "firmware/diag/black_box_stream.h"
#include "firmware/diag/monitor_params.h"
#include "firmware/pal/drive_params.h"
#include "firmware/runtime/rtos.h"
#include "volume_io_fixture.h"

namespace {

using namespace bbt;

constexpr u32 RING = 64;
constexpr u32 EIGHT_HOURS = 28800 * 100;  // ticks

// One Drive Error Log payload (35 bytes) as the field table lays it out.
struct error_record {
  u8 error_type, sense_key;
  u32 block, time, reference, count;
  u64 wwid;
};
error_record decode_error(const std::vector<u8>& p) {
  return {p[1], p[5], le32(p, 9), le32(p, 13), le32(p, 19), le32(p, 23), pt::le64(p, 27)};
}

class black_box_error_log : public volume_io {
 protected:
  // One section filled with the periodic rows due at tick `now`.
  static section periodic_section(u32 now) {
    std::vector<u8> b(4096);
    bb_com_setup_buffer(b.data(), static_cast<u32>(b.size()));
    {
      mrv_guard g;
      (void)fill_periodic_data(now);
    }
    bb_com_clear_buffer();
    section s = decode_section(b, 0);
    EXPECT_EQ(s.error, "");
    return s;
  }
};

// 70 errors logged on drive 0: the ring holds the last 64 (logged 7th to 70th), so the records
// start at ring entry 6 and go round to entry 5; drive 1 logged nothing and sends one record with
// count 0. A later cycle sends nothing new for drive 0.
TEST_F(black_box_error_log, a_drive_sends_its_ring_oldest_first_and_each_entry_once) {
  start(2);
  if (HasFatalFailure()) return;
  record rec;
  rec.add({0, 2, 0, {0, 1}, 2, 16, DATA_OFFSET, PER_DRIVE, 2 * PER_DRIVE});
  install(rec);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_startup_pass());
  constexpr u32 LOGGED = 70;
  {
    mrv_guard g;
    drive_error_log& log = drive_params[0].error_log;
    for (u32 n = 0; n < LOGGED; ++n) {  // error n (from 0) went to ring entry n mod 64
      drive_error_log_entry& e = log.entries[n % RING];
      e = {};
      e.error_type = 1;
      e.sense_key = 3;
      e.block = 1000 + n;
      e.reference_time = n + 1;  // minutes, rising
    }
    log.errors_logged = LOGGED;
    drive_params[1].error_log.errors_logged = 0;
  }
  // The drive's service time (the records' reference time) is past every entry's time stamp.
  constexpr u32 SERVICE_MINUTES = 3;
  mp_set(0, SERVICE_MINUTES, false, 100);
  const u32 due = OS_time_get() + EIGHT_HOURS;

  std::map<u32, std::vector<error_record>> by_count;  // Total Errors Logged -> records
  for (u32 n = 0; n < 80; ++n) {
    const section s = periodic_section(due);
    bool any = false;
    for (const data_record& r : s.data) {
      if (r.class_byte != 0x30 || r.record_id != 18) continue;
      ASSERT_EQ(r.source, 76u);
      ASSERT_EQ(r.payload.size(), 35u);
      by_count[decode_error(r.payload).count].push_back(decode_error(r.payload));
      any = true;
    }
    if (!any && !by_count.empty()) break;
  }
  ASSERT_EQ(by_count.count(LOGGED), 1u) << "drive 0's records";
  const std::vector<error_record>& d0 = by_count[LOGGED];
  ASSERT_EQ(d0.size(), RING) << "at most the ring's entries";
  for (u32 k = 0; k < RING; ++k) {
    const u32 n = LOGGED - RING + k;  // the 7th error logged comes first
    EXPECT_EQ(d0[k].block, 1000 + n) << k;
    EXPECT_EQ(d0[k].time, n + 1) << k;
    EXPECT_EQ(d0[k].error_type, 1);
    EXPECT_EQ(d0[k].sense_key, 3);
  }
  ASSERT_EQ(by_count.count(0), 1u) << "drive 1's empty record";
  EXPECT_EQ(by_count[0].size(), 1u);
  EXPECT_EQ(by_count[0][0].time, 0u);
  EXPECT_EQ(by_count[0][0].block, 0u);
  EXPECT_EQ(d0[0].reference, 100u) << "the drive's service minutes";
  EXPECT_EQ(by_count.size(), 2u) << "a drive outside the volume sends nothing";

  // Eight hours on: drive 0's newest entry was sent, so only drive 1's empty record comes again.
  u32 again = 0, empty = 0;
  for (u32 n = 0; n < 3; ++n)
    for (const data_record& r : periodic_section(due + EIGHT_HOURS + 1).data) {
      if (r.class_byte != 0x30 || r.record_id != 18) continue;
      (decode_error(r.payload).count == LOGGED ? again : empty) += 1;
    }
  EXPECT_EQ(again, 0u) << "an entry sent twice";
  EXPECT_EQ(empty, 1u);
}

}  // namespace

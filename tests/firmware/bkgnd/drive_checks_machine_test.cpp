// The periodic drive checks and the host's locate command on a booted machine, driven from
// outside: BLINK_DRIVE_LEDS / SENSE_BLINKING through the host's pass-through (the locate record
// decoded by the test's own reader), the drive's locate LED in the LED record the enclosure layer
// is handed, the end of the locate on the clock; the drive model's temperatures and SSD wear, set
// by the machine description, seen in the console's lines, the host's identify-physical-drive
// reply and the host events.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "controller_machine.h"
#include "emu/sata/sata_drive.h"
#include "firmware/drive/drive_leds.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/host_services.h"
#include "interface/ciss.h"
#include "interface/ciss_codes.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

constexpr u8 BLINK = 0x16, SENSE_BLINK = 0x17, ID_PHYS_DRIVE = 0x15;
constexpr u32 SENSE_SIZE = 308, SEND_SIZE = 276, ID_PHYS_SIZE = 2048;
// ID_PHYS_DRIVE reply: the flags byte with "overheated", the temperature byte.
constexpr u32 IDP_FLAGS = 107, IDP_TEMP = 1792;
constexpr u8 IDP_OVERHEATED = 0x08;
// Ticks of the firmware's clock (100 a second) in kernel jiffies.
constexpr u64 ticks(u64 t) { return t * HZ / 100; }

// The locate record as the host reads it: the test's own decoder of the 308 bytes.
struct blink_view {
  u32 duration, elapsed;
  std::array<u8, 32> legacy, drive;
  u16 ext_offset, ext_length;
  u32 w268, w272;
};
u32 le32(const std::vector<u8>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<u32>(b[at + 3]) << 24;
}
blink_view decode_blink(const std::vector<u8>& b) {
  blink_view v{};
  v.duration = le32(b, 0);
  v.elapsed = le32(b, 4);
  for (u32 i = 0; i < 32; ++i) v.legacy[i] = b[8 + i], v.drive[i] = b[276 + i];
  v.ext_offset = static_cast<u16>(b[264] | b[265] << 8);
  v.ext_length = static_cast<u16>(b[266] | b[267] << 8);
  v.w268 = le32(b, 268);
  v.w272 = le32(b, 272);
  return v;
}

// A locate request: duration in tenths of a second, legacy bytes, an extended map at `offset`.
std::vector<u8> blink_request(u32 tenths, const std::vector<std::pair<u32, u8>>& legacy,
                              size_t size = SEND_SIZE, u16 ext_offset = 0, u16 ext_length = 0,
                              const std::vector<std::pair<u32, u8>>& ext = {}) {
  std::vector<u8> b(size, 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<u8>(tenths >> (8 * i));
  for (auto [d, v] : legacy) b[8 + d] = v;
  b[264] = static_cast<u8>(ext_offset);
  b[265] = static_cast<u8>(ext_offset >> 8);
  b[266] = static_cast<u8>(ext_length);
  b[267] = static_cast<u8>(ext_length >> 8);
  for (auto [d, v] : ext)
    if (ext_offset + d < b.size()) b[ext_offset + d] = v;
  return b;
}

class drive_checks_machine : public ztest::controller_machine_test {
 protected:
  void start(const std::vector<std::string>& drives) {
    std::vector<std::string> lines = {"board = ahci-6"};
    for (const std::string& d : drives) lines.push_back(d);
    start_controller(lines, "DRIVE_CHECKS_TEST_ECHO");
  }

  // The locate applies to drives the bay records hold as installed. The AHCI board's bays are
  // not set up by anything yet (neither at start-up nor on a re-insertion), so the case marks
  // its drives as the bay set-up does.
  static void mark_installed(u32 d) {
    mrv_guard g;
    drive_params[d].drive_installed = 1;
  }

  std::vector<u8> bmic(u8 op, bool to_host, std::vector<u8> data, u32 block = 0) {
    const u16 n = static_cast<u16>(data.size());
    const std::vector<u8> cdb = {to_host ? CISS_OP_BMIC_READ : CISS_OP_BMIC_WRITE,
                                 0,
                                 static_cast<u8>(block >> 24),
                                 static_cast<u8>(block >> 16),
                                 static_cast<u8>(block >> 8),
                                 static_cast<u8>(block),
                                 op,
                                 static_cast<u8>(n >> 8),
                                 static_cast<u8>(n),
                                 0};
    const ztest::passthru_answer a =
        ztest::passthru(dev_, {}, cdb, to_host ? CISS_XFER_READ : CISS_XFER_WRITE, std::move(data));
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.command_status, 0) << "BMIC 0x" << std::hex << int{op};
    return a.data;
  }
  blink_view sense_blinking() {
    return decode_blink(bmic(SENSE_BLINK, true, std::vector<u8>(SENSE_SIZE)));
  }
  std::vector<u8> id_phys(u32 drive) {
    return bmic(ID_PHYS_DRIVE, true, std::vector<u8>(ID_PHYS_SIZE), drive << 24);
  }

  // Drive d's locate LED as the LED record handed to the enclosure layer shows it.
  static bool locate_lit(u32 d) {
    mrv_guard g;
    return (drive_params[d].led.DriveFault_LocateLedState & LED_FAULT_LOCATE) != 0;
  }

  // Host events of (class, subclass, detail) logged from event number `from` on.
  static std::vector<host_event_entry> events(u32 from, u16 cls, u16 sub, u16 detail) {
    std::vector<host_event_entry> out;
    for (u32 n = from; n < host_events_logged.load(); ++n) {
      host_event_entry e{};
      if (host_recent_event(n, &e) && e.event_class == cls && e.subclass == sub &&
          e.detail == detail)
        out.push_back(e);
    }
    return out;
  }
};

// Duration 50 (five seconds) lights drive 0's locate LED for about 500 ticks while SENSE_BLINKING
// reads the duration back as 50 and drive 0's byte in both maps; then the locate ends by itself.
TEST_F(drive_checks_machine, a_locate_lights_the_drive_for_its_duration_and_ends) {
  start({"drive = 0:0 size=256M memory", "drive = 0:1 size=256M memory"});
  if (HasFatalFailure()) return;
  mark_installed(0);
  mark_installed(1);
  ASSERT_FALSE(locate_lit(0));
  const u64 sent = jiffies_get();
  (void)bmic(BLINK, false, blink_request(50, {{0, 1}}));
  EXPECT_TRUE(locate_lit(0));
  EXPECT_FALSE(locate_lit(1));
  const blink_view v = sense_blinking();
  EXPECT_EQ(v.duration, 50u);
  EXPECT_LE(v.elapsed, 50u);
  EXPECT_EQ(v.drive[0], 1);
  EXPECT_EQ(v.legacy[0], 1);
  EXPECT_EQ(v.drive[1], 0);
  EXPECT_EQ(v.ext_offset, 276);
  EXPECT_EQ(v.ext_length, 32);
  EXPECT_EQ(v.w268, 308u);
  EXPECT_EQ(v.w272, 276u);

  // Still lit well inside the five seconds; out not long after them.
  EXPECT_FALSE(ztest::wait_for([] { return !locate_lit(0); }, ticks(400)));
  ASSERT_TRUE(ztest::wait_for([] { return !locate_lit(0); }, ticks(1500)));
  const u64 lit_for = jiffies_get() - sent;
  EXPECT_GE(lit_for, ticks(500));
  EXPECT_LE(lit_for, ticks(1500));
  const blink_view after = sense_blinking();
  EXPECT_EQ(after.duration, 0u);
  EXPECT_EQ(after.drive[0], 0);
}

// Which per-drive map the controller takes: the extended map only when it is at most 32 bytes
// and lies inside the host's buffer; otherwise the legacy bytes 8..39.
TEST_F(drive_checks_machine, the_extended_map_is_taken_only_when_it_is_whole) {
  start({"drive = 0:0 size=256M memory", "drive = 0:1 size=256M memory"});
  if (HasFatalFailure()) return;
  mark_installed(0);
  mark_installed(1);
  struct locate_case {
    const char* what;
    std::vector<u8> request;
    u32 lit;  // the drive whose byte is in force
  };
  // Legacy bytes light drive 1, the extended map drive 0.
  const std::vector<std::pair<u32, u8>> legacy = {{1, 1}}, ext = {{0, 1}};
  const locate_case cases[] = {
      {"a 276-byte buffer", blink_request(600, legacy, 276, 276, 32, ext), 1},
      {"extended length 32", blink_request(600, legacy, 308, 276, 32, ext), 0},
      {"extended length 33", blink_request(600, legacy, 309, 276, 33, ext), 1},
      {"a map past the buffer's end", blink_request(600, legacy, 300, 276, 32, ext), 1},
      {"offset 0", blink_request(600, legacy, 308, 0, 32, {}), 1},
      {"offset 0 and length 0", blink_request(600, legacy, 308, 0, 0, {}), 1},
  };
  for (const locate_case& c : cases) {
    (void)bmic(BLINK, false, c.request);
    const blink_view v = sense_blinking();
    EXPECT_EQ(v.drive[c.lit], 1) << c.what;
    EXPECT_EQ(v.drive[1 - c.lit], 0) << c.what;
    EXPECT_EQ(v.legacy[c.lit], 1) << c.what;
    EXPECT_EQ(locate_lit(c.lit), true) << c.what;
    EXPECT_EQ(locate_lit(1 - c.lit), false) << c.what;
  }
  // Duration 0 and no bytes: every locate is out.
  (void)bmic(BLINK, false, blink_request(0, {}));
  EXPECT_FALSE(locate_lit(0));
  EXPECT_FALSE(locate_lit(1));
}

// An SSD whose wear reads 98.00 % on first sight: one wear event, code 2 (never 5), and the
// identify-physical-drive reply carries the hours the drive reported.
TEST_F(drive_checks_machine, an_ssd_at_98_percent_logs_the_code_2_wear_event_once) {
  const u32 from = host_events_logged.load();
  start({"drive = 0:0 size=256M memory ssd wear=9800 hours=500"});
  if (HasFatalFailure()) return;
  // The days left at this rate of wear, by the rule: (hours x 10,000 / used - hours) / 24.
  const u32 hours = 500, used = 9800;
  const u32 days_left = (hours * 10000 / used - hours) / 24;
  ASSERT_LE(days_left, 56u);
  // The wear check runs every 30 minutes of the clock; two of them.
  auto wear = [&](u32 code) {
    std::vector<host_event_entry> out;
    for (const host_event_entry& e : events(from, 4, 1, 3))
      if (e.args[1] == code) out.push_back(e);
    return out;
  };
  ASSERT_TRUE(ztest::wait_for([&] { return !wear(2).empty(); }, ticks(200000)));
  (void)ztest::wait_for([] { return false; }, ticks(200000));
  const std::vector<host_event_entry> e = wear(2);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].args[0], 0u);  // the drive
  EXPECT_EQ(e[0].args[2], 1u);
  EXPECT_TRUE(wear(5).empty());
  // The days-left warning comes once too, as code 56 with 0.
  const std::vector<host_event_entry> d = wear(56);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].args[2], 0u);
  EXPECT_EQ(events(from, 4, 1, 3).size(), 2u);
  const std::vector<u8> id = id_phys(0);
  EXPECT_EQ(id[1858] | id[1859] << 8, 500);
}

// Drive temperatures from the SCT status: a drive at 70 C (over the 65 C limit of its form
// factor) prints the overheated line once and shows as overheated; a drive with no reading
// (current byte 0x80) stores 255 and takes no verdict; a cool one is neither.
TEST_F(drive_checks_machine, sct_temperatures_give_the_overheated_verdict) {
  start({"drive = 0:0 size=256M memory serial=HOT0 temp=70",
         "drive = 0:1 size=256M memory serial=NONE1 temp=none temp_max=90",
         "drive = 0:2 size=256M memory serial=COOL2 temp=40"});
  if (HasFatalFailure()) return;
  // The temperature refresh checks a drive every 18,000 ticks.
  ASSERT_TRUE(klog_wait_for("^D000 \\(SN= *HOT0 *\\) is overheated \\(temp=70C, limit=65C\\)$",
                            ticks(40000), log_mark_));
  ASSERT_TRUE(ztest::wait_for(
      [] {
        mrv_guard g;
        return drive_params[1].current_temp == 255 && drive_params[2].current_temp == 40;
      },
      ticks(40000)));
  std::vector<u8> hot = id_phys(0), none = id_phys(1), cool = id_phys(2);
  EXPECT_TRUE(hot[IDP_FLAGS] & IDP_OVERHEATED);
  EXPECT_EQ(hot[IDP_TEMP], 70);
  EXPECT_FALSE(none[IDP_FLAGS] & IDP_OVERHEATED);
  EXPECT_EQ(none[IDP_TEMP], 255);
  EXPECT_FALSE(cool[IDP_FLAGS] & IDP_OVERHEATED);
  EXPECT_EQ(cool[IDP_TEMP], 40);
  EXPECT_FALSE(klog_contains("^D001 \\(SN=", log_mark_));
  EXPECT_FALSE(klog_contains("^D002 \\(SN=", log_mark_));
  // The console's table: current, threshold, maximum (0 for no reading of the highest either).
  ASSERT_EQ(ztest::console_line("drive show_temp"), 0u);
  EXPECT_TRUE(klog_wait_for("^\\*D000  070     065       070 ", 10 * HZ, log_mark_));
  EXPECT_TRUE(klog_wait_for("^\\*D001  255     065       090 ", 10 * HZ, log_mark_));
  // The line is printed once per transition: the next checks stay quiet.
  const u64 mark = klog_last_seq();
  EXPECT_FALSE(klog_wait_for("is overheated", ticks(40000), mark));
}

}  // namespace

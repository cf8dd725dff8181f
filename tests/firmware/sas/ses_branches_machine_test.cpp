// SES boxes on a booted machine, the branches that need the model's over-temperature sensors, its
// zoned expanders and its boxes of two I/O modules: a temperature sensor that crosses the
// enclosure's warning and failure thresholds and comes back raises each of its events once, with
// the box's alarm record following; with zoning reported by the expanders, the control pages
// select only the bays the controller's zone reaches, the box display is left alone and the
// status check keeps the bays outside the zone out of the installed map; in a box of two modules
// the first module's enclosure processor is the active one, and when it fails the second takes
// over with the first one's control page.
#include <algorithm>
#include <array>
#include <cstring>

#include "bmic_replies.h"
#include "firmware/pal/pal.h"
#include "passthru_call.h"
#include "ses_fixture.h"

namespace {

using sas_test::BAYS;
using sas_test::BOXES;
using sas_test::RQST_FAULT;
using sas_test::ses_machine;

// The box alarm record as the box records lay it out: alarm status, temperature status, valid
// alarms, then the alarm count and the specific counts (cooling, temperature, -, supplies), u16.
struct alarm_view {
  u8 status = 0, temp_status = 0;
  u16 count = 0, temperature_count = 0;
};
constexpr u8 ALARM_TEMPERATURE_BIT = 0x02;
constexpr u8 TEMP_WARNING_BIT = 0x01, TEMP_FAILURE_BIT = 0x02;
constexpr u16 BOX_OVER_TEMP_FLAG = 0x0001;

class ses_branches : public ses_machine {
 protected:
  static alarm_view alarms(u8 box) {
    alarm_view v;
    mrv_guard lock;
    const u8* a = sas_enclosure[box].alarm_data;
    if (!a) return v;
    v.status = a[0];
    v.temp_status = a[1];
    std::memcpy(&v.count, a + 4, 2);
    std::memcpy(&v.temperature_count, a + 6 + 2 * 1, 2);
    return v;
  }
  u32 events_at_start_ = 0;
  std::vector<u64> seps_;  // the enclosure processors of the model, nearest the controller first

  // One box of two I/O modules.
  void start_two_modules() {
    sas_options_ = " boxes=1 modules=2";
    events_at_start_ = host_events_logged.load();
    start_sas();
    if (HasFatalFailure()) return;
    std::vector<emu::sas_dev_entry> seps;
    for (const emu::sas_dev_entry& e : emu::sas_domain_devices(domain_.get()))
      if (e.kind == emu::sas_dev_kind::sep) seps.push_back(e);
    ASSERT_EQ(seps.size(), 2u);
    std::sort(seps.begin(), seps.end(),
              [](const auto& x, const auto& y) { return x.hops < y.hops; });
    seps_ = {seps[0].sas_address, seps[1].sas_address};
  }
  static u16 box_flags(u8 box) {
    mrv_guard lock;
    return sas_enclosure[box].flags;
  }
  // Every over-temperature event (class 3, code 0) logged from `from` on, as (detail, sensor, box).
  static std::vector<std::array<u32, 3>> temperature_events(u32 from) {
    std::vector<std::array<u32, 3>> out;
    const u32 n = host_events_logged.load();
    for (u32 i = from; i < n; ++i) {
      host_event_entry e{};
      if (host_recent_event(i, &e) && e.event_class == 3 && e.subclass == 0)
        out.push_back({e.detail, e.args[0], e.args[1]});
    }
    return out;
  }
};

// The sensor of box 2 goes to the warning threshold, then to the failure threshold, then back to
// its start: warning (3,0,1), failure (3,0,0) and the clearing (3,0,2) follow, each once, for
// sensor 1 of that box; the box's temperature alarm bits follow and its counts grow by one per
// alarm. Readings in between (a degree more while in warning) raise nothing new.
TEST_F(ses_branches, an_over_temperature_sensor_warns_fails_and_clears_once_each) {
  start_ses();
  if (HasFatalFailure()) return;
  const emu::sas_sep_config model;  // thresholds and the starting reading of every sensor
  ASSERT_GE(model.temp_sensors, 1);
  ASSERT_LT(model.temperature_c, model.temp_warning_c);
  ASSERT_LT(model.temp_warning_c + 1, model.temp_failure_c);
  const u64 sep = model_[1].sep;
  const u8 box = box_index_of(index_of(sep));
  ASSERT_LT(box, 16);
  const u32 start = host_events_logged.load();
  const alarm_view before = alarms(box);
  EXPECT_EQ(before.status & ALARM_TEMPERATURE_BIT, 0);
  EXPECT_EQ(before.temp_status, 0);

  emu::sas_domain_set_temperature(domain_.get(), sep, 0, model.temp_warning_c);
  host_event_entry e{};
  ASSERT_TRUE(wait_event(start, 3, 0, 1, &e, 180 * HZ)) << "no over-temperature warning";
  EXPECT_EQ(e.args[0], 1u) << "sensor number";
  EXPECT_EQ(e.args[1], box);
  alarm_view a = alarms(box);
  EXPECT_NE(a.status & ALARM_TEMPERATURE_BIT, 0);
  EXPECT_EQ(a.temp_status, TEMP_WARNING_BIT);
  EXPECT_EQ(a.temperature_count, before.temperature_count + 1);
  EXPECT_EQ(a.count, before.count + 1);
  EXPECT_NE(box_flags(box) & BOX_OVER_TEMP_FLAG, 0);

  // Warmer, still a warning: the next checks report nothing.
  emu::sas_domain_set_temperature(domain_.get(), sep, 0, model.temp_warning_c + 1);
  (void)ztest::wait_for([] { return false; }, 130 * HZ);
  EXPECT_EQ(temperature_events(start).size(), 1u);

  emu::sas_domain_set_temperature(domain_.get(), sep, 0, model.temp_failure_c);
  ASSERT_TRUE(wait_event(start, 3, 0, 0, &e, 180 * HZ)) << "no over-temperature failure";
  EXPECT_EQ(e.args[0], 1u);
  EXPECT_EQ(e.args[1], box);
  a = alarms(box);
  EXPECT_EQ(a.temp_status, TEMP_FAILURE_BIT) << "the warning no sensor reports stays set";
  EXPECT_EQ(a.temperature_count, before.temperature_count + 2);

  emu::sas_domain_set_temperature(domain_.get(), sep, 0, model.temperature_c);
  ASSERT_TRUE(wait_event(start, 3, 0, 2, &e, 180 * HZ)) << "the over-temperature never cleared";
  EXPECT_EQ(e.args[0], 1u) << "the last sensor that reported";
  EXPECT_EQ(e.args[1], box);
  a = alarms(box);
  EXPECT_EQ(a.status & ALARM_TEMPERATURE_BIT, 0);
  EXPECT_EQ(a.temp_status, 0);
  EXPECT_EQ(a.temperature_count, before.temperature_count + 2) << "a clearing is no alarm";
  EXPECT_EQ(box_flags(box) & BOX_OVER_TEMP_FLAG, 0);

  // Two more checks: nothing further; only this box's sensor spoke.
  (void)ztest::wait_for([] { return false; }, 130 * HZ);
  const std::vector<std::array<u32, 3>> want = {{1, 1, box}, {0, 1, box}, {2, 1, box}};
  EXPECT_EQ(temperature_events(start), want);
}

// Sensors already past the failure threshold when the boxes are set up: the initial check raises
// the failure event for each box once (the following checks see no new failure); cooled down,
// each box clears once.
TEST_F(ses_branches, a_sensor_hot_at_set_up_fails_at_the_initial_check_and_clears_later) {
  const emu::sas_sep_config model;
  sas_options_ = " sep_temperature=" + std::to_string(model.temp_failure_c);
  const u32 start = host_events_logged.load();
  start_ses();
  if (HasFatalFailure()) return;
  std::vector<std::array<u32, 3>> want;
  for (u32 k = 0; k < BOXES; ++k) {
    const u8 box = box_index_of(index_of(model_[k].sep));
    ASSERT_LT(box, 16);
    want.push_back({0, 1, box});
    EXPECT_EQ(alarms(box).temp_status, TEMP_FAILURE_BIT) << "box " << k + 1;
  }
  (void)ztest::wait_for([] { return false; }, 130 * HZ);
  auto sorted = [](std::vector<std::array<u32, 3>> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(sorted(temperature_events(start)), sorted(want));
  for (const auto& b : model_) emu::sas_domain_set_temperature(domain_.get(), b.sep, 0, model.temperature_c);
  for (u32 k = 0; k < BOXES; ++k) want.push_back({2, 1, want[k][2]});
  EXPECT_TRUE(ztest::wait_for([&] { return temperature_events(start).size() >= want.size(); },
                              180 * HZ));
  (void)ztest::wait_for([] { return false; }, 70 * HZ);
  EXPECT_EQ(sorted(temperature_events(start)), sorted(want));
  for (u32 k = 0; k < BOXES; ++k) EXPECT_EQ(alarms(static_cast<u8>(want[k][2])).temp_status, 0);
}

// Zoned expanders: the firmware notes zoning from REPORT GENERAL; the disk in the last bay of
// each box is outside the controller's zone and not taken in. Every control page the enclosure
// processors took (set-up, box number, LEDs) selects the other bays and not that one, and the box
// display keeps its characters (in zoning mode no digits are written). The status check, which
// sees that bay's element report a drive, leaves it out of the installed map.
TEST_F(ses_branches, zoned_expanders_select_only_the_zones_bays_and_leave_the_display) {
  sas_options_ = " zoning=1";
  start_ses();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(klog_wait_for("^Expander D[0-9]+ reports zoning enabled$", 1 * HZ, log_mark_));
  EXPECT_NE(pal_mgr_flags() & MGRFLAG_ZONING, 0);
  std::vector<bool> want(BAYS, true);
  want[BAYS - 1] = false;  // the model's zone leaves out the last bay
  for (u32 k = 0; k < BOXES; ++k) {
    for (u32 bay = 1; bay <= BAYS; ++bay)
      EXPECT_EQ(index_of(model_[k].disks[bay - 1]) >= 0, bay < BAYS)
          << "box " << k + 1 << " bay " << bay;
    const u64 sep = model_[k].sep;
    // Set-up, box number and the first LED pass each send a page.
    EXPECT_TRUE(ztest::wait_for([&] { return sep_state(sep).control_pages >= 3; }, 60 * HZ))
        << "box " << k + 1 << ": " << sep_state(sep).control_pages << " control pages";
    const emu::sas_sep_state s = sep_state(sep);
    EXPECT_EQ(s.bay_selected, want) << "box " << k + 1;
    EXPECT_EQ(s.display, "  ") << "box " << k + 1;
  }

  // A supply failure's event shows a status check has compared the pages since.
  const u64 sep = model_[1].sep;
  const u8 box = box_index_of(index_of(sep));
  ASSERT_LT(box, 16);
  const u32 from = host_events_logged.load();
  emu::sas_domain_set_psu_failed(domain_.get(), sep, 0, true);
  ASSERT_TRUE(wait_event(from, 3, 1, 0, nullptr, 180 * HZ));
  u64 installed = 0;
  {
    mrv_guard lock;
    installed = sas_enclosure[box].drive_installed_map;
  }
  const u64 zone_bays = (u64{1} << (BAYS - 1)) - 1;
  EXPECT_EQ(installed, zone_bays) << std::hex << installed;
  EXPECT_EQ(sep_state(sep).bay_selected, want);
}

// One box of two I/O modules (the model's second expander, chained below the first, carries the
// enclosure processor of process 2 of 2 and no disks). The first module's processor is set up as
// the active one and gets the control pages; the second takes the host mode and no control page.
// When the active one is failed after three bad status reads, the second becomes primary (no
// loss of management), and the next LED change reaches it with the bay states the first one
// held: the failed disk's bay asks for fault, the other bays keep what the first module last
// took. Its supplies are watched from then on.
TEST_F(ses_branches, the_second_module_takes_over_with_the_first_ones_control_page) {
  start_two_modules();
  if (HasFatalFailure()) return;
  const u64 first_sep = seps_[0], second_sep = seps_[1];
  const int first = index_of(first_sep), second = index_of(second_sep);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const u8 box = box_index_of(first);
  ASSERT_LT(box, 16);
  EXPECT_EQ(box_index_of(second), box);
  EXPECT_TRUE(klog_wait_for(
      fmt("^Enclosure %u 1st IO module\\(# 1\\) with SEP D%03d detected$", box, first), HZ,
      log_mark_));
  EXPECT_TRUE(klog_wait_for(
      fmt("^Enclosure %u dual IO modules detected with SEP D%03d active$", box, first), HZ,
      log_mark_));
  auto modules = [&] {
    mrv_guard lock;
    const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
    return std::array<u32, 5>{b.num_io_module, b.active_io_module, b.io_module[0].sep_index,
                              b.io_module[1].sep_index, b.drive};
  };
  // Slots by the processors' relative process ids: 1 -> slot 0, 2 -> slot 1.
  EXPECT_EQ(modules(), (std::array<u32, 5>{2, 0, static_cast<u32>(first),
                                           static_cast<u32>(second), static_cast<u32>(first)}));
  ASSERT_TRUE(ztest::wait_for([&] { return sep_state(first_sep).display == "01"; }, 60 * HZ));
  // Both modules reach the controller through its one connector: the controller-loop warning
  // (value 4) names the box, once, and marks it.
  constexpr u32 CONTROLLER_LOOP = 4;
  constexpr u16 BOX_CONTROLLER_LOOP_FLAG = 0x0800;
  host_event_entry loop{};
  ASSERT_TRUE(wait_event(events_at_start_, 2, 7, 0, &loop, 10 * HZ));
  EXPECT_EQ(loop.args[0], box);
  EXPECT_EQ(loop.args[2], CONTROLLER_LOOP);
  EXPECT_NE(box_flags(box) & BOX_CONTROLLER_LOOP_FLAG, 0);
  EXPECT_EQ(sep_state(second_sep).control_pages, 0u);
  EXPECT_EQ(sep_state(second_sep).host_mode, 1);
  EXPECT_EQ(sep_state(second_sep).display, "  ");

  const std::vector<u64> disks = [&] {
    std::vector<u64> out;
    for (const emu::sas_dev_entry& e : model_disks()) out.push_back(e.sas_address);
    return out;
  }();
  ASSERT_EQ(disks.size(), BAYS);
  const u64 mark = klog_last_seq();
  const u32 from = host_events_logged.load();
  emu::sas_domain_fail_sep_reads(domain_.get(), first_sep, 3);
  host_event_entry e{};
  ASSERT_TRUE(wait_event(from, 2, 9, 1, &e, 400 * HZ)) << "the first SEP was never failed";
  EXPECT_EQ(e.args[0], static_cast<u32>(first));
  EXPECT_TRUE(klog_wait_for(fmt("^SEP D%03d is primary for enclosure %u\\.$", second, box),
                            10 * HZ, mark));
  EXPECT_EQ(modules()[1], 1u);
  EXPECT_EQ(modules()[4], static_cast<u32>(second));
  EXPECT_FALSE(find_event(from, 2, 9, 2, nullptr)) << "management lost with a second module";
  const emu::sas_sep_state held = sep_state(first_sep);  // what the first module last took

  const int failed = index_of(disks[1]);  // bay 2
  ASSERT_GE(failed, 0);
  (void)run(fmt("test fail_drive %d 19", failed));
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        const emu::sas_sep_state s = sep_state(second_sep);
        return s.bay_control.size() == 3 * BAYS && (s.bay_control[3 * 1 + 2] & RQST_FAULT);
      },
      60 * HZ))
      << "the failed disk's bay never asked the second module for fault";
  const emu::sas_sep_state now = sep_state(second_sep);
  for (u32 bay : {1u, 3u})
    for (u32 k = 0; k < 3; ++k)
      EXPECT_EQ(now.bay_control[3 * (bay - 1) + k], held.bay_control[3 * (bay - 1) + k])
          << "bay " << bay << " byte " << k + 1;
  EXPECT_EQ(sep_state(first_sep).control_pages, held.control_pages)
      << "a control page went to the failed processor";

  const u32 later = host_events_logged.load();
  emu::sas_domain_set_psu_failed(domain_.get(), second_sep, 0, true);
  ASSERT_TRUE(wait_event(later, 3, 1, 0, &e, 180 * HZ)) << "the second module is not watched";
  EXPECT_EQ(e.args[0], 1u);
  EXPECT_EQ(e.args[1], box);
  u32 loops = 0;
  for (u32 i = events_at_start_; i < host_events_logged.load(); ++i) {
    host_event_entry x{};
    if (host_recent_event(i, &x) && x.event_class == 2 && x.subclass == 7) ++loops;
  }
  EXPECT_EQ(loops, 1u) << "the controller-loop warning was repeated";
}

// The backplane NVRAMs behind the enclosure processors of a recognised backplane model: slots of
// 2 bays, a bad sum, an invalid id (1 bay) and 1 bay. The sound slots become the box's inventory
// (newest first) as the host reads it through GET_BP_INVENTORY: the processor's address, the
// slot's address byte and first 128 bytes, and the I2C box number the slot names for its drives;
// the drives of the first slot's bays take its id, the bay behind the invalid id none. The bad
// slots and the slot past the box's bays are reported.
TEST_F(ses_branches, a_backplane_models_nvram_slots_become_the_boxs_inventory) {
  sas_options_ = " sep_product=ZBP-EMU sep_backplanes=2,sum,id,1";
  start_ses();
  if (HasFatalFailure()) return;
  constexpr u32 SLOT = 256, NVRAM_BYTES = 128;
  // The test's own slots, from the machine line's rule.
  auto slot = [](u32 s, u16 id, u8 bays) {
    std::vector<u8> p(SLOT, 0);
    p[2] = static_cast<u8>(id >> 8);
    p[3] = static_cast<u8>(id);
    p[4] = bays;
    p[128] = static_cast<u8>(0x40 + s);
    p[129] = static_cast<u8>(0x20 + s);
    u8 sum = 0;
    for (u32 i = 0; i < 127; ++i) sum = static_cast<u8>(sum + p[i]);
    p[127] = static_cast<u8>(-sum);
    return p;
  };
  struct entry {
    u8 address, position;
    u64 sep;
    std::vector<u8> nvram;
  };
  std::vector<std::pair<u8, std::vector<entry>>> want;  // by the firmware's box index
  for (u32 k = 0; k < BOXES; ++k) {
    const u32 b = k + 1;
    const u16 first_id = static_cast<u16>(0x0100 + 0x10 * b), last_id = static_cast<u16>(first_id + 3);
    const std::vector<u8> s0 = slot(0, first_id, 2), s3 = slot(3, last_id, 1);
    const int sep = index_of(model_[k].sep);
    ASSERT_GE(sep, 0);
    const u8 box = box_index_of(sep);
    // Slot 3 covers element 3 (after 2 + 1 bays): no drive, no box number.
    want.push_back({box,
                    {{0x43, 0, model_[k].sep, {s3.begin(), s3.begin() + NVRAM_BYTES}},
                     {0x40, 0x20, model_[k].sep, {s0.begin(), s0.begin() + NVRAM_BYTES}}}});
    for (u32 bay = 1; bay <= BAYS; ++bay) {
      const int d = index_of(model_[k].disks[bay - 1]);
      ASSERT_GE(d, 0);
      mrv_guard lock;
      EXPECT_EQ(drive_params[d].i2c_drive_bp_id, bay <= 2 ? first_id : 0) << "box " << b << " bay " << bay;
    }
    EXPECT_TRUE(klog_wait_for(fmt("^ALERT: D%03d - Expander backplane NVRAM checksum not valid \\(backplane "
                                  "NVRAM slot=1\\)$",
                                  sep),
                              HZ, log_mark_));
    EXPECT_TRUE(klog_wait_for(
        fmt("^INFO: D%03d - Expander backplane NVRAM ID not valid \\(backplane NVRAM slot=2\\)$", sep), HZ,
        log_mark_));
    EXPECT_TRUE(klog_wait_for(fmt("^ALERT: NVRAM %u: has more drives than enclosure %u$", last_id, box),
                              HZ, log_mark_));
  }
  std::sort(want.begin(), want.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<entry> want_all;
  for (const auto& [box, entries] : want) want_all.insert(want_all.end(), entries.begin(), entries.end());

  constexpr u8 OP_GET_BP_INVENTORY = 0x1D;
  constexpr u32 REPLY = 1964, HEADER = 4, ENTRY = 140;
  const ztest::passthru_answer a =
      ztest::passthru(dev_, {}, bmic::cdb(OP_GET_BP_INVENTORY, true, 0, REPLY), CISS_XFER_READ,
                      std::vector<u8>(REPLY, 0xEE), 600);
  ASSERT_EQ(a.command_status, 0);
  ASSERT_EQ(a.data.size(), REPLY);
  const u32 length = zbytes::le16(&a.data[2]);
  ASSERT_LE(length, REPLY);
  std::vector<entry> got;
  for (u32 at = HEADER; at + ENTRY <= length; at += ENTRY) {
    const u8* x = &a.data[at];
    if (x[0] != 0x81) continue;  // expander backplanes only
    got.push_back({x[1], x[3], zbytes::be64(x + 4), {x + 12, x + 12 + NVRAM_BYTES}});
  }
  ASSERT_EQ(got.size(), want_all.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].address, want_all[i].address) << i;
    EXPECT_EQ(got[i].position, want_all[i].position) << i;
    EXPECT_EQ(got[i].sep, want_all[i].sep) << std::hex << i;
    EXPECT_EQ(got[i].nvram, want_all[i].nvram) << i;
  }
}

// The same box whose second module's processor answers nothing (busy) when the first one is
// failed: the take-over's status read fails, the box is left without an active module and says
// so, with the event that names the failed processor.
TEST_F(ses_branches, a_second_module_that_does_not_answer_leaves_the_box_without_management) {
  start_two_modules();
  if (HasFatalFailure()) return;
  const int first = index_of(seps_[0]), second = index_of(seps_[1]);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  const u8 box = box_index_of(first);
  ASSERT_LT(box, 16);
  constexpr u8 BUSY = 0x08;
  emu::sas_domain_set_sep_status(domain_.get(), seps_[1], BUSY);
  const u64 mark = klog_last_seq();
  const u32 from = host_events_logged.load();
  emu::sas_domain_fail_sep_reads(domain_.get(), seps_[0], 3);
  host_event_entry e{};
  ASSERT_TRUE(wait_event(from, 2, 9, 2, &e, 400 * HZ)) << "management was not given up";
  EXPECT_EQ(e.args[0], static_cast<u32>(first));
  EXPECT_TRUE(klog_wait_for(fmt("^Enclosure %u has non operational SEP D%03d$", box, second),
                            10 * HZ, mark));
  EXPECT_TRUE(klog_wait_for(fmt("^Enclosure %u has no SEP management$", box), 10 * HZ, mark));
  EXPECT_FALSE(klog_wait_for("is primary for enclosure", 1, mark));
  mrv_guard lock;
  EXPECT_GT(sas_enclosure[box].active_io_module, 1);
}

}  // namespace

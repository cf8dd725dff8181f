// SES boxes on a booted machine, the branches that need the model's over-temperature sensors and
// its zoned expanders: a temperature sensor that crosses the enclosure's warning and failure
// thresholds and comes back raises each of its events once, with the box's alarm record
// following; with zoning reported by the expanders, the control pages select only the bays the
// controller's zone reaches, the box display is left alone and the status check keeps the bays
// outside the zone out of the installed map.
#include <array>
#include <cstring>

#include "firmware/pal/pal.h"
#include "ses_fixture.h"

namespace {

using sas_test::BAYS;
using sas_test::BOXES;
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

}  // namespace

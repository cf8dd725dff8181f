// The sensor-data channel and the monitoring's timing, on the firmware's own objects: a host
// sensor-data table in a region the host registered, a sensor table given by test rows, the
// table's entries decoded here from their layout, and the monitoring's period for the sensors
// listed and the interval the host asked for.

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "firmware/bkgnd/sensor_monitoring.h"
#include "firmware/bkgnd/services.h"
#include "firmware/board/sensor.h"
#include "firmware/hal/hal_init.h"
#include "interface/resource_info.h"
#include "kernel/log.h"
#include "ztest.h"

namespace {

// ---- a test-side decoder of the host table ----------------------------------------------------
u32 rd32(const u8* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24); }
u16 rd16(const u8* p) { return static_cast<u16>(p[0] | (p[1] << 8)); }
// Stores the value low byte first, matching rd32, so the table bytes come out the same whatever
// the byte order of the machine running the test.
void wr32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// The stored fields follow the order of the 32-byte entry: four words, two half-words, three
// words. sums_to_zero is not stored; decode works it out.
struct decoded_entry {
  u32 type, location, caution, max_continuous;
  u16 config, status;
  u32 reading, updates, checksum;
  bool sums_to_zero;
};
decoded_entry decode(const u8* table, u32 n) {
  // Entries follow a 64-byte header, 32 bytes each: entry 2 starts at 128 and ends at 160, so a
  // 160-byte table holds exactly three.
  const u8* e = table + 64 + 32 * n;
  decoded_entry d{rd32(e), rd32(e + 4), rd32(e + 8), rd32(e + 12), rd16(e + 16), rd16(e + 18),
                  rd32(e + 20), rd32(e + 24), rd32(e + 28), false};
  u32 sum = rd32(table + 4);  // bus and device as one word
  // All eight words are added, the checksum included, and the unsigned sum wraps. Starting from
  // the header word ties an entry to its table's bus and device.
  for (u32 w = 0; w < 32; w += 4) sum += rd32(e + w);
  d.sums_to_zero = sum == 0;
  return d;
}
// An entry as the management processor would have left it: valid, present.
void put_entry(u8* table, u32 n, u32 location, u16 status) {
  u8* e = table + 64 + 32 * n;
  std::memset(e, 0, 32);
  wr32(e, 1);
  wr32(e + 4, location);
  e[18] = static_cast<u8>(status);
  e[19] = static_cast<u8>(status >> 8);
  u32 sum = rd32(table + 4);
  // Stops before offset 28, the checksum's own word. For bus 3, device 9, location 6 and status
  // 0x0B the sum is 0x0014000A, so 0xFFEBFFF6 is stored and decode's total wraps to zero.
  for (u32 w = 0; w < 28; w += 4) sum += rd32(e + w);
  wr32(e + 28, 0u - sum);
}

// ---- test sensors -----------------------------------------------------------------------------
struct test_sensor {
  u32 flags;
  u32 vrkd_location;
  u32 reading;
  u32 thresholds[7];
};
// At namespace scope because the captureless lambdas in test_rows cannot reach fixture members. A
// test may change the rows between two starts of the monitoring.
std::vector<test_sensor> sensors;

bool valid(s32 i) { return i >= 0 && static_cast<size_t>(i) < sensors.size(); }

// Takes the current operations by value and replaces only those the rows can answer; the others
// stay as they were. An index outside the rows gets a harmless default or -1.
encl_sensor_ops test_rows(encl_sensor_ops base) {
  base.sensor_count = [] { return static_cast<u32>(sensors.size()); };
  base.sensor_index_is_valid = [](s32 i) { return valid(i); };
  base.sensor_flags = [](s32 i) { return valid(i) ? sensors[i].flags : 0u; };
  base.sensor_name = [](s32 i) { return valid(i) ? "test sensor" : ""; };
  base.sensor_unit = [](s32) { return "C"; };
  base.sensor_class = [](s32) { return static_cast<s32>(SENSOR_KIND_TEMPERATURE); };
  base.sensor_loc_vrkd = [](s32 i) { return valid(i) ? static_cast<s32>(sensors[i].vrkd_location) : 7; };
  base.sensor_threshold = [](s32 i, u8 w) { return valid(i) && w < 7 ? sensors[i].thresholds[w] : 0u; };
  base.sensor_read = [](s32 i, s32* out) {
    if (!valid(i)) return -1;
    *out = static_cast<s32>(sensors[i].reading);
    return 0;
  };
  // Searches from `first`, a negative value meaning the beginning. Location 8 matches any
  // location, and a row must have all the bits of `flags`: asking for 0x21 passes over a row with
  // 0x01.
  base.sensor_lookup_vrkd = [](u8, u8 location, u32 flags, s32 first) {
    for (s32 i = first < 0 ? 0 : first; valid(i); ++i)
      if ((location == 8 || sensors[i].vrkd_location == location) &&
          (sensors[i].flags & flags) == flags)
        return i;
    return -1;
  };
  return base;
}

class sensor_channel : public ztest::virtual_clock_test {
 protected:
  void SetUp() override {
    ztest::virtual_clock_test::SetUp();
    // The globals are copied before anything replaces them; TearDown puts these copies back for
    // the tests that follow.
    saved_rows_ = encl_sensor;
    saved_resources_ = raid_resource_inf;
    encl_sensor = test_rows(encl_sensor);
    services_reset_state();
    sensor_monitoring_reset_state();
    services_init();
    table_.fill(0);
    table_[4] = 3;  // bus 3, device 9
    table_[6] = 9;
    // The table sits 64 bytes into the host's sensor-data region.
    raid_resource_inf.region_count = 2;
    // Cleared first, so that only the address, size and type set below describe the region.
    raid_resource_inf.regions[1] = {};
    raid_resource_inf.regions[1].virt = reinterpret_cast<u64>(region_.data());
    raid_resource_inf.regions[1].size = static_cast<u32>(region_.size());
    raid_resource_inf.regions[1].type = RAID_REGION_TYPE_SENSOR;
    // Two rows carry flags 0x21, the third only 0x01. The second row differs in thresholds 1 and 4
    // alone, which shows that an entry's caution comes from slot 1 and its max_continuous from
    // slot 4.
    sensors = {
        {0x21, 1, 40, {105, 95, 90, 80, 85, 100, 95}},
        {0x21, 2, 41, {105, 70, 90, 80, 75, 100, 95}},
        {0x01, 7, 42, {105, 95, 90, 80, 85, 100, 95}},
    };
  }
  void TearDown() override {
    // The modules drop their state while the test rows are still installed; the saved globals come
    // back only afterwards.
    sensor_monitoring_reset_state();
    services_reset_state();
    encl_sensor = saved_rows_;
    raid_resource_inf = saved_resources_;
    ztest::virtual_clock_test::TearDown();
  }
  u8* table() { return region_.data() + 64; }
  u64 table_address() { return reinterpret_cast<u64>(table()); }
  // Tests prepare table_ and then copy it into the region, which has to happen before vrkd_init is
  // given the address.
  void load_table() { std::memcpy(table(), table_.data(), table_.size()); }

  std::array<u8, 160> table_{};
  // 64 bytes before the table and 32 after it; the leading ones must still be zero after a refused
  // table.
  std::array<u8, 64 + 160 + 32> region_{};
  encl_sensor_ops saved_rows_{};
  raid_resource_info saved_resources_{};
};

TEST_F(sensor_channel, entries_are_created_for_the_board_and_capacitor_sensors_with_sums_of_zero) {
  load_table();
  vrkd_init(table_address(), 5);
  vrkd_start(nullptr);
  const decoded_entry a = decode(table(), 0);
  const decoded_entry b = decode(table(), 1);
  EXPECT_EQ(a.type, 1u);
  EXPECT_EQ(a.location, 6u) << "location 1 is entry code 6";
  EXPECT_EQ(a.caution, 95u);
  EXPECT_EQ(a.max_continuous, 85u);
  EXPECT_EQ(a.status, 0x0B);
  EXPECT_TRUE(a.sums_to_zero);
  EXPECT_EQ(b.location, 5u) << "location 2 is entry code 5";
  EXPECT_EQ(b.caution, 70u);
  EXPECT_EQ(b.max_continuous, 75u);
  EXPECT_TRUE(b.sums_to_zero);
  EXPECT_EQ(decode(table(), 2).location, 0u) << "the third entry stays free";

  // A published reading: count, reading, failure bit, checksum.
  vrkd_idx* h = vrkd_alloc_idx(2);
  ASSERT_NE(h, nullptr);
  vrkd_set_sensor_value(h, 47, 0);
  // A failed read still counts as an update and replaces the reading, here 47 by 0, while setting
  // status bit 0x04.
  vrkd_set_sensor_value(h, 0, 1);
  const decoded_entry c = decode(table(), 1);
  EXPECT_EQ(c.updates, 2u);
  EXPECT_EQ(c.reading, 0u);
  EXPECT_EQ(c.status, 0x0B | 0x04);
  EXPECT_TRUE(c.sums_to_zero);
  vrkd_set_sensor_value(h, 48, 0);
  EXPECT_EQ(decode(table(), 1).status, 0x0B) << "a good read clears the failure bit";
  EXPECT_EQ(decode(table(), 1).reading, 48u);
  vrkd_free_idx(h);
  EXPECT_EQ(vrkd_alloc_idx(4), nullptr) << "location 4 has no entry code";
}

TEST_F(sensor_channel, a_valid_entry_is_kept_and_a_full_table_is_reported) {
  // Code 6 already serves the sensor at location 1. The sensor at location 2 needs code 5, finds
  // all three entries taken, and is the "sensor 1" (its index) of the log line.
  put_entry(table_.data(), 0, 6, 0x0B);
  put_entry(table_.data(), 1, 1, 0x0B);
  put_entry(table_.data(), 2, 7, 0x0B);
  load_table();
  const std::array<u8, 160> before = [&] {
    std::array<u8, 160> a{};
    std::memcpy(a.data(), table(), a.size());
    return a;
  }();
  const u64 mark = klog_last_seq();
  vrkd_init(table_address(), 5);
  vrkd_start(nullptr);
  EXPECT_EQ(std::memcmp(before.data(), table(), before.size()), 0) << "nothing written";
  EXPECT_TRUE(klog_contains("No room to add sensor 1 to VRKD table", mark));
}

TEST_F(sensor_channel, an_entry_not_in_use_is_never_published) {
  put_entry(table_.data(), 0, 6, 0x0A);  // present, not in use
  load_table();
  vrkd_init(table_address(), 5);
  vrkd_start(nullptr);
  vrkd_idx* h = vrkd_alloc_idx(1);
  // A handle is still granted; it is the publishing through it that must leave the entry alone.
  ASSERT_NE(h, nullptr);
  const decoded_entry before = decode(table(), 0);
  vrkd_set_sensor_value(h, 55, 0);
  const decoded_entry after = decode(table(), 0);
  EXPECT_EQ(after.reading, before.reading);
  EXPECT_EQ(after.updates, before.updates);
  vrkd_free_idx(h);
}

TEST_F(sensor_channel, a_table_outside_the_registered_region_is_not_used) {
  std::array<u8, 160> elsewhere{};
  const u64 mark = klog_last_seq();
  // The first address lies wholly outside the region. The second starts inside, 100 bytes before
  // its end, so a 160-byte table would run 60 bytes past it.
  for (u64 address : {reinterpret_cast<u64>(elsewhere.data()),
                      reinterpret_cast<u64>(region_.data()) + region_.size() - 100}) {
    sensor_monitoring_reset_state();
    vrkd_init(address, 5);
    vrkd_start(nullptr);
    vrkd_print_status();
  }
  EXPECT_TRUE(klog_contains("No VRKD table was located in host memory", mark));
  for (u8 b : elsewhere) ASSERT_EQ(b, 0);
  for (size_t i = 0; i < 64; ++i) ASSERT_EQ(region_[i], 0) << i;
}

TEST_F(sensor_channel, a_start_between_the_reset_and_the_init_is_refused_and_one_after_runs) {
  // Start-up starts the monitoring whether or not the framework was set up; after a reset it
  // must answer as a fresh load does, and the lock must work once the framework is set up.
  for (int round = 0; round < 2; ++round) {
    services_reset_state();
    const u64 mark = klog_last_seq();
    service_start(SERVICE_SENSOR_MONITORING, nullptr, 0, 0);
    EXPECT_TRUE(klog_contains("Attempting to start unsupported service index 1", mark));
    EXPECT_EQ(service_running(SERVICE_SENSOR_MONITORING), 0);
    EXPECT_EQ(service_row(SERVICE_SENSOR_MONITORING), nullptr);
    services_init();
    service_start(SERVICE_SENSOR_MONITORING, nullptr, 0, 0);
    EXPECT_EQ(service_running(SERVICE_SENSOR_MONITORING), 1);
    EXPECT_EQ(sensor_monitoring_count(), 3u);
    // The stop returns a mask with the bit of the stopped service: 1 << 1 for index 1.
    EXPECT_EQ(service_stop(SERVICE_SENSOR_MONITORING), 1u << SERVICE_SENSOR_MONITORING);
    EXPECT_EQ(service_running(SERVICE_SENSOR_MONITORING), 0);
  }
}

TEST_F(sensor_channel, the_period_shares_each_round_between_the_listed_sensors) {
  // interval asked by the host -> the period once host services started, three sensors listed.
  struct row {
    u32 interval;
    u32 period;
  };
  // The rows fit a round of interval x 100, at most 500, divided by three sensors with the
  // fraction dropped: 2 gives 200 / 3 = 66 and 1 gives 33. Intervals 5 and 10 both reach 500 / 3 =
  // 166, and 0 gives the same.
  for (const row& r : {row{10, 166}, row{0, 166}, row{5, 166}, row{2, 66}, row{1, 33}}) {
    sensor_monitoring_reset_state();
    services_reset_state();
    services_init();
    load_table();
    vrkd_init(table_address(), r.interval);
    sensor_monitoring_start(nullptr);
    EXPECT_EQ(sensor_monitoring_count(), 3u);
    // Until host services start, the interval handed to vrkd_init has no effect on the period.
    EXPECT_EQ(service_period(SERVICE_SENSOR_MONITORING), 500u / 3) << "every sensor every 500";
    sensor_monitoring_start_host_services();
    EXPECT_EQ(service_period(SERVICE_SENSOR_MONITORING), r.period) << r.interval;
  }
  // Two listed sensors.
  sensors.pop_back();
  sensors[1].flags = 0x21;
  // Only the monitoring is reset; the framework set up by the last row is still in place. With no
  // host interval applied, the round is 500 and two sensors share it: 500 / 2 = 250.
  sensor_monitoring_reset_state();
  sensor_monitoring_start(nullptr);
  EXPECT_EQ(service_period(SERVICE_SENSOR_MONITORING), 250u);
}

}  // namespace

// The services and the sensors on a booted machine, driven through the console: the services
// listed, started, stopped, disabled and enabled (the disable bits read back from the local
// NVRAM part itself), a delayed start, the stopped monitoring's reminder; the sensor table empty
// on the product board and filled from the board block on a test board that carries a
// temperature chip; the monitoring's debouncing seen as state reports while the chip's readings
// change, checked against a debouncing model written here.

#include <algorithm>
#include <atomic>
#include <regex>
#include <string>
#include <vector>

#include "driver_machine.h"
#include "emu/adapter/adapter.h"
#include "emu/i2c/i2c.h"
#include "emu/machine/board.h"
#include "emu/machine/machine.h"
#include "firmware/bkgnd/sensor_monitoring.h"
#include "firmware/bkgnd/services.h"
#include "firmware/board/board.h"
#include "firmware/host/host_neighbours.h"
#include "hw/i2c_addresses.h"
#include "kernel/log.h"
#include "kernel/procfs.h"
#include "kernel/time.h"
#include "wait_for.h"

namespace {

constexpr const char* PROC = "driver/zorva/zorva0";
constexpr u32 SERVICE_FLAGS_OFFSET = 558;  // u32 in the local NVRAM image

class services_machine : public ztest::driver_machine_test {
 protected:
  void start(std::vector<std::string> lines) {
    lines.insert(lines.begin(), "i2c.local_nvram = formatted");
    boot_and_load(lines, "ZTEST_ECHO");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(klog_wait_for("Start Up Complete", 120 * HZ, log_mark_)) << "start-up";
    saved_cache_ = cache_host;
  }

  void TearDown() override {
    if (loaded_) cache_host = saved_cache_;
    TearDownChip();
    ztest::driver_machine_test::TearDown();
  }

  // The lines printed after the console's echo of `line`, once `until` (a regex) showed up.
  std::vector<std::string> run(const std::string& line, const std::string& until) {
    const u64 mark = klog_last_seq();
    // The console takes a line once the one before has been taken.
    EXPECT_TRUE(ztest::wait_for(
        [&] { return proc_write(PROC, line + "\n") == static_cast<long>(line.size() + 1); },
        5 * HZ))
        << line;
    EXPECT_TRUE(klog_wait_for(until, 30 * HZ, mark)) << line << ": no " << until;
    std::vector<std::string> out;
    for (const klog_line& l : klog_lines_since(mark)) out.push_back(l.text);
    return out;
  }

  static bool has(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.size() >= text.size() && l.compare(l.size() - text.size(), text.size(), text) == 0;
    });
  }

  emu::i2c_fabric& fabric() { return machine_->adapter()->fabric; }

  // The disable bits as the local NVRAM part holds them.
  u32 stored_service_flags() {
    auto g = fabric().lock();
    emu::i2c_device* d = fabric().find(hw::I2C_BUS_ENGINE, hw::I2C_ADDR_LOCAL_NVRAM);
    if (!d) return 0xDEADBEEF;
    const auto* e = static_cast<const emu::i2c_eeprom*>(d->self);
    const u8* p = e->mem.data() + SERVICE_FLAGS_OFFSET;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<u32>(p[3]) << 24);
  }

  emu::i2c_regdev* chip() {
    emu::i2c_device* d = fabric().find(emu::SENSOR_CHIP_BUS, emu::SENSOR_CHIP_ADDRESS);
    return d ? static_cast<emu::i2c_regdev*>(d->self) : nullptr;
  }
  void set_reading(u32 reg, u8 celsius) {
    auto g = fabric().lock();
    chip()->regs[reg] = celsius;
  }
  // Reads of each chip register, counted by the chip as it drives the value.
  struct read_counts {
    std::atomic<size_t> of[256];
  };
  static u8 counted_read(void* ctx, emu::i2c_regdev& dev, u32 reg) {
    static_cast<read_counts*>(ctx)->of[reg].fetch_add(1);
    return dev.regs[reg];
  }
  void count_chip_reads() {
    auto g = fabric().lock();
    chip()->hooks.read = counted_read;
    chip()->hooks.ctx = &reads_;
  }
  size_t channel_reads(u32 reg) { return reads_.of[reg].load(); }
  void TearDownChip() {
    if (!machine_ || !machine_->adapter() || !chip()) return;
    auto g = fabric().lock();
    chip()->hooks = {};
  }
  read_counts reads_{};

  // A test board's sensors (the product boards declare none): the board record takes the list
  // its stored configuration block gives, the board start registers them, and the stopped
  // monitoring lists them as its first start does before it runs again.
  void install_test_board_sensors() {
    ASSERT_EQ(board_take_stored_sensor_list(), 0);
    (void)board_start();
    (void)run("services stop 1", "services stop 1");
    msleep(100);
    const u64 mark = klog_last_seq();
    sensor_monitoring_start(nullptr);
    ASSERT_TRUE(klog_contains("Monitoring sensor EMC 1053 ext2:2:Top", mark));
    (void)run("services start 1", "services start 1");
    ASSERT_TRUE(ztest::wait_for([] { return service_running(SERVICE_SENSOR_MONITORING) != 0; },
                                5 * HZ));
  }

  cache_host_ops saved_cache_{};
};

TEST_F(services_machine, the_product_board_lists_the_three_services_and_no_sensor) {
  start({});
  ASSERT_FALSE(HasFatalFailure());
  const auto show = run("services show", "2\\) Monitoring Table -- ");
  EXPECT_TRUE(has(show, "0) VRKD -- Stopped ")) << "the channel runs only with a host table";
  EXPECT_TRUE(has(show, "1) Sensor Monitoring -- Running ")) << "started at start-up";
  EXPECT_TRUE(has(show, "2) Monitoring Table -- Stopped "));
  EXPECT_TRUE(has(run("sensor show_info all", "Sensor Count:"), "Sensor Count:0"));
  EXPECT_TRUE(has(run("sensor show_info 0", "Not a valid index"), "Not a valid index"));
  EXPECT_TRUE(has(run("services status 1", "Monitored Sensors:"),
                  "Every sensor must be read every 6000ms"));
  EXPECT_TRUE(has(run("services status 1", "NVRAM Bitmap"), "  NVRAM Bitmap: 0x2"));
}

TEST_F(services_machine, disable_and_enable_keep_the_bit_in_the_local_nvram) {
  start({});
  ASSERT_FALSE(HasFatalFailure());
  const u32 before = stored_service_flags();
  ASSERT_NE(before, 0xDEADBEEFu);
  struct row {
    const char* id;
    u32 bit;
    const char* listed;
  };
  for (const row& r : {row{"1", 0x02, "1) Sensor Monitoring -- Running (NVRAM Disable)"},
                       row{"0x2", 0x20, "2) Monitoring Table -- Stopped (NVRAM Disable)"},
                       row{"0", 0x01, "0) VRKD -- Stopped (NVRAM Disable)"}}) {
    (void)run(std::string("services disable ") + r.id, "services disable");
    EXPECT_TRUE(ztest::wait_for([&] { return (stored_service_flags() & r.bit) != 0; }, 5 * HZ))
        << r.id;
    EXPECT_TRUE(has(run("services show", "2\\) Monitoring Table"), r.listed)) << r.id;
  }
  // A disabled service refuses its start; enabling it lets the start through.
  EXPECT_TRUE(has(run("services start 2", "disabled in nvram"),
                  "Skipping start of service 2 Monitoring Table, disabled in nvram"));
  for (const char* id : {"0", "1", "2"}) (void)run(std::string("services enable ") + id, "enable");
  EXPECT_TRUE(ztest::wait_for([&] { return (stored_service_flags() & 0x23) == 0; }, 5 * HZ));
  EXPECT_EQ(stored_service_flags(), before & ~0x23u) << "no other bit changed";
  EXPECT_TRUE(has(run("services start 2", "Starting Monitoring Table"), "Starting Monitoring Table"));
}

TEST_F(services_machine, the_console_refuses_what_it_must_and_stops_what_runs) {
  start({});
  ASSERT_FALSE(HasFatalFailure());
  const auto vrkd = run("services start 0", "Use services restart");
  EXPECT_TRUE(has(vrkd, "You can't start the VRKD service using this CLI command."));
  EXPECT_TRUE(has(run("services start", "Usage"),
                  "   Usage: services start <service id> [time_s] [params]"));
  EXPECT_TRUE(has(run("services stop", "Usage"), "   Usage: services stop <service id>"));
  EXPECT_TRUE(has(run("services status 3", "Monitoring Table"), "2) Monitoring Table -- Stopped "));
  EXPECT_TRUE(has(run("services stop 3", "Unsupported"), "Unsupported service index 3"));
  // The channel was never started: its restart has no parameters to start from.
  EXPECT_TRUE(has(run("services restart 0", "unavailable"), "Start parameters are unavailable"));

  const auto table = run("services start 2 0 7", "Time\\(s\\)");
  EXPECT_TRUE(has(table, "Starting service 2 with time:0s,  run_ticks: 7"));
  EXPECT_TRUE(has(table, ",Time(s),")) << "no sensor to name on the product board";
  // A second start of a running service changes nothing.
  const u64 mark = klog_last_seq();
  (void)run("services start 2 0 9", "run_ticks: 9");
  msleep(200);
  EXPECT_FALSE(klog_contains("Starting Monitoring Table", mark));
  EXPECT_TRUE(has(run("services stop 2", "Stopping Monitoring Table"), "Stopping Monitoring Table"));
  EXPECT_TRUE(has(run("services stop 2", "already stopped"), "Service 2 is already stopped"));
}

TEST_F(services_machine, a_delayed_start_reports_running_at_once_and_starts_later) {
  start({});
  ASSERT_FALSE(HasFatalFailure());
  const u64 mark = klog_last_seq();
  const u64 asked = jiffies_get();
  (void)run("services start 2 25", "Starting service 2 with time:25s");
  EXPECT_TRUE(has(run("services show", "2\\) Monitoring Table"), "2) Monitoring Table -- Running "));
  ASSERT_TRUE(klog_wait_for("Starting Monitoring Table", 200 * HZ, mark));
  const u64 started = jiffies_get();
  // 25 s is 2,500 ticks; the thread wakes at the latest 10,000 ticks after its last pass.
  EXPECT_GE(started - asked, 2500u);
  EXPECT_LE(started - asked, 2500u + 10100u);
}

TEST_F(services_machine, stopped_monitoring_asks_to_be_turned_back_on_every_pass) {
  start({});
  ASSERT_FALSE(HasFatalFailure());
  const u64 mark = klog_last_seq();
  (void)run("services stop 1", "services stop 1");
  const u64 stopped = jiffies_get();
  ASSERT_TRUE(klog_wait_for("Service Sensor Monitoring needs to be turned back on", 400 * HZ, mark));
  EXPECT_GE(jiffies_get() - stopped, 12000u - 5000u) << "not before the watchdog's time";
  const u64 first = klog_last_seq();
  EXPECT_TRUE(klog_wait_for("Service Sensor Monitoring needs to be turned back on", 200 * HZ, first))
      << "again on the next pass";
}

TEST_F(services_machine, a_test_board_lists_its_chip_and_the_monitoring_reads_it) {
  start({"i2c.sensors = temperature:40,41,42"});
  ASSERT_FALSE(HasFatalFailure());
  install_test_board_sensors();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(has(run("sensor show_info all", "Name: EMC 1053 ext2:2:Top"), "Sensor Count:3"));
  msleep(300);  // the rest of the listing
  // Names, readings and thresholds as the board block describes the chip.
  struct row {
    const char* index;
    std::vector<const char*> want;
  };
  const std::vector<const char*> common = {"        Bus: 7", "        Address: 0x98",
                                           "    Warning Message: 80", "    Failure Message: 90",
                                           "    Max Continuous: 85", "    Dead Threshold: 105"};
  for (const row& r : {row{"0", {"  Name: EMC 1053 int:0:Chip ASIC", "  Last Reading: 40",
                                 "  Flags: BASE, VRKD (0x0021)", "  Location: Chip ASIC (1)"}},
                       row{"1", {"  Name: EMC 1053 ext1:1:Inlet Ambient", "  Last Reading: 41",
                                 "  Flags: BASE, VRKD (0x0021)", "  VRKD Location: None (7)"}},
                       row{"2", {"  Name: EMC 1053 ext2:2:Top", "  Last Reading: 42",
                                 "  Flags: BASE (0x0001)", "  Class: Temp (0)"}}}) {
    const auto info = run(std::string("sensor show_info ") + r.index, "Un-throttle Threshold: 95");
    for (const char* want : r.want) EXPECT_TRUE(has(info, want)) << r.index << ": " << want;
    for (const char* want : common) EXPECT_TRUE(has(info, want)) << r.index << ": " << want;
  }
  const auto status = run("services status 1", "EMC 1053 ext2:2:Top:");
  EXPECT_TRUE(has(status, "Sensor Monitoring is Running"));
  const std::regex row(" +EMC 1053 ext1:1:Inlet Ambient:    41 read +[0-9]+ms ago$");
  EXPECT_TRUE(std::any_of(status.begin(), status.end(),
                          [&](const std::string& l) { return std::regex_search(l, row); }));
  const auto table = run("services start 2 0 1", "Time\\(s\\)");
  EXPECT_TRUE(has(table, ",Time(s),EMC 1053 int:0:Chip ASIC,EMC 1053 ext1:1:Inlet Ambient,"
                         "EMC 1053 ext2:2:Top"));
  EXPECT_TRUE(klog_wait_for(",[0-9]+,40,41,42$", 100 * HZ)) << "a line of the latest readings";
}

// The debouncing as a model: a change of more than 3 or a first good reading is taken at once;
// otherwise a new state is taken on the fifth confirmation after it first showed.
struct debounce_model {
  u32 state = 0, candidate = 0, count = 5, last = 0;
  u32 warning = 80, failure = 90;
  // The state reported by this reading, or -1.
  int step(u32 reading) {
    const u32 s = reading < warning ? 0 : reading < failure ? 1 : 2;
    int reported = -1;
    const bool jump = reading > last + 3 || last > reading + 3;
    if (jump) {
      candidate = s;
      count = 0;
      if (s != state) reported = static_cast<int>(s);
      state = s;
    } else if (s != candidate) {
      candidate = s;
      count = 0;
    } else if (s != state && ++count > 4) {
      reported = static_cast<int>(s);
      state = s;
    }
    last = reading;
    return reported;
  }
};

TEST_F(services_machine, readings_change_state_at_once_on_a_jump_and_after_five_confirmations) {
  start({"i2c.sensors = temperature:40,77,42"});
  ASSERT_FALSE(HasFatalFailure());
  install_test_board_sensors();
  ASSERT_FALSE(HasFatalFailure());
  // The monitoring reads only with the cache module fitted; this test board says it is.
  cache_host.cache_board_present = [] { return static_cast<u8>(1); };
  count_chip_reads();
  constexpr u32 REG = emu::SENSOR_CHIP_REG_EXTERNAL_1;
  const std::string name = "EMC 1053 ext1:1:Inlet Ambient";
  debounce_model model;
  model.last = 77;
  struct phase {
    u8 reading;
    const char* report;  // the line the model's report prints
  };
  // 77 -> 80: 3 apart, confirmed; 80 -> 91: taken at once; 91 -> 88: confirmed; 88 -> 76: at once.
  for (const phase& p : {phase{80, " near operating threshold (reading=80C, limit=85C/95C/105C)"},
                         phase{91, " exceeding maximum operating limits (reading=91C"},
                         phase{88, " near operating threshold (reading=88C"},
                         phase{76, " falling below warning level (reading=76C"}}) {
    // The reads the model needs before it reports.
    int reads_needed = 0;
    for (int r = 1; r <= 10; ++r) {
      if (model.step(p.reading) >= 0) {
        reads_needed = r;
        break;
      }
    }
    ASSERT_GT(reads_needed, 0) << "the model reports within ten reads";
    const u64 mark = klog_last_seq();
    const size_t base = channel_reads(REG);
    set_reading(REG, p.reading);
    const std::string report = std::regex_replace(name + p.report,
                                                  std::regex(R"([()\[\].*+?^$|\\{}])"), R"(\$&)");
    // A read may be under way when the reading changes, so the n-th read of the new value is
    // read base + n or base + n - 1.
    for (int r = 1; r + 1 < reads_needed; ++r) {
      ASSERT_TRUE(ztest::wait_for([&] { return channel_reads(REG) >= base + r + 1; }, 200 * HZ));
      EXPECT_FALSE(klog_contains(report, mark)) << "reported after read " << r << " of "
                                                << reads_needed << " at " << int(p.reading);
    }
    ASSERT_TRUE(klog_wait_for(report, 200 * HZ, mark)) << report;
    EXPECT_LE(channel_reads(REG), base + static_cast<size_t>(reads_needed) + 1)
        << "taken on read " << reads_needed;
  }
}

}  // namespace

// Controller settings across a restart: a host sets them through SET_CTLR_PARAMS on a server
// started on drive images, the server stops, a second server starts on the same images, and the
// host reads them back through SENSE_CTLR_PARAMS. Each server is a process of its own, so nothing
// but the drives (and what they hold) carries over. Rebuild progress written by a firmware that
// kept only 32-bit counts is planted on the images with the test's own encoder and read back from
// them after a save.
#include <map>
#include <sstream>

#include "bmic_replies.h"
#include "config_buffer.h"
#include "ctlr_params.h"
#include "firmware/ris/ris_cache_neighbours.h"
#include "ris_load_fixture.h"

namespace {

// misc_cfg_flags bit that stages the host data of mirrored writes in controller memory.
constexpr u32 MISC_STAGE_MIRROR_WRITES = 0x40;

struct setting_case {
  const char* name;  // as the buffer's field table (tools/bmic/ctlr_params.h) names it
  u32 value;         // a value other than the one a fresh record holds
  bool kept;         // false: the controller holds it in memory only, a restart brings back 0
};

// Set one by one in this order: a change of the elevator latency puts the sweep size (the trend
// count) back to 50, so the latency goes first.
const setting_case SETTINGS[] = {
    {"elevator_latency", 3, true},
    {"elevator_trend_count", 80, true},
    {"disable_elevator", 1, true},
    {"max_drive_queue_depth", 9, true},
    {"validate_command_lists", 1, true},
    {"misc_cfg_flags", MISC_STAGE_MIRROR_WRITES, true},
    {"more_cfg_flags", 0x00000004, true},  // bit 2: rebuilds start only on request
    {"expand_priority", 2, true},
    {"coalesce_max", 16, false},
    {"coalesce_delay", 1500, false},
    {"rebuild_priority", 2, true},  // last: its byte on the images says the saves are done
};

constexpr u32 RIS_REBUILD_PRIORITY = 4222;

// Settings the I/O path holds, set while no configuration exists yet: the first configuration's
// record keeps them.
const setting_case BEFORE_FIRST_CONFIGURATION[] = {
    {"elevator_trend_count", 70, true},
    {"disable_elevator", 1, true},
    {"max_drive_queue_depth", 11, true},
    {"validate_command_lists", 1, true},
};

class ris_load_settings_machine : public ris_load_machine {
 protected:
  // One BMIC command through the pass-through ioctl, as an administrator's tool sends it.
  ztest::passthru_answer send(u8 opcode, bool to_host, std::vector<u8> data) {
    const auto cdb = bmic::cdb(opcode, to_host, 0, static_cast<u16>(data.size()), 0);
    return ztest::passthru(dev_, {}, cdb, to_host ? CISS_XFER_READ : CISS_XFER_WRITE,
                           std::move(data));
  }
  std::vector<u8> sense() {
    ztest::passthru_answer a =
        send(bmic::OP_SENSE_CTLR_PARAMS, true, std::vector<u8>(bmic::CTLR_PARAMS_SIZE));
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.command_status, 0);
    return a.data;
  }
  // Sense, change one field, set: what a management tool does for one setting.
  void set_one(const char* name, u32 value) {
    const bmic::ctlr_param* p = bmic::find_ctlr_param(name);
    ASSERT_NE(p, nullptr) << name;
    std::vector<u8> b = sense();
    bmic::set_ctlr_param(b, *p, value);
    const ztest::passthru_answer a = send(bmic::OP_SET_CTLR_PARAMS, false, b);
    ASSERT_EQ(a.rc, 0) << name;
    if (ris_current()) {
      ASSERT_EQ(a.command_status, 0) << name;
    }
    EXPECT_EQ(bmic::get_ctlr_param(sense(), *p), value) << name << " did not take the value";
  }
  // "name value" lines of every setting of both tables, as the host reads them now.
  void print_settings() {
    const std::vector<u8> b = sense();
    for (const setting_case& c : SETTINGS)
      std::fprintf(stderr, "setting %s %u\n", c.name,
                   bmic::get_ctlr_param(b, *bmic::find_ctlr_param(c.name)));
    for (const setting_case& c : BEFORE_FIRST_CONFIGURATION)
      std::fprintf(stderr, "setting %s %u\n", c.name,
                   bmic::get_ctlr_param(b, *bmic::find_ctlr_param(c.name)));
  }
  // Runs DISABLED_settings_phase on this test's images; answers its output.
  std::string run_phase(const char* phase, const char* said) {
    setenv("RIS_LOAD_VAR", var().c_str(), 1);
    setenv("RIS_LOAD_PHASE", phase, 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::vector<std::string> args = {"--gtest_also_run_disabled_tests",
                                           "--gtest_filter=*DISABLED_settings_phase"};
    std::string out;
    EXPECT_EQ(host_test::run_program(self, args, var(), &out, std::chrono::seconds(120)), 0) << out;
    EXPECT_NE(out.find(said), std::string::npos) << out;
    return out;
  }
  static std::map<std::string, u32> settings_in(const std::string& out) {
    std::map<std::string, u32> m;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream l(line);
      std::string word, name;
      u32 v = 0;
      if (l >> word >> name >> v && word == "setting") m[name] = v;
    }
    return m;
  }
  void two_drive_raid0_on_images(std::vector<uint8_t> mem) {
    for (u32 d : {0u, 1u}) {
      const std::vector<uint8_t> disk = on_drive(mem, d);
      make_image(d, &disk);
    }
  }
};

// The server of one phase: "set" sets every setting of the table and waits until the record
// holding them is on both drives; "sense" only reads them. Both print what the host reads, and
// what the I/O path took of the configuration words.
TEST_F(ris_load_settings_machine, DISABLED_settings_phase) {
  const char* var = std::getenv("RIS_LOAD_VAR");
  const char* phase = std::getenv("RIS_LOAD_PHASE");
  ASSERT_TRUE(var && phase);
  start({0, 1}, var);
  if (HasFatalFailure()) return;
  if (std::string(phase) == "first") {
    ASSERT_EQ(ris_current(), nullptr) << "the blank drives held a record";
    for (const setting_case& c : BEFORE_FIRST_CONFIGURATION) {
      set_one(c.name, c.value);
      if (HasFatalFailure()) return;
    }
    bmic::volume_plan plan;
    plan.drives = {0, 1};
    plan.signature = 0x4C443436;
    plan.configured_drives = 2;
    const std::vector<u8> create = bmic::create_buffer(plan);
    const ztest::passthru_answer a =
        ztest::passthru(dev_, {}, bmic::cdb(bmic::OP_SET_CONFIG, false, 0, bmic::CONFIG_SIZE, 0),
                        CISS_XFER_WRITE, create);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.command_status, 0);
    const bool saved = ztest::wait_for(
        [&] {
          {
            mrv_guard lock;
            if (save_ris_busy != 0 || save_ris_needed != 0) return false;
          }
          return ris_model::decode(stored(0).data()).units[0].state == 0 &&
                 ris_model::decode(stored(1).data()).units[0].state == 0;
        },
        60 * HZ);
    ASSERT_TRUE(saved) << "the first configuration never reached the drives";
  }
  ASSERT_NE(ris_current(), nullptr) << "no record";
  if (std::string(phase) == "set") {
    u32 priority = 0;
    for (const setting_case& c : SETTINGS) {
      set_one(c.name, c.value);
      if (HasFatalFailure()) return;
      if (std::string(c.name) == "rebuild_priority") priority = c.value;
    }
    const bool saved = ztest::wait_for(
        [&] {
          {
            mrv_guard lock;
            if (save_ris_busy != 0 || save_ris_needed != 0) return false;
          }
          return stored(0)[RIS_REBUILD_PRIORITY] == priority &&
                 stored(1)[RIS_REBUILD_PRIORITY] == priority;
        },
        60 * HZ);
    ASSERT_TRUE(saved) << "the settings never reached the drives";
  }
  print_settings();
  std::fprintf(stderr, "io misc_cfg_flags %u\nio more_cfg_flags %u\n",
               static_cast<u32>(IoPathVars.misc_cfg_flags.load()),
               IoPathVars.more_cfg_flags.load());
  std::fprintf(stderr, "%s done\n", phase);
}

TEST_F(ris_load_settings_machine, the_settings_a_host_sets_read_back_the_same_after_a_restart) {
  two_drive_raid0_on_images(record(0, {0, 1}, 5));
  const std::map<std::string, u32> before = settings_in(run_phase("set", "set done\n"));
  if (HasFailure()) return;
  const std::string out = run_phase("sense", "sense done\n");
  const std::map<std::string, u32> after = settings_in(out);
  for (const setting_case& c : SETTINGS) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(before.count(c.name), 1u);
    ASSERT_EQ(after.count(c.name), 1u);
    EXPECT_EQ(before.at(c.name), c.value) << "the set did not take the value";
    EXPECT_EQ(after.at(c.name), c.kept ? c.value : 0u);
  }
  // The I/O path runs on the loaded record's words, not only the record holding them.
  EXPECT_NE(out.find("io misc_cfg_flags " + std::to_string(MISC_STAGE_MIRROR_WRITES) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("io more_cfg_flags 4\n"), std::string::npos) << out;
}

// The I/O path's settings set before any configuration exists go into the first configuration's
// record with it, so a restart finds them there.
TEST_F(ris_load_settings_machine, settings_set_before_the_first_configuration_survive_a_restart) {
  make_image(0, nullptr);
  make_image(1, nullptr);
  const std::map<std::string, u32> before = settings_in(run_phase("first", "first done\n"));
  if (HasFailure()) return;
  const std::map<std::string, u32> after = settings_in(run_phase("sense", "sense done\n"));
  for (const setting_case& c : BEFORE_FIRST_CONFIGURATION) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(before.count(c.name), 1u);
    ASSERT_EQ(after.count(c.name), 1u);
    EXPECT_EQ(before.at(c.name), c.value);
    EXPECT_EQ(after.at(c.name), c.value);
  }
}

// Rebuild progress entries (64 bytes each from 26696; the 32-bit position at 16 and count at 20,
// the 64-bit ones at 48 and 56) as an older firmware left them: the load widens a 32-bit value
// into its 64-bit field only where that field is still 0. Entry 0 is the running rebuild's
// checkpoint, so the cases use entries 1 to 3.
TEST_F(ris_load_settings_machine, thirty_two_bit_rebuild_progress_is_widened_at_load) {
  constexpr uint32_t PROGRESS = 26696, ENTRY = 64, CURRENT32 = 16, LEFT32 = 20, CURRENT64 = 48,
                     LEFT64 = 56;
  struct progress_case {
    uint32_t current32, left32;
    uint64_t current64, left64;  // as planted
    uint64_t want_current64, want_left64;
  };
  const progress_case cases[] = {
      {0x12345678, 0x0ABCDEF0, 0, 0, 0x12345678, 0x0ABCDEF0},  // both widened
      {0x00001000, 0x00002000, 0x1'0000'0000ull, 0x2'0000'0000ull, 0x1'0000'0000ull,
       0x2'0000'0000ull},                    // 64-bit counts kept as they are
      {0x00000800, 0, 0, 0, 0x00000800, 0},  // a zero 32-bit count leaves 0
  };
  std::vector<uint8_t> mem = record(0, {0, 1}, 5);
  for (u32 k = 0; k < 3; ++k) {
    uint8_t* e = mem.data() + PROGRESS + (k + 1) * ENTRY;
    ris_model::put_le32(e + CURRENT32, cases[k].current32);
    ris_model::put_le32(e + LEFT32, cases[k].left32);
    ris_model::put_le64(e + CURRENT64, cases[k].current64);
    ris_model::put_le64(e + LEFT64, cases[k].left64);
  }
  two_drive_raid0_on_images(mem);
  start({0, 1});
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  // A settings change saves the record; the images then hold the loaded entries.
  const u8 before = stored(0)[RIS_REBUILD_PRIORITY];
  set_one("rebuild_priority", before == 2 ? 1 : 2);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ztest::wait_for([&] { return stored(0)[RIS_REBUILD_PRIORITY] != before; }, 30 * HZ));
  const std::vector<uint8_t> disk = stored(0);
  ASSERT_TRUE(ris_model::decode(disk.data()).crc_ok());
  for (u32 k = 0; k < 3; ++k) {
    SCOPED_TRACE(k + 1);
    const uint8_t* e = disk.data() + PROGRESS + (k + 1) * ENTRY;
    EXPECT_EQ(ris_model::be64(e + CURRENT64), cases[k].want_current64);
    EXPECT_EQ(ris_model::be64(e + LEFT64), cases[k].want_left64);
    EXPECT_EQ(ris_model::be32(e + CURRENT32), cases[k].current32) << "the 32-bit field moved";
    EXPECT_EQ(ris_model::be32(e + LEFT32), cases[k].left32);
  }
}

// Without backup power the cache keeps nothing from before the stop, so no load leaves it a
// stale-configuration mark, whatever an earlier start had left.
TEST_F(ris_load_settings_machine, a_load_without_backup_power_leaves_no_stale_configuration_mark) {
  two_drive_raid0_on_images(record(0, {0, 1}, 5));
  cache_stale_configuration = 1;
  start({0, 1});
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_EQ(cache_stale_configuration, 0);
}

}  // namespace

// Media-error remapping and marking blocks bad, driven on a booted machine with file-backed SATA
// drives: the remap runs in the background task through a console command of the test's own, the
// marking through the console's "test mark_ure", the drives' sectors are made unreadable in the
// drive model, and the results are read back from the image files
// (the remap record with the test-side record decoder) and from the host. Regeneration from the
// other members is answered by the test from the images (the parity rule: the XOR of the other
// members of the row), so the data is checked against the test's own model.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "emu/sata/sata_drive.h"
#include "firmware/io/media_remap.h"
#include "firmware/io/raid/mirror.h"
#include "firmware/io/raid/parity_layout.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/io/recovery_buffers.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/ris_services.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/xrram.h"
#include "ris_decoder.h"
#include "server_process.h"
#include "volume_io_fixture.h"

namespace {

constexpr u64 DRIVE_BLOCKS = (1ull << 30) / BLOCK;
constexpr u64 AREA_START = DRIVE_BLOCKS - ris_model::RESERVED_BLOCKS;
constexpr u64 SCRATCH = 25368;  // the remap scratch sectors in the reserved area
constexpr u8 READ_10 = 0x28;
constexpr u32 WRITTEN = 1024;  // blocks the host writes from block 0
constexpr u16 STRIP = 128;

// The test's steps run in BKGND as a console command of the test's own ("test remap_case"), so
// that they wait for their drive commands as a firmware task does.
std::function<void()> case_body;
std::atomic<u32> case_bodies_done{0};
int cli_remap_case(int, char**) {
  case_body();
  case_bodies_done.fetch_add(1);
  return 0;
}

class remap_machine : public volume_io {
 protected:
  // Unit 0 over drives 0 .. members - 1 (RAID 5, RAID 0, or RAID 1 with drive 0 the primary and
  // drive 1 its copy), `WRITTEN` blocks of the pattern written by the host; `settings` go to
  // every drive.
  void start_unit(u8 ft, u32 members, const std::string& settings = "", bool write = true) {
    start(members, [&settings](emu::machine_desc& d) {
      for (auto& c : d.ahci)
        for (auto& dev : c.devices) dev.settings += " " + settings;
    });
    if (HasFatalFailure()) return;
    members_ = members;
    std::vector<u8> drives;
    for (u32 m = 0; m < members; ++m) drives.push_back(static_cast<u8>(m));
    const u8 data = static_cast<u8>(ft == FT_RAID5   ? members - 1
                                    : ft == FT_RAID1 ? members / 2
                                                     : members);
    record rec;
    rec.add({0, 2, ft, drives, data, STRIP, DATA_OFFSET, PER_DRIVE, data * PER_DRIVE});
    install(rec);
    if (HasFatalFailure()) return;
    if (write) write_pattern();
    if (HasFatalFailure()) return;
    // The cases count the commands their drives run: the start-up pass's saves come first.
    ASSERT_TRUE(wait_startup_pass()) << "the start-up monitor-and-performance pass never ended";
  }
  void write_pattern() {
    v_ = disk(0);
    ASSERT_NE(v_, nullptr);
    expected_ = pattern(0, WRITTEN, 23);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, true, 0, WRITTEN, expected_, sense), 0);
  }
  void TearDown() override {
    if (saved_regen_.regenerate_sector) raid_api[FT_RAID5] = saved_regen_;
    RunFlags.diags_options.store(0);
    active_ = nullptr;
    volume_io::TearDown();
  }

  emu::sata_drive* drive(u32 port) { return emu::machine_sata_drive(*machine_, 0, port); }

  // Starts body in the firmware (BKGND, through the console); wait_task() waits for it.
  void start_task(std::function<void()> body) {
    if (!registered_)
      cli_register("test", nullptr, "remap_case", cli_remap_case, "the remap test's step");
    registered_ = true;
    case_body = std::move(body);
    target_ = case_bodies_done.load() + 1;
    console("test remap_case");
  }
  void wait_task() {
    // A minute on the virtual clock and at least a minute of real time: the virtual clock may run
    // ahead while the drives' image files are slow.
    (void)ztest::wait_for_on_both_clocks([this] { return case_bodies_done.load() >= target_; },
                                         600 * HZ, std::chrono::seconds(60));
    ASSERT_EQ(case_bodies_done.load(), target_) << "the step did not finish";
  }
  // A console line as an operator types it (queued until the console took the one before).
  void console(const std::string& line) {
    const std::string text = line + "\n";
    u32 r = 2;
    (void)ztest::wait_for(
        [&] { return (r = cli_pass_through(text.c_str(), static_cast<u32>(text.size()))) != 2; },
        30 * HZ);
    ASSERT_EQ(r, 0u) << line;
  }
  // Waits for the console's answer line.
  bool answered(const std::string& regex) {
    return ztest::wait_for_on_both_clocks([&] { return klog_contains(regex, log_mark_); }, 60 * HZ,
                                          std::chrono::seconds(60));
  }
  void as_task(std::function<void()> body) {
    start_task(std::move(body));
    if (HasFatalFailure()) return;
    wait_task();
  }

  // The error task's part: the record filled for one bad block, then the remap.
  u8 remap(u32 d, u64 block) {
    u8 result = 0xFF;
    as_task([&result, d, block] {
      u8* cfg = get_logical_data(0);
      if (!remap_record_begin(0, false, d, block)) return;
      result = remap_listed_sectors(READ_10, 0, cfg, DATA_OFFSET, DATA_OFFSET + PER_DRIVE - 1,
                                    map_drive_to_parity_group(static_cast<u8>(d), cfg));
    });
    return result;
  }
  u8 mark(u32 d, u64 block, u8 span) {
    u8 result = 0xFF;
    as_task([&result, d, block, span] {
      mem_block_desc* desc = nullptr;
      auto* buffer = static_cast<u8*>(XRRAM_Alloc(2, &desc, 1));
      result = mark_bad_permanently(d, block, span, 0, get_thread_logical(), buffer);
      XRRAM_Free(desc);
    });
    return result;
  }
  // "test mark_ure" on the console; true when it answered success.
  bool ure(u32 d, u64 block) {
    char line[64];
    std::snprintf(line, sizeof line, "test mark_ure %x %llx", d,
                  static_cast<unsigned long long>(block));
    console(line);
    char ok[64], failed[64];
    std::snprintf(ok, sizeof ok, "^mark_ure succeed to drive D%03u $", d);
    std::snprintf(failed, sizeof failed, "^failed to mark URE to D%03u$", d);
    EXPECT_TRUE(answered(std::string(ok) + "|" + failed)) << line;
    return klog_contains(ok, log_mark_);
  }

  // Regeneration as the test computes it: the XOR of the other members' images.
  std::vector<u8> xor_of_others(u32 d, u64 block, u32 count) {
    std::vector<u8> x(u64{count} * BLOCK, 0);
    for (u32 m = 0; m < members_; ++m) {
      if (m == d) continue;
      const std::vector<u8> b = image_blocks(m, block, count);
      for (size_t i = 0; i < x.size(); ++i) x[i] ^= b[i];
    }
    return x;
  }
  static u8 regen_sector_from_images(u8 d, u64 block, u8, u8*, physical_request*) {
    const std::vector<u8> x = active_->xor_of_others(d, block, 1);
    std::memcpy(recovery_buffer_address, x.data(), BLOCK);
    active_->sector_regens_.fetch_add(1);
    return DRIVER_STATUS_GOOD;
  }
  static u8 regen_request_from_images(physical_request* f, u8, u8*, u8*) {
    const u32 count = zbytes::be16(f->cdb + 7);
    const std::vector<u8> x = active_->xor_of_others(f->drive, f->block, count);
    std::memcpy(reinterpret_cast<void*>(f->physical_transfer.sg_array[0].address), x.data(),
                x.size());
    active_->request_regens_.fetch_add(1);
    f->driver_status = DRIVER_STATUS_GOOD;
    return DRIVER_STATUS_GOOD;
  }
  // RAID 5 regeneration answered from the images (for this test).
  void regenerate_from_images() {
    active_ = this;
    saved_regen_ = raid_api[FT_RAID5];
    raid_api[FT_RAID5].regenerate_sector = regen_sector_from_images;
    raid_api[FT_RAID5].regenerate_request = regen_request_from_images;
  }

  std::vector<u8> stored_record(u32 port) {
    return image_blocks(port, AREA_START + ris_model::RECORD_SECTOR,
                        ris_model::RECORD_BYTES / BLOCK);
  }
  ris_model::decoded_remap stored_remap(u32 port) {
    const std::vector<u8> r = stored_record(port);
    return ris_model::decode_remap(r.data());
  }
  std::vector<u8> scratch(u32 port, u32 index) {
    return image_blocks(port, AREA_START + SCRATCH + index, 1);
  }
  void expect_host_reads_pattern() {
    scsi_device* v = disk(0);
    ASSERT_NE(v, nullptr);
    std::vector<u8> got(u64{WRITTEN} * BLOCK, 0);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v, false, 0, WRITTEN, got, sense), 0)
        << std::hex << int(sense[2] & 0xF) << "/" << int(sense[12]) << "/" << int(sense[13]);
    for (u32 b = 0; b < WRITTEN; ++b)
      if (std::memcmp(got.data() + u64{b} * BLOCK, expected_.data() + u64{b} * BLOCK, BLOCK) != 0) {
        ADD_FAILURE() << "host block " << b << " differs";
        return;
      }
  }
  size_t logged(const std::string& regex) { return klog_count(regex, log_mark_); }

  static inline remap_machine* active_ = nullptr;
  raid_level_api saved_regen_{};
  std::atomic<u32> sector_regens_{0}, request_regens_{0};
  u32 members_ = 0;
  u32 target_ = 0;
  bool registered_ = false;
  scsi_device* v_ = nullptr;
  std::vector<u8> expected_;
};

std::string hex(u64 v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", static_cast<unsigned long long>(v));
  return b;
}

// ---- remapping --------------------------------------------------------------------------------

TEST_F(remap_machine,
       an_unreadable_raid5_block_is_saved_to_the_scratch_sector_rewritten_and_counted) {
  start_unit(FT_RAID5, 3);
  if (HasFatalFailure()) return;
  regenerate_from_images();
  const u64 B = DATA_OFFSET + 130;
  const std::vector<u8> good = image_blocks(1, B, 1);
  ASSERT_EQ(good, xor_of_others(1, B, 1)) << "the written row is not consistent";
  // The sector's bytes on the medium are lost with it.
  emu::sata_drive_mark_unreadable(drive(1), B, 1);

  EXPECT_EQ(remap(1, B), REMAP_DONE);
  EXPECT_EQ(sector_regens_.load(), 1u);
  EXPECT_EQ(scratch(1, 0), good);
  EXPECT_EQ(image_blocks(1, B, 1), good);
  EXPECT_FALSE(emu::sata_drive_unreadable(drive(1), B));
  for (u32 port = 0; port < 3; ++port) {
    SCOPED_TRACE("stored on D" + std::to_string(port));
    const std::vector<u8> rec = stored_record(port);
    const ris_model::decoded m = ris_model::decode(rec.data());
    EXPECT_TRUE(m.crc_ok());
    EXPECT_EQ(m.remap.active, 0);
    EXPECT_EQ(m.remap.counts[1], 1);
    EXPECT_EQ(m.remap.counts[0] + m.remap.counts[2], 0);
    EXPECT_EQ(m.remap.drive, 1);
    EXPECT_EQ(m.remap.unit, 0);
    EXPECT_EQ(m.remap.saved_count, 1);
    EXPECT_EQ(m.remap.bad_blocks[0], B);
    EXPECT_EQ(m.remap.saved_data[0], B);
  }
  expect_host_reads_pattern();
}

TEST_F(remap_machine, a_second_remap_on_the_drive_adds_to_its_count) {
  start_unit(FT_RAID5, 3);
  if (HasFatalFailure()) return;
  regenerate_from_images();
  for (u64 B : {DATA_OFFSET + 7, DATA_OFFSET + 300}) {
    emu::sata_drive_mark_unreadable(drive(2), B, 1);
    EXPECT_EQ(remap(2, B), REMAP_DONE);
  }
  EXPECT_EQ(stored_remap(2).counts[2], 2);
  EXPECT_EQ(stored_remap(0).counts[2], 2);
  expect_host_reads_pattern();
}

TEST_F(remap_machine, a_512e_drive_gets_its_whole_physical_block_regenerated_and_written_back) {
  start_unit(FT_RAID5, 3, "512e");
  if (HasFatalFailure()) return;
  regenerate_from_images();
  const u64 B = DATA_OFFSET + 203;  // physical block DATA_OFFSET + 200 .. + 207
  const u64 first = DATA_OFFSET + 200;
  const std::vector<u8> good = image_blocks(0, first, 8);
  ASSERT_EQ(good, xor_of_others(0, first, 8));
  emu::sata_drive_mark_unreadable(drive(0), B, 1);
  for (u64 s = first; s < first + 8; ++s) ASSERT_TRUE(emu::sata_drive_unreadable(drive(0), s));

  EXPECT_EQ(remap(0, B), REMAP_DONE);
  EXPECT_EQ(request_regens_.load(), 1u);
  EXPECT_EQ(sector_regens_.load(), 0u);
  // The scratch sector holds B's own sector of the physical block; all eight are readable again.
  EXPECT_EQ(scratch(0, 0), std::vector<u8>(good.begin() + 3 * BLOCK, good.begin() + 4 * BLOCK));
  EXPECT_EQ(image_blocks(0, first, 8), good);
  for (u64 s = first; s < first + 8; ++s)
    EXPECT_FALSE(emu::sata_drive_unreadable(drive(0), s)) << s;
  EXPECT_EQ(stored_remap(1).counts[0], 1);
  expect_host_reads_pattern();
}

TEST_F(remap_machine, a_raid0_block_that_cannot_be_rebuilt_stays_bad_and_is_marked_could_not_fix) {
  start_unit(FT_RAID0, 2);
  if (HasFatalFailure()) return;
  const u64 B = DATA_OFFSET + 5;
  emu::sata_drive_mark_unreadable(drive(1), B, 1);
  EXPECT_EQ(remap(1, B), REMAP_DATA_LOST);
  EXPECT_EQ(logged("^Marking unfixable media error D001 block=" + hex(B) + "$"), 1u);
  EXPECT_TRUE(emu::sata_drive_unreadable(drive(1), B));
  const ris_model::decoded_remap r = stored_remap(0);
  EXPECT_EQ(r.active, 0);
  EXPECT_EQ(r.counts[1], 0);
  EXPECT_EQ(r.saved_count, 0) << "nothing was saved";
}

// The power cut: the server process is gone between the saves and the rewrite. The images as the
// cut left them go to a second process, which starts the controller on them (the next start).
TEST_F(remap_machine, a_power_cut_after_the_scratch_save_is_finished_at_the_next_start) {
  start_unit(FT_RAID5, 3);
  if (HasFatalFailure()) return;
  regenerate_from_images();
  const u64 B = DATA_OFFSET + 140;
  const std::vector<u8> good = image_blocks(1, B, 1);
  emu::sata_drive_mark_unreadable(drive(1), B, 1);
  // The rewrite of B takes long, so the cut lands between the saves and the rewrite.
  emu::sata_fault_rule slow;
  std::string err;
  ASSERT_TRUE(emu::sata_parse_fault("slow delay=5000 lba=" + std::to_string(B), &slow, &err))
      << err;
  emu::sata_drive_add_fault(drive(1), slow);

  start_task([B] {
    u8* cfg = get_logical_data(0);
    if (remap_record_begin(0, false, 1, B))
      (void)remap_listed_sectors(READ_10, 0, cfg, DATA_OFFSET, DATA_OFFSET + PER_DRIVE - 1,
                                 map_drive_to_parity_group(1, cfg));
  });
  if (HasFatalFailure()) return;
  // The cut: once every member holds the record with one saved sector, the images are what a
  // power loss would leave.
  const bool saved = ztest::wait_for(
      [&] {
        if (scratch(1, 0) != good) return false;
        for (u32 p = 0; p < 3; ++p) {
          const ris_model::decoded_remap r = stored_remap(p);
          if (!(r.active == 1 && r.saved_count == 1 && r.bad_blocks[0] == B)) return false;
        }
        return true;
      },
      30 * HZ, 5);
  ASSERT_TRUE(saved) << "the scratch sector and the record were not saved";
  const std::string cut = dir_.path() + "/cut";
  std::filesystem::create_directories(cut);
  for (u32 p = 0; p < 3; ++p) ztest::copy_image(image(p), cut + "/d" + std::to_string(p) + ".img");
  EXPECT_EQ(stored_remap(1).counts[1], 0) << "the cut came after the end";
  EXPECT_NE(image_blocks(1, B, 1), std::vector<u8>(BLOCK, 0xE5));
  wait_task();

  // The next start runs in a process of its own on the cut images: B is still unreadable there
  // and its bytes on the medium are garbage.
  {
    const int fd = ::open((cut + "/d1.img").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::vector<u8> junk(BLOCK, 0xE5);
    ASSERT_EQ(::pwrite(fd, junk.data(), BLOCK, static_cast<off_t>(B * BLOCK)),
              static_cast<ssize_t>(BLOCK));
    ::close(fd);
  }
  ::setenv("REMAP_CUT_DIR", cut.c_str(), 1);
  ::setenv("REMAP_CUT_BLOCK", std::to_string(B).c_str(), 1);
  std::string output;
  const int status = host_test::run_program(
      "/proc/self/exe",
      {"--gtest_also_run_disabled_tests",
       "--gtest_filter=remap_machine.DISABLED_start_after_a_cut_finishes_the_remap"},
      dir_.path(), &output, std::chrono::seconds(240));
  ::unsetenv("REMAP_CUT_DIR");
  ::unsetenv("REMAP_CUT_BLOCK");
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("[       OK ] remap_machine.DISABLED_start_after_a_cut_finishes_the_remap"),
            std::string::npos)
      << output;
}

// The second half of the power-cut case: run only in the process that case starts.
TEST_F(remap_machine, DISABLED_start_after_a_cut_finishes_the_remap) {
  const char* cut = std::getenv("REMAP_CUT_DIR");
  const char* block = std::getenv("REMAP_CUT_BLOCK");
  if (!cut || !block)
    GTEST_SKIP() << "run by a_power_cut_after_the_scratch_save_is_finished_at_the_next_start";
  const u64 B = std::strtoull(block, nullptr, 10);
  for (u32 p = 0; p < 3; ++p)
    ztest::copy_image(std::string(cut) + "/d" + std::to_string(p) + ".img", image(p));
  ASSERT_EQ(stored_remap(1).active, 1);
  ASSERT_EQ(stored_remap(1).saved_count, 1);
  const std::vector<u8> good = scratch(1, 0);
  start(3, [B](emu::machine_desc& d) {
    for (auto& c : d.ahci)
      for (auto& dev : c.devices)
        if (dev.port == 1) dev.settings += " unreadable=" + std::to_string(B);
  });
  if (HasFatalFailure()) return;
  // The load found the record active and finished the remap from the scratch sector.
  EXPECT_EQ(image_blocks(1, B, 1), good);
  EXPECT_FALSE(emu::sata_drive_unreadable(drive(1), B));
  for (u32 p = 0; p < 3; ++p) {
    const ris_model::decoded_remap r = stored_remap(p);
    EXPECT_EQ(r.active, 0) << p;
    EXPECT_EQ(r.counts[1], 1) << p;
  }
  ztest::revalidate_volumes(ztest::first_scsi_host(), dev_);
  members_ = 3;
  expected_ = pattern(0, WRITTEN, 23);
  expect_host_reads_pattern();
}

// A record as a drive may hold it: its saved count past the lists and its drive byte past the
// drives are never used as they stand.
TEST_F(remap_machine,
       a_saved_count_past_the_list_restores_eight_sectors_and_a_bad_drive_byte_fails_the_remap) {
  start_unit(FT_RAID5, 3);
  if (HasFatalFailure()) return;
  const u64 first = DATA_OFFSET + 400;
  std::vector<std::vector<u8>> saved;
  const int fd = ::open(image(2).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  for (u32 i = 0; i < 8; ++i) {
    saved.push_back(pattern(9000 + i, 1, 5));
    ASSERT_EQ(::pwrite(fd, saved[i].data(), BLOCK,
                       static_cast<off_t>((AREA_START + SCRATCH + i) * BLOCK)),
              static_cast<ssize_t>(BLOCK));
  }
  ::close(fd);
  const u64 commands = drive_commands(2);
  u8 result = 0xFF;
  as_task([&result, first] {
    {
      mrv_guard g;
      const ris_rec_view r = ris_view_of(ris_current());
      r.set<ris_arr::remap_in_progress>(1);
      r.set<ris_arr::remap_drive>(2);
      for (u32 i = 0; i < 8; ++i) {
        r.set<ris_arr::remap_blocks_a>(i, first + 2 * i);
        r.set<ris_arr::remap_blocks_b>(i, first + 2 * i);
      }
      r.set<ris_arr::remap_count>(300);
    }
    u8* cfg = get_logical_data(0);
    result = remap_listed_sectors(READ_10, 0, cfg, DATA_OFFSET, DATA_OFFSET + PER_DRIVE - 1, 0);
  });
  EXPECT_EQ(result, REMAP_DONE);
  for (u32 i = 0; i < 8; ++i) EXPECT_EQ(image_blocks(2, first + 2 * i, 1), saved[i]) << i;
  EXPECT_GE(drive_commands(2) - commands, 16u);  // eight scratch reads and eight writes
  EXPECT_EQ(stored_remap(0).counts[2], 8);
  EXPECT_EQ(stored_remap(0).active, 0);

  as_task([&result] {
    {
      mrv_guard g;
      const ris_rec_view r = ris_view_of(ris_current());
      r.set<ris_arr::remap_in_progress>(1);
      r.set<ris_arr::remap_drive>(40);
      r.set<ris_arr::remap_count>(1);
    }
    result = remap_listed_sectors(READ_10, 0, get_logical_data(0), DATA_OFFSET,
                                  DATA_OFFSET + PER_DRIVE - 1, 0);
  });
  EXPECT_EQ(result, REMAP_FAILED);
  EXPECT_EQ(stored_remap(1).active, 0);
  EXPECT_EQ(stored_remap(1).counts[2], 8);
}

// ---- the error task's remap of a failed host read ---------------------------------------------

// A host read meets a sector the drive cannot read: the error task serves the read from the
// unit's redundancy and remaps the block, so the drive holds the good data again. Where the block
// lies and what it must hold come from the test's own models: the RAID 5 parity rule (the XOR of
// the other members of the row) and the mirror rule (the other copy at the same member block),
// both of which must agree with what the host wrote.
struct host_read_case {
  const char* name;
  u8 ft;
  u32 members;
  u64 lba;        // first block of the strip-sized host read; the bad block is lba + 37
  bool no_remap;  // the diagnostic switch that turns remapping off
};
void PrintTo(const host_read_case& c, std::ostream* os) { *os << c.name; }

class host_read_remap : public remap_machine, public ::testing::WithParamInterface<host_read_case> {
 protected:
  struct place {
    u32 port;
    u64 block;
  };
  place where(const host_read_case& c, u64 lba) const {
    if (c.ft == FT_RAID5) {
      const parity_model m{c.members, STRIP, DATA_OFFSET};
      return {m.member(lba), m.drive_block(lba)};
    }
    return {0, DATA_OFFSET + lba};  // RAID 1: copy 0 (drive 0) holds block L at offset + L
  }
  // What the unit's redundancy says the block holds, from the images of the other members.
  std::vector<u8> redundancy(const host_read_case& c, const place& at) {
    if (c.ft == FT_RAID5) return xor_of_others(at.port, at.block, 1);
    return image_blocks(1, at.block, 1);
  }
  u64 media_errors(u32 port) { return emu::sata_drive_get_counters(drive(port)).media_errors; }
};

TEST_P(host_read_remap, the_host_gets_the_data_and_the_unreadable_block_is_rewritten_and_counted) {
  const host_read_case& c = GetParam();
  start_unit(c.ft, c.members);
  if (HasFatalFailure()) return;
  // Mirror reads go to copy 0 first, so the read meets the bad sector there.
  u32 diags = c.ft == FT_RAID1 ? DIAGS_MIRROR_PIN_PRIMARY : 0;
  if (c.no_remap) diags |= 0x1;
  RunFlags.diags_options.store(diags);
  const u64 bad_lba = c.lba + 37;
  const place at = where(c, bad_lba);
  const place first = where(c, c.lba);
  ASSERT_EQ(first.port, at.port);
  const std::vector<u8> want(expected_.begin() + static_cast<long>(bad_lba * BLOCK),
                             expected_.begin() + static_cast<long>((bad_lba + 1) * BLOCK));
  ASSERT_EQ(image_blocks(at.port, at.block, 1), want) << "the block is not where the model says";
  ASSERT_EQ(redundancy(c, at), want) << "the unit's redundancy does not hold the block";
  emu::sata_drive_mark_unreadable(drive(at.port), at.block, 1);
  const u64 errors = media_errors(at.port);

  std::vector<u8> got(u64{STRIP} * BLOCK, 0);
  u8 sense[96] = {};
  ASSERT_EQ(rw(v_, false, c.lba, STRIP, got, sense), 0)
      << std::hex << int(sense[2] & 0xF) << "/" << int(sense[12]) << "/" << int(sense[13]);
  EXPECT_TRUE(
      std::equal(got.begin(), got.end(), expected_.begin() + static_cast<long>(c.lba * BLOCK)))
      << "the host read differs from what was written";
  EXPECT_GT(media_errors(at.port), errors) << "the read did not meet the bad sector";
  // The failed drive read is logged with the block the drive named.
  EXPECT_EQ(
      logged("^Logging media error, D00" + std::to_string(at.port) + " block=" + hex(first.block) +
             " info=" + hex(at.block) + " count=" + std::to_string(STRIP) + " flags=0x6$"),
      1u);
  EXPECT_EQ(logged("Fail device"), 0u);

  const ris_model::decoded_remap r = stored_remap(at.port == 0 ? 1 : 0);
  EXPECT_EQ(r.active, 0);
  if (c.no_remap) {
    EXPECT_TRUE(emu::sata_drive_unreadable(drive(at.port), at.block));
    EXPECT_EQ(r.counts[at.port], 0);
    return;
  }
  EXPECT_FALSE(emu::sata_drive_unreadable(drive(at.port), at.block));
  EXPECT_EQ(image_blocks(at.port, at.block, 1), want);
  EXPECT_EQ(scratch(at.port, 0), want) << "the good data was not saved first";
  for (u32 port = 0; port < c.members; ++port) {
    SCOPED_TRACE("record on D" + std::to_string(port));
    const ris_model::decoded_remap p = stored_remap(port);
    EXPECT_EQ(p.active, 0);
    for (u32 d = 0; d < c.members; ++d) EXPECT_EQ(p.counts[d], d == at.port ? 1 : 0) << d;
    EXPECT_EQ(p.drive, at.port);
    EXPECT_EQ(p.bad_blocks[0], at.block);
  }
  // The drive reads the block itself again.
  const u64 after = media_errors(at.port);
  std::vector<u8> again(u64{STRIP} * BLOCK, 0);
  ASSERT_EQ(rw(v_, false, c.lba, STRIP, again, sense), 0);
  EXPECT_EQ(again, got);
  EXPECT_EQ(media_errors(at.port), after);
}

INSTANTIATE_TEST_SUITE_P(
    units, host_read_remap,
    ::testing::Values(host_read_case{"raid5_of_3", FT_RAID5, 3, 256, false},
                      host_read_case{"raid5_of_4", FT_RAID5, 4, 3 * 128 + 128, false},
                      host_read_case{"raid1", FT_RAID1, 2, 512, false},
                      host_read_case{"raid5_remapping_off", FT_RAID5, 3, 256, true}),
    [](const auto& i) { return std::string(i.param.name); });

// ---- reads answered from the media-error log ---------------------------------------------------

// A block that a remap had to mark bad is held in the media-error log as known bad: reads that
// cover it are answered at once without a drive command, until a write covers it.
TEST_F(remap_machine,
       reads_of_a_block_the_log_holds_as_bad_are_answered_without_the_drive_until_a_write) {
  start_unit(FT_RAID0, 2);
  if (HasFatalFailure()) return;
  const stripe_model m{2, STRIP, DATA_OFFSET};
  const u64 L = 133;
  ASSERT_EQ(m.member(L), 1u);
  const u64 B = m.drive_block(L);
  ASSERT_EQ(mark(1, B, 0), MARK_BAD_DONE);
  ASSERT_EQ(logged("^Logging media error, D001 block=" + hex(B) + " info=" + hex(B) +
                   " count=1 flags=0x3C$"),
            1u);

  const u64 commands = drive_commands(1);
  std::vector<u8> eight(8 * BLOCK, 0);
  u8 sense[96] = {};
  EXPECT_EQ(rw(v_, false, L - 3, 8, eight, sense) & 0xFF, CHECK_CONDITION);
  expect_sense(sense, 3, 0x11, 0x00);
  EXPECT_EQ(drive_commands(1), commands) << "the drive was asked";
  EXPECT_GE(logged("^URE short circuit: orig=0 op=0 type=0x[0-9A-F]+ D001 LBA=" + hex(B - 3) +
                   " count=8 info=" + hex(B) + "$"),
            1u);
  // A read beside the block goes to the drive.
  std::vector<u8> one(BLOCK, 0);
  EXPECT_EQ(rw(v_, false, L + 1, 1, one, sense), 0);
  EXPECT_EQ(one, std::vector<u8>(expected_.begin() + static_cast<long>((L + 1) * BLOCK),
                                 expected_.begin() + static_cast<long>((L + 2) * BLOCK)));
  EXPECT_GT(drive_commands(1), commands);

  // A write over the block: the entry is no longer known bad, and the block reads what was written.
  std::vector<u8> fresh = pattern(L, 1, 91);
  EXPECT_EQ(rw(v_, true, L, 1, fresh, sense), 0);
  EXPECT_EQ(logged("^Marking media error fixed \\(will re-test in bkgnd\\), D001 block=" + hex(B) +
                   " info=" + hex(B) + "$"),
            1u);
  const size_t answered = logged("URE short circuit");
  std::vector<u8> back(BLOCK, 0);
  EXPECT_EQ(rw(v_, false, L, 1, back, sense), 0);
  EXPECT_EQ(back, fresh);
  EXPECT_EQ(logged("URE short circuit"), answered);
}

// A drive that fails takes what the log knows of it along: a drive that takes its place is asked.
TEST_F(remap_machine, a_failed_drive_leaves_no_entries_in_the_log) {
  start_unit(FT_RAID0, 2);
  if (HasFatalFailure()) return;
  const u64 B = DATA_OFFSET + 21;
  ASSERT_EQ(mark(1, B, 0), MARK_BAD_DONE);
  u32 before = 0;
  {
    mrv_guard g;
    before = drive_params[1].media_error_count;
  }
  EXPECT_EQ(before, 1u);
  as_task([] { fail_drive(1, nullptr, 58); });
  {
    mrv_guard g;
    EXPECT_EQ(drive_params[1].media_error_count, 0u);
  }
  EXPECT_EQ(logged("^Clear media error D001 block=" + hex(B) + " info=" + hex(B) +
                   " count=1 flags=0x3C$"),
            1u);
}

// On a redundant unit the read answered from the log is served from the other members and the
// block is repaired: the remap's rewrite covers it, so the drive is asked again afterwards.
TEST_F(remap_machine, a_raid5_block_the_log_holds_as_bad_is_served_from_parity_and_repaired) {
  start_unit(FT_RAID5, 3);
  if (HasFatalFailure()) return;
  const parity_model m{3, STRIP, DATA_OFFSET};
  const u64 L = 300;
  const u32 port = m.member(L);
  const u64 B = m.drive_block(L);
  const std::vector<u8> want(expected_.begin() + static_cast<long>(L * BLOCK),
                             expected_.begin() + static_cast<long>((L + 1) * BLOCK));
  ASSERT_EQ(xor_of_others(port, B, 1), want);
  ASSERT_EQ(mark(port, B, 0), MARK_BAD_DONE);
  ASSERT_TRUE(emu::sata_drive_unreadable(drive(port), B));

  const u64 first = L - L % STRIP;
  std::vector<u8> got(u64{STRIP} * BLOCK, 0);
  u8 sense[96] = {};
  ASSERT_EQ(rw(v_, false, first, STRIP, got, sense), 0)
      << std::hex << int(sense[2] & 0xF) << "/" << int(sense[12]) << "/" << int(sense[13]);
  EXPECT_TRUE(
      std::equal(got.begin(), got.end(), expected_.begin() + static_cast<long>(first * BLOCK)));
  EXPECT_GE(
      logged("^URE short circuit: .* D00" + std::to_string(port) + " .* info=" + hex(B) + "$"), 1u);
  EXPECT_EQ(logged("^Marking media error fixed \\(will re-test in bkgnd\\), D00" +
                   std::to_string(port) + " block=" + hex(B) + " info=" + hex(B) + "$"),
            1u);
  EXPECT_FALSE(emu::sata_drive_unreadable(drive(port), B));
  EXPECT_EQ(image_blocks(port, B, 1), want);
  EXPECT_EQ(stored_remap(port).counts[port], 1);
  EXPECT_EQ(stored_remap(port).active, 0);
  const size_t answered = logged("URE short circuit");
  std::vector<u8> again(u64{STRIP} * BLOCK, 0);
  ASSERT_EQ(rw(v_, false, first, STRIP, again, sense), 0);
  EXPECT_EQ(again, got);
  EXPECT_EQ(logged("URE short circuit"), answered);
}

// ---- marking blocks bad -----------------------------------------------------------------------

TEST_F(remap_machine, a_block_already_known_bad_is_not_marked_again) {
  start_unit(FT_RAID0, 2);
  if (HasFatalFailure()) return;
  const u64 B = DATA_OFFSET + 9;
  EXPECT_EQ(mark(1, B, 0), MARK_BAD_DONE);
  EXPECT_TRUE(emu::sata_drive_unreadable(drive(1), B));
  EXPECT_EQ(logged("^Logging media error, D001 block=" + hex(B) + " info=" + hex(B) +
                   " count=1 flags=0x3C$"),
            1u);
  const u64 commands = drive_commands(1);
  EXPECT_EQ(mark(1, B, 0), MARK_BAD_DONE);
  EXPECT_EQ(drive_commands(1), commands) << "a command went to the drive";
  EXPECT_EQ(logged("^mark_bad_permanently: D001 bad_block=" + hex(B) + "\\.\\.\\.$"), 1u);
}

TEST_F(remap_machine, a_drive_that_ignores_the_marking_is_tried_twice_and_the_marking_fails) {
  start_unit(FT_RAID0, 2);
  if (HasFatalFailure()) return;
  emu::sata_drive_set_honours_write_uncorrectable(drive(1), false);
  const u64 B = DATA_OFFSET + 11;
  const u64 commands = drive_commands(1);
  EXPECT_FALSE(ure(1, B));
  EXPECT_EQ(logged("^ERROR: mark_bad_permanently: D001 LBA " + hex(B).substr(2) +
                   " marked bad but didn't return error after read-verify$"),
            2u);
  // Each try: the uncorrectable write and the read that should have failed.
  EXPECT_EQ(drive_commands(1) - commands, 4u);
  EXPECT_FALSE(emu::sata_drive_unreadable(drive(1), B));
  EXPECT_EQ(logged("attempts to mark"), 0u);
}

TEST_F(remap_machine, host_reads_of_a_marked_block_fail_with_a_medium_error) {
  start_unit(FT_RAID0, 2);
  if (HasFatalFailure()) return;
  // Host block 133 is block 5 of member 1's first strip.
  const stripe_model m{2, 128, DATA_OFFSET};
  ASSERT_EQ(m.member(133), 1u);
  const u64 B = m.drive_block(133);
  EXPECT_TRUE(ure(1, B));
  EXPECT_EQ(logged("didn't return error"), 0u);
  std::vector<u8> one(BLOCK, 0);
  u8 sense[96] = {};
  EXPECT_EQ(rw(v_, false, 133, 1, one, sense) & 0xFF, CHECK_CONDITION);
  expect_sense(sense, 3, 0x11, 0x00);
  std::vector<u8> neighbour(BLOCK, 0);
  u8 sense2[96] = {};
  EXPECT_EQ(rw(v_, false, 132, 1, neighbour, sense2), 0);
  EXPECT_EQ(neighbour,
            std::vector<u8>(expected_.begin() + 132 * BLOCK, expected_.begin() + 133 * BLOCK));
  // A write over the block makes it readable again.
  std::vector<u8> fresh = pattern(133, 1, 77);
  EXPECT_EQ(rw(v_, true, 133, 1, fresh, sense2), 0);
  std::vector<u8> back(BLOCK, 0);
  EXPECT_EQ(rw(v_, false, 133, 1, back, sense2), 0);
  EXPECT_EQ(back, fresh);
}

}  // namespace

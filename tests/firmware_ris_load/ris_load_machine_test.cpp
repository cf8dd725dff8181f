// The configuration coming back at start: records written onto the drive images with the test's
// own model of the stored record, the server started, and what it serves and what it writes back
// read through the host path and from the images.
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "emu/machine/machine.h"
#include "emu/machine/machine_ahci.h"
#include "firmware/host/scsi_targets.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/elevator.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_delete.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/tasks.h"
#include "firmware/runtime/run_flags.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "controller_access.h"
#include "driver_machine.h"
#include "ris_decoder.h"
#include "server_process.h"
#include "ztest.h"

namespace {

// This is 2,097,152 blocks. It has to agree with the size=1G that start() gives a drive, because
// the place of the record on an image is computed from this count both when the test writes it and
// when it reads it back.
constexpr uint64_t DRIVE_BLOCKS = (1ull << 30) / 512;
constexpr uint32_t SIG = 0x5A5A1234;
// Offset of a table with one byte per drive number, so FAILURE_REASON + 1 belongs to D1.
// GLOBAL_STATE below is laid out the same way. Single bytes keep their offset when a record is
// encoded, which is why the tests can use these on raw stored bytes.
constexpr uint32_t FAILURE_REASON = 24880;
constexpr uint32_t GLOBAL_STATE = 24624;
// Within a unit configuration.
constexpr uint32_t SPARE_STATUS = 13;
constexpr uint32_t PAGE_83 = 588;
// A 32-bit value that the fixture sets to 128 blocks times the number of members: 256 for two
// drives, 512 for four.
constexpr uint32_t BLOCKS_PER_ROW = 488;
constexpr uint32_t MORE_UNIT_FLAGS = 494;  // bit 0: the unit's spares roam

// Fixture for one boot from prepared drive images. A test builds a record in memory order, encodes
// it per drive, writes the images, and only then calls start(), since the load under test happens
// during that boot. Results are read from the firmware's variables, from the log, or from the
// image files while the machine runs.
class ris_load_machine : public ztest::driver_machine_test {
 protected:
  // Boots with a drive on each listed port of connector 0.
  void start(const std::vector<u32>& ports, const std::string& var = "") {
    // An empty argument keeps the fixture's own directory. The restart test passes one so that
    // another process works on the same images.
    if (!var.empty()) var_ = var;
    std::vector<std::string> lines = {"board = ahci-6"};
    // The relative image path has to name the same file as image() does, or the tests would
    // inspect files the drives do not use. The serial number is built from the port, and the
    // verbose failure test looks for LOADDRV1 in the log.
    for (u32 d : ports)
      lines.push_back("drive = 0:" + std::to_string(d) + " size=1G image=drives/d" + std::to_string(d) +
                      ".img serial=LOADDRV" + std::to_string(d));
    boot_and_load(lines, "RIS_TEST_ECHO", var_);
    // A fatal assertion in a helper returns from that helper only, so each caller has to ask
    // whether one failed. Tests repeat this check after start() for the same reason.
    if (HasFatalFailure()) return;
    // Waits at most 12000 rounds of 10 ms, 120 s. Opening the controller device comes after this,
    // once the firmware accepts commands.
    for (int i = 0; i < 12000 && !parse_ready_to_accept_cmd.load(); ++i) msleep(10);
    ASSERT_TRUE(parse_ready_to_accept_cmd.load());
    dev_ = ztest::wait_for_controller_device();
    ASSERT_NE(dev_, nullptr);
  }
  // Releases in the reverse order of start(): the open device first, then the module, then the
  // machine beneath it. Clearing dev_ and loaded_ keeps TearDown() or a second call from releasing
  // the same thing again.
  void stop() {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    if (loaded_) cleanup_module();
    loaded_ = false;
    shutdown_machine();
  }
  void TearDown() override {
    // The open device has to go before the base class takes the rest down. dev_ is still null when
    // start() failed early.
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    driver_machine_test::TearDown();
  }

  std::string var() const { return var_.empty() ? dir_.path() : var_; }
  std::string image(u32 d) const { return var() + "/drives/d" + std::to_string(d) + ".img"; }
  // A drive image of the machine's size holding `disk` (the record as stored) or nothing.
  void make_image(u32 d, const std::vector<uint8_t>* disk) const {
    std::filesystem::create_directories(var() + "/drives");
    { std::ofstream(image(d), std::ios::binary | std::ios::trunc); }
    // The file was emptied by the stream above, which is closed at the end of its block, and
    // growing it fills it with zeros. With a null disk the record area therefore reads as zeros,
    // which is how a blank drive looks here.
    std::filesystem::resize_file(image(d), DRIVE_BLOCKS * 512);
    if (disk) write_at(d, ris_model::image_offset(DRIVE_BLOCKS), *disk);
  }
  void write_at(u32 d, uint64_t offset, const std::vector<uint8_t>& bytes) const {
    // Opening for both reading and writing keeps the existing contents; opening for output alone
    // would truncate the image and lose its size.
    std::fstream f(image(d), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<uint8_t> read_at(u32 d, uint64_t offset, size_t length) const {
    // Prefilled with zeros, so a short or failed read gives zero bytes at the end instead of a
    // shorter vector.
    std::vector<uint8_t> b(length, 0);
    std::ifstream f(image(d), std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(length));
    return b;
  }
  std::vector<uint8_t> stored(u32 d) const {
    // Reads the file afresh on each call and returns the raw stored form, so loops that wait for a
    // save see it once it has reached the image. Fields wider than a byte need ris_model::decode()
    // or be16() first.
    return read_at(d, ris_model::image_offset(DRIVE_BLOCKS), ris_model::RECORD_BYTES);
  }

  // A memory-order record with one unit over `members` (each in its recorded position).
  static std::vector<uint8_t> record(uint8_t ft, const std::vector<uint8_t>& members,
                                     uint32_t counter, uint32_t spare_map_bits = 0) {
    std::vector<uint8_t> m = ris_model::empty_record();
    ris_model::unit_spec s;
    s.ft = ft;
    s.members = members;
    // For ft 2 half of the members count as primaries: {0, 1, 2, 3} gives 2, {0, 1} gives 1.
    if (ft == 2) s.ddm = 1, s.primary = static_cast<uint8_t>(members.size() / 2);
    // A mirror keeps 1 << 20 blocks whatever its member count, while the other layout grows with
    // it: two members give 1 << 21.
    s.blocks = ft == 2 ? (1u << 20) : (1u << 20) * members.size();
    ris_model::add_unit(m, 0, s);
    ris_model::put_le32(m.data() + ris_model::CONFIGURATION_SIGNATURE, SIG);
    ris_model::put_le32(m.data() + ris_model::SAVE_COUNTER, counter);
    m[ris_model::CONFIGURED_DRIVE_COUNT] = static_cast<uint8_t>(members.size());
    uint8_t* c = m.data() + ris_model::cfg_at(0);
    c[PAGE_83] = 0x60;
    ris_model::put_le32(c + BLOCKS_PER_ROW, static_cast<uint32_t>(128 * s.members.size()));
    // Drives start in state 1 and the members, then the spares, are set back to 0. This loop has
    // to run first, or it would overwrite those entries. A drive in no unit keeps 1.
    for (uint32_t d = 0; d < 256; ++d) m[GLOBAL_STATE + d] = 1;
    for (uint8_t d : members) m[GLOBAL_STATE + d] = 0;
    for (u32 d = 0; d < 32; ++d)
      if (spare_map_bits & (1u << d)) {
        // The map is made of 16-bit words with one bit per drive. Drive 2 is bit 2 of the first
        // word, 0x0004; drive 18 would be bit 2 of the second.
        ris_model::put_le16(c + ris_model::ld::SPARE_ASSIGNMENT_MAP + (d / 16) * 2,
                            static_cast<uint16_t>(1u << (d % 16)));
        m[GLOBAL_STATE + d] = 0;
      }
    if (spare_map_bits) c[SPARE_STATUS] = 0x01;
    return m;
  }
  // The stored form of `mem` as drive `d` holds it.
  static std::vector<uint8_t> on_drive(std::vector<uint8_t> mem, u32 d) {
    // Each drive's copy differs in this byte, which says whose copy it is, so it has to be set
    // before encoding. The record comes in by value, so a caller can reuse one record for several
    // drives.
    mem[ris_model::DRIVE_ID] = static_cast<uint8_t>(d);
    return ris_model::encode(std::move(mem));
  }

  // A RAID 1 unit over D0..D3 saved as number 10 on three drives and as `fourth` on D3; started.
  void mirror_with_a_copy_behind(uint32_t fourth) {
    const std::vector<uint8_t> now = record(2, {0, 1, 2, 3}, 10);
    std::vector<uint8_t> old = now;
    // The two records differ in the save counter alone, so whatever the load does with D3 follows
    // from the number and not from other contents.
    ris_model::put_le32(old.data() + ris_model::SAVE_COUNTER, fourth);
    for (u32 d = 0; d < 4; ++d) {
      const std::vector<uint8_t> disk = on_drive(d == 3 ? old : now, d);
      make_image(d, &disk);
    }
    start({0, 1, 2, 3});
  }

  // Unit 0 (RAID 0 over D0 and D1) and unit 1 (RAID 0 over D2 and D3) on four images.
  void two_raid0_units_on_images(uint32_t counter) const {
    std::vector<uint8_t> mem = record(0, {0, 1}, counter);
    ris_model::unit_spec second;
    second.members = {2, 3};
    // Two members of 1 << 20 blocks, the size record() gives a two-drive unit 0.
    second.blocks = 1u << 21;
    ris_model::add_unit(mem, 1, second);
    uint8_t* c1 = mem.data() + ris_model::cfg_at(1);
    c1[PAGE_83] = 0x61;
    ris_model::put_le32(c1 + BLOCKS_PER_ROW, 256);
    // record() marked D2 and D3 with state 1 because they are not members of unit 0. As members of
    // unit 1 they need 0, like D0 and D1.
    for (u32 d : {2u, 3u}) mem[GLOBAL_STATE + d] = 0;
    for (u32 d = 0; d < 4; ++d) {
      const std::vector<uint8_t> disk = on_drive(mem, d);
      make_image(d, &disk);
    }
  }

  // Looks at lines already printed and does not wait; for a line another task has yet to print,
  // klog_wait_for() is needed. The mark is not moved here, so a line that matched once matches
  // again later in the test.
  bool logged(const std::string& regex) const {
    const std::regex re(regex);
    for (const klog_line& l : klog_lines_since(log_mark_))
      if (std::regex_search(l.text, re)) return true;
    return false;
  }

  // The driver's own scan of the volumes has ended (a drive pulled meanwhile races with it).
  void wait_for_scan() {
    Scsi_Host* h = ztest::first_scsi_host();
    // Gives up quietly after 10 s, and at once if there is no host; callers carry on in either
    // case.
    for (int i = 0; i < 1000 && h && !scsi_scan_done(h); ++i) msleep(10);
  }

  // Boots a RAID 1 over D0 and D1 (record `mem`, on all three images) with D2 beside it.
  void mirror_and_spare_started(const std::vector<uint8_t>& mem) {
    for (u32 d : {0u, 1u, 2u}) {
      const std::vector<uint8_t> disk = on_drive(mem, d);
      make_image(d, &disk);
    }
    start({0, 1, 2});
  }
  // Pulls D1 once the volumes are scanned and waits for its failure (reason 0x14, removed).
  void pull_d1_and_wait_for_its_failure() {
    // Taken before the pull, so that the wait below finds the failure even if it is logged before
    // the wait begins, and does not match an older line.
    const u64 before = klog_last_seq();
    wait_for_scan();
    ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 1));
    ASSERT_TRUE(klog_wait_for("^Fail device: D001 .* reason code 0x14 ", 3000, before));
  }
  // Waits until the record saved on D0 satisfies `done`.
  template <class Done>
  bool d0_saved(Done done) const {
    for (int i = 0; i < 3000; ++i) {
      // Checks the decoded record up to 3000 times, 10 ms apart. The checksum is not part of the
      // condition; tests that care about it check crc_ok() on a new read.
      if (done(ris_model::decode(stored(0).data()))) return true;
      msleep(10);
    }
    return false;
  }

  // Boots on a RAID 0 record of `version` that carries controller settings and a rebuild
  // progress byte; checks that the settings took effect; answers the progress byte as loaded.
  uint8_t with_settings(uint16_t version) {
    // Memory order: the model's encoder writes the stored byte order.
    constexpr uint32_t DISABLE_ELEVATOR = 4209, VALIDATE_LISTS = 4210, QUEUE_DEPTH = 4212,
                       PATH_SELECTION = 4225, ELEVATOR_LATENCY = 4248;
    constexpr uint32_t PROGRESS_BYTE = 26696 + 16;  // the first entry's current block
    std::vector<uint8_t> mem = record(0, {0, 1}, 5);
    // Replaces the version that empty_record() put there. It is the one thing the two tests using
    // this helper vary.
    ris_model::put_le16(mem.data() + ris_model::VERSION, version);
    mem[DISABLE_ELEVATOR] = 1;
    mem[VALIDATE_LISTS] = 1;
    ris_model::put_le16(mem.data() + QUEUE_DEPTH, 7);
    mem[PATH_SELECTION] = 2;
    ris_model::put_le16(mem.data() + ELEVATOR_LATENCY, 4);
    mem[PROGRESS_BYTE] = 0x5A;
    for (u32 d : {0u, 1u}) {
      const std::vector<uint8_t> disk = on_drive(mem, d);
      make_image(d, &disk);
    }
    start({0, 1});
    if (HasFatalFailure() || !ris_current()) {
      ADD_FAILURE() << "no record loaded";
      // Neither test expects 0xFF: one wants 0x5A and the other 0, so a load that failed cannot
      // pass for either result.
      return 0xFF;
    }
    EXPECT_EQ(ElevatorVars.disable_elevator.load(), 1);
    EXPECT_EQ(IoPathVars.check_host_sg.load(), 1u);
    EXPECT_EQ(max_drive_queue_depth, 7);
    // The limit is checked on a drive as well as in the global above, because the setting has to
    // reach drives that may have had a queue depth before the record was loaded.
    EXPECT_EQ(drive_record(0)->qdepth_limit, 7) << "the drives' queue depths were not recomputed";
    EXPECT_EQ(PALMGR.DevPathSelMethod, 2);
    // 30 ms appears as 3000, so this variable counts in steps of 10 microseconds.
    EXPECT_EQ(ElevatorVars.latency_boundry.load(), 3000u) << "elevator setting 4: 30 ms";
    EXPECT_TRUE(logged("^Setting 4: 30ms cutoff - Latency preference$"));
    // Read from the record in memory and not from an image, so it shows what the load made of the
    // byte even if nothing was saved.
    return reinterpret_cast<const uint8_t*>(ris_current())[PROGRESS_BYTE];
  }

  scsi_device* volume() {
    // The host has to learn of the loaded units before a disk can be looked up. This goes through
    // dev_, so start() must have succeeded.
    ztest::revalidate_volumes(ztest::first_scsi_host(), dev_);
    return ztest::first_disk(ztest::first_scsi_host());
  }
  int rw(scsi_device* v, bool write, u32 lba, std::vector<u8>& buf) {
    const u32 blocks = static_cast<u32>(buf.size() / 512);
    // A READ(10) or WRITE(10) command with the block address big-endian in bytes 2 to 5 and the
    // block count in bytes 7 and 8. For 257 blocks those two are 0x01 and 0x01. The buffer has to
    // be a whole number of 512-byte blocks, at most 65535.
    const u8 cdb[10] = {static_cast<u8>(write ? 0x2A : 0x28), 0, static_cast<u8>(lba >> 24),
                        static_cast<u8>(lba >> 16), static_cast<u8>(lba >> 8), static_cast<u8>(lba),
                        0, static_cast<u8>(blocks >> 8), static_cast<u8>(blocks), 0};
    scatterlist sg{};
    sg_set_buf(&sg, buf.data(), static_cast<u32>(buf.size()));
    u8 sense[96] = {};
    const int r = scsi_execute(v, cdb, 10, write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, &sg, 1,
                               static_cast<u32>(buf.size()), sense, nullptr,
                               SCSI_DEFAULT_TIMEOUT_TICKS, 0);
    // Reports sense key, additional code and qualifier in hex. The failure is not fatal and the
    // result is still returned, so a caller that cannot continue has to check it.
    if (r) ADD_FAILURE() << "sense " << std::hex << int(sense[2] & 0xF) << "/" << int(sense[12]) << "/" << int(sense[13]);
    return r;
  }

  file* dev_ = nullptr;
  std::string var_;
};

// Two strips of 128 blocks and one more block: strips alternate between the members.
constexpr u32 RESTART_BLOCKS = 257;

std::vector<u8> pattern(size_t bytes, u32 seed) {
  std::vector<u8> b(bytes);
  // The i / 512 term makes neighbouring blocks differ, so a strip in the wrong place shows up.
  // With seed 3, block 0 starts with 21 and block 1 with 22. Values wrap at 256, so block 256
  // starts with 21 again.
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<u8>((i * 131 + seed * 7 + i / 512) & 0xFF);
  return b;
}

// The server side of the restart test: boots on the images in RIS_LOAD_VAR and either writes
// the pattern (RIS_LOAD_PHASE=write) or reads it back and says whether it is the same.
TEST_F(ris_load_machine, DISABLED_serve_one_phase) {
  const char* var = std::getenv("RIS_LOAD_VAR");
  const char* phase = std::getenv("RIS_LOAD_PHASE");
  ASSERT_TRUE(var && phase);
  // Uses the directory the parent process prepared. Port 2 is present too, so the parent has to
  // supply three images.
  start({0, 1, 2}, var);
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr) << "the record on the drives was not loaded";
  ASSERT_EQ(ris_unit_volume_state(0), VOLUME_STATE_OK);
  scsi_device* v = volume();
  ASSERT_NE(v, nullptr);
  const std::vector<u8> data = pattern(RESTART_BLOCKS * 512, 3);
  std::vector<u8> buf = data;
  if (std::string(phase) == "write") {
    ASSERT_EQ(rw(v, true, 0, buf), 0);
    // The parent looks for these exact words. A mismatch in the read phase does not fail this
    // process, so the exit code alone does not tell the parent whether the data came back.
    std::fprintf(stderr, "written\n");
  } else {
    // The buffer still holds the expected pattern. Without clearing it, a read that transferred
    // nothing would be reported as the same data.
    std::fill(buf.begin(), buf.end(), 0);
    ASSERT_EQ(rw(v, false, 0, buf), 0);
    std::fprintf(stderr, buf == data ? "same\n" : "different\n");
  }
}

// Write and read run in two separate processes, so nothing kept in memory can carry the data over:
// the second one has only the images to go by.
TEST_F(ris_load_machine, a_raid0_volume_and_its_data_come_back_after_a_restart) {
  const std::vector<uint8_t> mem = record(0, {0, 1}, 5);
  for (u32 d : {0u, 1u}) {
    const std::vector<uint8_t> disk = on_drive(mem, d);
    make_image(d, &disk);
  }
  make_image(2, nullptr);
  setenv("RIS_LOAD_VAR", var().c_str(), 1);
  // Starts this same test program again, with a filter that picks the disabled server side test.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> args = {"--gtest_also_run_disabled_tests",
                                         "--gtest_filter=*DISABLED_serve_one_phase"};
  std::string out;
  setenv("RIS_LOAD_PHASE", "write", 1);
  ASSERT_EQ(host_test::run_program(self, args, var(), &out, std::chrono::seconds(60)), 0) << out;
  ASSERT_NE(out.find("written\n"), std::string::npos) << out;

  // On the images, as the stripe layout puts it: strip 0 on D0, strip 1 on D1, strip 2 on D0.
  const std::vector<u8> data = pattern(RESTART_BLOCKS * 512, 3);
  const auto part = [&data](u32 first_block, u32 blocks) {
    return std::vector<u8>(data.begin() + first_block * 512, data.begin() + (first_block + blocks) * 512);
  };
  EXPECT_EQ(read_at(0, 0, 128 * 512), part(0, 128));
  EXPECT_EQ(read_at(1, 0, 128 * 512), part(128, 128));
  // Block 256 is the start of strip 2. Strip 2 falls on member 2 % 2 = 0 in the second row, so it
  // lies 128 blocks into D0.
  EXPECT_EQ(read_at(0, 128 * 512, 512), part(256, 1));

  setenv("RIS_LOAD_PHASE", "read", 1);
  ASSERT_EQ(host_test::run_program(self, args, var(), &out, std::chrono::seconds(60)), 0) << out;
  EXPECT_NE(out.find("same\n"), std::string::npos) << out;
}

TEST_F(ris_load_machine, a_member_missing_at_start_fails_the_raid0_unit_and_the_survivor_says_so) {
  const std::vector<uint8_t> mem = record(0, {0, 1}, 20);
  for (u32 d : {0u, 1u}) {
    const std::vector<uint8_t> disk = on_drive(mem, d);
    make_image(d, &disk);
  }
  // Port 1 is left out although its image holds a valid copy, so the record names a drive the
  // machine does not have. D2 is present but belongs to no unit.
  start({0, 2});
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_TRUE(logged("^Detected sudden missing drive 1 in unit 0$"));
  EXPECT_EQ(ris_unit_volume_state(0), VOLUME_STATE_FAILED);
  const ris_model::decoded m = ris_model::decode(stored(0).data());
  EXPECT_TRUE(m.crc_ok());
  // The record was written as number 20, so the load marked the missing drive and saved exactly
  // once.
  EXPECT_EQ(m.save_counter, 21u);
  EXPECT_EQ(m.units[0].drive_state[1], 1);
  EXPECT_EQ(m.units[0].state, 1);
  EXPECT_EQ(stored(0)[GLOBAL_STATE + 1], 1);
  EXPECT_EQ(stored(0)[GLOBAL_STATE + 0], 0);
}

TEST_F(ris_load_machine, a_copy_two_saves_behind_is_set_to_rebuild_and_all_copies_are_saved_again) {
  mirror_with_a_copy_behind(8);
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_EQ(ris_global_drive_state(3), 2);
  for (u32 d = 0; d < 4; ++d) {
    SCOPED_TRACE("D" + std::to_string(d));
    const ris_model::decoded m = ris_model::decode(stored(d).data());
    EXPECT_TRUE(m.crc_ok());
    EXPECT_EQ(m.drive_id, d);
    // D3 held number 8 and the others 10. After one save the four copies agree on 11, the newest
    // number plus one.
    EXPECT_EQ(m.save_counter, 11u);
    EXPECT_EQ(m.units[0].drive_state[3], 2);
    EXPECT_EQ(m.units[0].drive_state[0], 0);
    EXPECT_EQ(stored(d)[GLOBAL_STATE + 3], 2);
  }
}

TEST_F(ris_load_machine, a_copy_exactly_one_save_behind_in_its_place_is_taken_as_it_is) {
  mirror_with_a_copy_behind(9);
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  // Together with the test above this pins the limit: 9 against 10 leaves D3 in state 0, 8 against
  // 10 puts it in state 2.
  EXPECT_EQ(ris_global_drive_state(3), 0);
  // Nothing changed, so nothing was saved: the images hold what the test wrote.
  for (u32 d = 0; d < 4; ++d)
    EXPECT_EQ(ris_model::decode(stored(d).data()).save_counter, d == 3 ? 9u : 10u) << d;
}

constexpr uint32_t OTHER_SIG = 0x0B0B0B0B;
struct majority_row {
  const char* name;
  std::vector<uint8_t> first, second;  // the drives of each configuration
  uint32_t winner;
};
// In the first row both signatures are on two drives, and D0 and D1 decide it. In the second row
// D0 carries SIG, yet two drives against one outweigh its earlier place.
const majority_row MAJORITY[] = {
    {"tie_goes_to_the_earlier_drive", {0, 1}, {2, 3}, SIG},
    {"larger_group_wins", {0}, {1, 2}, OTHER_SIG},
};

class ris_load_majority : public ris_load_machine,
                          public ::testing::WithParamInterface<majority_row> {};

TEST_P(ris_load_majority, without_a_copy_matching_nvram_the_signature_most_drives_carry_wins) {
  const majority_row& r = GetParam();
  // Both configurations carry save number 7, so the counter cannot settle the choice.
  std::vector<uint8_t> a = record(0, r.first, 7);
  std::vector<uint8_t> b = record(0, r.second, 7);
  ris_model::put_le32(b.data() + ris_model::CONFIGURATION_SIGNATURE, OTHER_SIG);
  std::vector<u32> ports;
  for (uint8_t d : r.first) {
    const std::vector<uint8_t> disk = on_drive(a, d);
    make_image(d, &disk);
    ports.push_back(d);
  }
  for (uint8_t d : r.second) {
    const std::vector<uint8_t> disk = on_drive(b, d);
    make_image(d, &disk);
    ports.push_back(d);
  }
  start(ports);
  if (HasFatalFailure()) return;
  // A fresh controller's NVRAM holds signature 0.
  EXPECT_TRUE(logged("^load_config\\(\\) cfg sig in NVRAM \\(0x0\\) does not match any drives$"));
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_EQ(ris_view_of(ris_current()).get<ris_arr::configuration_signature>(), r.winner);
  const std::vector<uint8_t>& members = r.winner == SIG ? r.first : r.second;
  const u8* ld = get_current_logical_data(0);
  ASSERT_NE(ld, nullptr);
  // The count and the first map entry show that the winner's whole unit was loaded, not just its
  // signature.
  EXPECT_EQ(ld[LD_PHYSICAL_DRIVE_COUNT], members.size());
  EXPECT_EQ(ld[LD_DRIVE_MAP], members[0]);
}

INSTANTIATE_TEST_SUITE_P(sig, ris_load_majority, ::testing::ValuesIn(MAJORITY),
                         [](const ::testing::TestParamInfo<majority_row>& i) {
                           // The row's name becomes the end of the test's name, so names in the
                           // table have to be unique and made of letters, digits and underscores.
                           return std::string(i.param.name);
                         });

TEST_F(ris_load_machine, two_copies_claiming_one_position_load_nothing_and_leave_the_images) {
  const std::vector<uint8_t> mem = record(0, {0, 1}, 4);
  // Both drives hold the copy written for position 0.
  const std::vector<uint8_t> disk = on_drive(mem, 0);
  make_image(0, &disk);
  make_image(1, &disk);
  start({0, 1});
  if (HasFatalFailure()) return;
  EXPECT_EQ(ris_current(), nullptr);
  EXPECT_TRUE(logged("^load_config debug info \\(NULL RIS, sc=0x[0-9A-F]+, ymsc=0x[0-9A-F]+\\):$"));
  EXPECT_TRUE(logged("^  RIS D=0x00 ID=0x00 V=1 Sig=0x5A5A1234 UC=0x4$"));
  // D tells the drives apart while ID is 0x00 on both, which is the conflict that keeps the record
  // from loading.
  EXPECT_TRUE(logged("^  RIS D=0x01 ID=0x00 V=1 Sig=0x5A5A1234 UC=0x4$"));
  EXPECT_EQ(stored(0), disk);
  EXPECT_EQ(stored(1), disk);
}

// One way to damage a record. The function works on the memory-order form, before encoding.
struct spoiled_record {
  const char* name;
  void (*spoil)(std::vector<uint8_t>&);
};
const spoiled_record SPOILED[] = {
    {"drive_map_entry_200",
     [](std::vector<uint8_t>& m) { m[ris_model::cfg_at(0) + ris_model::ld::DRIVE_MAP + 1] = 200; }},
    {"member_count_200",
     [](std::vector<uint8_t>& m) { m[ris_model::cfg_at(0) + ris_model::ld::PHYSICAL_DRIVE_COUNT] = 200; }},
    {"drive_id_40", [](std::vector<uint8_t>& m) { m[ris_model::DRIVE_ID] = 40; }},
    {"spare_map_entry_77",
     [](std::vector<uint8_t>& m) { m[ris_model::cfg_at(0) + ris_model::ld::SPARE_MAP + 1] = 77; }},
};

class ris_load_spoiled : public ris_load_machine,
                         public ::testing::WithParamInterface<spoiled_record> {};

TEST_P(ris_load_spoiled, records_whose_indexes_point_outside_the_tables_load_nothing) {
  // Both drives hold the same spoiled copy, each in its own position.
  std::vector<uint8_t> mem = record(0, {0, 1}, 4);
  // Done before encode(), so the images hold a properly encoded record in which one index is out
  // of range, and the load has to reject it for that index.
  GetParam().spoil(mem);
  std::vector<std::vector<uint8_t>> disk(2);
  for (u32 d = 0; d < 2; ++d) {
    std::vector<uint8_t> m = mem;
    // Gives each copy its own position except in the row that spoils this very byte. on_drive() is
    // not used here because it would overwrite the 40.
    if (m[ris_model::DRIVE_ID] != 40) m[ris_model::DRIVE_ID] = static_cast<uint8_t>(d);
    disk[d] = ris_model::encode(m);
    make_image(d, &disk[d]);
  }
  start({0, 1});
  if (HasFatalFailure()) return;
  EXPECT_EQ(ris_current(), nullptr);
  for (u32 d = 0; d < 2; ++d) EXPECT_EQ(stored(d), disk[d]) << d;
}

INSTANTIATE_TEST_SUITE_P(bad, ris_load_spoiled, ::testing::ValuesIn(SPOILED),
                         [](const ::testing::TestParamInfo<spoiled_record>& i) {
                           return std::string(i.param.name);
                         });

TEST_F(ris_load_machine, a_blank_drive_in_a_good_members_place_while_another_failed_is_a_wrong_replacement) {
  // D3 failed before the last save; D1 was swapped for a drive without a record meanwhile.
  std::vector<uint8_t> mem = record(2, {0, 1, 2, 3}, 12);
  // The failed drive is recorded twice, in the table for the whole controller and in the unit's
  // own drive states, and the two have to agree.
  mem[GLOBAL_STATE + 3] = 1;
  mem[ris_model::cfg_at(0) + ris_model::ld::DRIVE_STATE + 3] = 1;
  std::vector<std::vector<uint8_t>> before(4);
  for (u32 d = 0; d < 4; ++d) {
    before[d] = on_drive(mem, d);
    // before[1] is prepared but not written, so D1 comes up blank in a place the record calls
    // good.
    make_image(d, d == 1 ? nullptr : &before[d]);
  }
  start({0, 1, 2, 3});
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  EXPECT_EQ(ris_unit_volume_state(0), 6);
  EXPECT_EQ(ris_global_drive_state(1), 3);
  EXPECT_EQ(RunFlags.abnormal_volume_state.load(), 1);
  // Nothing is saved from an abnormal configuration.
  save_ris();
  EXPECT_TRUE(klog_wait_for("^SAVE_RIS aborted due to abnormal_volume_state$", 3000, log_mark_));
  for (u32 d : {0u, 2u, 3u}) EXPECT_EQ(stored(d), before[d]) << d;
  // The blank drive must not have been given a record either, so its area is still zeros.
  EXPECT_EQ(stored(1), std::vector<uint8_t>(ris_model::RECORD_BYTES, 0));
}

TEST_F(ris_load_machine, a_mirror_member_pulled_while_running_is_failed_and_the_spare_stands_in) {
  mirror_and_spare_started(record(2, {0, 1}, 30, 1u << 2));
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  pull_d1_and_wait_for_its_failure();
  if (HasFatalFailure()) return;
  // The spare is activated by PARSE after the background task passed the request on, and saved.
  ASSERT_TRUE(d0_saved([](const ris_model::decoded& m) { return m.units[0].spare_map[1] == 2; }))
      << "the saved record does not show the spare";
  for (u32 d : {0u, 2u}) {
    SCOPED_TRACE("D" + std::to_string(d));
    const std::vector<uint8_t> s = stored(d);
    const ris_model::decoded m = ris_model::decode(s.data());
    EXPECT_TRUE(m.crc_ok());
    EXPECT_EQ(m.units[0].spare_map[1], 2);
    EXPECT_EQ(m.units[0].drive_state[1], 1);
    EXPECT_EQ(m.units[0].drive_state[2], 2);
    // 20 is the 0x14 of the log line that the pull was waited for with.
    EXPECT_EQ(s[FAILURE_REASON + 1], 20);
    EXPECT_EQ(s[GLOBAL_STATE + 1], 1);
    EXPECT_EQ(s[GLOBAL_STATE + 2], 2);
  }
}

TEST_F(ris_load_machine, deleting_a_unit_zeroes_the_records_of_drives_it_alone_used) {
  two_raid0_units_on_images(50);
  start({0, 1, 2, 3});
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  ASSERT_EQ(ris_unit_volume_state(1), VOLUME_STATE_OK);
  EXPECT_EQ(ris_delete_unit(5, 0, 1), RIS_DELETE_REFUSED) << "an UNUSED unit";
  // Both units start with no pending attention, so the exact values checked after the delete come
  // from the two set calls below.
  ASSERT_EQ(ClearPendingUAconditions(0), 0u);
  ASSERT_EQ(ClearPendingUAconditions(1), 0u);
  ASSERT_EQ(SetPendingUAcondition(0, 1), 0u);
  ASSERT_EQ(SetPendingUAcondition(1, 1), 0u);
  ASSERT_EQ(ris_delete_unit(1, 0x77770001, 1), 0u);
  EXPECT_EQ(ris_unit_volume_state(1), VOLUME_STATE_UNUSED);
  EXPECT_EQ(ldd[1].pending_ua.load(), 0u) << "a new unit 1 would report the deleted one's attention";
  EXPECT_EQ(ldd[0].pending_ua.load(), 1u) << "the other unit keeps its attention";
  // The save runs in the background task (the call came from outside the firmware's tasks).
  bool zeroed = false;
  for (int i = 0; i < 3000 && !zeroed; ++i) {
    // The loop waits for the four drives together, because the checks after it read the rewritten
    // records. D2 and D3 served only unit 1 and are zeroed; D0 and D1 still carry unit 0 and get
    // the new signature passed to the delete.
    zeroed = stored(2) == std::vector<uint8_t>(ris_model::RECORD_BYTES, 0) &&
             stored(3) == std::vector<uint8_t>(ris_model::RECORD_BYTES, 0) &&
             ris_model::decode(stored(1).data()).configuration_signature == 0x77770001u &&
             ris_model::decode(stored(0).data()).configuration_signature == 0x77770001u;
    if (!zeroed) msleep(10);
  }
  EXPECT_TRUE(zeroed) << "the save did not clear the deleted unit's drives and rewrite the others";
  for (u32 d : {0u, 1u}) {
    const ris_model::decoded m = ris_model::decode(stored(d).data());
    EXPECT_TRUE(m.crc_ok()) << d;
    EXPECT_EQ(m.units[1].state, 2) << d;
    EXPECT_EQ(m.units[0].state, 0) << d;
    EXPECT_EQ(m.configuration_signature, 0x77770001u) << d;
    EXPECT_EQ(m.unit_count, 1) << d;
  }
}

TEST_F(ris_load_machine, a_drive_failure_saves_the_record_while_host_io_goes_on_on_another_volume) {
  two_raid0_units_on_images(60);
  start({0, 1, 2, 3});
  if (HasFatalFailure()) return;
  ztest::revalidate_volumes(ztest::first_scsi_host(), dev_);
  std::vector<scsi_device*> disks;
  for (scsi_device* d : ztest::scsi_devices_of(ztest::first_scsi_host()))
    if (d->type == 0) disks.push_back(d);
  ASSERT_EQ(disks.size(), 2u);
  // Relies on the disks being listed in unit order, so this is unit 1 on D2 and D3, which pulling
  // D1 does not touch.
  scsi_device* other = disks[1];

  std::atomic<bool> stop_io{false};
  std::atomic<u32> done{0}, failed{0};
  std::thread io([&] {
    std::vector<u8> b = pattern(8 * 512, 9);
    while (!stop_io.load()) (rw(other, true, 0, b) == 0 ? done : failed).fetch_add(1);
  });
  // Lets at least one write finish first, so the count taken at the pull is above zero and the
  // later comparison means something.
  for (int i = 0; i < 3000 && done.load() == 0; ++i) msleep(1);
  const u64 before = klog_last_seq();
  const u32 at_pull = done.load();
  wait_for_scan();
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 1));
  const bool failing = klog_wait_for("^Fail device: D001 .* reason code 0x14 ", 3000, before);
  bool saved = false;
  for (int i = 0; i < 3000 && !saved; ++i) {
    // (The first host write saved the record once already.)
    saved = stored(0)[GLOBAL_STATE + 1] == 1;
    if (!saved) msleep(1);
  }
  // Sampled before the writer is stopped, so a larger count than at the pull proves that writes
  // completed between the two points.
  const u32 at_save = done.load();
  stop_io = true;
  io.join();
  // These results were kept until after the join, because a fatal assertion returns from the test
  // at once, and destroying a thread that is still joinable ends the program.
  ASSERT_TRUE(failing);
  ASSERT_TRUE(saved);
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_GT(at_pull, 0u);
  EXPECT_GT(at_save, at_pull) << "host writes to the other volume stopped across the failure and save";
  const std::vector<uint8_t> s0 = stored(0);
  EXPECT_EQ(s0[GLOBAL_STATE + 1], 1);
  EXPECT_EQ(s0[FAILURE_REASON + 1], 20);
  EXPECT_EQ(ris_model::decode(s0.data()).units[0].state, 1);
  EXPECT_EQ(ris_model::decode(s0.data()).units[1].state, 0);
}

// OS_thread_create() gets a plain function here, so the work is handed to task_entry() through
// this variable. It has to be set before the task is resumed.
std::function<void()> task_body;
std::atomic<u32> task_bodies_done{0};
void task_entry() {
  task_body();
  // Counted after the body has returned, so a test that sees the number go up can read what the
  // body wrote.
  task_bodies_done.fetch_add(1);
}

TEST_F(ris_load_machine, unfail_drive_refuses_bad_numbers_foreign_threads_and_removed_drives) {
  const std::vector<uint8_t> mem = record(2, {0, 1}, 3);
  for (u32 d : {0u, 1u}) {
    const std::vector<uint8_t> disk = on_drive(mem, d);
    make_image(d, &disk);
  }
  start({0, 1});
  if (HasFatalFailure()) return;
  EXPECT_EQ(unfail_drive(40), UNFAIL_REFUSED);
  EXPECT_TRUE(logged("^Invalid drive number$"));
  // D0 is a valid number, so this refusal comes from the calling thread: the test's own thread is
  // not a firmware task.
  EXPECT_EQ(unfail_drive(0), UNFAIL_REFUSED);
  EXPECT_TRUE(logged("^Cannot unfail a drive from current thread$"));

  pull_d1_and_wait_for_its_failure();
  if (HasFatalFailure()) return;
  // The failure comes before the hot-plug removal has cleared the drive's presence.
  for (int i = 0; i < 3000; ++i) {
    const pal_device_info* e = pal_entry(1);
    const drive_parms* d = drive_record(1);
    // Presence is kept in two places and the loop waits until both are clear; an entry that no
    // longer exists counts as clear. The message expected below for D001 depends on it.
    if ((!e || e->DevPresStatus == 0) && (!d || !d->drive_present)) break;
    msleep(1);
  }
  // From a firmware task (a row this machine leaves without a thread).
  u32 removed = 0, good = 0;
  task_body = [&] {
    removed = unfail_drive(1);
    good = unfail_drive(0);
  };
  // The counter belongs to the whole program, so the goal is relative to its current value and not
  // simply 1.
  const u32 target = task_bodies_done.load() + 1;
  // One index picks the name, the mailbox and the task, so the new thread is a known firmware task
  // and gets past the check that refused the test's thread.
  const u32 index = 17;
  const char* name = get_thread_name_by_id(index);
  ASSERT_EQ(OS_queue_create(&mailbox[index], name, TASK_MSG_SIZE, nullptr, 0), OS_SUCCESS);
  ASSERT_EQ(OS_thread_create(&task[index], name, task_entry, 0, nullptr, 0, 0, 0, 0, 0), OS_SUCCESS);
  OS_thread_resume(&task[index]);
  for (int i = 0; i < 60000 && task_bodies_done.load() < target; ++i) msleep(1);
  ASSERT_EQ(task_bodies_done.load(), target);
  EXPECT_EQ(removed, UNFAIL_REFUSED);
  EXPECT_TRUE(logged("^D001 Not a valid device to unfail last_failure_reason=14, Presence_status=0000, currently_present=0$"));
  EXPECT_EQ(good, UNFAIL_REFUSED);
  // D0 is refused for the opposite reason to D001: it is present and has no failure recorded, so
  // there is nothing to undo.
  EXPECT_TRUE(logged("^D000 Not a valid device to unfail last_failure_reason=00, Presence_status=0001, currently_present=1$"));
}

}  // namespace

namespace {

TEST_F(ris_load_machine, a_roaming_spare_takes_the_failed_members_place_and_the_member_becomes_a_spare) {
  std::vector<uint8_t> mem = record(2, {0, 1}, 30, 1u << 2);
  // The only difference from the earlier spare test, where D2 stands in for D1 without taking its
  // place.
  mem[ris_model::cfg_at(0) + MORE_UNIT_FLAGS] |= 1;
  mirror_and_spare_started(mem);
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  pull_d1_and_wait_for_its_failure();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(d0_saved([](const ris_model::decoded& m) { return m.units[0].drive_map[1] == 2; }))
      << "the saved record does not show the spare in the member's place";
  for (u32 d : {0u, 2u}) {
    SCOPED_TRACE("D" + std::to_string(d));
    const std::vector<uint8_t> s = stored(d);
    const ris_model::decoded m = ris_model::decode(s.data());
    EXPECT_TRUE(m.crc_ok());
    EXPECT_EQ(m.units[0].drive_map[0], 0);
    EXPECT_EQ(m.units[0].drive_map[1], 2);
    EXPECT_EQ(m.units[0].drive_state[2], 2) << "the new member waits for its rebuild";
    EXPECT_EQ(m.units[0].spare_map[2], 2) << "nobody stands in for the new member";
    // Read big-endian because the stored form is, while record() writes the word little-endian in
    // memory. It held 1 << 2 for D2 and now holds 1 << 1 for D1.
    EXPECT_EQ(ris_model::be16(s.data() + ris_model::cfg_at(0) + ris_model::ld::SPARE_ASSIGNMENT_MAP),
              1u << 1)
        << "the old member is the unit's assigned spare now, the old spare is not";
  }
}

TEST_F(ris_load_machine, the_records_controller_settings_take_effect_at_load) {
  EXPECT_EQ(with_settings(28), 0x5A) << "a current record keeps its rebuild progress";
}

TEST_F(ris_load_machine, a_record_too_old_for_rebuild_progress_has_it_cleared_at_load) {
  // The settings are checked inside the helper for this version too, so only the progress byte is
  // expected to differ from version 28.
  EXPECT_EQ(with_settings(26), 0);
}

TEST_F(ris_load_machine, a_remap_cut_short_on_a_drive_that_is_gone_is_cleared_and_saved) {
  constexpr uint32_t REMAP_IN_PROGRESS = 26168, REMAP_DRIVE = 26170;
  std::vector<uint8_t> mem = record(0, {0, 1}, 5);
  mem[REMAP_IN_PROGRESS] = 1;
  mem[REMAP_DRIVE] = 4;  // no drive on port 4
  for (u32 d : {0u, 1u}) {
    const std::vector<uint8_t> disk = on_drive(mem, d);
    make_image(d, &disk);
  }
  start({0, 1});
  if (HasFatalFailure()) return;
  ASSERT_NE(ris_current(), nullptr);
  bool cleared = false;
  for (int i = 0; i < 3000 && !cleared; ++i) {
    // Both images have to be clean: a copy left behind could bring the stale remap back at a later
    // start.
    cleared = stored(0)[REMAP_IN_PROGRESS] == 0 && stored(1)[REMAP_IN_PROGRESS] == 0;
    if (!cleared) msleep(10);
  }
  EXPECT_TRUE(cleared) << "the stale remap is still recorded on the drives";
  EXPECT_TRUE(ris_model::decode(stored(0).data()).crc_ok());
}

TEST_F(ris_load_machine, verbose_failure_prints_the_failing_request_before_the_failure) {
  const std::vector<uint8_t> mem = record(2, {0, 1}, 3);
  for (u32 d : {0u, 1u}) {
    const std::vector<uint8_t> disk = on_drive(mem, d);
    make_image(d, &disk);
  }
  start({0, 1});
  if (HasFatalFailure()) return;
  char set[] = "verbose_failure";
  char two[] = "2";
  char* none[] = {set};
  // The count includes the command word itself, so 1 means that no value was given.
  EXPECT_EQ(cli_set_verbose_failure(1, none), -1);
  EXPECT_TRUE(logged("^   Usage: set verbose_failure <1\\|0>$"));
  char* on[] = {set, two};
  EXPECT_EQ(cli_set_verbose_failure(2, on), 0);
  EXPECT_TRUE(logged("^Verbose drive failure logging ON \\(2\\)$"));

  physical_request r{};
  // A READ(16) of 8 blocks at block 0x1234: the address is in bytes 2 to 9 and the count in bytes
  // 10 to 13.
  const uint8_t cdb[16] = {0x88, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 8, 0, 0};
  std::memcpy(r.cdb, cdb, sizeof cdb);
  // The five sense values differ from one another, so a field printed under the wrong label is
  // noticed. Each is printed in hex and decimal, as in 0xC8 - 200.
  r.iop_sense_key = 3;
  r.iop_sense_code = 0x11;
  r.iop_sense_qual = 4;
  r.iop_sense_fru_code = 0xA;
  r.iop_sense_product_unique = 200;
  fail_drive(1, &r, 57);
  EXPECT_TRUE(logged("^Drive serial number .. : +LOADDRV1 *$"));
  EXPECT_TRUE(logged("^Drive CDB ............ : 0x88 0x0 0x0 0x0 0x0 0x0 0x0 0x0 0x12 0x34 0x0 0x0 0x0 0x8 0x0 0x0$"));
  EXPECT_TRUE(logged("^Sense code ........... : 0x11 - 17$"));
  EXPECT_TRUE(logged("^Sense key ............ : 0x3 - 3$"));
  EXPECT_TRUE(logged("^Sense fru code ....... : 0xA - 10$"));
  EXPECT_TRUE(logged("^Sense qualifier ...... : 0x4 - 4$"));
  EXPECT_TRUE(logged("^Sense product unique . : 0xC8 - 200$"));
  EXPECT_TRUE(logged("^Fail device: D001 PR=0x"));

  char zero[] = "0";
  char* off[] = {set, zero};
  EXPECT_EQ(cli_set_verbose_failure(2, off), 0);
  EXPECT_TRUE(logged("^Verbose drive failure logging OFF \\(0\\)$"));
  // Marks the log after switching off, so the request printed for D1 is not found by the search
  // below. D0 is failed this time because D1 already has been.
  const u64 quiet = klog_last_seq();
  fail_drive(0, &r, 57);
  bool printed = false;
  for (const klog_line& l : klog_lines_since(quiet)) printed |= l.text.rfind("Drive CDB", 0) == 0;
  EXPECT_FALSE(printed) << "with verbose failure off the request is not printed";
}

}  // namespace

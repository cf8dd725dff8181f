// The configuration-load machine fixture: drive images holding records built with the test's
// own model of the stored record, a machine booted on them with the driver in-process, and the
// host path to the volumes it serves.
#pragma once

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
#include "firmware/ris/ris_save.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "controller_access.h"
#include "driver_machine.h"
#include "ris_decoder.h"
#include "server_process.h"
#include "drive_images.h"
#include "ztest.h"

namespace {

constexpr uint64_t DRIVE_BLOCKS = (1ull << 30) / 512;
constexpr uint32_t SIG = 0x5A5A1234;
constexpr uint32_t FAILURE_REASON = 24880;
constexpr uint32_t GLOBAL_STATE = 24624;
// Within a unit configuration.
constexpr uint32_t SPARE_STATUS = 13;
constexpr uint32_t PAGE_83 = 588;
constexpr uint32_t BLOCKS_PER_ROW = 488;
constexpr uint32_t MORE_UNIT_FLAGS = 494;  // bit 0: the unit's spares roam

class ris_load_machine : public ztest::driver_machine_test {
 protected:
  // Boots with drive image d<N> on port N of connector 0, for each listed N (an image not made
  // yet starts blank).
  void start(const std::vector<u32>& ports, const std::string& var = "") {
    if (!var.empty()) var_ = var, images_.set_var(var);
    for (const std::string& n : placed_) images_.pull(n);
    for (u32 d : ports) {
      if (!images_.known(name(d)) && images_.exists(name(d)))
        images_.adopt(name(d), DRIVE_BLOCKS, "");
      if (!images_.known(name(d))) images_.create(name(d), DRIVE_BLOCKS, "");
      images_.set_serial(name(d), "LOADDRV" + std::to_string(d));
      images_.move(name(d), "0:" + std::to_string(d));
    }
    start_placed();
  }
  // Boots with the images where the test placed them (images_), on `board`.
  void start_placed(const std::string& board = "") {
    std::vector<std::string> lines = {"board = " + (board.empty() ? board_ : board)};
    // The local NVRAM kept across starts (the virtual board's).
    if (keep_nvram_) lines.push_back("i2c.persist = yes");
    placed_.clear();
    for (const std::string& l : images_.lines()) lines.push_back(l);
    for (u32 d = 0; d < 32; ++d)
      if (images_.known(name(d))) placed_.push_back(name(d));
    boot_and_load(lines, "RIS_TEST_ECHO", var_);
    if (HasFatalFailure()) return;
    // Two minutes on the virtual clock, and at least half a minute of real time: on a loaded
    // machine the virtual clock may run ahead while the drives' image files are slow.
    (void)ztest::wait_for_on_both_clocks([] { return parse_ready_to_accept_cmd.load() != 0; },
                                         120 * HZ, std::chrono::seconds(30));
    ASSERT_TRUE(parse_ready_to_accept_cmd.load());
    dev_ = ztest::wait_for_controller_device();
    ASSERT_NE(dev_, nullptr);
  }
  void stop() {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    if (loaded_) cleanup_module();
    loaded_ = false;
    shutdown_machine();
  }
  void TearDown() override {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    driver_machine_test::TearDown();
  }

  std::string var() const { return var_.empty() ? dir_.path() : var_; }
  // Image d<N> is the drive the test first puts on port N.
  static std::string name(u32 d) {
    std::string n = std::to_string(d);
    n.insert(n.begin(), 'd');  // (not "d" + ...: GCC 12 at -O3 warns of an overlap there)
    return n;
  }
  // A drive image (of the machine's size by default) holding `disk` (the record as stored) or
  // nothing.
  void make_image(u32 d, const std::vector<uint8_t>* disk, uint64_t blocks = DRIVE_BLOCKS,
                  const std::string& settings = "") {
    images_.create(name(d), blocks, "", settings);
    images_.set_serial(name(d), "LOADDRV" + std::to_string(d));
    if (disk) images_.write_at(name(d), ris_model::image_offset(blocks), *disk);
  }
  void write_at(u32 d, uint64_t offset, const std::vector<uint8_t>& bytes) const {
    images_.write_at(name(d), offset, bytes);
  }
  std::vector<uint8_t> read_at(u32 d, uint64_t offset, size_t length) const {
    return images_.read_at(name(d), offset, length);
  }
  // The record stored on image d<N>, wherever it sits now.
  std::vector<uint8_t> stored(u32 d) const {
    const uint64_t blocks = images_.known(name(d)) ? images_.blocks(name(d)) : DRIVE_BLOCKS;
    return read_at(d, ris_model::image_offset(blocks), ris_model::RECORD_BYTES);
  }

  // A memory-order record with one unit over `members` (each in its recorded position).
  static std::vector<uint8_t> record(uint8_t ft, const std::vector<uint8_t>& members,
                                     uint32_t counter, uint32_t spare_map_bits = 0) {
    std::vector<uint8_t> m = ris_model::empty_record();
    ris_model::unit_spec s;
    s.ft = ft;
    s.members = members;
    if (ft == 2) s.ddm = 1, s.primary = static_cast<uint8_t>(members.size() / 2);
    s.blocks = ft == 2 ? (1u << 20) : (1u << 20) * members.size();
    ris_model::add_unit(m, 0, s);
    sign(m, SIG);
    ris_model::put_le32(m.data() + ris_model::SAVE_COUNTER, counter);
    m[ris_model::CONFIGURED_DRIVE_COUNT] = static_cast<uint8_t>(members.size());
    uint8_t* c = m.data() + ris_model::cfg_at(0);
    c[PAGE_83] = 0x60;
    ris_model::put_le32(c + BLOCKS_PER_ROW, static_cast<uint32_t>(128 * s.members.size()));
    for (uint32_t d = 0; d < 256; ++d) m[GLOBAL_STATE + d] = 1;
    for (uint8_t d : members) m[GLOBAL_STATE + d] = 0;
    for (u32 d = 0; d < 32; ++d)
      if (spare_map_bits & (1u << d)) {
        ris_model::put_le16(c + ris_model::ld::SPARE_ASSIGNMENT_MAP + (d / 16) * 2,
                            static_cast<uint16_t>(1u << (d % 16)));
        m[GLOBAL_STATE + d] = 0;
      }
    if (spare_map_bits) c[SPARE_STATUS] = 0x01;
    return m;
  }
  // The configuration's signature, and its unit 0's (a unit created by that configuration).
  static void sign(std::vector<uint8_t>& m, uint32_t sig) {
    ris_model::put_le32(m.data() + ris_model::CONFIGURATION_SIGNATURE, sig);
    ris_model::put_le32(m.data() + ris_model::cfg_at(0) + ris_model::ld::UNIT_SIGNATURE, sig);
  }
  // The stored form of `mem` as drive `d` holds it.
  static std::vector<uint8_t> on_drive(std::vector<uint8_t> mem, u32 d) {
    mem[ris_model::DRIVE_ID] = static_cast<uint8_t>(d);
    return ris_model::encode(std::move(mem));
  }

  // A RAID 1 unit over D0..D3 saved as number 10 on three drives and as `fourth` on D3; started.
  void mirror_with_a_copy_behind(uint32_t fourth) {
    const std::vector<uint8_t> now = record(2, {0, 1, 2, 3}, 10);
    std::vector<uint8_t> old = now;
    ris_model::put_le32(old.data() + ris_model::SAVE_COUNTER, fourth);
    for (u32 d = 0; d < 4; ++d) {
      const std::vector<uint8_t> disk = on_drive(d == 3 ? old : now, d);
      make_image(d, &disk);
    }
    start({0, 1, 2, 3});
  }

  // Runs DISABLED_serve_one_phase in a process of its own on this test's images (a server
  // started and stopped) and expects `said` in what it prints.
  void serve_phase(const char* phase, const char* said,
                   const std::string& server = "DISABLED_serve_one_phase") {
    setenv("RIS_LOAD_VAR", var().c_str(), 1);
    setenv("RIS_LOAD_PHASE", phase, 1);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::vector<std::string> args = {"--gtest_also_run_disabled_tests",
                                           "--gtest_filter=*" + server};
    std::string out;
    ASSERT_EQ(host_test::run_program(self, args, var(), &out, std::chrono::seconds(60)), 0) << out;
    ASSERT_NE(out.find(said), std::string::npos) << out;
  }

  // Unit 0 of code `ft` over D0 and D1, saved as number 20 on both, started without D1: the
  // unit is in `state`, and the survivor's saved record says D1 failed.
  void start_without_member_1(uint8_t ft, u8 state) {
    const std::vector<uint8_t> mem = record(ft, {0, 1}, 20);
    for (u32 d : {0u, 1u}) {
      const std::vector<uint8_t> disk = on_drive(mem, d);
      make_image(d, &disk);
    }
    start({0, 2});
    if (HasFatalFailure()) return;
    ASSERT_NE(ris_current(), nullptr);
    EXPECT_TRUE(logged("^Detected sudden missing drive 1 in unit 0$"));
    EXPECT_EQ(ris_unit_volume_state(0), state);
    const ris_model::decoded m = ris_model::decode(stored(0).data());
    EXPECT_TRUE(m.crc_ok());
    EXPECT_EQ(m.save_counter, 21u);
    EXPECT_EQ(m.units[0].drive_state[1], 1);
    EXPECT_EQ(m.units[0].state, state);
  }

  // Unit 0 (RAID 0 over D0 and D1) and unit 1 (RAID 0 over D2 and D3) on four images.
  void two_raid0_units_on_images(uint32_t counter) {
    std::vector<uint8_t> mem = record(0, {0, 1}, counter);
    ris_model::unit_spec second;
    second.members = {2, 3};
    second.blocks = 1u << 21;
    ris_model::add_unit(mem, 1, second);
    uint8_t* c1 = mem.data() + ris_model::cfg_at(1);
    c1[PAGE_83] = 0x61;
    ris_model::put_le32(c1 + BLOCKS_PER_ROW, 256);
    for (u32 d : {2u, 3u}) mem[GLOBAL_STATE + d] = 0;
    for (u32 d = 0; d < 4; ++d) {
      const std::vector<uint8_t> disk = on_drive(mem, d);
      make_image(d, &disk);
    }
  }

  bool logged(const std::string& regex) const {
    const std::regex re(regex);
    for (const klog_line& l : klog_lines_since(log_mark_))
      if (std::regex_search(l.text, re)) return true;
    return false;
  }

  // The driver's own scan of the volumes has ended (a drive pulled meanwhile races with it).
  void wait_for_scan() {
    Scsi_Host* h = ztest::first_scsi_host();
    if (h) (void)ztest::wait_for([h] { return scsi_scan_done(h); }, 10 * HZ);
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
    const u64 before = klog_last_seq();
    wait_for_scan();
    ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 1));
    ASSERT_TRUE(klog_wait_for("^Fail device: D001 .* reason code 0x14 ", 3000, before));
  }
  // Waits until the record saved on D0 satisfies `done`.
  template <class Done>
  bool d0_saved(Done done) const {
    return ztest::wait_for([&] { return done(ris_model::decode(stored(0).data())); }, 30 * HZ);
  }
  // The background task rebuilt `drive` of unit 0 and saved the record after it: the end line,
  // then the record on D0 with the drive good again (the save that follows the end may not be
  // asked for yet when the line is printed, and the image file may lag the virtual clock).
  bool rebuilt_and_saved(u32 drive) const {
    char end[64];
    std::snprintf(end, sizeof end, "^Ending rebuild U00 D%03u status=0x0$", drive);
    return klog_wait_for(end, 600 * HZ, log_mark_) &&
           ztest::wait_for_on_both_clocks(
               [&] {
                 {
                   mrv_guard lock;
                   if (save_ris_busy != 0 || save_ris_needed != 0) return false;
                 }
                 return ris_model::decode(stored(0).data()).units[0].drive_state[drive] == 0;
               },
               60 * HZ, std::chrono::seconds(30));
  }

  // Boots on a RAID 0 record of `version` that carries controller settings and a rebuild
  // progress byte; checks that the settings took effect; answers the progress byte as loaded.
  uint8_t with_settings(uint16_t version) {
    // Memory order: the model's encoder writes the stored byte order.
    constexpr uint32_t DISABLE_ELEVATOR = 4209, VALIDATE_LISTS = 4210, QUEUE_DEPTH = 4212,
                       PATH_SELECTION = 4225, ELEVATOR_LATENCY = 4248;
    constexpr uint32_t PROGRESS_BYTE = 26696 + 16;  // the first entry's current block
    std::vector<uint8_t> mem = record(0, {0, 1}, 5);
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
      return 0xFF;
    }
    EXPECT_EQ(ElevatorVars.disable_elevator.load(), 1);
    EXPECT_EQ(IoPathVars.check_host_sg.load(), 1u);
    EXPECT_EQ(max_drive_queue_depth, 7);
    EXPECT_EQ(drive_record(0)->qdepth_limit, 7) << "the drives' queue depths were not recomputed";
    // Without dual-domain support (no board here has it) the record's path selection is cleared
    // before it is applied.
    EXPECT_EQ(PALMGR.DevPathSelMethod, 0);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(ris_current())[PATH_SELECTION], 0);
    EXPECT_EQ(ElevatorVars.latency_boundry.load(), 3000u) << "elevator setting 4: 30 ms";
    EXPECT_TRUE(logged("^Setting 4: 30ms cutoff - Latency preference$"));
    return reinterpret_cast<const uint8_t*>(ris_current())[PROGRESS_BYTE];
  }

  scsi_device* volume() {
    ztest::revalidate_volumes(ztest::first_scsi_host(), dev_);
    return ztest::first_disk(ztest::first_scsi_host());
  }
  int rw(scsi_device* v, bool write, u32 lba, std::vector<u8>& buf) {
    const u32 blocks = static_cast<u32>(buf.size() / 512);
    const u8 cdb[10] = {static_cast<u8>(write ? 0x2A : 0x28),
                        0,
                        static_cast<u8>(lba >> 24),
                        static_cast<u8>(lba >> 16),
                        static_cast<u8>(lba >> 8),
                        static_cast<u8>(lba),
                        0,
                        static_cast<u8>(blocks >> 8),
                        static_cast<u8>(blocks),
                        0};
    scatterlist sg{};
    sg_set_buf(&sg, buf.data(), static_cast<u32>(buf.size()));
    u8 sense[96] = {};
    const int r =
        scsi_execute(v, cdb, 10, write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, &sg, 1,
                     static_cast<u32>(buf.size()), sense, nullptr, SCSI_DEFAULT_TIMEOUT_TICKS, 0);
    if (r)
      ADD_FAILURE() << "sense " << std::hex << int(sense[2] & 0xF) << "/" << int(sense[12]) << "/"
                    << int(sense[13]);
    return r;
  }

  file* dev_ = nullptr;
  std::string var_;
  std::string board_ = "ahci-6";
  bool keep_nvram_ = false;
  ztest::drive_images images_{dir_.path()};
  std::vector<std::string> placed_;
};

}  // namespace

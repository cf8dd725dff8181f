// The configuration record on file-backed drives: what a save leaves in every member's image
// (read back here byte by byte, in the stored layout), the drives that leave or fail, and a save
// deferred from a task that must not block (the reader and the console test run on the drive
// bench: ris_bench_test.cpp).
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "emu/machine/machine.h"
#include "emu/machine/machine_ahci.h"
#include "emu/sata/sata_drive.h"
#include "firmware/io/io_tasks.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/ris_states.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/record/ris_format.h"
#include "firmware/ris/reserved_io.h"
#include "firmware/ris/ris_read.h"
#include "firmware/ris/ris_save.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/tasks.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "controller_access.h"
#include "driver_machine.h"
#include "ris_decoder.h"
#include "ztest.h"

namespace {

// What the stored record holds where (record offsets, multi-byte numbers big-endian on disk).
constexpr size_t REC_SIZE = 346112;
constexpr size_t AT_DRIVE_ID = 0;
constexpr size_t AT_CRC = 4;
constexpr size_t AT_SIGNATURE = 8;
constexpr size_t AT_VERSION = 16;
constexpr size_t AT_VALID_LENGTH = 24;
constexpr size_t AT_CONFIG_SIGNATURE = 24612;
constexpr size_t AT_SAVE_COUNTER = 24616;
constexpr size_t AT_GLOBAL_DRIVE_STATE = 24624;
constexpr size_t AT_FAILURE_REASON = 24880;
constexpr size_t AT_UNIT0 = 28680;
constexpr size_t UNIT_SIZE = 2080;
// Reserved area: the last 65,536 blocks; the record at sector 2048, a second copy at 2724.
constexpr u64 DRIVE_BLOCKS = (1ull << 30) / 512;
constexpr u64 AREA_START = DRIVE_BLOCKS - 65536;
constexpr u64 SECTOR_RIS = 2048;
constexpr u64 SECTOR_RIS_SECOND = 2724;

u32 be32(const std::vector<u8>& b, size_t at) {
  return static_cast<u32>(b[at]) << 24 | static_cast<u32>(b[at + 1]) << 16 |
         static_cast<u32>(b[at + 2]) << 8 | b[at + 3];
}
u16 be16(const std::vector<u8>& b, size_t at) { return static_cast<u16>(b[at] << 8 | b[at + 1]); }
bool all_zero(const std::vector<u8>& b) {
  for (u8 x : b)
    if (x) return false;
  return true;
}

std::function<void()> task_body;
std::atomic<u32> task_bodies_done{0};
// The thread was counted among the firmware's running threads when it was created: like a
// firmware task that leaves, it counts itself out, or the driver's removal waits for it in vain
// (and then keeps the runtime's resources, which the next start finds used up).
void task_entry() {
  task_body();
  task_count_exit();
  task_bodies_done.fetch_add(1);
}

class ris_save_machine : public ztest::driver_machine_test {
 protected:
  // Boots `drives` file-backed drives, their images in the test's folder or in `var`.
  void start(u32 drives, const std::string& var = "") {
    std::vector<std::string> lines = {"board = ahci-6"};
    for (u32 d = 0; d < drives; ++d)
      lines.push_back("drive = 0:" + std::to_string(d) + " size=1G image=drives/d" +
                      std::to_string(d) + ".img serial=RISDRIVE" + std::to_string(d));
    boot_and_load(lines, "RIS_TEST_ECHO", var);
    if (HasFatalFailure()) return;
    (void)ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ);
    ASSERT_TRUE(parse_ready_to_accept_cmd.load());
    dev_ = ztest::wait_for_controller_device();
    ASSERT_NE(dev_, nullptr);
  }
  void TearDown() override {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    ris_uninstall();
    driver_machine_test::TearDown();
  }
  // A record in memory order with one RAID 5 unit over `members`.
  std::unique_ptr<ris_record> record(const std::vector<u32>& members, u32 save_counter) {
    auto r = std::make_unique<ris_record>();
    init_empty_ris(r.get());
    const ris_rec_view v = ris_view_of(r.get());
    v.set<ris_arr::configuration_signature>(0x5A5A1234);
    v.set<ris_arr::save_counter>(save_counter);
    v.set<ris_arr::logical_unit_count>(1);
    v.set<ris_arr::configured_drive_count>(static_cast<u8>(members.size()));
    v.set<ris_arr::last_unit_in_use>(0);
    // No surface scan: these cases replace and free the record under the running firmware, and
    // count the saves themselves (a new unit's initialisation would save its progress too).
    v.set<ris_ctlr::surface_delay>(0);
    const ris_ld_view ld = ris_cfg(ris_unit(v, 0));
    ld.set<ris_ld::volume_state>(VOLUME_STATE_OK);
    ld.set<ris_ld::data_distribution_mode>(RIS_DDM_STRIPED);
    ld.set<ris_ld::fault_tolerance_mode>(RIS_FT_RAID5);
    ld.set<ris_ld::physical_drive_count>(static_cast<u8>(members.size()));
    ld.set<ris_ld::primary_drive_count>(static_cast<u8>(members.size() - 1));
    ld.set<ris_ld::num_parity_groups>(1);
    ld.set<ris_ld::drives_per_parity_group>(static_cast<u8>(members.size()));
    ld.set<ris_ld::parity_drive_count>(1);
    for (u32 d = 0; d < 256; ++d) ld.set<ris_ld::spare_map>(d, static_cast<u8>(d));
    ld.set<ris_ld::distribution_factor>(128);
    ld.set<ris_ld::blocks_on_volume>(1u << 20);
    // Each data drive's share of the volume.
    ld.set<ris_ld::blocks_per_drive>((1u << 20) / (members.size() - 1));
    ld.set<ris_ld::blocks_per_row>(128 * static_cast<u32>(members.size() - 1));
    ld.set<ris_ld::configuration_signature>(0x0BADF00D);
    for (size_t m = 0; m < members.size(); ++m) {
      ld.set<ris_ld::drive_map>(static_cast<u32>(m), static_cast<u8>(members[m]));
      ld.set<ris_ld::drive_state>(members[m], member_state::good);
      v.set<ris_arr::global_drive_state>(members[m], member_state::good);
    }
    ld.at<ris_ld::page_83_data>()[0] = 0x60;
    return r;
  }
  void install(const std::vector<u32>& members, u32 save_counter) {
    ASSERT_TRUE(ris_install(record(members, save_counter).get()));
  }

  // A save asked by the host: SET DEVICE IDENTIFIER on the volume runs in PARSE and saves.
  void save_through_host(const std::string& label) {
    ztest::revalidate_volumes(ztest::first_scsi_host(), dev_);
    scsi_device* v = ztest::first_disk(ztest::first_scsi_host());
    ASSERT_NE(v, nullptr);
    const u8 cdb[12] = {0xA4, 0x06, 0, 0, 0, 0, 0, 0, 0, 68, 0, 0};
    std::vector<u8> params(68, 0);
    std::memcpy(params.data() + 4, label.data(), label.size());
    scatterlist sg{};
    sg_set_buf(&sg, params.data(), static_cast<u32>(params.size()));
    ASSERT_EQ(scsi_execute(v, cdb, 12, DMA_TO_DEVICE, &sg, 1, 68, nullptr, nullptr,
                           SCSI_DEFAULT_TIMEOUT_TICKS, 0),
              0);
  }

  // Runs body as firmware task `index` (a row this machine leaves without a thread) and waits.
  void as_task(u32 index, std::function<void()> body) {
    task_body = std::move(body);
    const u32 target = task_bodies_done.load() + 1;
    const char* name = get_thread_name_by_id(index);
    ASSERT_EQ(OS_queue_create(&mailbox[index], name, TASK_MSG_SIZE, nullptr, 0), OS_SUCCESS);
    ASSERT_EQ(OS_thread_create(&task[index], name, task_entry, 0, nullptr, 0, 0, 0, 0, 0),
              OS_SUCCESS);
    OS_thread_resume(&task[index]);
    (void)ztest::wait_for([target] { return task_bodies_done.load() >= target; }, 600 * HZ);
    ASSERT_EQ(task_bodies_done.load(), target) << "the task body did not finish";
  }

  std::string image(u32 d) const { return dir_.path() + "/drives/d" + std::to_string(d) + ".img"; }
  std::vector<u8> read_image(u32 d, u64 sector, size_t length) const {
    std::vector<u8> b(length, 0);
    std::ifstream f(image(d), std::ios::binary);
    f.seekg(static_cast<std::streamoff>((AREA_START + sector) * 512));
    f.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(length));
    return b;
  }
  void write_image(u32 d, u64 sector, const std::vector<u8>& bytes) const {
    std::fstream f(image(d), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(static_cast<std::streamoff>((AREA_START + sector) * 512));
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  }
  bool logged(const std::string& regex) const {
    const std::regex re(regex);
    for (const klog_line& l : klog_lines_since(log_mark_))
      if (std::regex_search(l.text, re)) return true;
    return false;
  }

  // The checks every stored copy passes, from the record's byte table: its drive's index in byte
  // 0 and zero in byte 1, the signature, the version, a valid length through the last used unit
  // and a check value zlib computes over bytes 8 .. valid_length - 1.
  void expect_stored_copy(const std::vector<u8>& c, u32 drive, u32 units_in_use,
                          u8 unit_state = VOLUME_STATE_OK) {
    SCOPED_TRACE("D" + std::to_string(drive));
    const ris_model::decoded m = ris_model::decode(c.data());
    EXPECT_EQ(m.drive_id, drive);
    EXPECT_EQ(m.drive_id_high, 0);
    EXPECT_EQ(m.signature, "QXLM_RIS");
    EXPECT_TRUE(m.crc_ok());
    EXPECT_EQ(m.last_unit_in_use, units_in_use - 1);
    // Unit 0 as the fixture made it, in the stored byte order.
    EXPECT_EQ(m.units[0].state, unit_state);
    EXPECT_EQ(m.units[0].strip, 128);
    EXPECT_EQ(m.units[0].blocks, 1u << 20);
    EXPECT_EQ(c[AT_DRIVE_ID], drive);
    EXPECT_EQ(c[AT_DRIVE_ID + 1], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c[AT_SIGNATURE]), 8), "QXLM_RIS");
    const u16 version = be16(c, AT_VERSION);
    EXPECT_TRUE(version >= 9 && version <= 129) << version;
    const u32 valid_length = be32(c, AT_VALID_LENGTH);
    EXPECT_EQ(valid_length, AT_UNIT0 + units_in_use * UNIT_SIZE);
    ASSERT_LE(valid_length, REC_SIZE);
    ASSERT_GE(valid_length, 8u);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), &c[8], static_cast<uInt>(valid_length - 8));
    EXPECT_EQ(be32(c, AT_CRC), static_cast<u32>(crc));
  }

  file* dev_ = nullptr;
};

TEST_F(ris_save_machine, a_save_stores_the_record_on_every_member_and_the_signature_in_nvram) {
  start(4);
  if (HasFatalFailure()) return;
  install({0, 1, 2}, 41);
  save_through_host("LABEL-ONE");
  if (HasFatalFailure()) return;

  std::vector<u8> first;
  for (u32 d = 0; d < 3; ++d) {
    const std::vector<u8> c = read_image(d, SECTOR_RIS, REC_SIZE);
    expect_stored_copy(c, d, 1);
    EXPECT_EQ(be32(c, AT_SAVE_COUNTER), 42u) << "D" << d;
    EXPECT_EQ(be32(c, AT_CONFIG_SIGNATURE), 0x5A5A1234u);
    // The label the host set is in the copy (the save came after the change).
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&c[AT_UNIT0]), 9), "LABEL-ONE");
    if (d == 0) {
      first = c;
    } else {
      EXPECT_TRUE(std::equal(c.begin() + 4, c.end(), first.begin() + 4)) << "D" << d << " differs";
    }
    // The same copy, drive_id included, at the second place.
    EXPECT_EQ(read_image(d, SECTOR_RIS_SECOND, REC_SIZE), c) << "D" << d;
    EXPECT_EQ(drive_params[d].disk_has_RIS_present, 1) << d;
  }
  EXPECT_TRUE(all_zero(read_image(3, SECTOR_RIS, REC_SIZE))) << "a drive in no unit is not written";
  EXPECT_EQ(drive_was_configured, 0x7u);
  EXPECT_EQ(lnv_global_config_sig(), 0x5A5A1234u);
  EXPECT_EQ(lnv_config_sig(0), 0x0BADF00Du);
  EXPECT_EQ(lnv_config_sig(1), 0u);

  // Another save numbers the copies one higher.
  save_through_host("LABEL-TWO");
  for (u32 d = 0; d < 3; ++d)
    EXPECT_EQ(be32(read_image(d, SECTOR_RIS, REC_SIZE), AT_SAVE_COUNTER), 43u);
}

TEST_F(ris_save_machine, a_drive_that_left_the_configuration_loses_both_copies) {
  start(4);
  if (HasFatalFailure()) return;
  install({0, 1, 2, 3}, 7);
  save_through_host("FOUR");
  if (HasFatalFailure()) return;
  ASSERT_EQ(read_image(3, SECTOR_RIS, REC_SIZE)[AT_DRIVE_ID], 3);
  ASSERT_EQ(drive_was_configured, 0xFu);

  install({0, 1, 2}, 8);
  save_through_host("THREE");
  EXPECT_TRUE(all_zero(read_image(3, SECTOR_RIS, REC_SIZE)));
  EXPECT_TRUE(all_zero(read_image(3, SECTOR_RIS_SECOND, REC_SIZE)));
  EXPECT_EQ(drive_was_configured, 0x7u);
  EXPECT_EQ(drive_params[3].disk_has_RIS_present, 0);
  for (u32 d = 0; d < 3; ++d)
    EXPECT_EQ(be32(read_image(d, SECTOR_RIS, REC_SIZE), AT_SAVE_COUNTER), 9u);
}

TEST_F(ris_save_machine,
       a_member_that_cannot_be_written_is_failed_with_reason_3_and_the_survivors_say_so) {
  start(3);
  if (HasFatalFailure()) return;
  install({0, 1, 2}, 100);
  // Record not found on every write of the record's sectors: the error task's ladder gives up on
  // it at once without failing the drive (a device fault would fail it itself, reason 13), so the
  // saver's own rule decides.
  emu::sata_fault_rule rule;
  rule.kind = emu::sata_fault_kind::id_not_found;
  rule.lba_first = AREA_START + SECTOR_RIS;
  rule.lba_count = 2 * 676;
  emu::sata_drive_add_fault(emu::machine_sata_drive(*machine_, 0, 1), rule);
  save_through_host("FAULT");
  if (HasFatalFailure()) return;

  EXPECT_EQ(drive_params[1].init_failure_reason, RIS_FAIL_WRITE);
  EXPECT_EQ(ris_global_drive_state(1), member_state::failed);
  EXPECT_TRUE(logged("^Fail device: D001 .* reason code 0x3 "));
  for (u32 d : {0u, 2u}) {
    const std::vector<u8> c = read_image(d, SECTOR_RIS, REC_SIZE);
    expect_stored_copy(c, d, 1, VOLUME_STATE_DEGRADED);  // one member of the RAID 5 is gone
    EXPECT_EQ(c[AT_GLOBAL_DRIVE_STATE + 1], 1) << "D" << d;
    EXPECT_EQ(c[AT_FAILURE_REASON + 1], 3) << "D" << d;
    // The save was repeated to describe the failure: counted once more.
    EXPECT_EQ(be32(c, AT_SAVE_COUNTER), 102u) << "D" << d;
  }
  EXPECT_TRUE(all_zero(read_image(1, SECTOR_RIS, REC_SIZE)));
}

TEST_F(ris_save_machine, a_save_from_a_completion_task_is_left_to_the_background_task) {
  start(3);
  if (HasFatalFailure()) return;
  install({0, 1, 2}, 5);
  bool needed = false;
  as_task(17, [&needed] {  // CMPLT2, a completion task like CMPLT
    save_ris();
    needed = save_ris_needed.load() != 0;
  });
  EXPECT_TRUE(needed);
  (void)ztest::wait_for([] { return save_ris_needed.load() == 0; }, 30 * HZ);
  EXPECT_EQ(save_ris_needed.load(), 0);
  // The counter in memory moves before the writes land: wait for whole copies on the images.
  const auto landed = [this](u32 d) {
    const std::vector<u8> c = read_image(d, SECTOR_RIS, REC_SIZE);
    return be32(c, AT_SAVE_COUNTER) == 6 && ris_model::decode(c.data()).crc_ok();
  };
  (void)ztest::wait_for([&] { return landed(0) && landed(1) && landed(2); }, 30 * HZ);
  for (u32 d = 0; d < 3; ++d) {
    const std::vector<u8> c = read_image(d, SECTOR_RIS, REC_SIZE);
    expect_stored_copy(c, d, 1);
    EXPECT_EQ(be32(c, AT_SAVE_COUNTER), 6u);
  }
}

// The server side of the power-loss test (ris_bench_test.cpp runs it as a child and kills it):
// saves again and again into the images of RIS_POWER_VAR, numbering from RIS_POWER_BASE, and
// says so after each save.
TEST_F(ris_save_machine, DISABLED_saves_until_killed) {
  const char* var = std::getenv("RIS_POWER_VAR");
  const char* base = std::getenv("RIS_POWER_BASE");
  ASSERT_TRUE(var && base);
  start(3, var);
  if (HasFatalFailure()) return;
  install({0, 1, 2}, static_cast<u32>(std::strtoul(base, nullptr, 10)));
  for (u32 n = 1;; ++n) {
    save_through_host("POWER");
    if (HasFatalFailure()) return;
    std::fprintf(stderr, "saved %u\n", n);
    std::fflush(stderr);
  }
}

TEST(ris_save_deferral, tasks_that_must_not_block_and_callers_outside_the_tasks_defer) {
  for (u32 id = 0; id < TASK_COUNT; ++id) {
    const bool deferred = id == 0 || id == 3 || id == 12 || id == 17 || id == 18;
    EXPECT_EQ(save_ris_deferred_for_task(id), deferred) << id;
  }
  EXPECT_TRUE(save_ris_deferred_for_task(TASK_ID_NONE));
}

}  // namespace

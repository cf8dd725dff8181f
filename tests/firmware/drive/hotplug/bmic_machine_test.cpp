// BMIC commands through the driver's pass-through ioctl on a booted machine: identify controller
// and identify physical drive checked against the machine description, a held NOTIFY_ON_EVENT
// woken by a drive pulled from its port and by its return, and the refusal of an unprivileged
// caller.
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bmic_replies.h"
#include "controller_access.h"
#include "driver_machine.h"
#include "emu/machine/machine_ahci.h"
#include "firmware/host/bmic.h"
#include "firmware/host/event_log.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/drive_params.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "glue/ioctl.h"
#include "interface/byteorder.h"
#include "kernel/chrdev.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "ztest.h"

namespace {

constexpr u64 REC_UADDR = 0x10000000, BUF_UADDR = 0x20000000;
constexpr u64 SECTOR = 512;

struct answer {
  int rc = 0;
  u16 status = 0xFFFF;
  std::vector<u8> data;
};

class bmic_machine : public ztest::driver_machine_test {
 protected:
  void start() {
    boot_and_load({"board = ahci-6",
                   "drive = 0:0 size=1G memory model=ACME-ALPHA-1 serial=SN-ALPHA-0001 fw=AF01",
                   "drive = 0:2 size=2G memory model=ACME-BETA-22 serial=SN-BETA-000022 fw=BF0002",
                   "drive = 0:3 size=3G memory model=ACME-GAMMA serial=SN-G3 fw=GF03"},
                  "BMIC_TEST_ECHO");
    if (HasFatalFailure()) return;
    (void)ztest::wait_for([] { return startup_complete.load() != 0; }, 60 * HZ);
    ASSERT_TRUE(startup_complete.load());
    (void)klog_wait_for("zorva[0-9]+: (No )?device changes detected", 300);
    // The character device of the only controller, whatever its name.
    const std::vector<chrdev_info> devs = chrdev_list();
    ASSERT_FALSE(devs.empty());
    ASSERT_EQ(chrdev_open(devs.front().name, &dev_), 0) << devs.front().name;
  }

  void TearDown() override {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    driver_machine_test::TearDown();
  }

  // One BMIC command through the pass-through ioctl, as the given caller.
  answer send(const std::vector<u8>& cdb, u16 length, bool admin = true) {
    answer a;
    std::vector<u8> rec = ztest::passthru_record(
        {}, cdb, cdb[0] == 0x27 ? CISS_XFER_WRITE : CISS_XFER_READ, length, BUF_UADDR);
    a.data.assign(length, 0);
    cred_scope who(cred{admin ? 0u : 1000u, admin ? 0u : 1000u, admin});
    user_memory_scope mem({{REC_UADDR, rec.data(), rec.size(), true},
                           {BUF_UADDR, a.data.data(), a.data.size(), true}});
    a.rc = chrdev_ioctl(dev_, ZORVA_IOCTL_PASSTHRU, REC_UADDR, false);
    a.status = zbytes::le16(rec.data() + PT_ERROR + 2);
    return a;
  }

  answer identify_controller() {
    return send(bmic::cdb(bmic::OP_ID_CTLR, true, 0, bmic::ID_CTLR_SIZE), bmic::ID_CTLR_SIZE);
  }

  file* dev_ = nullptr;
};

TEST_F(bmic_machine, identify_controller_and_every_present_drive_match_the_machine) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const answer c = identify_controller();
  ASSERT_EQ(c.rc, 0);
  ASSERT_EQ(c.status, 0);
  bmic::controller ctl;
  ASSERT_TRUE(bmic::decode_controller(c.data, &ctl));
  EXPECT_EQ(ctl.reply_size, 341u);
  EXPECT_EQ(ctl.firmware, "3.02") << "the controller INQUIRY's revision";
  EXPECT_EQ(ctl.hardware_revision, 'C');
  EXPECT_EQ(ctl.vendor, "QX");
  EXPECT_EQ(ctl.configured_volumes, 0u);
  EXPECT_EQ(ctl.present_drives(), (std::vector<u32>{0, 2, 3}));
  EXPECT_EQ(ctl.external[0] | ctl.external[1], 0) << "every port is internal";
  EXPECT_EQ(ctl.pal_roots, 1);

  struct model {
    u32 drive;
    const char* model;
    const char* serial;
    const char* firmware;
    u64 bytes;
  };
  for (const model& m : {model{0, "ACME-ALPHA-1", "SN-ALPHA-0001", "AF01", 1ull << 30},
                         model{2, "ACME-BETA-22", "SN-BETA-000022", "BF0002", 2ull << 30},
                         model{3, "ACME-GAMMA", "SN-G3", "GF03", 3ull << 30}}) {
    const answer a = send(bmic::id_phys_drive_cdb(m.drive), bmic::ID_PHYS_DRIVE_SIZE);
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.status, 0) << "drive " << m.drive;
    bmic::physical_drive d;
    ASSERT_TRUE(bmic::decode_physical_drive(a.data, m.drive, &d));
    EXPECT_EQ(d.bus, m.drive / 16);
    EXPECT_EQ(d.target, m.drive % 16);
    EXPECT_EQ(d.model, m.model);
    EXPECT_EQ(d.serial, m.serial);
    EXPECT_EQ(d.firmware, m.firmware);
    EXPECT_EQ(d.block_size, SECTOR);
    EXPECT_EQ(d.blocks, m.bytes / SECTOR);
    EXPECT_EQ(d.blocks32, m.bytes / SECTOR);
    EXPECT_TRUE(d.present);
    EXPECT_EQ(d.drive_type, 1) << "SATA";
    EXPECT_EQ(d.bay, m.drive + 1) << "in no box: bay d + 1";
    EXPECT_EQ(d.box_on_port, 0);
    EXPECT_EQ(d.phy_count, 1);
    EXPECT_EQ(d.attached_type0, 7) << "attached to the controller";
    EXPECT_EQ(d.attached_index0, 0xFFFE);
    EXPECT_FALSE(d.connector.empty());
  }
  // An empty port: nothing to report, and the reply says so.
  const answer e = send(bmic::id_phys_drive_cdb(1), bmic::ID_PHYS_DRIVE_SIZE);
  EXPECT_EQ(e.rc, 0);
  EXPECT_EQ(e.status, 0) << "status 2 is success for the host";
  bmic::physical_drive d;
  ASSERT_TRUE(bmic::decode_physical_drive(e.data, 1, &d));
  EXPECT_FALSE(d.present);
  EXPECT_EQ(d.temperature, 0xFF);
}

// The identify-controller reply read by the test's own decoder, offset by offset from its layout:
// the fields a machine with three internal drives, no configuration and RAID mode fixes, and zero
// in every byte the layout does not name.
TEST_F(bmic_machine, identify_controller_fields_sit_at_their_offsets_and_unnamed_bytes_are_zero) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const answer c = identify_controller();
  ASSERT_EQ(c.rc, 0);
  ASSERT_EQ(c.status, 0);
  const u8* r = c.data.data();
  auto u16_at = [r](u32 at) { return zbytes::le16(r + at); };
  auto u32_at = [r](u32 at) { return zbytes::le32(r + at); };
  auto text_at = [r](u32 at, u32 n) { return std::string(reinterpret_cast<const char*>(r + at), n); };

  // The named fields: offset and width.
  struct field {
    u32 at, width;
  };
  const field named[] = {
      {0, 1},   {1, 4},   {5, 4},   {13, 1},  {26, 4},  {30, 1},  {40, 1},   {41, 1},   {42, 1},
      {43, 1},  {44, 1},  {45, 4},  {49, 4},  {54, 4},  {70, 4},  {86, 4},   {102, 2},  {110, 1},
      {111, 1}, {114, 1}, {117, 12}, {133, 1}, {134, 1}, {140, 2}, {142, 1},  {143, 2},  {145, 1},
      {147, 1}, {148, 4}, {152, 2}, {154, 2}, {156, 2}, {158, 2}, {160, 1},  {161, 1},  {162, 2},
      {164, 2}, {166, 2}, {184, 4}, {188, 1}, {189, 1}, {190, 2}, {192, 4},  {196, 4},  {200, 8},
      {208, 16}, {228, 2}, {230, 2}, {232, 2}, {234, 2}, {236, 1}, {237, 1},  {240, 4},  {244, 11},
      {255, 1}, {256, 8}, {268, 4}, {276, 4}, {280, 2}, {282, 4}, {286, 4},  {290, 1},  {291, 1},
      {292, 1}, {293, 15}, {325, 4}, {329, 4}, {333, 4},
  };
  std::array<bool, bmic::ID_CTLR_SIZE> is_named{};
  for (const field& f : named)
    for (u32 i = 0; i < f.width; ++i) is_named[f.at + i] = true;
  for (u32 i = 0; i < bmic::ID_CTLR_SIZE; ++i) {
    if (!is_named[i]) {
      EXPECT_EQ(r[i], 0) << "unnamed byte " << i;
    }
  }

  EXPECT_EQ(r[0], 0) << "no configuration";
  EXPECT_EQ(text_at(5, 4), "3.02");
  EXPECT_EQ(r[40], 'C');
  EXPECT_EQ(r[41] & 0x8C, 0x8C) << "0x80, 0x08 and 0x04 always";
  EXPECT_EQ(r[41] & ~0x8F, 0);
  EXPECT_EQ(u32_at(45), 0xFFFFu);
  // Drives 0, 2 and 3, all internal, none a non-disk device; the extended maps copy the maps.
  EXPECT_EQ(u16_at(54), 0x000D);
  EXPECT_EQ(u16_at(56), 0);
  for (u32 at : {70u, 86u}) EXPECT_EQ(u32_at(at), 0u) << at;
  for (u32 g = 0; g < 4; ++g) {
    EXPECT_EQ(r[325 + g], r[54 + g]);
    EXPECT_EQ(r[329 + g], r[70 + g]);
    EXPECT_EQ(r[333 + g], r[86 + g]);
  }
  EXPECT_EQ(u16_at(162), 325);
  EXPECT_EQ(u16_at(164), 329);
  EXPECT_EQ(u16_at(166), 333);
  EXPECT_EQ(u32_at(240), 325u);
  // Not all-HBA: the mode-dependent constants.
  EXPECT_EQ(r[145], 0xE8);
  EXPECT_EQ(text_at(148, 4), "0202");
  EXPECT_EQ(u16_at(152), 10);
  EXPECT_EQ(u16_at(154), r[0]);
  EXPECT_EQ(u16_at(156), 32);
  EXPECT_EQ(u16_at(158), 32);
  EXPECT_EQ(u16_at(228), 0xFFFF);
  EXPECT_EQ(u16_at(230), 1024);
  EXPECT_EQ(u16_at(232), 2048);
  EXPECT_EQ(r[236], 4);
  // The largest parity stripe the controller takes, in units of 2,048 blocks.
  const u32 stripe_limit = get_max_safe_parity_stripe_blocks();
  ASSERT_GE(stripe_limit, 2048u);
  EXPECT_EQ(u32_at(192), stripe_limit / 2048);
  EXPECT_EQ(u32_at(196), 341u);
  EXPECT_EQ(text_at(200, 8), "QX      ");
  EXPECT_EQ(text_at(255, 1), " ");
  const u32 yet_more = u32_at(184);
  EXPECT_EQ(yet_more & 0x204, 0x204u) << "0x200 and 0x004 always";
  EXPECT_EQ(yet_more & 0x1, 0u) << "not all-HBA";
  // RAID mode: the base capabilities plus 0x20000000 and 0x44A430 (and 0x4000000 without a cache
  // memory region).
  const u32 caps = (u32_at(268) - 0x20000000u - 0x44A430u) & ~0x4000000u;
  EXPECT_TRUE(caps == 0x42005200u || caps == 0x4A005200u) << std::hex << u32_at(268);
  EXPECT_EQ(u32_at(282), 0u) << "encryption status";
  EXPECT_EQ(u32_at(286) & ~0x90u, 8u + 0x60u + 0xC700u) << std::hex << u32_at(286);
  EXPECT_EQ(r[292], 0) << "RAID mode";
}

TEST_F(bmic_machine, a_held_notify_wakes_with_the_removal_and_then_the_insertion_of_a_drive) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Drop what start-up queued, then wait without a time-out.
  (void)send(bmic::cdb(bmic::OP_NOTIFY_ON_EVENT, true, bmic::NOTIFY_DISCARD | bmic::NOTIFY_AT_ONCE,
                       512, 64),
             512);

  auto wait_for_event = [&](std::atomic<bool>* done, answer* out) {
    return std::thread([this, done, out] {
      *out = send(bmic::cdb(bmic::OP_NOTIFY_ON_EVENT, true, 0, 512, 64), 512);
      done->store(true);
    });
  };
  std::atomic<bool> done{false};
  answer removed;
  std::thread t = wait_for_event(&done, &removed);
  (void)ztest::wait_for([] { return event_notifier_snapshot().request_held; }, 3 * HZ);
  ASSERT_TRUE(event_notifier_snapshot().request_held);
  EXPECT_FALSE(done.load()) << "held until an event";
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 2));
  (void)ztest::wait_for([&] { return done.load(); }, 60 * HZ);
  t.join();
  ASSERT_EQ(removed.rc, 0);
  ASSERT_EQ(removed.status, 0);
  bmic::event ev;
  ASSERT_TRUE(bmic::decode_event(removed.data, &ev));
  EXPECT_EQ(ev.event_class, 1);
  EXPECT_EQ(ev.subclass, 0);
  EXPECT_EQ(ev.detail, 0);
  EXPECT_EQ(ev.message.rfind("Hot-plug drive removed, Port=", 0), 0u) << ev.message;
  EXPECT_EQ(zbytes::le16(ev.fields.data()), 2) << "+10: the drive";

  // Failing the removed drive logs its failure with reason 0x14 next.
  done = false;
  answer failed;
  std::thread tf = wait_for_event(&done, &failed);
  (void)ztest::wait_for([&] { return done.load(); }, 3 * HZ);
  tf.join();
  ASSERT_TRUE(bmic::decode_event(failed.data, &ev));
  EXPECT_EQ(ev.event_class, 4);
  EXPECT_EQ(ev.message.rfind("Physical drive failure, Port=", 0), 0u) << ev.message;
  EXPECT_NE(ev.message.find("reason=0x14"), std::string::npos) << ev.message;

  done = false;
  answer inserted;
  // The insertion is logged after the settle time.
  std::thread t2 = wait_for_event(&done, &inserted);
  (void)ztest::wait_for([&] { return event_notifier_snapshot().request_held || done.load(); },
                        3 * HZ);
  ASSERT_TRUE(emu::machine_ahci_insert(*machine_, 0, 2));
  (void)ztest::wait_for([&] { return done.load(); }, 60 * HZ);
  t2.join();
  ASSERT_TRUE(bmic::decode_event(inserted.data, &ev));
  EXPECT_EQ(ev.message.rfind("Hot-plug drive inserted, Port=", 0), 0u) << ev.message;
  EXPECT_NE(ev.message.find("SN-BETA-000022"), std::string::npos) << ev.message;
}

TEST_F(bmic_machine, a_held_notify_with_a_time_out_answers_after_it) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  (void)send(bmic::cdb(bmic::OP_NOTIFY_ON_EVENT, true, bmic::NOTIFY_DISCARD | bmic::NOTIFY_AT_ONCE,
                       512, 64),
             512);
  const u64 t0 = jiffies_get();
  const answer a =
      send(bmic::cdb(bmic::OP_NOTIFY_ON_EVENT, true, bmic::notify_timeout(5), 512, 64), 512);
  ASSERT_EQ(a.rc, 0);
  bmic::event ev;
  ASSERT_TRUE(bmic::decode_event(a.data, &ev));
  EXPECT_EQ(ev.message, "Event timeout reached; no events to report.");
  EXPECT_GE(jiffies_get() - t0, 5u * HZ - HZ);
  EXPECT_LE(jiffies_get() - t0, 5u * HZ + 3 * HZ);
}

// A console line as the console hands it: every word, the command word first.
int console(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  return cli_bmic(static_cast<int>(argv.size()), argv.data(), nullptr);
}

TEST_F(bmic_machine, the_console_bmic_commands_print_the_reply_by_field_or_in_hex) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  u64 mark = klog_last_seq();
  EXPECT_EQ(console({"bmic", "id_ctlr"}), 0);
  EXPECT_TRUE(
      klog_contains("   Command=0x11 opcode=0x26 U00 block=0x0 count=0x0 status=0x00", mark));
  EXPECT_TRUE(klog_contains("vendor_id", mark)) << "the reply field by field";
  EXPECT_TRUE(klog_contains("controller_mode", mark));

  mark = klog_last_seq();
  EXPECT_EQ(console({"bmic_hex", "id_ctlr"}), 0);
  EXPECT_TRUE(klog_contains("   Data buffer:", mark));
  EXPECT_TRUE(klog_contains(" 0x00C0: ", mark)) << "the vendor text's line";
  EXPECT_FALSE(klog_contains(" 0x0160: ", mark)) << "the dump ends at the last non-zero byte (341)";

  mark = klog_last_seq();
  EXPECT_EQ(console({"bmic_hex", "id_phys_drive", "block=0x02000000"}), 0);
  EXPECT_TRUE(klog_contains("status=0x00", mark));
  EXPECT_TRUE(klog_contains("SN-BETA-000022", mark) || klog_contains("SN-BETA-0", mark))
      << "drive 2's serial";

  mark = klog_last_seq();
  EXPECT_EQ(console({"bmic", "0x1b"}), 0);
  EXPECT_TRUE(klog_contains("   Unknown bmic command 0x1b", mark));
  mark = klog_last_seq();
  EXPECT_EQ(console({"bmic", "id_ctlr", "cdb[16]=1"}), 0);
  EXPECT_TRUE(klog_contains("   Index out of bounds in parameter 'cdb.16.=1'", mark));
  EXPECT_FALSE(klog_contains("   Command=", mark)) << "nothing sent";
  mark = klog_last_seq();
  EXPECT_EQ(console({"bmic", "id_ctlr", "unit"}), 0);
  EXPECT_TRUE(klog_contains("   Parameter format is: field_name=value", mark));
  mark = klog_last_seq();
  EXPECT_EQ(console({"bmic", "id_ctlr", "c=1"}), 0);
  EXPECT_TRUE(klog_contains("   Ambiguous field name abbreviation, c=1", mark))
      << "count, cdb, configured_...";
  mark = klog_last_seq();
  EXPECT_EQ(console({"ciss", "0x12"}), 0);
  EXPECT_TRUE(klog_contains("   Command=0x90 opcode=0x12 U00", mark))
      << "INQUIRY to the controller";
  EXPECT_TRUE(klog_contains("   Data buffer:", mark));
}

TEST_F(bmic_machine, an_unprivileged_caller_is_refused_and_nothing_is_sent) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const answer a =
      send(bmic::cdb(bmic::OP_ID_CTLR, true, 0, bmic::ID_CTLR_SIZE), bmic::ID_CTLR_SIZE, false);
  EXPECT_EQ(a.rc, -EPERM);
  for (u8 b : a.data) ASSERT_EQ(b, 0);
}

}  // namespace

// BMIC commands through the driver's pass-through ioctl on a booted machine: identify controller
// and identify physical drive checked against the machine description, a held NOTIFY_ON_EVENT
// woken by a drive pulled from its port and by its return, and the refusal of an unprivileged
// caller.
#include <algorithm>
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
#include "firmware/hal/green_backup.h"
#include "firmware/host/event_log.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/encl_services.h"
#include "firmware/runtime/utils.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/drive_params.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "glue/ioctl.h"
#include "interface/byteorder.h"
#include "kernel/chrdev.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "ztest.h"

namespace {

// Made-up user addresses at which send() maps the record and the buffer. They lie 0x10000000
// apart, far more than the 65,535 bytes a 16-bit length allows, so the two ranges do not overlap.
constexpr u64 REC_UADDR = 0x10000000, BUF_UADDR = 0x20000000;
constexpr u64 SECTOR = 512;

// rc is the result of the ioctl and status the command's own; rc comes first, because an ioctl
// that is refused has no command status to offer. data has the requested length, whatever the
// controller returned.
struct answer {
  int rc = 0;
  u16 status = 0xFFFF;
  std::vector<u8> data;
};

class bmic_machine : public ztest::driver_machine_test {
 protected:
  // Each test calls this first and then checks HasFatalFailure(), because a failed ASSERT leaves
  // only this function and the test would go on without a device. Port 1 has no drive, which gives
  // the tests an absent one.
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
    // The device is closed before the base class takes the machine down. dev_ is null if start()
    // stopped early.
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    driver_machine_test::TearDown();
  }

  // One BMIC command through the pass-through ioctl, as the given caller.
  answer send(const std::vector<u8>& cdb, u16 length, bool admin = true,
              const std::vector<u8>& out = {}) {
    answer a;
    // The first CDB byte sets the direction: 0x27, the BMIC write, sends the buffer to the
    // controller, and every other value is issued as a read.
    std::vector<u8> rec = ztest::passthru_record(
        {}, cdb, cdb[0] == 0x27 ? CISS_XFER_WRITE : CISS_XFER_READ, length, BUF_UADDR);
    a.data.assign(length, 0);
    // Output data longer than length is cut, shorter data is followed by zeros. For a read the
    // buffer starts as zeros, so bytes the command leaves alone read 0.
    std::copy(out.begin(), out.begin() + std::min<size_t>(out.size(), length), a.data.begin());
    cred_scope who(cred{admin ? 0u : 1000u, admin ? 0u : 1000u, admin});
    user_memory_scope mem({{REC_UADDR, rec.data(), rec.size(), true},
                           {BUF_UADDR, a.data.data(), a.data.size(), true}});
    a.rc = chrdev_ioctl(dev_, ZORVA_IOCTL_PASSTHRU, REC_UADDR, false);
    // The ioctl writes the error information back into the record; the status is its 16-bit
    // little-endian word at offset 2.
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
    // Drive numbers allow 16 targets per bus, so drives 0, 2 and 3 give bus 0 and targets 0, 2 and
    // 3.
    EXPECT_EQ(d.bus, m.drive / 16);
    EXPECT_EQ(d.target, m.drive % 16);
    EXPECT_EQ(d.model, m.model);
    EXPECT_EQ(d.serial, m.serial);
    EXPECT_EQ(d.firmware, m.firmware);
    EXPECT_EQ(d.block_size, SECTOR);
    EXPECT_EQ(d.blocks, m.bytes / SECTOR);
    // Even 3 GiB is only 6291456 blocks, so the 32-bit count can hold the full value.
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
  // Each entry names the bytes from at to at + width - 1: {244, 11} covers 244 to 254, and {255,
  // 1} takes the next. A field added to the reply needs an entry here, or the zero check reports
  // its bytes as soon as they are not 0.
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
  // Begins all false. Entries must end inside the reply, because the marking below indexes the
  // array unchecked.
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
  // Bits 0x01 and 0x02 may take either value; 0x10, 0x20 and 0x40 must be clear.
  EXPECT_EQ(r[41] & ~0x8F, 0);
  EXPECT_EQ(u32_at(45), 0xFFFFu);
  // Drives 0, 2 and 3, all internal, none a non-disk device; the extended maps copy the maps.
  EXPECT_EQ(u16_at(54), 0x000D);
  // The map is 32 bits wide, one bit per drive: 0x000D in the low half is bits 0, 2 and 3, and the
  // high half stands for drives 16 to 31.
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
  // Below 2048 the division would give 0, and the field could not be told from one that was never
  // filled in.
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
  // For a word of 0x6244F630, taking off 0x20000000 and 0x44A430 leaves 0x42005200. The other
  // accepted base differs by 0x08000000 alone, and 0x04000000 was masked out, so either value of
  // that bit passes.
  EXPECT_TRUE(caps == 0x42005200u || caps == 0x4A005200u) << std::hex << u32_at(268);
  EXPECT_EQ(u32_at(282), 0u) << "encryption status";
  // The expected bits add up to 0xC768; 0x10 and 0x80 are masked off and may be either.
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

  // The waiting request's thread is counted by the virtual clock from its start: time does not
  // run on (and the waits below do not expire) while it is still on its way to the controller.
  auto wait_for_event = [&](std::atomic<bool>* done, answer* out) {
    // Lives on this stack and is shared with the thread by reference. The loop before the return
    // waits for the store, which is the thread's last use of it.
    std::atomic<bool> running{false};
    std::thread t([this, done, out, &running] {
      // Must come before running is set, so that the virtual clock already counts the thread when
      // this function returns.
      kernel_adopt_scope counted("notify");
      running.store(true);
      *out = send(bmic::cdb(bmic::OP_NOTIFY_ON_EVENT, true, 0, 512, 64), 512);
      // Set after the answer is complete: whoever sees done may expect *out to be filled in. Both
      // pointers must stay valid until the caller joins the thread.
      done->store(true);
    });
    while (!running.load()) std::this_thread::yield();
    return t;
  };
  std::atomic<bool> done{false};
  answer removed;
  std::thread t = wait_for_event(&done, &removed);
  (void)ztest::wait_for([] { return event_notifier_snapshot().request_held; }, 3 * HZ);
  // The pull has to find a held request; without this check the event could simply be queued and
  // fetched later, and no wake-up would be tested.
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
  // rfind with position 0 can match only at the start, so this is a prefix test; the port and the
  // rest of the text stay open.
  EXPECT_EQ(ev.message.rfind("Hot-plug drive removed, Port=", 0), 0u) << ev.message;
  EXPECT_EQ(zbytes::le16(ev.fields.data()), 2) << "+10: the drive";

  // Failing the removed drive logs its failure with reason 0x14 next.
  done = false;
  answer failed;
  // No check for a held request this time: the failure may already be logged, and then the command
  // need not wait.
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
  // The drive goes back into the port it was pulled from, and the event has to carry its serial
  // number, SN-BETA-000022.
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
  // The answer may come one second early and three seconds late: for the time-out of 5 that is 4 *
  // HZ to 8 * HZ after t0.
  EXPECT_GE(jiffies_get() - t0, 5u * HZ - HZ);
  EXPECT_LE(jiffies_get() - t0, 5u * HZ + 3 * HZ);
}

// A console line as the console hands it: every word, the command word first.
int console(std::vector<std::string> words) {
  // words is the function's own copy, so the pointers stay valid for the whole command and the
  // parser may change the text in place.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  return cli_bmic(static_cast<int>(argv.size()), argv.data(), nullptr);
}

TEST_F(bmic_machine, the_console_bmic_commands_print_the_reply_by_field_or_in_hex) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // Every search starts from a fresh mark, because similar lines recur from one command to the
  // next and an older one could satisfy the check.
  u64 mark = klog_last_seq();
  EXPECT_EQ(console({"bmic", "id_ctlr"}), 0);
  EXPECT_TRUE(
      klog_contains("   Command=0x11 opcode=0x26 U00 block=0x0 count=0x0 status=0x00", mark));
  EXPECT_TRUE(klog_contains("vendor_id", mark)) << "the reply field by field";
  EXPECT_TRUE(klog_contains("controller_mode", mark));

  mark = klog_last_seq();
  EXPECT_EQ(console({"bmic_hex", "id_ctlr"}), 0);
  EXPECT_TRUE(klog_contains("   Data buffer:", mark));
  // 0x00C0 is 192, and the vendor text occupies bytes 200 to 207.
  EXPECT_TRUE(klog_contains(" 0x00C0: ", mark)) << "the vendor text's line";
  // 0x0160 is 352, past the 341 bytes of the reply.
  EXPECT_FALSE(klog_contains(" 0x0160: ", mark)) << "the dump ends at the last non-zero byte (341)";

  mark = klog_last_seq();
  // The drive number is the top byte of the block field, so 0x02000000 asks for drive 2.
  EXPECT_EQ(console({"bmic_hex", "id_phys_drive", "block=0x02000000"}), 0);
  EXPECT_TRUE(klog_contains("status=0x00", mark));
  EXPECT_TRUE(klog_contains("SN-BETA-000022", mark) || klog_contains("SN-BETA-0", mark))
      << "drive 2's serial";

  mark = klog_last_seq();
  // Mistakes in the line still return 0; the log text alone reports them.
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

// What the flash back ends were handed.
struct flashed {
  std::vector<u8> image;
  u32 target = 0xFFFF;
  bool ok = true;
};
// At namespace scope because the hooks are free functions with no parameter to pass a test's state
// through.
flashed flash_seen;
bool backplane_flash(u32 group, const u8* image, u32 length) {
  flash_seen.target = group;
  flash_seen.image.assign(image, image + length);
  return flash_seen.ok;
}
// Register i reads 0x42 + i, so register 0 gives 0x42, the version expected in the enclosure
// record after a backplane flash.
bool pic_registers(u32, u8* registers, u32 count) {
  for (u32 i = 0; i < count; ++i) registers[i] = static_cast<u8>(0x42 + i);
  return true;
}
bool carrier_flash(u32 drive, const u8* image, u32 length) {
  flash_seen.target = drive;
  flash_seen.image.assign(image, image + length);
  return flash_seen.ok;
}
std::vector<bool> pic_update_seen;
u8 a_cache_module() { return 1; }
void pic_update(bool on) { pic_update_seen.push_back(on); }
bool loaded_pic_image_verifies() { return true; }
// 0xFF means that the fit check has not run; otherwise this holds the argument of the last call.
u32 validated_with = 0xFF;
bool pic_image_fit(u32 f) {
  validated_with = f;
  return true;
}
// Success is 0 here, unlike the bool back ends. Four bytes are read through
// RLOT_ADDR_FLASH_PIC_FW, so it must point to an image of at least that size during the call; the
// test expects it to be null again afterwards.
u32 program_pic(u32) {
  flash_seen.image.assign(static_cast<const u8*>(RLOT_ADDR_FLASH_PIC_FW),
                          static_cast<const u8*>(RLOT_ADDR_FLASH_PIC_FW) + 4);
  return flash_seen.ok ? 0 : 1;
}

TEST_F(bmic_machine, a_component_flash_hands_the_hosts_image_to_its_back_end) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  // The back ends' records start empty, whatever an earlier run of the case left in them.
  flash_seen = {};
  pic_update_seen.clear();
  validated_with = 0xFF;
  // The hooks, box records and drive record are globals that outlive this test. Between here and
  // the restore at the end the checks are EXPECTs only, since a failed ASSERT would return with
  // the fakes still installed.
  const auto saved_pal = encl_pal;
  const auto saved_cache = cache_host;
  const auto saved_backup = encl_backup;
  const SAS_ENCLOSURE_DATA saved_box0 = sas_enclosure[0], saved_box1 = sas_enclosure[1];
  const u8 saved_box_index = drive_params[2].box_index;
  encl_pal.brisq_backplane_pic_flash = backplane_flash;
  encl_pal.get_brisq_pic_registers = pic_registers;
  encl_pal.online_dovetail_carrier_flash = carrier_flash;
  cache_host.cache_board_present = a_cache_module;
  cache_host.set_pic_update = pic_update;
  encl_backup.gb_verify_pic_loaded_image = loaded_pic_image_verifies;
  encl_backup.gb_validate_pic_flash_fw = pic_image_fit;
  encl_backup.gb_program_pic = program_pic;
  // Box 0 is flashed as a backplane and box 1 through its drives' carriers; drive 2 is placed in
  // box 1 so that a carrier flash has a target.
  sas_enclosure[0].present = 1;
  sas_enclosure[0].protocol = BOX_PROTOCOL_I2C_BACKPLANE;
  sas_enclosure[1].present = 1;
  sas_enclosure[1].protocol = BOX_PROTOCOL_I2C_CARRIERS;
  drive_params[2].box_index = 1;

  constexpr u8 COMPONENT_FLASH = 0x6C;
  // The block field packs the target into its top byte and the type into the next: type 1 for
  // drive 2 gives 0x02010000. The record is cleared first, so an image left by the previous flash
  // cannot pass for this one. The size must fit 16 bits.
  auto flash = [&](u8 type, u8 target, const std::vector<u8>& image) {
    flash_seen.image.clear();
    flash_seen.target = 0xFFFF;
    return send(bmic::cdb(COMPONENT_FLASH, false, u32{target} << 24 | u32{type} << 16,
                          static_cast<u16>(image.size())),
                static_cast<u16>(image.size()), true, image)
        .status;
  };
  std::vector<u8> largest(61440);
  // Neighbouring bytes differ and the pattern repeats only after 256, so a shift of fewer than 256
  // bytes or two swapped neighbours fail the comparison.
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<u8>(i * 7 + 1);
  EXPECT_EQ(flash(2, 0, largest), 0) << "the backplane PIC of box 0, the largest image";
  EXPECT_EQ(flash_seen.image, largest);
  EXPECT_EQ(flash_seen.target, 0u);
  EXPECT_EQ(sas_enclosure[0].brisq_pic_application_firmware_version, 0x42)
      << "register 0 read after the flash";

  EXPECT_EQ(flash(1, 2, std::vector<u8>(100, 0x5A)), 0) << "drive 2's carrier";
  EXPECT_EQ(flash_seen.target, 2u);
  EXPECT_EQ(flash_seen.image, std::vector<u8>(100, 0x5A));
  flash_seen.ok = false;
  const u16 failed = flash(3, 2, std::vector<u8>(100, 0x5A));
  EXPECT_NE(failed, 0) << "a failed flash fails the command";
  EXPECT_NE(failed, CISS_CMD_INVALID) << "and is no refusal";
  flash_seen.ok = true;

  EXPECT_EQ(flash(0, 0, {1, 2, 3, 4}), 0) << "the cache module's PIC";
  EXPECT_EQ(validated_with, 0u) << "the loaded image verified";
  EXPECT_EQ(flash_seen.image, (std::vector<u8>{1, 2, 3, 4})) << "programmed from the host's image";
  EXPECT_EQ(pic_update_seen, (std::vector<bool>{true, false})) << "posted writes held off";
  EXPECT_EQ(RLOT_ADDR_FLASH_PIC_FW, nullptr);
  pic_update_seen.clear();
  flash_seen.ok = false;
  EXPECT_NE(flash(0, 0, {1, 2, 3, 4}), 0);
  EXPECT_EQ(pic_update_seen, (std::vector<bool>{true, false})) << "released after a failure too";

  // The background work held off for each flash runs again.
  EXPECT_EQ(bkgnd_pal.is_background_paused(), 0u);
  encl_pal = saved_pal;
  cache_host = saved_cache;
  encl_backup = saved_backup;
  sas_enclosure[0] = saved_box0;
  sas_enclosure[1] = saved_box1;
  drive_params[2].box_index = saved_box_index;
}

TEST_F(bmic_machine, the_debug_generator_logs_its_list_in_order_with_arguments_in_range) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  (void)send(bmic::cdb(bmic::OP_NOTIFY_ON_EVENT, true, bmic::NOTIFY_DISCARD | bmic::NOTIFY_AT_ONCE,
                       512, 64),
             512);
  // The generator's list as the host tools document it: class, subclass, detail and the range of
  // a1 (0: no range). The first row names a box managed through an expander, which this machine
  // has none of, so it logs nothing; the second names the first present drive, drive 0.
  struct row {
    u16 c, s, d;
    u32 a1_range;
  };
  const std::vector<row> list = {
      {2, 6, 12, 0},  {2, 6, 13, 0},  {1, 0, 0, 32}, {1, 0, 1, 32}, {1, 1, 0, 2},  {1, 1, 1, 2},
      {1, 2, 0, 2},   {1, 2, 1, 2},   {1, 3, 0, 2},  {1, 3, 1, 2},  {2, 2, 0, 2},  {2, 2, 1, 2},
      {2, 2, 2, 2},   {2, 4, 0, 2},   {2, 4, 1, 2},  {2, 5, 0, 2},  {3, 0, 0, 2},  {3, 0, 1, 2},
      {3, 0, 2, 2},   {3, 1, 0, 2},   {3, 1, 2, 2},  {3, 2, 0, 2},  {3, 2, 2, 2},  {3, 3, 0, 2},
      {3, 3, 1, 2},   {3, 4, 0, 2},   {3, 4, 1, 2},  {3, 4, 2, 2},  {4, 0, 0, 32}, {4, 0, 1, 32},
      {4, 1, 0, 32},  {5, 0, 0, 64},  {5, 0, 1, 1},  {5, 0, 2, 64}, {5, 0, 3, 64}, {5, 1, 0, 64},
      {5, 1, 1, 64},  {5, 2, 1, 0},   {5, 2, 3, 0},  {5, 2, 0, 64}, {1, 5, 0, 32}, {1, 5, 1, 32},
  };
  ASSERT_EQ(list.size(), 42u);
  // Row 0 logs nothing, so 41 rows remain, and row 1 is added again as event 41: the generator
  // passes row 0 silently when it starts over.
  std::vector<row> want(list.begin() + 1, list.end());
  want.push_back(list[1]);  // after the last row the list starts over

  constexpr u32 AUTO_EVENT_OPTION = 1u << 16;
  constexpr u8 SET_DIAGS_OPTIONS = 0xF4;
  // The option word goes out low byte first: 1 << 16 becomes the bytes 0, 0, 1, 0.
  const answer on = send(bmic::cdb(SET_DIAGS_OPTIONS, false, 0, 4), 4, true,
                         {static_cast<u8>(AUTO_EVENT_OPTION), static_cast<u8>(AUTO_EVENT_OPTION >> 8),
                          static_cast<u8>(AUTO_EVENT_OPTION >> 16), 0});
  ASSERT_EQ(on.status, 0);
  // Each command fetches one event. The time-out of 120 turns a generator that has stopped into a
  // failed comparison and not a test that never ends.
  for (size_t i = 0; i < want.size(); ++i) {
    const answer a =
        send(bmic::cdb(bmic::OP_NOTIFY_ON_EVENT, true, bmic::notify_timeout(120), 512, 64), 512);
    ASSERT_EQ(a.rc, 0);
    bmic::event ev;
    ASSERT_TRUE(bmic::decode_event(a.data, &ev));
    const row& w = want[i];
    ASSERT_EQ(std::vector<u16>({ev.event_class, ev.subclass, ev.detail}),
              std::vector<u16>({w.c, w.s, w.d}))
        << "event " << i << ": " << ev.message;
    const u16 a1 = zbytes::le16(ev.fields.data());
    // Tested first: these rows have no range either, and the last branch would demand a1 to be 0
    // for them.
    if (w.c == 2 && w.s == 6) {
      EXPECT_EQ(ev.message.rfind("Phy Err Thresh Exceeded, DeviceType=", 0), 0u) << ev.message;
    } else if (w.a1_range) {
      EXPECT_LT(a1, w.a1_range) << "event " << i << ": " << ev.message;
    } else {
      EXPECT_EQ(a1, 0) << "event " << i << ": a row without a range gives 0";
    }
  }
  // Clears the whole option word, and with it the generator's bit.
  const answer off = send(bmic::cdb(SET_DIAGS_OPTIONS, false, 0, 4), 4, true, {0, 0, 0, 0});
  EXPECT_EQ(off.status, 0);
}

TEST_F(bmic_machine, an_unprivileged_caller_is_refused_and_nothing_is_sent) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const answer a =
      send(bmic::cdb(bmic::OP_ID_CTLR, true, 0, bmic::ID_CTLR_SIZE), bmic::ID_CTLR_SIZE, false);
  EXPECT_EQ(a.rc, -EPERM);
  // send() filled the buffer with zeros, so a byte that is not 0 would have been written by the
  // refused call.
  for (u8 b : a.data) ASSERT_EQ(b, 0);
}

}  // namespace

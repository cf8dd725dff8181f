// Updating drive firmware on a booted machine, driven from outside: update requests built here
// from the record's rules (the test's own encoder and CRC-32), stored with the host's segment
// writes (0x36), armed with the status command (0x37) and read back with the status sense (0x27)
// through the pass-through ioctl; the machine restarted so that the firmware carries them out at
// its start; the drive model's revision and its log of the downloads it ran.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bmic_replies.h"
#include "config_buffer.h"
#include "controller_access.h"
#include "served_machine.h"
#include "emu/machine/machine_ahci.h"
#include "emu/sata/sata_drive.h"
#include "fw_update_record.h"
#include "firmware/ris/record/ris.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"
#include "kernel/chrdev.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

using namespace fwrec;

constexpr u8 OP_READ_SEGMENT = 0x26;
constexpr u8 OP_SENSE_STATUS = 0x27;
constexpr u8 OP_WRITE_SEGMENT = 0x36;
constexpr u8 OP_SET_STATUS = 0x37;
constexpr u16 CMD_SUCCESS = 0;
constexpr u64 DRIVE_BYTES = 64ull << 20;
constexpr u32 AREA_BYTES = 8704 * 512;  // the update area, sectors 16,384 to 25,087

// The drive model's image: "ZDFW", its length, the revision it reports once active.
std::vector<u8> drive_image(const std::string& revision, u32 bytes) {
  std::vector<u8> img(bytes, 0);
  std::memcpy(img.data(), "ZDFW", 4);
  zbytes::put_le32(img.data() + 4, bytes);
  std::memcpy(img.data() + 8, revision.data(), 8);
  for (u32 i = 16; i < bytes; ++i) img[i] = static_cast<u8>(i * 7);
  return img;
}

// WRITE BUFFER mode 7 (download with offsets) of each chunk, a delay after each, and a reset.
std::vector<entry> download_script(u32 bytes, u32 chunk, u16 delay_ms) {
  std::vector<entry> s;
  for (u32 off = 0; off < bytes; off += chunk) {
    const u32 n = std::min(chunk, bytes - off);
    entry e;
    e.cdb = {0x3B,
             0x07,
             0,
             static_cast<u8>(off >> 16),
             static_cast<u8>(off >> 8),
             static_cast<u8>(off),
             static_cast<u8>(n >> 16),
             static_cast<u8>(n >> 8),
             static_cast<u8>(n),
             0};
    e.data_offset = off;
    e.data_length = n;
    s.push_back(e);
    entry d;
    d.kind = 'C';
    d.step = 1;
    d.step_ms = delay_ms;
    s.push_back(d);
  }
  entry r;
  r.kind = 'C';
  r.step = 2;
  s.push_back(r);
  return s;
}

// The 0x27 reply: the descriptor, then the image header.
struct sensed {
  u16 status = 0xFFFF;
  u32 aggregate = 0, word = 0;
  std::array<u8, 4> old_revision{};
  std::array<u8, 12> error{};
  std::string installs;
};
sensed decode(const std::vector<u8>& r, u16 status) {
  sensed s;
  s.status = status;
  if (r.size() < 156) return s;
  s.aggregate = zbytes::le32(r.data() + 4);
  s.word = zbytes::le32(r.data() + 8);
  std::copy_n(r.begin() + 28, 4, s.old_revision.begin());
  std::copy_n(r.begin() + 32, 12, s.error.begin());
  s.installs.assign(r.begin() + 44 + 44, r.begin() + 44 + 48);
  return s;
}

constexpr u32 STORED = 0x01, ARMED = 0x02, COMPLETED = 0x10, FAILED = 0x20;
constexpr u32 IMAGE_BYTES = 32 * 1024;

std::string serial_of(u32 d) {
  std::string s = "FWUPDATEDRIVE00000" + std::to_string(10 + d);
  return s.substr(0, 20);
}
constexpr const char* MODEL = "ZEMUFLASHABLEDISK1";
const std::string PRODUCT = std::string(MODEL).substr(0, 16);

class drive_fw_machine : public ztest::served_machine_test {
 protected:
  void start(u32 drives, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> lines = {"board = ahci-6"};
    for (u32 d = 0; d < drives; ++d)
      lines.push_back("drive = 0:" + std::to_string(d) + " size=" + std::to_string(DRIVE_BYTES) +
                      " wc=off image=" + image(d) + " serial=" + serial_of(d) + " model=" + MODEL +
                      " fw=" + firmware_[d]);
    lines.insert(lines.end(), extra.begin(), extra.end());
    boot_and_serve(lines, "DDFF_TEST_ECHO");
  }

  // The blob in numbered segments of 4,096 bytes.
  u16 store(u32 d, const std::vector<u8>& blob) {
    const u32 last = static_cast<u32>((blob.size() + SEGMENT - 1) / SEGMENT);
    for (u32 n = 1; n <= last; ++n) {
      std::vector<u8> seg(SEGMENT, 0);
      const size_t from = size_t{n - 1} * SEGMENT;
      std::copy(blob.begin() + static_cast<std::ptrdiff_t>(from),
                blob.begin() + static_cast<std::ptrdiff_t>(std::min(blob.size(), from + SEGMENT)),
                seg.begin());
      const u32 block = d << 24 | last << 16 | n << 8;  // the drive in CDB byte 2
      const answer a = send(bmic::cdb(OP_WRITE_SEGMENT, false, block, SEGMENT), seg, false);
      if (a.status != CMD_SUCCESS) return a.status;
    }
    return CMD_SUCCESS;
  }
  u16 set_status(u32 d, u32 value) {
    std::vector<u8> w(4, 0);
    zbytes::put_le32(w.data(), value);
    return send(bmic::cdb(OP_SET_STATUS, false, d << 24, 4), w, false).status;
  }
  sensed sense(u32 d) {
    const answer a =
        send(bmic::cdb(OP_SENSE_STATUS, true, d << 24, 512), std::vector<u8>(512, 0xEE), true);
    return decode(a.data, a.status);
  }
  void make_mirror(u32 a, u32 b) {
    bmic::volume_plan plan;
    plan.level = bmic::raid_level::raid1;
    plan.drives = {a, b};
    plan.signature = 0x5E5E0002;
    plan.configured_drives = 2;
    ASSERT_EQ(send(bmic::cdb(bmic::OP_SET_CONFIG, false, 0, bmic::CONFIG_SIZE, 0),
                   bmic::create_buffer(plan), false)
                  .status,
              CMD_SUCCESS);
  }
  request update_for(u32 d, const std::string& new_revision8, u16 delay_ms = 500) {
    request r;
    r.product = PRODUCT;
    r.made_for = firmware_[d].substr(4, 4);
    r.serial = serial_of(d);
    r.installs = new_revision8.substr(4, 4);
    r.data = drive_image(new_revision8, IMAGE_BYTES);
    r.script = download_script(IMAGE_BYTES, 8192, delay_ms);
    return r;
  }
  std::string revision(u32 d) { return emu::sata_drive_firmware_revision(drive(d)); }
  std::vector<emu::sata_microcode_entry> downloads(u32 d) {
    return emu::sata_drive_microcode_log(drive(d));
  }

  // The drive's downloads, for a failure's message.
  std::string log_text(u32 d) {
    std::string t = "[D" + std::to_string(d) + ":";
    for (const auto& e : downloads(d))
      t += " sub=" + std::to_string(e.subcommand) + " off=" + std::to_string(e.offset) +
           " n=" + std::to_string(e.blocks) + (e.aborted ? " ABRT" : "") +
           " count=" + std::to_string(e.count);
    return t + "]";
  }

  std::vector<std::string> firmware_ = std::vector<std::string>(6, "ZF000005");
};

// A RAID 1 pair with a request armed on both members: after the restart each drive runs the new
// firmware (its IDENTIFY revision and the host's view), the two drives' downloads never overlap
// in time, and the volume answers reads all the while.
TEST_F(drive_fw_machine, both_members_of_a_mirror_are_flashed_one_after_the_other) {
  start(3);
  if (HasFatalFailure()) return;
  make_mirror(0, 1);
  if (HasFatalFailure()) return;
  for (u32 d : {0u, 1u}) {
    ASSERT_EQ(store(d, encode(update_for(d, "ZF000007", 1500))), CMD_SUCCESS);
    ASSERT_EQ(sense(d).word, STORED);
    ASSERT_EQ(set_status(d, ARMED), CMD_SUCCESS);
    ASSERT_EQ(sense(d).word, ARMED);
  }
  stop();
  const u64 mark = klog_last_seq();
  start(3);
  if (HasFatalFailure()) return;
  ztest::revalidate_volumes(host_, dev_);
  scsi_device* v = ztest::first_disk(host_);
  ASSERT_NE(v, nullptr);
  // Reads of the volume while the members are flashed.
  u32 reads = 0;
  const bool finished = ztest::wait_for(
      [&] {
        std::vector<u8> buf(4096);
        EXPECT_EQ(ztest::volume_rw10(v, false, reads * 8 % 4096, buf), 0);
        ++reads;
        return revision(0) == "ZF000007" && revision(1) == "ZF000007";
      },
      600 * HZ, 50);
  ASSERT_TRUE(finished) << revision(0) << " " << revision(1) << " " << log_text(0) << log_text(1);
  EXPECT_GT(reads, 5u);
  EXPECT_TRUE(
      klog_wait_for("DDFF: D000: Firmware upgrade request and is part of unit\\(s\\): 00 "
                    "\\(RAID 1",
                    60 * HZ, mark));
  EXPECT_TRUE(klog_wait_for("D001: Completed", 60 * HZ, mark));
  for (u32 d : {0u, 1u}) {
    SCOPED_TRACE(d);
    const sensed s = sense(d);
    EXPECT_EQ(s.status, CMD_SUCCESS);
    EXPECT_EQ(s.word, COMPLETED);
    EXPECT_EQ(std::string(s.old_revision.begin(), s.old_revision.end()), "0005");
    EXPECT_EQ(s.aggregate & 0xFF, COMPLETED);
    EXPECT_EQ(s.aggregate >> 24, 100u);
    EXPECT_EQ(emu::sata_drive_get_counters(drive(d)).microcode_activations, 1u);
  }
  EXPECT_EQ(revision(2), "ZF000005") << "the drive without a request keeps its firmware";
  const auto a = downloads(0), b = downloads(1);
  ASSERT_EQ(a.size(), 4u);
  ASSERT_EQ(b.size(), 4u);
  for (const auto& log : {a, b})
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_FALSE(log[i].aborted);
      EXPECT_EQ(log[i].offset, i * 16);
      EXPECT_EQ(log[i].blocks, 16u);
    }
  const bool a_first = a.front().at_ns < b.front().at_ns;
  const auto& first = a_first ? a : b;
  const auto& second = a_first ? b : a;
  EXPECT_LT(first.back().at_ns, second.front().at_ns) << "the members were flashed together";
}

// Revision rules, bad data and sizes that point outside the area, each on a drive of its own
// (none belongs to a unit, so all may be flashed in one start).
TEST_F(drive_fw_machine, revision_rules_bad_data_and_oversized_records) {
  start(6);
  if (HasFatalFailure()) return;
  struct row {
    const char* what;
    std::string installs;
    u8 flags;
    bool corrupt_data = false;
    bool data_outside = false;
    u32 expected_word;
    std::string expected_revision;
  };
  const row rows[] = {
      {"same revision, no flag", "ZF000005", 0, false, false, ARMED, "ZF000005"},
      {"same revision with flag bit 2", "ZF000005", 0x04, false, false, COMPLETED, "ZF000005"},
      {"older revision, no flag", "ZF000003", 0, false, false, ARMED, "ZF000005"},
      {"older revision with flag bit 1", "ZF000003", 0x02, false, false, COMPLETED, "ZF000003"},
      {"firmware data CRC mismatch", "ZF000009", 0, true, false, FAILED, "ZF000005"},
      {"firmware data outside the area", "ZF000009", 0, false, true, FAILED, "ZF000005"},
  };
  for (u32 d = 0; d < 6; ++d) {
    const row& r = rows[d];
    request q = update_for(d, r.installs, 10);
    q.flags = r.flags;
    q.corrupt_data_crc = r.corrupt_data;
    std::vector<u8> blob = encode(q);
    if (r.data_outside) {
      // The data's place reaches past the area's end; the CRCs are made again so only the size
      // is wrong.
      zbytes::put_le32(&blob[36], AREA_BYTES - 1024);
      zbytes::put_le32(&blob[8], crc32_model(&blob[12], 36));
    }
    ASSERT_EQ(store(d, blob), CMD_SUCCESS) << r.what;
    ASSERT_EQ(set_status(d, ARMED), CMD_SUCCESS) << r.what;
  }
  stop();
  const u64 mark = klog_last_seq();
  start(6);
  if (HasFatalFailure()) return;
  // Until the controller no longer flashes (aggregate bit 17) and every pending drive is done.
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        const sensed s = sense(0);
        return s.status == CMD_SUCCESS && !(s.aggregate & (1u << 17)) && s.aggregate >> 24 == 100;
      },
      600 * HZ, 100));
  EXPECT_TRUE(sense(0).aggregate & (1u << 18)) << "a firmware data error is reported";
  // Three images (revisions 0005, 0003 and 0009): the third waits until the batch of the first two
  // has ended.
  klog_line completed_first{}, third_announced{};
  ASSERT_TRUE(klog_wait_for("^D003: Completed", 10 * HZ, mark, &completed_first));
  ASSERT_TRUE(klog_wait_for("^DDFF: D004: Firmware upgrade request and is not configured", 10 * HZ,
                            mark, &third_announced));
  EXPECT_LT(completed_first.seq, third_announced.seq);
  for (u32 d = 0; d < 6; ++d) {
    const row& r = rows[d];
    SCOPED_TRACE(r.what);
    const sensed s = sense(d);
    EXPECT_EQ(s.word, r.expected_word);
    EXPECT_EQ(revision(d), r.expected_revision);
    const bool flashed = r.expected_word == COMPLETED;
    EXPECT_EQ(downloads(d).size(), flashed ? 4u : 0u);
    if (r.expected_word == FAILED) {
      // Bad data: the list's size (count x 40), the drive, then the sense bytes 05/13/00.
      const u32 entries = static_cast<u32>(download_script(IMAGE_BYTES, 8192, 10).size());
      EXPECT_EQ(zbytes::le32(s.error.data()), entries * 40);
      EXPECT_EQ(s.error[4], d);
      EXPECT_EQ(s.error[9], 0x05);
      EXPECT_EQ(s.error[10], 0x13);
      EXPECT_EQ(s.error[11], 0x00);
    }
  }
}

// A request whose command count puts the list past the 4,096-byte record is not a request: the
// firmware says so and the status command finds none to arm (05/13/00, status 4); a request made
// for another drive (its serial number) is not one either.
TEST_F(drive_fw_machine, records_that_do_not_fit_or_name_another_drive_are_not_requests) {
  start(2);
  if (HasFatalFailure()) return;
  request big = update_for(0, "ZF000007");
  big.count_override = 200;  // 204 + 200 x 40 bytes
  ASSERT_EQ(store(0, encode(big)), CMD_SUCCESS);
  const u64 mark = klog_last_seq();
  EXPECT_NE(set_status(0, ARMED), CMD_SUCCESS);
  EXPECT_TRUE(klog_wait_for("D000: Request is larger than default sectors", 10 * HZ, mark));
  request foreign = update_for(1, "ZF000007");
  foreign.serial = serial_of(4);
  ASSERT_EQ(store(1, encode(foreign)), CMD_SUCCESS);
  EXPECT_NE(set_status(1, ARMED), CMD_SUCCESS);
  EXPECT_NE(sense(1).status, CMD_SUCCESS) << "no valid request on a drive other than 0";
}

// The host's status changes follow the request's life: an armed request can be held back and
// armed again; a stored request cannot be marked completed (0B/04/00, status 4).
TEST_F(drive_fw_machine, status_changes_follow_the_requests_states) {
  start(2);
  if (HasFatalFailure()) return;
  ASSERT_EQ(store(1, encode(update_for(1, "ZF000007"))), CMD_SUCCESS);
  const struct {
    u32 value;
    bool accepted;
    u32 word_after;
  } steps[] = {
      {COMPLETED, false, STORED}, {0x40, false, STORED}, {ARMED, true, ARMED}, {0x40, true, 0x40},
      {ARMED, true, ARMED},       {0x08, true, 0x08},    {ARMED, false, 0x08},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.value);
    EXPECT_EQ(set_status(1, s.value) == CMD_SUCCESS, s.accepted);
    EXPECT_EQ(sense(1).word, s.word_after);
  }
}

// A drive that refuses the download: its request fails with the entry's offset and the drive's
// answer, flashing stops, so the other member of the mirror is not started and stays armed; the
// volume still reads.
TEST_F(drive_fw_machine, a_refused_download_fails_the_request_and_stops_flashing) {
  ASSERT_NO_FATAL_FAILURE(start(2));
  make_mirror(0, 1);
  if (HasFatalFailure()) return;
  for (u32 d : {0u, 1u}) {
    request q = update_for(d, "ZF000007", 10);
    for (entry& e : q.script) e.attempts = 2;
    ASSERT_EQ(store(d, encode(q)), CMD_SUCCESS);
    ASSERT_EQ(set_status(d, ARMED), CMD_SUCCESS);
  }
  stop();
  start(2, {"fault = 0:0 abort op=0x92", "fault = 0:1 abort op=0x92"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ztest::wait_for([&] { return sense(0).word == FAILED || sense(1).word == FAILED; },
                              300 * HZ, 100));
  const u32 failed = sense(0).word == FAILED ? 0 : 1;
  const sensed s = sense(failed);
  EXPECT_EQ(zbytes::le16(s.error.data()), 0u) << "the first entry failed";
  EXPECT_EQ(s.error[2], failed);
  EXPECT_NE(s.error[6], 0) << "the driver status of the failed command";
  EXPECT_EQ(sense(1 - failed).word, ARMED);
  EXPECT_EQ(revision(0), "ZF000005");
  EXPECT_EQ(revision(1), "ZF000005");
  EXPECT_TRUE(sense(0).aggregate & (1u << 18)) << "a firmware data error is reported";
  ztest::revalidate_volumes(host_, dev_);
  scsi_device* v = ztest::first_disk(host_);
  ASSERT_NE(v, nullptr);
  std::vector<u8> buf(4096);
  EXPECT_EQ(ztest::volume_rw10(v, false, 0, buf), 0);
}

// While a drive is flashed its request on the drive says so (0x04, read back raw with the host's
// segment read): that is what a power loss leaves. At the next start such a request reads back
// as failed and is not carried out again.
TEST_F(drive_fw_machine, a_request_left_flashing_by_a_power_loss_reads_back_as_failed) {
  start(2);
  if (HasFatalFailure()) return;
  ASSERT_EQ(store(1, encode(update_for(1, "ZF000007", 3000))), CMD_SUCCESS);
  ASSERT_EQ(set_status(1, ARMED), CMD_SUCCESS);
  stop();
  start(2);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ztest::wait_for([&] { return !downloads(1).empty(); }, 300 * HZ, 10));
  EXPECT_EQ(sense(1).word, 0x04u);
  EXPECT_TRUE(sense(1).aggregate & (1u << 17)) << "flashing";
  const answer raw = send(bmic::cdb(OP_READ_SEGMENT, true, 1u << 24 | 1u << 16 | 1u << 8, SEGMENT),
                          std::vector<u8>(SEGMENT, 0), true);
  ASSERT_EQ(raw.status, CMD_SUCCESS);
  ASSERT_EQ(raw.data.size(), SEGMENT);
  EXPECT_EQ(zbytes::le32(raw.data.data() + 56), 0x04u) << "the drive's copy says flashing";
  ASSERT_TRUE(ztest::wait_for([&] { return !(sense(0).aggregate & (1u << 17)); }, 300 * HZ, 100));
  ASSERT_EQ(sense(1).word, COMPLETED);
  // The drive's copy as the power loss would have left it.
  ASSERT_EQ(store(1, raw.data), CMD_SUCCESS);
  stop();
  start(2);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ztest::wait_for([&] { return !(sense(0).aggregate & (1u << 17)); }, 300 * HZ, 100));
  EXPECT_EQ(sense(1).word, FAILED);
  EXPECT_TRUE(downloads(1).empty()) << "not carried out again";
}

// A control step the controller does not know fails the request at that entry with 05/20/00;
// one it knows (a delay) and the entries before it ran.
TEST_F(drive_fw_machine, an_unknown_control_step_fails_the_request_at_its_entry) {
  start(1);
  if (HasFatalFailure()) return;
  request q = update_for(0, "ZF000007", 10);
  entry odd;
  odd.kind = 'C';
  odd.step = 9;
  q.script.insert(q.script.begin() + 2, odd);  // after the first chunk and its delay
  ASSERT_EQ(store(0, encode(q)), CMD_SUCCESS);
  ASSERT_EQ(set_status(0, ARMED), CMD_SUCCESS);
  stop();
  start(1);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(ztest::wait_for([&] { return sense(0).word == FAILED; }, 300 * HZ, 100));
  const sensed s = sense(0);
  EXPECT_EQ(zbytes::le16(s.error.data()), 2u * 40);
  EXPECT_EQ(s.error[2], 0u);
  EXPECT_EQ(s.error[7], 0x05);
  EXPECT_EQ(s.error[8], 0x20);
  EXPECT_EQ(s.error[9], 0x00);
  EXPECT_EQ(downloads(0).size(), 1u);
  EXPECT_EQ(revision(0), "ZF000005");
}

}  // namespace

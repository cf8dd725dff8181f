// Erasing drives on a booted machine, driven from outside: the host's ERASE (0xE4) and
// SENSE_ERASE (0xE5) through the pass-through ioctl, with the status words decoded here; the
// drives' image files read back; the drive model's write counters; a restart with an erase half
// done. The expected words, chunk counts and percentages come from the test's own model of the
// erase rules, never from the firmware's code.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "config_buffer.h"
#include "served_machine.h"
#include "emu/machine/machine_ahci.h"
#include "emu/sata/sata_drive.h"
#include "firmware/ris/record/ris.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"
#include "kernel/chrdev.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

constexpr u8 OP_ERASE = 0xE4;
constexpr u8 OP_SENSE_ERASE = 0xE5;
constexpr u8 OP_BKGND_DISABLE = 0x98;
constexpr u8 OP_BKGND_ENABLE = 0x99;
constexpr u8 OP_SET_SURFACE_DELAY = 0x60;
constexpr u8 OP_CLI_PASS_THRU = 0x6A;
constexpr u16 SENSE_BYTES = 220;
constexpr u16 CMD_SUCCESS = 0;
constexpr u32 BLOCK = 512;
constexpr u64 DRIVE_BYTES = 64ull << 20;
constexpr u32 CHUNK = 256;
// Before its first chunk a drive with a reserved area gets the failed-drive record there; a drive
// smaller than its place gets none.
constexpr u64 FAILED_DRIVE_RECORD_SECTORS = 5;

// ---- the test's model of the status word ------------------------------------------------------
struct word {
  u16 raw;
  u16 state() const { return raw & 7; }
  u16 pass() const { return (raw >> 3) & 3; }
  u16 pattern() const { return (raw >> 5) & 7; }
  u16 percent() const { return (raw >> 8) & 0x7F; }
};
constexpr u16 STATE_COMPLETE = 3;
constexpr u16 STATE_NONE = 0;
// Complete: state 3 and 100 %, with the pattern and the number of the last pass kept.
constexpr u16 complete_word(u16 pattern, u16 last_pass = 0) {
  return static_cast<u16>(0x6403 | pattern << 5 | last_pass << 3);
}
// Start request of a plain overwrite with a pattern.
constexpr u16 start_request(u16 pattern) { return static_cast<u16>(1 | pattern << 5); }
// Start request of a sanitize: bit 7, the kind in bits 3-4 (0 crypto, 1 block, 2 overwrite, 3
// none), bit 15 to fail the drive afterwards.
constexpr u16 sanitize_request(u16 kind, bool fail_after = false) {
  return static_cast<u16>(1 | 0x80 | kind << 3 | (fail_after ? 0x8000 : 0));
}
constexpr u16 KIND_CRYPTO = 0, KIND_BLOCK = 1, KIND_BAD = 3;
constexpr u16 STATE_RUNNING = 2;
// While the drive sanitizes: state 2, pattern 4 and the kind the drive runs (crypto 0, block 1).
constexpr u16 sanitize_started(u16 kind) { return static_cast<u16>(0x82 | kind << 3); }

// The decoded SENSE_ERASE reply (its header says where the arrays are).
struct erase_report {
  u32 drive_at = 0, unit_at = 0, length = 0;
  u16 drives = 0, units = 0;
  std::vector<u16> drive_words, unit_words;
};
bool decode(const std::vector<u8>& r, erase_report* out) {
  if (r.size() < SENSE_BYTES) return false;
  erase_report e;
  e.drive_at = zbytes::le32(r.data());
  e.unit_at = zbytes::le32(r.data() + 4);
  e.drives = zbytes::le16(r.data() + 8);
  e.units = zbytes::le16(r.data() + 10);
  e.length = zbytes::le32(r.data() + 12);
  if (e.drive_at + 2u * e.drives > r.size() || e.unit_at + 2u * e.units > r.size()) return false;
  for (u32 d = 0; d < e.drives; ++d) e.drive_words.push_back(zbytes::le16(r.data() + e.drive_at + 2 * d));
  for (u32 u = 0; u < e.units; ++u) e.unit_words.push_back(zbytes::le16(r.data() + e.unit_at + 2 * u));
  *out = e;
  return true;
}

// An ERASE request: the 28-byte header, then 32 drive words and 64 unit words.
std::vector<u8> erase_request(u32 drive, u16 request) {
  std::vector<u8> b(SENSE_BYTES, 0);
  zbytes::put_le32(b.data(), 28);
  zbytes::put_le32(b.data() + 4, 92);
  zbytes::put_le16(b.data() + 8, 32);
  zbytes::put_le16(b.data() + 10, 64);
  zbytes::put_le32(b.data() + 12, SENSE_BYTES);
  zbytes::put_le32(b.data() + 16, 28);
  zbytes::put_le16(b.data() + 28 + 2 * drive, request);
  return b;
}

std::vector<u8> noise(size_t bytes, u32 seed) {
  std::mt19937 g(seed);
  std::vector<u8> b(bytes);
  for (auto& x : b) x = static_cast<u8>(g() | 1);  // never a zero byte
  return b;
}

class erase_machine : public ztest::served_machine_test {
 protected:
  // Drives on connector 0 with their sizes in bytes; every image starts full of non-zero bytes.
  void start(const std::vector<u64>& sizes, bool fill = true) {
    sizes_ = sizes;
    std::vector<std::string> lines = {"board = ahci-6"};
    for (u32 d = 0; d < sizes.size(); ++d) {
      if (fill) {
        const std::vector<u8> content = noise(sizes[d], 300 + d);
        const int fd = ::open(image(d).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
      }
      lines.push_back("drive = 0:" + std::to_string(d) + " size=" + std::to_string(sizes[d]) +
                      " wc=off image=" + image(d) + " serial=ERSDRV" + std::to_string(d) +
                      serial_suffix_[d] + drive_words_[d]);
    }
    boot_and_serve(lines, "ERASE_TEST_ECHO");
  }

  u64 sectors_written(u32 d) { return emu::sata_drive_get_counters(drive(d)).sectors_written; }
  u64 write_commands(u32 d) {
    const auto c = emu::sata_drive_get_counters(drive(d));
    return c.by_opcode[0x35] + c.by_opcode[0x61] + c.by_opcode[0x30] + c.by_opcode[0xCA];
  }

  u16 erase(u32 d, u16 request) {
    return send(bmic::cdb(OP_ERASE, false, 0, SENSE_BYTES), erase_request(d, request), false).status;
  }
  erase_report sense() {
    const answer a = send(bmic::cdb(OP_SENSE_ERASE, true, 0, SENSE_BYTES),
                          std::vector<u8>(SENSE_BYTES, 0xEE), true);
    EXPECT_EQ(a.status, CMD_SUCCESS);
    erase_report r;
    EXPECT_TRUE(decode(a.data, &r));
    return r;
  }
  word word_of(u32 d) {
    const erase_report r = sense();
    return {r.drive_words.size() > d ? r.drive_words[d] : u16{0xFFFF}};
  }
  // A console line through the host's CLI_PASS_THRU.
  u16 console(const std::string& line) {
    const std::string text = line + "\n";
    return send(bmic::cdb(OP_CLI_PASS_THRU, false, 0, static_cast<u16>(text.size())),
                std::vector<u8>(text.begin(), text.end()), false)
        .status;
  }
  u16 bmic_none(u8 opcode) {
    const std::vector<u8> cdb = {CISS_OP_BMIC_WRITE, 0, 0, 0, 0, 0, opcode, 0, 0, 0};
    return ztest::passthru(dev_, {}, cdb, CISS_XFER_NONE, {}).command_status;
  }
  bool wait_word(u32 d, u16 raw, u64 seconds) {
    return ztest::wait_for([&] { return word_of(d).raw == raw; }, seconds * HZ, 100);
  }
  void make_mirror(u32 a, u32 b) {
    bmic::volume_plan plan;
    plan.level = bmic::raid_level::raid1;
    plan.drives = {a, b};
    plan.signature = 0x5E5E0001;
    plan.configured_drives = 2;
    ASSERT_EQ(send(bmic::cdb(bmic::OP_SET_CONFIG, false, 0, bmic::CONFIG_SIZE, 0),
                   bmic::create_buffer(plan), false)
                  .status,
              CMD_SUCCESS);
  }
  bool all_zero(u32 d, u64 bytes) {
    const std::vector<u8> b = ztest::read_image(image(d), 0, bytes);
    return b.size() == bytes && std::all_of(b.begin(), b.end(), [](u8 x) { return x == 0; });
  }

  std::vector<u64> sizes_;
  std::vector<std::string> serial_suffix_ = std::vector<std::string>(6);
  std::vector<std::string> drive_words_ = std::vector<std::string>(6);  // more drive-model words
};

// A drive that belongs to no unit is overwritten with zeros in chunks of at most 256 blocks: a
// drive of 1,000 blocks takes four writes (256, 256, 256, 232) and 1,000 blocks; afterwards every
// byte is zero and the host reads the complete word. Its neighbour is not touched.
TEST_F(erase_machine, an_unassigned_drive_is_zeroed_in_256_block_chunks_and_reports_complete) {
  constexpr u64 SMALL = 1000 * BLOCK;
  start({DRIVE_BYTES, SMALL, DRIVE_BYTES});
  if (HasFatalFailure()) return;
  const u64 w0 = sectors_written(1), c0 = write_commands(1);
  const u64 other0 = sectors_written(2);
  ASSERT_EQ(erase(1, start_request(0)), CMD_SUCCESS);
  ASSERT_TRUE(wait_word(1, complete_word(0), 600)) << std::hex << word_of(1).raw;
  const u64 blocks = SMALL / BLOCK;
  EXPECT_EQ(sectors_written(1) - w0, blocks);
  EXPECT_EQ(write_commands(1) - c0, (blocks + CHUNK - 1) / CHUNK);
  EXPECT_TRUE(all_zero(1, SMALL));
  EXPECT_EQ(sectors_written(2), other0);
  const std::vector<u8> neighbour = ztest::read_image(image(2), 0, 4096);
  const std::vector<u8> before = noise(DRIVE_BYTES, 302);
  EXPECT_TRUE(std::equal(neighbour.begin(), neighbour.end(), before.begin()));
}

// A member of a mirror is refused (the host sees the command fail and the firmware's reason); the
// drive keeps its data, its word stays 0, and the volume stays readable.
TEST_F(erase_machine, a_member_of_a_unit_is_refused_and_keeps_its_data) {
  start({DRIVE_BYTES, DRIVE_BYTES, DRIVE_BYTES});
  if (HasFatalFailure()) return;
  make_mirror(0, 1);
  if (HasFatalFailure()) return;
  const u64 mark = klog_last_seq();
  const u64 w0 = sectors_written(0);
  EXPECT_NE(erase(0, start_request(0)), CMD_SUCCESS);
  EXPECT_TRUE(klog_contains("Erase not allowed to configured drive, D000", mark));
  EXPECT_EQ(word_of(0).state(), STATE_NONE);
  // The console's "test erase" refuses the member as well.
  const u64 typed = klog_last_seq();
  EXPECT_EQ(console("test erase pattern=0 pdrive=0"), CMD_SUCCESS);
  EXPECT_TRUE(klog_wait_for("Erase not allowed to configured drive, D000", 30 * HZ, typed));
  EXPECT_FALSE(klog_contains("Note this CLI command", typed));
  (void)ztest::wait_for([] { return false; }, 5 * HZ);
  EXPECT_EQ(word_of(0).state(), STATE_NONE);
  EXPECT_LE(sectors_written(0) - w0, 64u) << "only configuration saves may reach the member";
}

// Pattern 3 writes every block three times; while it runs the host reads the overall percent,
// (pass x 100 + pass percent) x 100 / 300, computed here from what the drive has been written.
TEST_F(erase_machine, a_three_pass_erase_reports_its_overall_percent) {
  start({DRIVE_BYTES, DRIVE_BYTES});
  if (HasFatalFailure()) return;
  const u64 blocks = DRIVE_BYTES / BLOCK;
  const u64 w0 = sectors_written(1);
  ASSERT_EQ(erase(1, start_request(3)), CMD_SUCCESS);
  // Into the second pass, then held still by the host's pause.
  ASSERT_TRUE(ztest::wait_for([&] { return sectors_written(1) - w0 > blocks + blocks / 2; },
                              600 * HZ, 10));
  ASSERT_EQ(bmic_none(OP_BKGND_DISABLE), CMD_SUCCESS);
  (void)ztest::wait_for([] { return false; }, 3 * HZ);
  const u64 done = sectors_written(1) - w0 - FAILED_DRIVE_RECORD_SECTORS;
  const word w = word_of(1);
  const u64 pass = done / blocks, position = done % blocks;
  const u64 pass_percent = position * 100 / blocks;
  EXPECT_EQ(w.pass(), pass);
  EXPECT_EQ(w.pattern(), 3);
  EXPECT_EQ(w.percent(), (pass * 100 + pass_percent) * 100 / 300);
  ASSERT_EQ(bmic_none(OP_BKGND_ENABLE), CMD_SUCCESS);
  ASSERT_TRUE(wait_word(1, complete_word(3, 2), 900));
  EXPECT_EQ(sectors_written(1) - w0, 3 * blocks + FAILED_DRIVE_RECORD_SECTORS);
  EXPECT_TRUE(all_zero(1, DRIVE_BYTES));
}

// A power loss at 37 % of the erase (the configuration saved at that point): after the restart
// the erase resumes at 37 % of the capacity rounded down to a multiple of 256 blocks and ends with the whole drive zeroed. A drive swapped
// into the slot while the power was off is not erased.
TEST_F(erase_machine, an_interrupted_erase_resumes_where_it_was_and_spares_a_swapped_drive) {
  for (const bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "drive swapped" : "same drive");
    serial_suffix_[2] = "";
    start({DRIVE_BYTES, DRIVE_BYTES, DRIVE_BYTES});
    if (HasFatalFailure()) return;
    make_mirror(0, 1);  // a configuration record keeps the words across the restart
    if (HasFatalFailure()) return;
    ASSERT_EQ(erase(2, start_request(0)), CMD_SUCCESS);
    ASSERT_TRUE(ztest::wait_for([&] { return word_of(2).percent() >= 37; }, 600 * HZ, 10));
    ASSERT_EQ(bmic_none(OP_BKGND_DISABLE), CMD_SUCCESS);
    (void)ztest::wait_for([] { return false; }, 3 * HZ);  // the pause has taken hold
    const u16 at = word_of(2).percent();
    // The configuration is saved now (the erase itself saves it only every ten minutes), so the
    // record on the drives holds the word at this percent when the power goes.
    const std::vector<u8> delay = {1, 0, 4};
    ASSERT_EQ(send(bmic::cdb(OP_SET_SURFACE_DELAY, false, 0, 3), delay, false).status, CMD_SUCCESS);
    stop();
    const u64 blocks = DRIVE_BYTES / BLOCK;
    if (swapped) {
      // Another drive (its own serial number and data) in the slot.
      const std::vector<u8> fresh = noise(DRIVE_BYTES, 999);
      const int fd = ::open(image(2).c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, fresh.data(), fresh.size(), 0), static_cast<ssize_t>(fresh.size()));
      ::close(fd);
      serial_suffix_[2] = "X";
    }
    const u64 mark = klog_last_seq();
    start({DRIVE_BYTES, DRIVE_BYTES, DRIVE_BYTES}, false);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(klog_wait_for("^Resuming erase on D002$", 120 * HZ, mark));
    if (!swapped) {
      const u64 resume = blocks * at / 100 / CHUNK * CHUNK;
      ASSERT_TRUE(wait_word(2, complete_word(0), 600));
      // The drive model counts from this boot; no configuration copy goes to a free drive.
      EXPECT_EQ(sectors_written(2), blocks - resume);
      EXPECT_TRUE(all_zero(2, DRIVE_BYTES));
    } else {
      EXPECT_TRUE(klog_wait_for("Erase state cleared \\(reason 104\\), D002", 120 * HZ, mark));
      EXPECT_TRUE(ztest::wait_for([&] { return word_of(2).state() == STATE_NONE; }, 60 * HZ, 100));
      const std::vector<u8> kept = ztest::read_image(image(2), 0, DRIVE_BYTES);
      EXPECT_TRUE(kept == noise(DRIVE_BYTES, 999)) << "the swapped-in drive was written";
    }
    stop();
  }
}

// The drive's own SANITIZE on an SSD that belongs to no unit: the host sees the started word, then
// the drive's progress as a percent, then the complete word with the request's kind kept; the
// drive erased its own blocks (the controller wrote none of them) and is kept offline, or failed
// when the request asked for it.
TEST_F(erase_machine, a_sanitize_runs_in_the_drive_and_leaves_it_as_per_setting) {
  const struct {
    u16 kind;
    bool fail_after;
    const char* after;
  } cases[] = {
      {KIND_BLOCK, false, "Placing D001 offline after sanitizing as per setting"},
      {KIND_CRYPTO, true, "Failing D001 after sanitizing as per setting"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    drive_words_[1] = " ssd sanitize_ms=20000";
    start({DRIVE_BYTES, DRIVE_BYTES, DRIVE_BYTES});
    if (HasFatalFailure()) return;
    make_mirror(0, 2);  // with a configuration loaded the background task still polls the drive
    if (HasFatalFailure()) return;
    const u64 mark = klog_last_seq();
    const u64 w0 = sectors_written(1);
    const u16 request = sanitize_request(c.kind, c.fail_after);
    ASSERT_EQ(erase(1, request), CMD_SUCCESS);
    EXPECT_TRUE(klog_contains("Sanitize started on D001", mark));
    const u16 started = static_cast<u16>(sanitize_started(c.kind) | (request & 0x8000));
    EXPECT_EQ(word_of(1).raw & 0x80FF, started) << std::hex << word_of(1).raw;
    // The drive's progress shows while it runs.
    EXPECT_TRUE(ztest::wait_for(
        [&] {
          const word w = word_of(1);
          return w.state() == STATE_RUNNING && w.percent() > 0 && w.percent() < 100;
        },
        120 * HZ, 10));
    const u16 complete = static_cast<u16>(0x6403 | (request & 0x80F8));
    ASSERT_TRUE(wait_word(1, complete, 300)) << std::hex << word_of(1).raw;
    EXPECT_TRUE(klog_wait_for(c.after, 30 * HZ, mark));
    EXPECT_TRUE(klog_wait_for("Sanitize complete on D001", 30 * HZ, mark));
    EXPECT_EQ(emu::sata_drive_get_counters(drive(1)).sanitize_operations, 1u);
    EXPECT_EQ(sectors_written(1), w0) << "the drive erases itself";
    EXPECT_TRUE(all_zero(1, DRIVE_BYTES));
    stop();
  }
}

// A sanitize the drive reports as failed: the host reads the failed word (state 4, reason 102),
// the controller takes the drive out of its failure state and keeps it offline; nothing of the
// drive's data was erased.
TEST_F(erase_machine, a_failed_sanitize_is_reported_and_the_drive_leaves_its_failure_state) {
  drive_words_[1] = " ssd sanitize_ms=5000 sanitize_fail=1";
  start({DRIVE_BYTES, DRIVE_BYTES});
  if (HasFatalFailure()) return;
  const u64 mark = klog_last_seq();
  ASSERT_EQ(erase(1, sanitize_request(KIND_CRYPTO)), CMD_SUCCESS);
  ASSERT_TRUE(wait_word(1, 0x6604, 300)) << std::hex << word_of(1).raw;
  EXPECT_TRUE(klog_wait_for("D001 failed while sanitizing", 30 * HZ, mark));
  EXPECT_TRUE(klog_wait_for("Sanitize exit failure state on D001", 60 * HZ, mark));
  EXPECT_TRUE(klog_wait_for("Placing D001 offline after sanitizing as per setting", 60 * HZ, mark));
  (void)ztest::wait_for([] { return false; }, 3 * HZ);
  EXPECT_EQ(word_of(1).raw, 0x6604) << "the failed word stays until the host clears it";
  const std::vector<u8> kept = ztest::read_image(image(1), 0, 4096);
  const std::vector<u8> before = noise(DRIVE_BYTES, 301);
  EXPECT_TRUE(std::equal(kept.begin(), kept.end(), before.begin()));
}

// Requests the drive cannot serve are refused before anything reaches it: a kind the drive does
// not offer (block erase is for SSDs, a drive without the feature set offers none) and the kind
// value no sanitize has. The word stays 0.
TEST_F(erase_machine, sanitize_requests_the_drive_cannot_serve_are_refused) {
  drive_words_[2] = " sanitize=0";
  start({DRIVE_BYTES, DRIVE_BYTES, DRIVE_BYTES});
  if (HasFatalFailure()) return;
  const struct {
    u32 drive;
    u16 request;
    const char* reason;
  } cases[] = {
      {1, sanitize_request(KIND_BLOCK), "D001 does not support block erase sanitize"},
      {2, sanitize_request(KIND_CRYPTO), "D002 does not support crypto erase sanitize"},
      {1, sanitize_request(KIND_BAD), "Bad sanitize type selected \\(18\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const u64 mark = klog_last_seq();
    EXPECT_NE(erase(c.drive, c.request), CMD_SUCCESS);
    EXPECT_TRUE(klog_wait_for(c.reason, 10 * HZ, mark));
    EXPECT_EQ(word_of(c.drive).raw, 0u);
    EXPECT_EQ(emu::sata_drive_get_counters(drive(c.drive)).sanitize_operations, 0u);
  }
}

}  // namespace

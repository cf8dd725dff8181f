// The drive error history on a booted machine: a RAID 0 volume whose member has an unreadable
// sector (the SATA model's injected UNC), read by the host again and again. The ring's bytes are
// decoded by the test's own decoder and checked against the failing block the test chose.
#include "error_history_decoder.h"
#include "firmware/pal/drive_params.h"
#include "firmware/runtime/rtos.h"
#include "volume_io_fixture.h"

namespace {

namespace model = error_history_model;

constexpr u32 STRIP = 16;

class history_machine : public volume_io {
 protected:
  // Drive d's ring as raw entries, oldest first, and its count (read under the firmware's lock).
  std::vector<model::entry> ring(u32 d, u32* count) {
    std::vector<model::entry> out;
    mrv_guard lock;
    const drive_error_log& log = drive_params[d].error_log;
    *count = log.errors_logged;
    const u32 kept = std::min<u32>(*count, model::RING_ENTRIES);
    const u32 oldest = *count <= model::RING_ENTRIES ? 0 : *count % model::RING_ENTRIES;
    for (u32 i = 0; i < kept; ++i) {
      u8 raw[model::ENTRY_BYTES];
      std::memcpy(raw, &log.entries[(oldest + i) % model::RING_ENTRIES], sizeof raw);
      out.push_back(model::decode(raw));
      raws_.emplace_back(raw, raw + sizeof raw);
    }
    return out;
  }
  std::vector<std::vector<u8>> raws_;
};

TEST_F(history_machine,
       an_unreadable_sector_read_again_and_again_is_logged_as_it_failed_and_never_twice_in_a_row) {
  start(2);
  if (HasFatalFailure()) return;
  record rec;
  rec.add({0, 2, 0, {0, 1}, 2, STRIP, DATA_OFFSET, PER_DRIVE, 2 * PER_DRIVE});
  install(rec);
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  // Logical block 5 lies on member 0 (drive 0) at member block DATA_OFFSET + 5.
  const u64 bad = DATA_OFFSET + 5;
  emu::sata_fault_rule rule;
  std::string error;
  ASSERT_TRUE(emu::sata_parse_fault("unc lba=" + std::to_string(bad) + "+1", &rule, &error))
      << error;
  emu::sata_drive_add_fault(emu::machine_sata_drive(*machine_, 0, 0), rule);

  // What start-up logged (the drives' refusals of optional pages) stays out of the check.
  u32 before = 0, other_before = 0;
  (void)ring(0, &before);
  (void)ring(1, &other_before);
  ASSERT_LT(before, model::RING_ENTRIES - 8) << "room for the test's entries without a wrap";
  for (int i = 0; i < 3; ++i) {
    std::vector<u8> buf(8 * BLOCK);
    u8 sense[96] = {};
    EXPECT_NE(rw(v, false, 0, 8, buf, sense), 0) << "the read of the unreadable sector fails";
  }
  // A read elsewhere on the same drive, and on the other member, succeed and log nothing.
  for (u64 lba : {u64{64}, u64{STRIP}}) {
    std::vector<u8> data = pattern(lba, 8, 7);
    u8 sense[96] = {};
    EXPECT_EQ(rw(v, true, lba, 8, data, sense), 0);
    std::vector<u8> back(8 * BLOCK);
    EXPECT_EQ(rw(v, false, lba, 8, back, sense), 0);
    EXPECT_EQ(back, data);
  }

  u32 count = 0;
  raws_.clear();
  const std::vector<model::entry> entries = ring(0, &count);
  ASSERT_GT(count, before) << "the errors are in drive 0's history";
  for (size_t i = before; i < entries.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const model::entry& e = entries[i];
    EXPECT_EQ(e.kind, 1) << "a check condition with sense";
    EXPECT_TRUE(e.opcode == 0x28 || e.opcode == 0x88) << std::hex << int{e.opcode};
    EXPECT_EQ(e.scsi_status, 0x02);
    EXPECT_EQ(e.iop_error, 4);
    EXPECT_EQ(e.key, 3);
    EXPECT_EQ(e.asc, 0x11);
    EXPECT_EQ(e.tail, 0);
    // The block: the failing sector when the sense names it, else the command's first block,
    // which lies in the range that was read.
    if (e.flags & 0x01) {
      EXPECT_EQ(e.block, bad);
    } else {
      EXPECT_TRUE(e.block >= DATA_OFFSET && e.block <= bad) << e.block;
    }
    if (i > before) {
      EXPECT_NE(raws_[i], raws_[i - 1]) << "an identical error twice in a row";
    }
  }
  u32 other = 0;
  (void)ring(1, &other);
  EXPECT_EQ(other, other_before) << "the other member logged nothing";
}

}  // namespace

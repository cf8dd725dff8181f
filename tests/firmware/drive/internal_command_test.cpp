// internal_command against fake drives: CDBs, scatter-gather lists, header fetches, waits,
// spin-up before commands and the opcode lockup.
#include <algorithm>
#include <cstring>
#include <vector>

#include "drive_bench.h"
#include "firmware/runtime/lockup.h"

namespace drivetest {
namespace {

// Each test issues internal commands from a firmware task to fake SATA drives, then checks what
// the drive recorded: the CDBs, the length of the first scatter-gather element and the element
// counts. block() prepares a request that waits for its completion. run() ties it to the task's
// logical and physical request, issues it and copies the physical request into last_ before giving
// it back. Tests that need the block after the call, a call without wait or a firmware stop do the
// same steps by hand inside in_task.
class internal_command_test : public drive_test {
 protected:
  void SetUp() override {
    drive_test::SetUp();
    boot_with_sata(2);
    ASSERT_EQ(scan(), 0u);
    drive_params[0].drive_present = 1;
    drive_params[1].drive_present = 1;
  }
  // One command to drive 0 from the PARSE task; returns its status.
  u8 run(internal_command_block b, u8 request_type = PREQ_TYPE_SCSI) {
    // Preset to a value that differs from the 0 and 4 the tests compare with, so a body that never
    // stored a status cannot look like a success.
    u8 status = 0xEE;
    in_task([&] {
      logical_request* l = get_thread_logical();
      physical_request* p = get_physical_from_logical(l);
      p->request_type = request_type;
      // The block is a by-value copy, so what internal_command changes in it, such as the length,
      // does not reach the caller of run().
      b.logical = l;
      b.physical = p;
      l->physical_count = 1;
      status = internal_command(&b);
      // Copied before the request is given back; the scatter-gather list, retry count and
      // originator are checked from this copy after the task body has ended.
      last_ = *p;
      finished_with_physical(l);
    });
    return status;
  }
  static internal_command_block block(u8 opcode, u8 parameter, void* buffer, u32 length) {
    // Zeroed first: the LBA, sub-parameter and second buffer stay 0 unless a test sets them.
    internal_command_block b{};
    b.opcode = opcode;
    b.parameter = parameter;
    b.buffer = buffer;
    b.length = length;
    b.wait = 1;
    return b;
  }
  physical_request last_{};
  u8 buffer_[1024] = {};
};

TEST_F(internal_command_test, variable_length_replies_fetch_the_header_then_the_announced_length) {
  struct row {
    const char* name;
    u8 opcode, parameter;
    u32 length;
    std::vector<u32> requested;  // allocation length of each pass
  } rows[] = {
      // Standard data announcing 36 bytes: a 6-byte header fetch, then 36.
      {"INQUIRY", 0x12, 0, 96, {6, 36}},
      // VPD 80: header of 4 (length in byte 3), then 4 + 10 serial characters.
      {"VPD 80", 0x12, 0x80, 44, {4, 14}},
      // A caller's length within the header needs no second pass.
      {"INQUIRY short", 0x12, 0, 5, {5}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh fake drive for each row, so pass i of the row is entry i of its recordings.
    fake(0) = fake_drive{};
    const u8 s = run(block(r.opcode, r.parameter, buffer_, r.length));
    // Holds for the 96-byte row alone. The product name starts at byte 16, past the 6-byte header,
    // so only the second pass can have brought it in.
    if (r.opcode == 0x12 && r.parameter == 0 && r.length > 36) {
      EXPECT_EQ(std::memcmp(buffer_ + 16, "ZEMU SATA DISK", 14), 0);
    }
    EXPECT_TRUE(ic_ok(s)) << int(s);
    ASSERT_EQ(fake(0).cdbs.size(), r.requested.size());
    for (size_t i = 0; i < r.requested.size(); ++i) {
      const auto& c = fake(0).cdbs[i];
      EXPECT_EQ(c[0], 0x12);
      // The allocation length is big-endian in bytes 3 and 4: 36 is sent as 0x00, 0x24.
      EXPECT_EQ(static_cast<u32>(c[3] << 8 | c[4]), r.requested[i]) << i;
      // The memory described must shrink with the CDB's length in each pass, or the two would
      // disagree about the transfer size.
      EXPECT_EQ(fake(0).first_element_lengths[i], r.requested[i]) << i;
    }
  }
}

TEST_F(internal_command_test, request_sense_transfers_at_most_18_bytes) {
  ASSERT_EQ(run(block(0x03, 0, buffer_, 64)), 0);
  ASSERT_EQ(fake(0).cdbs.size(), 1u);
  // The caller offers 64 bytes; both the CDB and the scatter-gather element must be cut to 18.
  EXPECT_EQ(fake(0).cdbs[0][4], 18);
  EXPECT_EQ(fake(0).first_element_lengths[0], 18u);
}

TEST_F(internal_command_test, a_header_that_keeps_changing_ends_after_four_passes) {
  fake(0).vpd80_grow = 3;
  internal_command_block b = block(0x12, 0x80, buffer_, 200);
  u8 status = 0xEE;
  u32 length_after = 0;
  // Issued by hand instead of through run(), because the length written back into the block is
  // read after the call.
  in_task([&] {
    logical_request* l = get_thread_logical();
    b.logical = l;
    b.physical = get_physical_from_logical(l);
    l->physical_count = 1;
    status = internal_command(&b);
    length_after = b.length;
    finished_with_physical(l);
  });
  // Running out of passes is logged but still counts as success; the caller keeps the last reply.
  EXPECT_TRUE(ic_ok(status));
  EXPECT_EQ(fake(0).cdbs.size(), 4u);
  EXPECT_TRUE(log_has(
      "^ALERT: D000 internal_command op=0x12 inconsistent header len \\(bc=\\d+,sg=\\d+\\)$"));
  // The block's length ends as that of the last pass, not the 200 bytes asked for.
  EXPECT_EQ(length_after, fake(0).first_element_lengths.back());
}

TEST_F(internal_command_test, interleaved_repeated_write_builds_six_elements_of_six_blocks) {
  u8 second[512] = {};
  internal_command_block b = block(0x2A, 0x0B, buffer_, 512);
  // One 512-byte block in each buffer; parameter 0x0B turns the pair into six blocks, 3072 bytes,
  // starting with the second buffer.
  b.second_buffer = second;
  b.second_length = 512;
  b.lba = 0x1234;
  ASSERT_EQ(run(b), 4);  // the fake drive refuses writes; the CDB is what matters
  // Sent once and twice more by the drive-level retries, the same each time.
  ASSERT_EQ(fake(0).cdbs.size(), 3u);
  EXPECT_EQ(fake(0).cdbs[1], fake(0).cdbs[0]);
  EXPECT_EQ(fake(0).cdbs[2], fake(0).cdbs[0]);
  const auto& c = fake(0).cdbs[0];
  EXPECT_EQ(c[0], 0x2A);
  // The LBA is big-endian in bytes 2 to 5, so 0x1234 shows in the low two, 4 and 5.
  EXPECT_EQ(c[4] << 8 | c[5], 0x1234);
  EXPECT_EQ(c[7] << 8 | c[8], 6);
  EXPECT_EQ(fake(0).sg_counts[0], 6u);
  EXPECT_EQ(last_.physical_transfer.sg_array[0].address, reinterpret_cast<u64>(second));
  EXPECT_EQ(last_.physical_transfer.sg_array[1].address, reinterpret_cast<u64>(buffer_));
  EXPECT_EQ(last_.physical_transfer.bytes_to_transfer, 6u * 512);
  EXPECT_EQ(last_.originator_code, ORIG_INTERNAL_COMMAND);
  EXPECT_EQ(last_.retry_count, 0) << "both drive-level retries spent";
}

// The CDB each kind of internal command puts on the wire, written out from the SCSI layouts.
TEST_F(internal_command_test, each_opcode_builds_its_cdb_fields) {
  struct row {
    const char* name;
    u8 opcode, parameter, sub;
    u64 lba;
    u32 length;
    std::vector<u8> cdb;  // the leading bytes; the rest of the 16 are zero
  };
  // Block commands carry length / 512 (8 * 512 gives 8), the others the byte length itself. The
  // LBA is big-endian: 0x501020304 in READ(16) fills bytes 2 to 9 with 0, 0, 0, 5, 1, 2, 3, 4. A
  // non-zero INQUIRY page also sets bit 0 of byte 1, and START STOP UNIT's parameter 3 is split
  // into one bit in byte 1 and one in byte 4.
  const row rows[] = {
      {"READ(10)", 0x28, 0, 0, 0x01020304, 2 * 512, {0x28, 0, 1, 2, 3, 4, 0, 0, 2}},
      {"READ(16) above 2^32",
       0x88,
       0,
       0,
       0x0000000501020304ull,
       512,
       {0x88, 0, 0, 0, 0, 5, 1, 2, 3, 4, 0, 0, 0, 1}},
      {"VERIFY(16)",
       0x8F,
       0,
       0,
       0x100000000ull,
       8 * 512,
       {0x8F, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 8}},
      {"SYNCHRONIZE CACHE(16)",
       0x91,
       0x02,
       0,
       0x7,
       512,
       {0x91, 0x02, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1}},
      {"SYNCHRONIZE CACHE(10)", 0x35, 0, 0, 0x10, 4 * 512, {0x35, 0, 0, 0, 0, 0x10, 0, 0, 4}},
      {"INQUIRY VPD 83h", 0x12, 0x83, 0, 0, 4, {0x12, 0x01, 0x83, 0, 4}},
      {"MODE SENSE(6) 19h/01h", 0x1A, 0x19, 0x01, 0, 16, {0x1A, 0, 0x19, 0x01, 16}},
      {"START STOP UNIT start, immediate", 0x1B, 0x03, 0, 0, 0, {0x1B, 0x01, 0, 0, 0x01}},
      {"REPORT LUNS", 0xA0, 0, 0, 0, 16, {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16}},
      {"READ CAPACITY(16)",
       0x9E,
       0x10,
       0,
       0,
       32,
       {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}},
      {"LOG SENSE", 0x4D, 0x6F, 0, 0, 4, {0x4D, 0, 0x6F, 0, 0, 0, 0, 0, 4}},
      {"RECEIVE DIAGNOSTIC RESULTS", 0x1C, 0x02, 0, 0, 4, {0x1C, 0x01, 0x02, 0, 4}},
  };
  for (const row& r : rows) {
    // The rows share one drive and a command may send more than one CDB, so the row's first CDB is
    // found by the count before the call.
    const size_t before = fake(0).cdbs.size();
    internal_command_block b = block(r.opcode, r.parameter, r.length ? buffer_ : nullptr, r.length);
    b.sub_parameter = r.sub;
    b.lba = r.lba;
    (void)run(b);
    ASSERT_GT(fake(0).cdbs.size(), before) << r.name;
    const auto& c = fake(0).cdbs[before];
    // Padding to 16 bytes makes a stray value after the listed fields fail the comparison too.
    std::vector<u8> want(16, 0);
    std::copy(r.cdb.begin(), r.cdb.end(), want.begin());
    EXPECT_EQ(std::vector<u8>(c.begin(), c.begin() + 16), want) << r.name;
  }
}

TEST_F(internal_command_test, write_long_to_a_sata_drive_carries_0xC0_and_no_length) {
  internal_command_block b = block(0x3F, 0, buffer_, 520);
  (void)run(b);
  const auto& c = fake(0).cdbs.at(0);
  EXPECT_EQ(c[1] & 0xC0, 0xC0);
  // The OR is 0 only if both length bytes are, although the block asks for 520 bytes.
  EXPECT_EQ(c[7] | c[8], 0);
}

TEST_F(internal_command_test, without_wait_a_fixed_length_command_returns_at_once) {
  // TEST UNIT READY has no data and no header to fetch, so no second pass depends on its
  // completion.
  internal_command_block b = block(0x00, 0, nullptr, 0);
  b.wait = 0;
  u8 status = 0xEE;
  in_task([&] {
    logical_request* l = get_thread_logical();
    b.logical = l;
    b.physical = get_physical_from_logical(l);
    l->physical_count = 1;
    status = internal_command(&b);
    // Must come before the request is given back, which would otherwise happen with the command
    // still outstanding.
    suspend_until_complete();  // the completion still wakes the task
    finished_with_physical(l);
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fake(0).cdbs.size(), 1u);
}

TEST_F(internal_command_test, a_spun_down_drive_is_started_before_anything_but_tur_and_start_stop) {
  drive_params[0].drive_spin_state = DRIVE_SPUN_DOWN;
  ASSERT_EQ(run(block(0x00, 0, nullptr, 0)), 0);
  EXPECT_EQ(opcodes(fake(0)), (std::vector<u8>{0x00}));
  EXPECT_EQ(drive_params[0].drive_spin_state, DRIVE_SPUN_DOWN);
  // Drops the TEST UNIT READY above, so that front() below is the first command of the spin-up.
  fake(0).cdbs.clear();
  // Five bytes fit within the INQUIRY header, so the command itself adds a single CDB at the end.
  ASSERT_TRUE(ic_ok(run(block(0x12, 0, buffer_, 5))));
  // START (SATA: no IMMED), then TEST UNIT READY until ready, then the command itself.
  const auto ops = opcodes(fake(0));
  // A lower bound, since the number of TEST UNIT READY polls is left open.
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops.front(), 0x1B);
  EXPECT_EQ(fake(0).cdbs.front()[4] & 1, 1);
  EXPECT_EQ(fake(0).cdbs.front()[1] & 1, 0);
  EXPECT_EQ(ops.back(), 0x12);
  EXPECT_EQ(drive_params[0].drive_spin_state, DRIVE_SPINNING);
}

TEST_F(internal_command_test, spin_requests_for_a_non_disk_device_send_nothing) {
  dev(1).DeviceType = PAL_DEV_SEP;
  u8 s = 0xEE;
  in_task([&] { s = RequestDriveSpinUpOrDown(1, 1, nullptr, nullptr); });
  // The request is answered with 0 although nothing was sent; the log line is the only trace of
  // it.
  EXPECT_EQ(s, 0);
  EXPECT_TRUE(log_has("^Non-disk device receiving SpinUp: state is incorrect$"));
  EXPECT_TRUE(fake(1).cdbs.empty());
}

TEST_F(internal_command_test, an_opcode_outside_the_table_stops_the_firmware_with_0xCC) {
  in_task(
      [&] {
        internal_command_block b = block(0x77, 0, buffer_, 16);
        logical_request* l = get_thread_logical();
        b.logical = l;
        b.physical = get_physical_from_logical(l);
        l->physical_count = 1;
        (void)internal_command(&b);
      },
      0, false);
  EXPECT_TRUE(lockup_raised(0xCC));
  // The stop comes before any CDB is sent.
  EXPECT_TRUE(fake(0).cdbs.empty());
}

}  // namespace
}  // namespace drivetest

// A drive's monitor data where it leaves or comes back, on a booted machine driven from outside:
//  - an erase the host starts writes the failed-drive record onto the drive first: the five
//    sectors of its reserved-area place are read from the image file and decoded here, page and
//    record, by the test's own decoder written from the record's byte table; a drive that
//    sanitizes itself gets none;
//  - a drive pulled and pushed back keeps its counters when its monitor data is its own, and
//    starts from cleared data when the data held another drive's serial number.
// The expected offsets, control words and values are the test's, never the firmware's.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "served_machine.h"
#include "emu/machine/machine_ahci.h"
#include "firmware/diag/monitor_params.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/pal/drive_params.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

constexpr u8 OP_ERASE = 0xE4;
constexpr u8 OP_SENSE_ERASE = 0xE5;
constexpr u8 OP_BKGND_DISABLE = 0x98;
constexpr u16 ERASE_BYTES = 220;
constexpr u32 BLOCK = 512;
constexpr u64 DRIVE_BYTES = 64ull << 20;
constexpr u64 RESERVED_START = DRIVE_BYTES / BLOCK - 65536;
constexpr u64 RECORD_SECTOR = RESERVED_START + 25168;
constexpr u32 RECORD_PLACE_BYTES = 5 * BLOCK;
constexpr u32 COPY = MP_COPY_SIZE;  // 172 bytes a copy

// ---- the record as the test reads it -----------------------------------------------------------
constexpr u32 RECORD = 2140, PAGE = 2308;

// Parameters of the monitor data, from the parameter table: index, default control word, size,
// offset in a copy, offset in the host record (-1: none), host control word.
struct parameter_row {
  u32 index;
  u16 control;
  u32 size;
  int copy_at;
  int host_at;
  u32 host_word;
};
constexpr parameter_row PARAMETERS[] = {
    {0, 0x0054, 20, 0, 0, 0},        {1, 0x0248, 8, 20, 20, 1},       {2, 0x0268, 40, 28, 28, 2},
    {3, 0x2104, 4, 68, 68, 3},       {4, 0x0108, 8, 72, 72, 4},       {5, 0x0108, 8, 80, 96, 8},
    {6, 0x2104, 4, 88, 80, 5},       {7, 0x2104, 4, 92, 84, 6},       {8, 0x2108, 8, 96, 88, 7},
    {9, 0x2104, 4, 104, 104, 9},     {10, 0x2104, 4, 108, 108, 10},   {11, 0x2104, 4, 112, 128, 13},
    {12, 0x0A04, 4, 116, 142, 19},   {13, 0x2504, 4, 120, 146, 20},   {14, 0x2102, 2, 124, 152, 22},
    {15, 0x2102, 2, 126, 154, 23},   {16, 0x2102, 2, 128, 158, 25},   {17, 0x2102, 2, 130, 160, 26},
    {18, 0x2102, 2, 132, 162, 27},   {19, 0x2102, 2, 134, 198, 37},   {20, 0x2104, 4, 136, 166, 29},
    {21, 0x2104, 4, 140, 178, 32},   {22, 0x2104, 4, 144, 182, 33},   {23, 0x2902, 2, 148, 186, 34},
    {24, 0x2102, 2, 150, 188, 35},   {25, 0x2102, 2, 152, 200, 38},   {26, 0x2102, 2, 154, 206, 41},
    {27, 0x2102, 2, 156, 202, 39},   {28, 0x2102, 2, 158, 204, 40},   {29, 0x2202, 2, 160, 132, 14},
    {30, 0x2902, 2, 162, 156, 24},   {31, 0x2104, 4, 164, 208, 42},   {32, 0x0104, 4, 168, 212, 43},
    {33, 0x0808, 8, -1, -1, 11},     {34, 0x0808, 8, -1, -1, 12},     {35, 0x0802, 2, -1, -1, 15},
    {36, 0x0802, 2, -1, -1, 16},     {37, 0x0802, 2, -1, -1, 17},     {38, 0x0802, 2, -1, -1, 18},
    {39, 0x0802, 2, -1, -1, 21},     {40, 0x0802, 2, -1, -1, 28},     {41, 0x0804, 4, -1, -1, 30},
    {42, 0x0804, 4, -1, -1, 31},     {43, 0x0848, 8, -1, -1, 36},
};
bool reported_all_ones(u32 p) { return p == 13 || p == 23 || p == 30; }

u32 le(const std::vector<u8>& b, size_t at, u32 size) {
  u32 v = 0;
  for (u32 i = 0; i < size && i < 4; ++i) v |= u32{b[at + i]} << (8 * i);
  return v;
}

// The page read back: its header and parameter headers checked, the record reassembled.
struct page_read {
  bool header_ok = false;
  bool parameters_ok = true;
  bool tail_zero = true;
  std::vector<u8> record;
};
page_read read_page(const std::vector<u8>& place) {
  page_read r;
  r.header_ok = place.size() == RECORD_PLACE_BYTES && place[0] == 0x0F && place[1] == 0 &&
                (place[2] << 8 | place[3]) == PAGE - 4;
  for (u32 i = 0; i < 9; ++i) {
    const size_t p = 4 + size_t{i} * 256;
    r.parameters_ok &= (place[p] << 8 | place[p + 1]) == static_cast<int>(i) &&
                       place[p + 2] == 0x83 && place[p + 3] == 252;
    r.record.insert(r.record.end(), place.begin() + static_cast<long>(p + 4),
                    place.begin() + static_cast<long>(p + 256));
  }
  for (size_t i = RECORD; i < r.record.size(); ++i) r.tail_zero &= r.record[i] == 0;
  for (size_t i = PAGE; i < place.size(); ++i) r.tail_zero &= place[i] == 0;
  r.record.resize(RECORD);
  return r;
}

class failed_drive_machine : public ztest::served_machine_test {
 protected:
  void start() {
    std::vector<std::string> lines = {"board = ahci-6"};
    for (u32 d = 0; d < 3; ++d) {
      // Images full of a non-zero byte, so that what the firmware writes stands out.
      const std::vector<u8> content(DRIVE_BYTES, 0xA5);
      const int fd = ::open(image(d).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0),
                static_cast<ssize_t>(content.size()));
      ::close(fd);
      lines.push_back("drive = 0:" + std::to_string(d) + " size=" + std::to_string(DRIVE_BYTES) +
                      " wc=off image=" + image(d) + " serial=FDRDRV" + std::to_string(d));
    }
    boot_and_serve(lines, "FAILED_DRIVE_TEST_ECHO");
  }
  u16 erase(u32 d) {
    std::vector<u8> b(ERASE_BYTES, 0);
    zbytes::put_le32(b.data(), 28);
    zbytes::put_le32(b.data() + 4, 92);
    zbytes::put_le16(b.data() + 8, 32);
    zbytes::put_le16(b.data() + 10, 64);
    zbytes::put_le32(b.data() + 12, ERASE_BYTES);
    zbytes::put_le32(b.data() + 16, 28);
    zbytes::put_le16(b.data() + 28 + 2 * d, 1);  // queued, pattern 0: one pass of zeros
    return send(bmic::cdb(OP_ERASE, false, 0, ERASE_BYTES), b, false).status;
  }
  // The percent of drive d's erase word.
  u32 erase_percent(u32 d) {
    const answer a = send(bmic::cdb(OP_SENSE_ERASE, true, 0, ERASE_BYTES),
                          std::vector<u8>(ERASE_BYTES, 0), true);
    if (a.data.size() < 28 + 2 * (d + 1)) return 100;
    return (zbytes::le16(a.data.data() + 28 + 2 * d) >> 8) & 0x7F;
  }
  // Both copies of a drive's parameters, as the store holds them.
  static std::array<std::vector<u8>, 2> copies(u32 d) {
    u8 c[2][COPY] = {};
    mp_copies_out(d, c);
    return {std::vector<u8>(c[0], c[0] + COPY), std::vector<u8>(c[1], c[1] + COPY)};
  }
};

// The host erases a free drive: before the first chunk the drive carries the failed-drive record
// of reason 128 in the five sectors at 25,168 of its reserved area, as an application-client
// page whose nine parameters hold the record. The record's fields are held against the drive's
// place and its monitor data as the test seeded them.
TEST_F(failed_drive_machine, an_erase_writes_the_record_into_the_reserved_area_first) {
  start();
  if (HasFatalFailure()) return;
  // Counters of the saved copy the record must show at their host offsets.
  const struct {
    u32 parameter;
    u32 value;
  } seeded[] = {{6, 0x01020304}, {15, 0x1234}, {21, 0x00ABCDEF}, {29, 0x0777}, {31, 3}};
  for (const auto& s : seeded) diag_drive.mp_set_counter(2, s.parameter, s.value);
  u8 box = 0, bay = 0, temperature = 0, in_box = 0;
  {
    mrv_guard lock;
    box = drive_params[2].box_index;
    bay = drive_params[2].phys_bay_in_box;
    temperature = drive_params[2].current_temp;
    for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d)
      in_box += drive_params[d].drive_present && drive_params[d].box_index == box;
  }
  const auto copy = copies(2);

  const u64 mark = klog_last_seq();
  ASSERT_EQ(erase(2), 0);
  ASSERT_TRUE(klog_wait_for("^Saving failed drive ACL to RIS on D002$", 120 * HZ, mark));
  ASSERT_TRUE(klog_wait_for("^Finished saving failed drive ACL to D002$", 60 * HZ, mark));
  const std::vector<u8> place =
      ztest::read_image(image(2), RECORD_SECTOR * BLOCK, RECORD_PLACE_BYTES);
  // The overwrite had not reached the place when it was read.
  ASSERT_LT(erase_percent(2) * (DRIVE_BYTES / BLOCK) / 100, RECORD_SECTOR + 5);
  EXPECT_TRUE(klog_wait_for("^Erase starting on D002$", 60 * HZ, mark));
  (void)send(bmic::cdb(OP_BKGND_DISABLE, false, 0, 0), {}, false);

  const page_read p = read_page(place);
  EXPECT_TRUE(p.header_ok);
  EXPECT_TRUE(p.parameters_ok);
  EXPECT_TRUE(p.tail_zero) << "bytes past the record are zero";
  const std::vector<u8>& r = p.record;
  ASSERT_EQ(r.size(), RECORD);
  EXPECT_EQ(std::string(r.begin(), r.begin() + 15), "Veltra ACL; TLR");
  EXPECT_EQ(r[15], 0);
  EXPECT_EQ(le(r, 16, 4), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(r.begin() + 24, r.begin() + 28), "3.02") << "the firmware's revision";
  EXPECT_EQ(r[80], box);
  EXPECT_EQ(r[81], bay);
  EXPECT_EQ(r[82], 128) << "an erase's reason";
  EXPECT_EQ(r[86], in_box);
  EXPECT_EQ(r[87], temperature);
  if (box >= 16) {
    for (u32 i = 44; i < 80; ++i) EXPECT_EQ(r[i], 0) << "no enclosure processor; byte " << i;
  }
  u8 sum = 0;
  for (u8 b : r) sum = static_cast<u8>(sum + b);
  EXPECT_EQ(sum, 0) << "bytes 0 to 2,139 sum to zero";

  // The error-log reply at 104: its header, the saved service time last.
  EXPECT_EQ(r[104], 20);
  EXPECT_EQ(le(r, 105, 2), 64u);
  EXPECT_EQ(le(r, 104 + 1288, 4), le(copy[1], 68, 4));

  // The saved copy as a host record at 1,396.
  constexpr size_t H = 1396;
  for (const auto& s : seeded) {
    const parameter_row& row = PARAMETERS[s.parameter];
    EXPECT_EQ(le(r, H + row.host_at, row.size), s.value) << "parameter " << s.parameter;
  }
  for (const parameter_row& row : PARAMETERS) {
    if (row.host_at < 0) continue;
    const size_t at = H + static_cast<size_t>(row.host_at);
    if (reported_all_ones(row.index)) {
      for (u32 b = 0; b < row.size; ++b) EXPECT_EQ(r[at + b], 0xFF) << "parameter " << row.index;
    } else {
      const bool same = std::equal(r.begin() + static_cast<long>(at),
                                   r.begin() + static_cast<long>(at + row.size),
                                   copy[1].begin() + row.copy_at);
      EXPECT_TRUE(same) << "parameter " << row.index << " is the saved copy's";
    }
  }
  for (const auto& [at, size] : std::vector<std::pair<u32, u32>>{
           {112, 8}, {120, 8}, {136, 2}, {138, 2}, {140, 2}, {150, 2}, {164, 2}, {170, 4}, {174, 4}})
    for (u32 b = 0; b < size; ++b) EXPECT_EQ(r[H + at + b], 0xFF) << "host byte " << at + b;
  for (u32 i = 190; i < 198; ++i) EXPECT_EQ(r[H + i], 0) << "host byte " << i;
  for (u32 i = 216; i < 256; ++i) EXPECT_EQ(r[H + i], 0) << "host byte " << i;
  for (u32 i = 1652; i < 1812; ++i) EXPECT_EQ(r[i], 0) << "byte " << i;

  // The control words in host order at 1,812: the defaults (nothing changed them).
  constexpr size_t C = 1812;
  std::array<u16, 64> expected{};
  for (const parameter_row& row : PARAMETERS) expected[row.host_word] = row.control;
  for (u32 k = 0; k < 64; ++k) EXPECT_EQ(le(r, C + 2 * k, 2), expected[k]) << "host word " << k;
}

// A drive that sanitizes itself is not written to: the record is refused with status 2 and the
// console's reason, and its place on the image keeps what it held.
TEST_F(failed_drive_machine, a_drive_being_sanitized_gets_no_record) {
  start();
  if (HasFatalFailure()) return;
  const std::vector<u8> before =
      ztest::read_image(image(2), RECORD_SECTOR * BLOCK, RECORD_PLACE_BYTES);
  set_sanitize_state(drive_params[2], 2);  // a block erase under way in the drive
  const u64 mark = klog_last_seq();
  const u8 status = diag_drive.save_failed_drive_acl_data(2, 7, nullptr);
  set_sanitize_state(drive_params[2], 0);
  EXPECT_EQ(status, 2);
  EXPECT_TRUE(klog_contains(
      "^Unable to save failed drive ACL to D002 because it is being sanitized$", mark));
  EXPECT_FALSE(klog_contains("^Saving failed drive ACL", mark));
  EXPECT_EQ(ztest::read_image(image(2), RECORD_SECTOR * BLOCK, RECORD_PLACE_BYTES), before);
}

// Drive 2 (in no volume, so it carries no block of its own) is pulled and pushed back. With its
// monitor data its own, a counter seeded before the pull is still there; with the saved serial
// number another drive's, the data is cleared: the counter is gone and the other serial too.
TEST_F(failed_drive_machine, a_drive_back_in_keeps_its_own_data_and_drops_another_drives) {
  for (const bool other : {false, true}) {
    SCOPED_TRACE(other ? "another drive's data" : "its own data");
    start();
    if (HasFatalFailure()) return;
    constexpr u32 REBUILDS = 15, REBUILDS_AT = 126;
    diag_drive.mp_set_counter(2, REBUILDS, 77);
    std::string serial;
    {
      mrv_guard lock;
      serial.assign(drive_params[2].serial_number, 20);
    }
    // The saved copy names the drive in its place (what the identity refresh does), or another.
    u8 c[2][COPY] = {};
    mp_copies_out(2, c);
    std::memcpy(c[1], other ? "SOMEONE-ELSE-000000" : serial.data(), 20);
    mp_copies_in(2, c);

    ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 2));
    ASSERT_TRUE(ztest::wait_for([] {
      mrv_guard lock;
      return drive_params[2].drive_present == 0;
    }, 120 * HZ));
    ASSERT_TRUE(emu::machine_ahci_insert(*machine_, 0, 2));
    ASSERT_TRUE(ztest::wait_for([] {
      mrv_guard lock;
      return drive_params[2].drive_present == 1 && drive_params[2].hot_added == 1;
    }, 300 * HZ));
    const auto after = copies(2);
    const u32 rebuilds = le(after[1], REBUILDS_AT, 2);
    const std::string saved_serial(after[1].begin(), after[1].begin() + 20);
    if (other) {
      EXPECT_EQ(rebuilds, 0u) << "another drive's counter stayed";
      // Cleared, or already given the drive's own identity by the refresh that follows.
      EXPECT_TRUE(saved_serial == std::string(20, '\0') || saved_serial == serial) << saved_serial;
    } else {
      EXPECT_EQ(rebuilds, 77u) << "the drive's own counter was lost";
      EXPECT_EQ(saved_serial, serial);
    }
    stop();
  }
}

}  // namespace

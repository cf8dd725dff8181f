// A unit's identity and status as a host tool reads them through the driver's pass-through ioctl:
// ID_UNIT, SENSE_UNIT_STATUS, SENSE_CONFIG, SENSE_MIRROR_PAIRS and LABEL_UNIT on volumes made
// with SET_CONFIG on blank file-backed drives. Replies are read at the offsets of their layouts
// (written here, not taken from the firmware), the label on the drive images with the test's own
// record model. States the host cannot make (an expansion, a rebuild, an active spare) are put
// into the loaded record under the firmware's lock, as the background operations would leave them.
// Also: the queue-depth monitor's rule table on a drive, and the console's `test raid_offload`.
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "config_buffer.h"
#include "controller_access.h"
#include "driver_machine.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/accel_offload.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/run_state.h"
#include "glue/ioctl.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"
#include "kernel/chrdev.h"
#include "kernel/log.h"
#include "kernel/procfs.h"
#include "kernel/scsi.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "ris_decoder.h"
#include "ztest.h"

namespace {

constexpr u64 REC_UADDR = 0x10000000, BUF_UADDR = 0x20000000;
constexpr u64 DRIVE_BLOCKS = (1ull << 30) / 512;
constexpr u16 CMD_SUCCESS = 0;
constexpr u16 CMD_INVALID = 4;  // the command status of a BMIC request refused with 16
constexpr const char* PROC = "driver/zorva/zorva0";
constexpr u64 DRIVE_SPECIFIC_SECTOR = 25480;  // the drive-specific record in the reserved area

// Opcodes and reply sizes of the commands.
constexpr u8 OP_ID_UNIT = 0x10, OP_ID_UNIT_EXT = 0x18, OP_SENSE_ORIG_UNIT_STATUS = 0x19,
             OP_SENSE_ORIG_CONFIG = 0x55, OP_LABEL_UNIT = 0x57, OP_SENSE_MIRROR_PAIRS = 0x5D;
constexpr u32 ID_UNIT_SIZE = 118, PAIRS_SIZE = 588, LABEL_SIZE = 68;

// The status reply's fields.
namespace st {
constexpr u32 unit_status = 0, blocks_left_32 = 421, rebuild_drive_425 = 425, failed = 539,
              rebuilding = 811, active_spare = 827, spare_to_member = 843, rebuild_drive_987 = 987,
              blocks_left = 988, rebuild_drive_1002 = 1002, stored_state = 1050, failed_ext = 1056,
              rebuilding_ext = 1060, active_spare_ext = 1064, spare_to_member_ext = 1072,
              percentages = 1200;
// The fixed offsets and lengths every reply carries.
const std::vector<std::pair<u32, u32>> fixed16 = {
    {1004, 1056}, {1006, 1060}, {1008, 1064}, {1010, 1068}, {1012, 1072},
    {1014, 1136}, {1016, 1200}, {1018, 32},   {1024, 1232}, {1048, 1236}};
const std::vector<std::pair<u32, u32>> fixed32 = {{1020, 1240}, {1044, 1056}};
}  // namespace st

// The identify reply's fields.
namespace idu {
constexpr u32 block_size = 0, blocks32 = 2, fault_tolerance = 22, identifier = 26, label = 30,
              block_count = 94, page83 = 102;
}

struct answer {
  int rc = 0;
  u16 status = 0xFFFF;
  std::vector<u8> data;
};

u16 le16(const std::vector<u8>& b, u32 at) { return static_cast<u16>(b[at] | b[at + 1] << 8); }
u32 le32(const std::vector<u8>& b, u32 at) {
  return le16(b, at) | static_cast<u32>(le16(b, at + 2)) << 16;
}
u64 le64(const std::vector<u8>& b, u32 at) {
  return le32(b, at) | static_cast<u64>(le32(b, at + 4)) << 32;
}

std::vector<u8> not_configured_status() {
  std::vector<u8> r(bmic::UNIT_STATUS_SIZE, 0);
  r[st::unit_status] = 2;
  for (const auto& [at, v] : st::fixed16) r[at] = u8(v), r[at + 1] = u8(v >> 8);
  for (const auto& [at, v] : st::fixed32)
    for (u32 i = 0; i < 4; ++i) r[at + i] = u8(v >> (8 * i));
  return r;
}

bool is_hex_digit(u8 c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

class units_machine : public ztest::driver_machine_test {
 protected:
  void start(const std::function<void()>& before_boot = {}) {
    if (before_boot) before_boot();
    std::vector<std::string> lines = {"board = ahci-6"};
    for (u32 d = 0; d < 6; ++d)
      lines.push_back("drive = 0:" + std::to_string(d) + " size=1G image=drives/d" +
                      std::to_string(d) + ".img serial=UNITDRV" + std::to_string(d));
    boot_and_load(lines, "UNITS_TEST_ECHO");
    if (HasFatalFailure()) return;
    ztest::wait_until_serving(&dev_, &host_);
  }
  void TearDown() override {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    driver_machine_test::TearDown();
  }

  std::string image(u32 d) const { return dir_.path() + "/drives/d" + std::to_string(d) + ".img"; }
  std::vector<u8> drive_specific_on(u32 d) const {
    return ztest::read_image(
        image(d), (DRIVE_BLOCKS - ris_model::RESERVED_BLOCKS + DRIVE_SPECIFIC_SECTOR) * 512, 4096);
  }
  std::vector<u8> stored(u32 d) const {
    return ztest::read_image(dir_.path() + "/drives/d" + std::to_string(d) + ".img",
                             ris_model::image_offset(DRIVE_BLOCKS), ris_model::RECORD_BYTES);
  }

  answer send(const std::vector<u8>& cdb, std::vector<u8> data, bool to_host) {
    answer a;
    a.data = std::move(data);
    std::vector<u8> rec =
        ztest::passthru_record({}, cdb, to_host ? CISS_XFER_READ : CISS_XFER_WRITE,
                               static_cast<u16>(a.data.size()), BUF_UADDR);
    cred_scope who(cred{0, 0, true});
    user_memory_scope mem({{REC_UADDR, rec.data(), rec.size(), true},
                           {BUF_UADDR, a.data.data(), a.data.size(), true}});
    a.rc = chrdev_ioctl(dev_, ZORVA_IOCTL_PASSTHRU, REC_UADDR, false);
    a.status = zbytes::le16(rec.data() + PT_ERROR + 2);
    return a;
  }
  answer read(u8 opcode, u32 unit, u32 size) {
    return send(bmic::cdb(opcode, true, 0, static_cast<u16>(size), static_cast<u8>(unit)),
                std::vector<u8>(size, 0), true);
  }
  answer status(u32 unit, u8 opcode = bmic::OP_SENSE_UNIT_STATUS) {
    return read(opcode, unit, bmic::UNIT_STATUS_SIZE);
  }
  u16 create(u32 unit, bmic::raid_level level, std::vector<u32> drives, u32 signature) {
    bmic::volume_plan p;
    p.level = level;
    p.drives = std::move(drives);
    p.signature = signature;
    p.configured_drives = static_cast<u32>(p.drives.size());
    return send(bmic::cdb(bmic::OP_SET_CONFIG, false, 0, bmic::CONFIG_SIZE, static_cast<u8>(unit)),
                bmic::create_buffer(p), false)
        .status;
  }
  u16 remove(u32 unit, u32 signature) {
    return send(bmic::cdb(bmic::OP_SET_CONFIG, false, 0, bmic::CONFIG_SIZE, static_cast<u8>(unit)),
                bmic::delete_buffer(signature), false)
        .status;
  }
  u16 label(u32 unit, u32 identifier, const std::string& text) {
    std::vector<u8> b(LABEL_SIZE, 0);
    for (u32 i = 0; i < 4; ++i) b[i] = u8(identifier >> (8 * i));
    std::memcpy(&b[4], text.data(), std::min<size_t>(text.size(), 64));
    return send(bmic::cdb(OP_LABEL_UNIT, false, 0, LABEL_SIZE, static_cast<u8>(unit)), b, false)
        .status;
  }

  // Changes the loaded record (unit u's current configuration) under the firmware's lock.
  void poke(u32 u, const std::function<void(ris_rec_view, ris_ld_view)>& change) {
    mrv_guard lock;
    const ris_rec_view rec = ris_view_of(ris_current());
    ASSERT_NE(rec.p, nullptr);
    change(rec, ris_cfg(ris_unit(rec, u)));
  }

  // Types a console line and waits until the log shows `want` after it (or the time-out).
  bool console(const std::string& line, const std::string& want) {
    const u64 mark = klog_last_seq();
    // The console takes one line at a time: a line while the last one is still pending is refused.
    long taken = -1;
    (void)ztest::wait_for([&] { return (taken = proc_write(PROC, line + "\n")) >= 0; }, 10 * HZ,
                          50);
    EXPECT_EQ(taken, static_cast<long>(line.size() + 1)) << line;
    return klog_wait_for(ztest::log_literal(want), 30 * 100, mark);
  }

  file* dev_ = nullptr;
  Scsi_Host* host_ = nullptr;
};

// Units that are not configured (no record yet, above 63, an UNUSED entry) get the default
// replies: the identify reply with identifier all ones, the status reply with state 2, no map and
// only the fixed offsets, the configuration reply with only its fixed fields; the mirror pairs and
// the label are refused.
TEST_F(units_machine, units_that_are_not_configured_get_the_default_replies) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<u8> config_fixed(bmic::CONFIG_SIZE, 0);
  for (const auto& [at, v] :
       std::vector<std::pair<u32, u32>>{{250, 300}, {252, 304}, {254, 308}, {260, 32}, {262, 32}})
    config_fixed[at] = u8(v), config_fixed[at + 1] = u8(v >> 8);
  for (const auto& [at, v] : std::vector<std::pair<u32, u32>>{{256, 372}, {264, 300}})
    for (u32 i = 0; i < 4; ++i) config_fixed[at + i] = u8(v >> (8 * i));
  std::vector<u8> identify_default(ID_UNIT_SIZE, 0);
  for (u32 i = 0; i < 4; ++i) identify_default[idu::identifier + i] = 0xFF;

  auto check = [&](u32 unit, const char* why) {
    SCOPED_TRACE(std::string(why) + ", unit " + std::to_string(unit));
    for (u8 op : {bmic::OP_SENSE_UNIT_STATUS, OP_SENSE_ORIG_UNIT_STATUS}) {
      const answer s = status(unit, op);
      EXPECT_EQ(s.status, CMD_SUCCESS);
      EXPECT_EQ(s.data, not_configured_status()) << "opcode " << int(op);
    }
    for (u8 op : {bmic::OP_SENSE_CONFIG, OP_SENSE_ORIG_CONFIG}) {
      const answer c = read(op, unit, bmic::CONFIG_SIZE);
      EXPECT_EQ(c.status, CMD_SUCCESS);
      EXPECT_EQ(c.data, config_fixed) << "opcode " << int(op);
    }
    for (u8 op : {OP_ID_UNIT, OP_ID_UNIT_EXT}) {
      const answer i = read(op, unit, ID_UNIT_SIZE);
      EXPECT_EQ(i.status, CMD_SUCCESS);
      EXPECT_EQ(i.data, identify_default) << "opcode " << int(op);
    }
    const answer m = read(OP_SENSE_MIRROR_PAIRS, unit, PAIRS_SIZE);
    EXPECT_EQ(m.status, CMD_INVALID);
    EXPECT_EQ(m.data, std::vector<u8>(PAIRS_SIZE, 0)) << "nothing sent";
  };
  check(0, "no record");
  check(130, "no record");
  EXPECT_EQ(label(0, 1, "x"), CMD_INVALID) << "no record to label";

  ASSERT_EQ(create(0, bmic::raid_level::raid0, {0, 1}, 0x0A0B0C0D), CMD_SUCCESS);
  check(130, "above 63");
  check(255, "above 63");
  check(5, "UNUSED");
  check(63, "UNUSED");
  EXPECT_EQ(label(130, 1, "x"), CMD_INVALID);
  // Units 64..127 are refused by the command parser before any handler sees them.
  for (u8 op :
       {bmic::OP_SENSE_UNIT_STATUS, bmic::OP_SENSE_CONFIG, OP_ID_UNIT, OP_SENSE_MIRROR_PAIRS}) {
    const answer refused =
        read(op, 70, op == bmic::OP_SENSE_UNIT_STATUS ? bmic::UNIT_STATUS_SIZE : 16);
    EXPECT_NE(refused.status, CMD_SUCCESS) << "opcode " << int(op);
  }
  // A host buffer shorter than the reply takes its first bytes.
  const answer shorter =
      send(bmic::cdb(bmic::OP_SENSE_UNIT_STATUS, true, 0, 8, 130), std::vector<u8>(8, 0xEE), true);
  const std::vector<u8> full = not_configured_status();
  EXPECT_EQ(shorter.data, std::vector<u8>(full.begin(), full.begin() + 8));
}

// The mirror pairs of a 4-drive RAID 1+0 (the first half of the drive map mirrors the second),
// of a 3-way mirror (every copy names its group), and the refusal for RAID 0 and RAID 5.
TEST_F(units_machine, mirror_pairs_follow_the_drive_map_and_only_mirrors_have_them) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  auto pairs_reply = [](const std::vector<std::pair<u32, u32>>& entries) {
    std::vector<u8> r(PAIRS_SIZE, 0);
    std::vector<u32> e(256, 0);
    for (u32 d = 0; d < 32; ++d) e[d] = d;
    for (const auto& [d, v] : entries) e[d] = v;
    for (u32 d = 0; d < 256; ++d) r[2 * d] = u8(e[d]), r[2 * d + 1] = u8(e[d] >> 8);
    for (u32 d = 0; d < 32; ++d) r[524 + 2 * d] = u8(e[d]), r[525 + 2 * d] = u8(e[d] >> 8);
    r[512] = u8(524), r[513] = u8(524 >> 8), r[514] = 32;
    r[516] = u8(588), r[517] = u8(588 >> 8);
    r[520] = u8(524), r[521] = u8(524 >> 8);
    return r;
  };
  struct mirror_case {
    const char* name;
    bmic::raid_level level;
    std::vector<u32> drives;
    u16 status;
    std::vector<std::pair<u32, u32>> entries;
  };
  using L = bmic::raid_level;
  const std::vector<mirror_case> cases = {
      {"raid10_in_order", L::raid10, {0, 1, 2, 3}, CMD_SUCCESS, {{0, 2}, {2, 0}, {1, 3}, {3, 1}}},
      {"raid10_host_order", L::raid10, {5, 3, 1, 0}, CMD_SUCCESS, {{5, 1}, {1, 5}, {3, 0}, {0, 3}}},
      {"raid1", L::raid1, {4, 2}, CMD_SUCCESS, {{4, 2}, {2, 4}}},
      {"mirror_3way", L::raid1n, {1, 2, 3}, CMD_SUCCESS, {{1, 0}, {2, 0}, {3, 0}}},
      {"raid5", L::raid5, {0, 1, 2}, CMD_INVALID, {}},
      {"raid0", L::raid0, {0, 1}, CMD_INVALID, {}},
  };
  u32 signature = 0x3A110000;
  for (const mirror_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(create(0, c.level, c.drives, ++signature), CMD_SUCCESS);
    const answer m = read(OP_SENSE_MIRROR_PAIRS, 0, PAIRS_SIZE);
    EXPECT_EQ(m.status, c.status);
    if (c.status == CMD_SUCCESS)
      EXPECT_EQ(m.data, pairs_reply(c.entries));
    else
      EXPECT_EQ(m.data, std::vector<u8>(PAIRS_SIZE, 0));
    ASSERT_EQ(remove(0, ++signature), CMD_SUCCESS);
  }
}

// The identify reply of a new unit: its size and level as the record on the drives has them, the
// default label (the record's signature in hexadecimal, the board serial number the record
// carries, four hexadecimal timer digits, zeros), the identifier INQUIRY reports; two units get
// different identifiers of NAA type 6. LABEL_UNIT then changes label and volume identifier, on
// the images too, and also labels an UNUSED entry.
TEST_F(units_machine, identify_shows_the_default_label_and_identifier_and_label_unit_changes_them) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const u32 signature = 0x0000BEEF;  // leading zero digits are written too
  ASSERT_EQ(create(0, bmic::raid_level::raid1, {0, 1}, signature), CMD_SUCCESS);
  ASSERT_EQ(create(1, bmic::raid_level::raid0, {2, 3}, signature + 1), CMD_SUCCESS);
  const std::vector<u8> rec = stored(0);
  const ris_model::decoded m = ris_model::decode(rec.data());
  ASSERT_EQ(m.signature, ris_model::SIGNATURE_TEXT);

  std::vector<std::vector<u8>> identifiers;
  for (u32 unit : {0u, 1u}) {
    SCOPED_TRACE("unit " + std::to_string(unit));
    const answer a = read(unit ? OP_ID_UNIT_EXT : OP_ID_UNIT, unit, ID_UNIT_SIZE);
    ASSERT_EQ(a.status, CMD_SUCCESS);
    const std::vector<u8>& r = a.data;
    EXPECT_EQ(le16(r, idu::block_size), 512);
    EXPECT_EQ(le32(r, idu::blocks32), m.units[unit].blocks);
    EXPECT_EQ(le64(r, idu::block_count), m.units[unit].blocks);
    EXPECT_EQ(r[idu::fault_tolerance], unit ? 0 : 2);
    EXPECT_EQ(le32(r, idu::identifier), 0u) << "no identifier given yet";

    // The label: eight digits of the record's signature at the time of the creation.
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08X", unit ? signature + 1 : signature);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[idu::label]), 8), digits);
    const u32 board_serial_at = 4192;  // the board serial number in the record's controller area
    EXPECT_EQ(std::vector<u8>(r.begin() + idu::label + 8, r.begin() + idu::label + 23),
              std::vector<u8>(rec.begin() + board_serial_at, rec.begin() + board_serial_at + 15));
    for (u32 i = 23; i < 27; ++i)
      EXPECT_TRUE(is_hex_digit(r[idu::label + i])) << "timer digit " << i;
    for (u32 i = 27; i < 64; ++i) EXPECT_EQ(r[idu::label + i], 0) << "label byte " << i;

    const std::vector<u8> id(r.begin() + idu::page83, r.begin() + idu::page83 + 16);
    EXPECT_EQ(id[0], 0x60) << "NAA 6";
    EXPECT_EQ(id[3] & 0x0F, 1);
    EXPECT_EQ(id[4], 0x00);
    EXPECT_EQ(id[5], 0x1C);
    identifiers.push_back(id);
  }
  EXPECT_NE(identifiers[0], identifiers[1]) << "each unit its own identifier";
  EXPECT_EQ(std::vector<u8>(identifiers[0].begin(), identifiers[0].begin() + 4),
            std::vector<u8>(identifiers[1].begin(), identifiers[1].begin() + 4))
      << "one company identifier";

  ASSERT_EQ(label(0, 0x11223344, "Finance mirror"), CMD_SUCCESS);
  ASSERT_EQ(label(3, 0x55667788, "spare entry"), CMD_SUCCESS)
      << "an UNUSED entry takes a label too";
  const answer a = read(OP_ID_UNIT, 0, ID_UNIT_SIZE);
  EXPECT_EQ(le32(a.data, idu::identifier), 0x11223344u) << "in the byte order the host sent it";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&a.data[idu::label])), "Finance mirror");
  EXPECT_EQ(read(OP_ID_UNIT, 3, ID_UNIT_SIZE).data[idu::identifier], 0xFF)
      << "unit 3 still is not configured";
  for (u32 d : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE("drive " + std::to_string(d));
    const std::vector<u8> disk = stored(d);
    const u32 e0 = ris_model::unit_at(0), e3 = ris_model::unit_at(3);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&disk[e0])), "Finance mirror");
    EXPECT_EQ(ris_model::be32(&disk[e0 + 64]), 0x11223344u) << "stored big-endian";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&disk[e3])), "spare entry");
    EXPECT_EQ(ris_model::be32(&disk[e3 + 64]), 0x55667788u);
    EXPECT_TRUE(ris_model::decode(disk.data()).crc_ok());
  }
}

// The reported states: abnormal_volume_state turns every unit that is not FAILED into
// NOT_AVAILABLE, a queued expansion reports NEEDS_EXPAND and a running one EXPANDING (the stored
// state byte following), an unsupported configuration 27; the offsets of the configuration
// reply clamp to 32 bits.
TEST_F(units_machine, abnormal_expanding_and_unsupported_units_report_their_states) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(create(0, bmic::raid_level::raid1, {0, 1}, 0x5A5A0001), CMD_SUCCESS);
  ASSERT_EQ(create(1, bmic::raid_level::raid0, {2, 3}, 0x5A5A0002), CMD_SUCCESS);
  auto states = [&](u32 unit) {
    const answer s = status(unit);
    EXPECT_EQ(s.status, CMD_SUCCESS);
    return std::pair<int, int>{s.data[st::unit_status], s.data[st::stored_state]};
  };
  EXPECT_EQ(states(0), (std::pair<int, int>{0, 0}));

  poke(1, [](ris_rec_view, ris_ld_view c) { c.set<ris_ld::volume_state>(1); });
  RunFlags.abnormal_volume_state.store(1);
  EXPECT_EQ(states(0), (std::pair<int, int>{11, 11})) << "NOT_AVAILABLE";
  EXPECT_EQ(states(1), (std::pair<int, int>{1, 1})) << "FAILED stays FAILED";
  RunFlags.abnormal_volume_state.store(0);
  poke(1, [](ris_rec_view, ris_ld_view c) { c.set<ris_ld::volume_state>(0); });

  poke(0, [](ris_rec_view r, ris_ld_view) {
    r.set<ris_arr::expand_pending_count>(1);
    r.set<ris_arr::expand_pending_list>(0, 0);
    r.set<ris_arr::expand_running>(0);
  });
  EXPECT_EQ(states(0), (std::pair<int, int>{12, 12})) << "NEEDS_EXPAND";
  poke(0, [](ris_rec_view r, ris_ld_view) { r.set<ris_arr::expand_running>(1); });
  EXPECT_EQ(states(0), (std::pair<int, int>{10, 10})) << "EXPANDING";
  EXPECT_EQ(states(1), (std::pair<int, int>{0, 0})) << "another unit's expansion";
  EXPECT_EQ(
      read(bmic::OP_SENSE_CONFIG, 0, bmic::CONFIG_SIZE).data[bmic::cfg::CONFIGURATION_FLAGS] & 0x02,
      0x02);
  // While the expansion is pending the original status is the pre-expansion layout's.
  poke(0, [](ris_rec_view r, ris_ld_view c) {
    const ris_ld_view old = ris_old_cfg(ris_unit(r, 0));
    std::memcpy(old.p, c.p, ris_ld::SIZE);
    old.set<ris_ld::drive_state>(1, member_state::failed);
  });
  EXPECT_EQ(le32(status(0, OP_SENSE_ORIG_UNIT_STATUS).data, st::failed), 1u << 1)
      << "old_cfg: member 1 failed";
  EXPECT_EQ(le32(status(0).data, st::failed), 0u) << "cfg: every member good";
  poke(0, [](ris_rec_view r, ris_ld_view) {
    ris_old_cfg(ris_unit(r, 0)).set<ris_ld::drive_state>(1, member_state::good);
  });
  poke(0, [](ris_rec_view r, ris_ld_view) {
    r.set<ris_arr::expand_pending_count>(0);
    r.set<ris_arr::expand_pending_list>(0, 0xFF);
    r.set<ris_arr::expand_running>(0);
  });
  EXPECT_EQ(states(0), (std::pair<int, int>{0, 0}));
  EXPECT_EQ(read(OP_SENSE_ORIG_CONFIG, 0, bmic::CONFIG_SIZE).data,
            read(bmic::OP_SENSE_CONFIG, 0, bmic::CONFIG_SIZE).data)
      << "without an expansion the original configuration is the current one";

  poke(1, [](ris_rec_view, ris_ld_view c) { c.set<ris_ld::miscellaneous_unit_flags>(1); });
  EXPECT_EQ(states(1), (std::pair<int, int>{27, 0}))
      << "a configuration this controller does not support";
  poke(1, [](ris_rec_view, ris_ld_view c) { c.set<ris_ld::miscellaneous_unit_flags>(0); });

  // Offsets at and above the 32-bit limit.
  for (const u64 offset : {0xFFFFFFFEull, 0xFFFFFFFFull, 1ull << 32}) {
    SCOPED_TRACE(offset);
    poke(1, [&](ris_rec_view, ris_ld_view c) {
      c.set<ris_ld::offset_to_data>(offset);
      c.set<ris_ld::blocks_per_drive>(offset + 1);
    });
    const std::vector<u8> r = read(bmic::OP_SENSE_CONFIG, 1, bmic::CONFIG_SIZE).data;
    EXPECT_EQ(le32(r, bmic::cfg::OFFSET_TO_DATA), offset < 0xFFFFFFFF ? offset : 0xFFFFFFFFu);
    EXPECT_EQ(le64(r, bmic::cfg::EXT_OFFSET_TO_DATA), offset);
    EXPECT_EQ(le32(r, bmic::cfg::BLOCKS_PER_DRIVE), 0xFFFFFFFFu);
    EXPECT_EQ(le64(r, bmic::cfg::EXT_BLOCKS_PER_DRIVE), offset + 1);
  }
}

// A rebuild running on a mirror: the target's percentage from the blocks left, the blocks left
// in both widths and the target in its three places; a layout without blocks and a target outside
// the maps change nothing they should not. A failed member served by a rebuilding active spare:
// the member in the failed map, the spare in the active-spare and rebuilding maps and the lists.
TEST_F(units_machine, rebuild_progress_and_an_active_spare_are_reported) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(create(0, bmic::raid_level::raid1, {0, 1}, 0x7B7B0001), CMD_SUCCESS);
  const ris_model::decoded m = ris_model::decode(stored(0).data());
  const u64 per_drive = m.units[0].blocks_per_drive;
  ASSERT_GT(per_drive, 0u);
  std::vector<u8> empty_layout(ris_ld::SIZE, 0);

  struct progress_case {
    const char* name;
    u8 drive;
    u64 left;
    bool empty_layout;
    int percent;  // of the target; -1: no entry written
    u64 reported_left;
  };
  const std::vector<progress_case> cases = {
      {"a quarter left", 1, per_drive / 4, false, 75, per_drive / 4},
      {"nothing done", 1, per_drive, false, 0, per_drive},
      {"more left than the drive holds", 1, per_drive * 2, false, 0, per_drive},
      {"a layout without blocks", 1, 10, true, 100, 0},
      {"a target outside the maps", 40, 10, false, -1, 0},
  };
  for (const progress_case& c : cases) {
    SCOPED_TRACE(c.name);
    poke(0, [&](ris_rec_view, ris_ld_view cfg) {
      cfg.set<ris_ld::volume_state>(5);
      cfg.set<ris_ld::drive_state>(1, member_state::rebuild);
      rp.drive_rebuilding = c.drive;
      rp.big_blocks_left_to_rebuild = c.left;
      rp_logical = c.empty_layout ? empty_layout.data() : cfg.p;
      IoPathVars.rebuild_running.store(1);
    });
    const std::vector<u8> r = status(0).data;
    poke(0, [&](ris_rec_view, ris_ld_view) {
      IoPathVars.rebuild_running.store(0);
      rp.drive_rebuilding = REBUILD_NO_DRIVE;
      rp_logical = nullptr;
    });
    EXPECT_EQ(r[st::unit_status], 5);
    EXPECT_EQ(r[st::percentages + 0], 100) << "the good member";
    EXPECT_EQ(le32(r, st::rebuilding), 1u << 1);
    EXPECT_EQ(le32(r, st::rebuilding_ext), 1u << 1);
    if (c.percent < 0) {
      EXPECT_EQ(r[st::percentages + 1], 0);
      EXPECT_EQ(r[st::rebuild_drive_987], 0);
      EXPECT_EQ(le64(r, st::blocks_left), 0u);
      continue;
    }
    EXPECT_EQ(r[st::percentages + 1], c.percent);
    EXPECT_EQ(le64(r, st::blocks_left), c.reported_left);
    EXPECT_EQ(le32(r, st::blocks_left_32), c.reported_left);
    EXPECT_EQ(r[st::rebuild_drive_987], 1);
    EXPECT_EQ(r[st::rebuild_drive_425], 1);
    EXPECT_EQ(le16(r, st::rebuild_drive_1002), 1);
  }

  // Member 1 failed, spare 5 stands in and is being rebuilt.
  poke(0, [](ris_rec_view, ris_ld_view c) {
    c.set<ris_ld::volume_state>(3);
    c.set<ris_ld::drive_state>(1, member_state::failed);
    c.set<ris_ld::spare_map>(1, 5);
    c.set<ris_ld::drive_state>(5, member_state::rebuild);
  });
  const std::vector<u8> r = status(0).data;
  for (u32 at : {st::failed, st::failed_ext}) EXPECT_EQ(le32(r, at), 1u << 1);
  for (u32 at : {st::active_spare, st::active_spare_ext}) EXPECT_EQ(le32(r, at), 1u << 5);
  for (u32 at : {st::rebuilding, st::rebuilding_ext}) EXPECT_EQ(le32(r, at), 1u << 5);
  EXPECT_EQ(r[st::spare_to_member + 5], 1);
  EXPECT_EQ(le16(r, st::spare_to_member_ext + 2 * 5), 1);
  EXPECT_EQ(r[st::percentages + 0], 100);
  EXPECT_EQ(r[st::percentages + 1], 0);
  // Paths and offline drives: these drives have one path each, so the unit has lost redundancy
  // (byte 1027 bit 0x02) and every present member and the active spare count as single-path.
  EXPECT_EQ(r[1027] & 0x02, 0x02);
  EXPECT_EQ(le32(r, 1028), (1u << 0) | (1u << 1) | (1u << 5))
      << "both members and the active spare, all present";
  EXPECT_EQ(le32(r, 1232), le32(r, 1028));
  EXPECT_EQ(le32(r, 1236), 0u) << "no drive offline";
  drive_parms* d0 = drive_record(0);
  ASSERT_NE(d0, nullptr);
  poke(0, [&](ris_rec_view, ris_ld_view) { d0->offline = 1; });
  const std::vector<u8> offline = status(0).data;
  poke(0, [&](ris_rec_view, ris_ld_view) { d0->offline = 0; });
  EXPECT_EQ(le32(offline, 1236), 1u << 0) << "drive 0 offline";

  // A spare map naming a device outside the maps is left out, not written past the reply.
  poke(0, [](ris_rec_view, ris_ld_view c) { c.set<ris_ld::spare_map>(1, 200); });
  const std::vector<u8> out = status(0).data;
  EXPECT_EQ(le32(out, st::active_spare), 0u);
  EXPECT_EQ(out.size(), bmic::UNIT_STATUS_SIZE);
}

// The monitor's rule table on drive 0 (no accelerated I/O in this system: a = 0), each case with
// the firmware's queue depth q, the drive's commands in flight f and its total limit L; then the
// background task's round with the monitor switched on.
TEST_F(units_machine, the_queue_depth_monitor_follows_its_rule_table) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  struct qd_case {
    u16 limit, q;
    u32 f;
    bool changed;
    u16 after;
  };
  const std::vector<qd_case> cases = {
      {32, 20, 30, true, 16},   // L - a above q + 8: up by 4, at most L / 2
      {64, 20, 0, true, 24},    // up by 4
      {32, 16, 40, true, 8},    // over the limit and q at most 17: 8
      {32, 40, 40, true, 20},   // over the limit: halved
      {30, 24, 10, false, 24},  // room enough: unchanged
      {30, 24, 25, true, 20},   // little room: down by 4
      {16, 10, 10, true, 8},    // little room: down by 4, not below 8
  };
  drive_parms* d = drive_record(0);
  ASSERT_NE(d, nullptr);
  ASSERT_TRUE(d->drive_present);
  const drive_parms saved = *d;
  for (const qd_case& c : cases) {
    SCOPED_TRACE("L=" + std::to_string(c.limit) + " q=" + std::to_string(c.q) +
                 " f=" + std::to_string(c.f));
    bool changed = false;
    u16 after = 0;
    const u64 mark = klog_last_seq();
    {
      mrv_guard lock;
      d->accel_io_path_enabled = 1;
      d->write_cache_is_enabled = 1;
      d->wce_queue_depth_limit = c.limit;
      d->wcd_queue_depth_limit = 1;
      d->bmic_qdepth_limit = 32;
      d->qdepth_limit = c.q;
      pal_drive_io[0].outstanding.fetch_add(c.f);
      changed = check_hiwatt_qdepth_settings(0);
      pal_drive_io[0].outstanding.fetch_sub(c.f);
      after = d->qdepth_limit;
    }
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(after, c.after);
    char line[96];
    std::snprintf(line, sizeof line, "  D000: hiwatt=0/32, fw=%u/%u, total=%u/%u (WCE=1)", c.f,
                  c.after, c.f, c.limit);
    EXPECT_TRUE(klog_wait_for(ztest::log_literal(line), 100, mark)) << line;
  }
  {
    mrv_guard lock;
    d->accel_io_path_enabled = 0;
    EXPECT_FALSE(check_hiwatt_qdepth_settings(0)) << "no accelerated path";
    d->accel_io_path_enabled = 1;
    EXPECT_FALSE(check_hiwatt_qdepth_settings(300)) << "no such drive";
    d->wce_queue_depth_limit = 64;
    d->qdepth_limit = 20;
  }
  const u64 mark = klog_last_seq();
  monitor_hiwatt_queue_depth_usage = 1;
  EXPECT_TRUE(klog_wait_for("  D000: hiwatt=0/32, fw=[0-9]+/24, total=[0-9]+/64 \\(WCE=1\\)",
                            30 * 100, mark))
      << "the background task's round";
  monitor_hiwatt_queue_depth_usage = 0;
  msleep(1000);  // the round under way ends
  {
    mrv_guard lock;
    d->accel_io_path_enabled = saved.accel_io_path_enabled;
    d->write_cache_is_enabled = saved.write_cache_is_enabled;
    d->wce_queue_depth_limit = saved.wce_queue_depth_limit;
    d->wcd_queue_depth_limit = saved.wcd_queue_depth_limit;
    d->bmic_qdepth_limit = saved.bmic_qdepth_limit;
    d->qdepth_limit = saved.qdepth_limit;
  }
}

// `test raid_offload`: its usage, the unit's request bit on the drives and in SENSE_CONFIG,
// nothing for a unit above 63 or an UNUSED one, and the controller's switch.
TEST_F(units_machine, the_raid_offload_test_command_sets_the_request_bits) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(console("test raid_offload", "   Usage: test raid_offload hba <0/1>"));
  EXPECT_TRUE(console("test raid_offload unit=0 1", "Done!")) << "no record yet";
  ASSERT_EQ(create(0, bmic::raid_level::raid0, {0, 1}, 0x0FF10AD0), CMD_SUCCESS);
  const u32 more_unit_flags = ris_model::unit_at(0) + ris_model::CFG + 494;
  auto offload_bit_on_drives = [&](u32 unit) {
    const std::vector<u8> disk = stored(0);
    return (disk[ris_model::unit_at(unit) + ris_model::CFG + 494] & 0x08) != 0;
  };
  auto wait_bit = [&](bool want) {
    (void)ztest::wait_for([&] { return offload_bit_on_drives(0) == want; }, 30 * HZ, 100);
    return offload_bit_on_drives(0) == want;
  };
  EXPECT_FALSE(offload_bit_on_drives(0));
  ASSERT_TRUE(console("test raid_offload unit=0 1 force", "test raid_offload unit=0 1 force"));
  EXPECT_TRUE(wait_bit(true)) << "saved on the members";
  EXPECT_EQ(read(bmic::OP_SENSE_CONFIG, 0, bmic::CONFIG_SIZE).data[26] & 0x08, 0x08);
  ASSERT_TRUE(console("test raid_offload unit=0 0", "test raid_offload unit=0 0"));
  EXPECT_TRUE(wait_bit(false));
  EXPECT_EQ(read(bmic::OP_SENSE_CONFIG, 0, bmic::CONFIG_SIZE).data[26] & 0x08, 0);

  const std::vector<u8> before = stored(0);
  ASSERT_TRUE(console("test raid_offload unit=70 1", "test raid_offload unit=70 1"));
  ASSERT_TRUE(console("test raid_offload unit=3 1", "test raid_offload unit=3 1"));
  msleep(1000);
  EXPECT_EQ(stored(0), before) << "no unit 70, unit 3 UNUSED: nothing changed nor saved";
  EXPECT_EQ(stored(0)[more_unit_flags] & 0x08, 0);

  EXPECT_FALSE(hba_ioaccel_allowed);
  ASSERT_TRUE(console("test raid_offload hba 1", "test raid_offload hba 1"));
  (void)ztest::wait_for([] { return hba_ioaccel_allowed != 0; }, HZ);
  EXPECT_TRUE(hba_ioaccel_allowed);
  ASSERT_TRUE(console("test raid_offload hba 0", "test raid_offload hba 0"));
  (void)ztest::wait_for([] { return hba_ioaccel_allowed == 0; }, HZ);
  EXPECT_FALSE(hba_ioaccel_allowed);
}

// The drive-specific record as the Part's byte table gives it: check value over bytes 4..63,
// signature, version, valid length, drive, the three bandwidth words, zeros.
std::vector<u8> drive_specific_model(u32 drive, u32 reading, u32 test_state, u32 rate,
                                     u32 version = 2) {
  std::vector<u8> r(4096, 0);
  auto put = [&](u32 at, u32 v) {
    for (u32 i = 0; i < 4; ++i) r[at + i] = u8(v >> (8 * i));
  };
  put(4, 12345), put(8, version), put(12, 64), put(16, drive), put(32, reading),
      put(36, test_state), put(40, rate);
  put(0, static_cast<u32>(::crc32(0, r.data() + 4, 60)));
  return r;
}

// `ris set_bandwidth`, `show_drive_specific`, `show_bandwidth` and `clear_all_bandwidth`: the
// record written on a configured drive only, shown back, refused for drives that are not there or
// not configured, and found invalid when its version is not 2 although its check value is good.
TEST_F(units_machine, the_drive_specific_record_is_written_shown_and_checked) {
  start([this] {
    // Drive 2 holds a record of version 1 from before.
    std::filesystem::create_directories(dir_.path() + "/drives");
    std::ofstream f(image(2), std::ios::binary);
    const std::vector<u8> old = drive_specific_model(2, 7, 7, 7, 1);
    f.seekp(static_cast<std::streamoff>(
        (DRIVE_BLOCKS - ris_model::RESERVED_BLOCKS + DRIVE_SPECIFIC_SECTOR) * 512));
    f.write(reinterpret_cast<const char*>(old.data()), static_cast<std::streamsize>(old.size()));
    f.seekp(static_cast<std::streamoff>(DRIVE_BLOCKS * 512 - 1));
    f.put(0);
  });
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(create(0, bmic::raid_level::raid1, {0, 1}, 0x0D5E0001), CMD_SUCCESS);
  const std::vector<u8> zeros(4096, 0);

  EXPECT_TRUE(
      console("ris set_bandwidth 1",
              "   Usage: ris set_bandwidth <drive> <bandwidth> <test_state> <link_limiting_rate>"));
  EXPECT_TRUE(console("ris set_bandwidth 1 1200 3 6", "ris set_bandwidth 1 1200 3 6"));
  std::vector<u8> got;
  (void)ztest::wait_for([&] { return (got = drive_specific_on(1)) != zeros; }, 30 * HZ, 100);
  EXPECT_EQ(got, drive_specific_model(1, 1200, 3, 6)) << "drive 1's record";
  EXPECT_TRUE(console("ris show_drive_specific 1", "link_limiting_rate"));
  const u64 mark = klog_last_seq();
  EXPECT_TRUE(console("ris show_bandwidth 1", "ris show_bandwidth 1"));
  // The decoded results that would end the line are the bandwidth test's, which this system lacks:
  // the text shows with the next line.
  EXPECT_TRUE(console("ris set_bandwidth 4 1 1 1", "drive specific write failed, status:-2"))
      << "not configured";
  EXPECT_TRUE(klog_wait_for("Drive Specific RIS: ", 100, mark));
  EXPECT_TRUE(console("ris show_bandwidth 300", "300 is greater than MAX_PHYSICAL_DRIVES 255"));
  EXPECT_TRUE(console("ris show_drive_specific 40", "D040 is not present"));
  EXPECT_TRUE(console("ris show_drive_specific 2", "Drive Specific data was invalid on D002"));
  EXPECT_TRUE(console("ris show_bandwidth", "   Usage: ris show_bandwidth <drive>"));

  EXPECT_TRUE(console("ris clear_all_bandwidth", "ris clear_all_bandwidth"));
  (void)ztest::wait_for(
      [&] { return (got = drive_specific_on(1)) == drive_specific_model(1, 0, 0, 0); }, 30 * HZ,
      100);
  EXPECT_EQ(got, drive_specific_model(1, 0, 0, 0)) << "cleared on the member";
  EXPECT_EQ(drive_specific_on(0), drive_specific_model(0, 0, 0, 0))
      << "cleared on the other member";
  EXPECT_EQ(drive_specific_on(4), zeros) << "an unconfigured drive is not written";
  EXPECT_EQ(drive_specific_on(2), drive_specific_model(2, 7, 7, 7, 1))
      << "nor is drive 2, not configured either";
}

}  // namespace

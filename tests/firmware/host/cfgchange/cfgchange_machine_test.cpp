// The configuration changes besides SET_CONFIG, sent through the driver's pass-through ioctl as a
// host tool sends them (requests from tools/bmic): the unit order, the mirror split, accepting
// returned media, failing a drive and the state bypass. What each change leaves is read off the
// drive images with the test's own record model (the unit entries, their layouts, the unit
// bitmaps), and the split-off volumes are read through the SCSI host.
#include <algorithm>
#include <array>
#include <functional>
#include <ostream>
#include <cstring>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "config_buffer.h"
#include "config_change.h"
#include "controller_access.h"
#include "driver_machine.h"
#include "emu/machine/machine_ahci.h"
#include "firmware/io/io_tasks.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "glue/ioctl.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"
#include "interface/ciss_codes.h"
#include "kernel/chrdev.h"
#include "kernel/log.h"
#include "kernel/scsi.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "ris_decoder.h"
#include "ztest.h"

namespace {

constexpr u64 REC_UADDR = 0x10000000, BUF_UADDR = 0x20000000;
constexpr u64 DRIVE_BLOCKS = (1ull << 30) / 512;
constexpr u64 RESERVED_BLOCKS = 65536;
constexpr u64 MEMBER_BLOCKS = DRIVE_BLOCKS - RESERVED_BLOCKS;
constexpr u32 DRIVES = 6;
constexpr u32 ABSENT_DRIVE = 7;
constexpr u16 CS_SUCCESS = CISS_CMD_SUCCESS;
constexpr u16 CS_INVALID = CISS_CMD_INVALID;       // request status 16
constexpr u16 CS_FAILED = CISS_CMD_TARGET_STATUS;  // request status 4

// ---- the test's own reading of the record, from its byte table --------------------------------
namespace rec {
constexpr u32 CACHE_DISABLE_MAP = 4724, LOST_POSTED_DATA_MAP = 4756,
              EXPAND_FAILED_MAP = 25528;  // u32 x 2, big-endian
constexpr u32 LABEL = 0,
              IDENTIFIER = 64;  // in a unit entry; the identifier big-endian on the drive
constexpr u32 LD_SPLIT_CONFIG_SIG = 608, LD_RAID1 = 868, LD_PAGE_83 = 588;
constexpr u32 LABEL_BYTES = 64;

bool unit_bit(const std::vector<u8>& disk, u32 map, u32 u) {
  return (ris_model::be32(disk.data() + map + 4 * (u / 32)) >> (u % 32)) & 1;
}
std::vector<u8> entry(const std::vector<u8>& disk, u32 u) {
  const u8* p = disk.data() + ris_model::unit_at(u);
  return std::vector<u8>(p, p + ris_model::UNIT_BYTES);
}
std::string label(const std::vector<u8>& disk, u32 u) {
  const char* p = reinterpret_cast<const char*>(disk.data() + ris_model::unit_at(u) + LABEL);
  return std::string(p, strnlen(p, LABEL_BYTES));
}
u32 identifier(const std::vector<u8>& disk, u32 u) {
  return ris_model::be32(disk.data() + ris_model::unit_at(u) + IDENTIFIER);
}
u32 unit_signature(const std::vector<u8>& disk, u32 u) {
  return ris_model::be32(disk.data() + ris_model::cfg_at(u) + ris_model::ld::UNIT_SIGNATURE);
}
u32 split_signature(const std::vector<u8>& disk, u32 u) {
  return ris_model::be32(disk.data() + ris_model::cfg_at(u) + LD_SPLIT_CONFIG_SIG);
}
std::vector<u8> page83(const std::vector<u8>& disk, u32 u) {
  const u8* p = disk.data() + ris_model::cfg_at(u) + LD_PAGE_83;
  return std::vector<u8>(p, p + 16);
}
}  // namespace rec

std::vector<u8> pattern(size_t bytes, u32 seed) {
  std::vector<u8> b(bytes);
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<u8>((i * 151 + seed * 13 + i / 512) & 0xFF);
  return b;
}

struct answer {
  int rc = 0;
  u16 status = 0xFFFF;
};

class cfgchange_machine : public ztest::driver_machine_test {
 protected:
  // Drives 0..5 of 1 GiB on connector 0, blank image files.
  void start() {
    std::vector<std::string> lines = {"board = ahci-6"};
    for (u32 d = 0; d < DRIVES; ++d)
      lines.push_back("drive = 0:" + std::to_string(d) + " size=1G image=drives/d" +
                      std::to_string(d) + ".img serial=CHGDRV" + std::to_string(d));
    log_mark_ = klog_last_seq();
    boot_and_load(lines, "CFGCHANGE_TEST_ECHO");
    if (HasFatalFailure()) return;
    (void)ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ);
    ASSERT_TRUE(parse_ready_to_accept_cmd.load());
    dev_ = ztest::wait_for_controller_device();
    ASSERT_NE(dev_, nullptr);
    host_ = ztest::first_scsi_host();
    ASSERT_NE(host_, nullptr);
    (void)ztest::wait_for([this] { return scsi_scan_done(host_); }, 10 * HZ);
  }
  void TearDown() override {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    driver_machine_test::TearDown();
  }

  std::string image(u32 d) const { return dir_.path() + "/drives/d" + std::to_string(d) + ".img"; }
  std::vector<u8> read_at(u32 d, u64 offset, size_t length) const {
    return ztest::read_image(image(d), offset, length);
  }
  std::vector<u8> stored(u32 d) const {
    return read_at(d, (DRIVE_BLOCKS - RESERVED_BLOCKS + ris_model::RECORD_SECTOR) * 512,
                   ris_model::RECORD_BYTES);
  }

  answer send(u8 opcode, u32 unit, std::vector<u8> data, u32 block = 0) {
    answer a;
    const u16 n = static_cast<u16>(data.size());
    std::vector<u8> rec =
        ztest::passthru_record({}, bmic::cdb(opcode, false, block, n, static_cast<u8>(unit)),
                               n ? CISS_XFER_WRITE : CISS_XFER_NONE, n, BUF_UADDR);
    if (data.empty()) data.push_back(0);
    cred_scope who(cred{0, 0, true});
    user_memory_scope mem(
        {{REC_UADDR, rec.data(), rec.size(), true}, {BUF_UADDR, data.data(), data.size(), true}});
    a.rc = chrdev_ioctl(dev_, ZORVA_IOCTL_PASSTHRU, REC_UADDR, false);
    a.status = zbytes::le16(rec.data() + PT_ERROR + 2);
    return a;
  }
  answer set_config(u32 unit, const std::vector<u8>& buffer) {
    return send(bmic::OP_SET_CONFIG, unit, buffer);
  }
  std::vector<u8> read_reply(u8 opcode, u32 unit, u32 length) {
    std::vector<u8> data(length, 0);
    std::vector<u8> rec = ztest::passthru_record(
        {}, bmic::cdb(opcode, true, 0, static_cast<u16>(length), static_cast<u8>(unit)),
        CISS_XFER_READ, static_cast<u16>(length), BUF_UADDR);
    cred_scope who(cred{0, 0, true});
    user_memory_scope mem(
        {{REC_UADDR, rec.data(), rec.size(), true}, {BUF_UADDR, data.data(), data.size(), true}});
    EXPECT_EQ(chrdev_ioctl(dev_, ZORVA_IOCTL_PASSTHRU, REC_UADDR, false), 0);
    return data;
  }
  bmic::unit_config sense(u32 unit) {
    bmic::unit_config c;
    EXPECT_TRUE(
        bmic::decode_config(read_reply(bmic::OP_SENSE_CONFIG, unit, bmic::CONFIG_SIZE), &c));
    EXPECT_TRUE(bmic::decode_unit_status(
        read_reply(bmic::OP_SENSE_UNIT_STATUS, unit, bmic::UNIT_STATUS_SIZE), &c));
    return c;
  }

  std::vector<scsi_device*> disks() {
    ztest::revalidate_volumes(host_, dev_);
    std::vector<scsi_device*> out;
    for (scsi_device* d : ztest::scsi_devices_of(host_))
      if (d->type == 0) out.push_back(d);
    return out;
  }

  bool logged(const std::string& text) const {
    for (const klog_line& l : klog_lines_since(log_mark_))
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }

  // The record bytes of every drive, to hold against the drives after a refusal.
  std::vector<std::vector<u8>> all_records() const {
    std::vector<std::vector<u8>> r;
    for (u32 d = 0; d < DRIVES; ++d) r.push_back(stored(d));
    return r;
  }

  file* dev_ = nullptr;
  Scsi_Host* host_ = nullptr;
  u64 log_mark_ = 0;
};

bmic::volume_plan plan(bmic::raid_level level, std::vector<u32> drives, u32 signature,
                       u64 blocks = 0) {
  bmic::volume_plan s;
  s.level = level;
  s.drives = std::move(drives);
  s.blocks = blocks;
  s.signature = signature;
  s.configured_drives = DRIVES;
  return s;
}

// ---- REORDER_UNITS ---------------------------------------------------------------------------

// Three units on their own drives, each with a label, an identifier and a bit in a record bitmap
// of its own, so that every piece that must move with a unit is told apart.
struct three_units {
  static constexpr u32 SIGNATURE = 0x0DE50000;
  static const char* label_of(u32 u) {
    static const char* labels[] = {"first volume", "second volume", "third volume"};
    return labels[u];
  }
};

void make_three_units(cfgchange_machine* t,
                      const std::function<answer(u32, const std::vector<u8>&)>& set_config) {
  using L = bmic::raid_level;
  ASSERT_EQ(
      set_config(0, bmic::create_buffer(plan(L::raid1, {0, 1}, three_units::SIGNATURE + 1))).status,
      CS_SUCCESS);
  ASSERT_EQ(
      set_config(1, bmic::create_buffer(plan(L::raid0, {2}, three_units::SIGNATURE + 2))).status,
      CS_SUCCESS);
  ASSERT_EQ(
      set_config(2, bmic::create_buffer(plan(L::raid0, {3, 4}, three_units::SIGNATURE + 3))).status,
      CS_SUCCESS);
  (void)t;
}

struct reorder_case {
  const char* name;
  std::vector<u8> request;
  std::array<u32, 3>
      becomes;  // becomes[k]: the old unit now numbered k (k 0..2); empty order: refused
  bool refused;
};

void PrintTo(const reorder_case& c, std::ostream* os) { *os << c.name; }

std::vector<reorder_case> reorder_cases() {
  std::vector<u8> repeated = bmic::reorder_request({0, 0, 2});
  std::vector<u8> above = bmic::reorder_request({64, 1, 0});
  // A long list whose end lies past the buffer: the short form (the identity) is taken instead.
  std::vector<u8> long_short = bmic::reorder_request({1, 0, 2});
  zbytes::put_le16(long_short.data() + bmic::ORDER_LONG_OFFSET, bmic::ORDER_HEADER_SIZE);
  zbytes::put_le16(long_short.data() + bmic::ORDER_LONG_COUNT, 3);
  std::vector<u32> long_order = {2, 0, 1};
  for (u32 k = 3; k < 40; ++k) long_order.push_back(k);
  std::vector<u8> long_3(bmic::ORDER_HEADER_SIZE + 6, 0);
  for (u32 k = 0; k < bmic::ORDER_SHORT_ENTRIES; ++k) long_3[k] = static_cast<u8>(k);
  zbytes::put_le16(long_3.data() + bmic::ORDER_LONG_OFFSET, bmic::ORDER_HEADER_SIZE);
  zbytes::put_le16(long_3.data() + bmic::ORDER_LONG_COUNT, 3);
  for (u32 k = 0; k < 3; ++k)
    zbytes::put_le16(long_3.data() + bmic::ORDER_HEADER_SIZE + 2 * k, long_order[k]);
  return {
      {"short_form_swaps_units_0_and_1", bmic::reorder_request({1, 0}), {1, 0, 2}, false},
      {"long_form_of_three_entries", long_3, {2, 0, 1}, false},
      {"long_form_of_forty_entries", bmic::reorder_request(long_order), {2, 0, 1}, false},
      {"long_list_past_the_buffer_falls_back_to_the_short_form", long_short, {1, 0, 2}, false},
      {"a_repeated_entry", repeated, {0, 1, 2}, true},
      {"an_entry_above_63", above, {0, 1, 2}, true},
  };
}

// Each order on a fresh machine: the entries (label, identifier, both layouts, byte for byte as
// the drives held them), the unit bitmaps and the media-exchanged bytes go with their units; a
// refused order leaves every drive's record as it was.
class reorder_machine : public cfgchange_machine,
                        public ::testing::WithParamInterface<reorder_case> {};

TEST_P(reorder_machine, moves_each_unit_with_everything_that_belongs_to_it) {
  {
    const reorder_case& c = GetParam();
    start();
    ASSERT_FALSE(HasFatalFailure());
    make_three_units(this, [this](u32 u, const std::vector<u8>& b) { return set_config(u, b); });
    ASSERT_FALSE(HasFatalFailure());
    {
      // Unit 0's posted data was lost, unit 1 does not cache, unit 2's expansion could not
      // resume; each unit has a label and an identifier of its own.
      mrv_guard lock;
      const ris_rec_view r = ris_view_of(ris_current());
      r.set<ris_ctlr::lost_posted_data_map>(0, 1u << 0);
      r.set<ris_ctlr::cache_disable_map>(0, 1u << 1);
      r.set<ris_arr::expand_failed_map>(0, 1u << 2);
      for (u32 u = 0; u < 3; ++u) {
        const ris_lu_view e = ris_unit(r, u);
        if (!e) continue;
        std::memset(e.at<ris_lu::volume_label>(), 0, ris_lu::volume_label::size);
        std::memcpy(e.at<ris_lu::volume_label>(), three_units::label_of(u),
                    std::strlen(three_units::label_of(u)));
        e.set<ris_lu::volume_identifier>(0x1D000000 + u);
      }
    }
    // Saved by a command that changes no OK unit: the state bypass of every unit.
    ASSERT_EQ(send(bmic::OP_BYPASS_UNIT_STATE, 0, {}).status, CS_SUCCESS);
    rebuild_progress saved_rp{};
    u8* saved_rp_logical = nullptr;
    {
      // Run-time only (never saved), and taken by any recomputation: marked last. The rebuild
      // record names unit 0 as a running rebuild would.
      mrv_guard lock;
      sldd[1].media_exchanged = 1;
      saved_rp = rp;
      saved_rp_logical = rp_logical;
      rp.unit = 0;
      rp_logical = get_current_logical_data(0);
    }
    const std::vector<std::vector<u8>> before = all_records();
    ASSERT_EQ(rec::label(before[0], 1), "second volume");

    const answer a = send(bmic::OP_REORDER_UNITS, 0, c.request);
    ASSERT_EQ(a.rc, 0);
    if (c.refused) {
      EXPECT_EQ(a.status, CS_INVALID);
      EXPECT_EQ(all_records(), before) << "a refused order changes no drive's record";
      mrv_guard lock;
      EXPECT_EQ(sldd[1].media_exchanged, 1);
      EXPECT_EQ(sldd[0].media_exchanged, 0);
      EXPECT_EQ(rp.unit, 0);
      EXPECT_EQ(rp_logical, get_current_logical_data(0));
    } else {
      EXPECT_EQ(a.status, CS_SUCCESS);
      const u32 bits[3][3] = {
          {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};  // [old unit][map]: lost, cache-off, expansion
      for (u32 d : {0u, 2u, 3u}) {
        SCOPED_TRACE("drive " + std::to_string(d));
        const std::vector<u8> after = stored(d);
        const ris_model::decoded m = ris_model::decode(after.data());
        EXPECT_TRUE(m.crc_ok());
        EXPECT_EQ(m.unit_count, 3);
        for (u32 k = 0; k < 3; ++k) {
          const u32 e = c.becomes[k];
          SCOPED_TRACE("new unit " + std::to_string(k) + " was " + std::to_string(e));
          EXPECT_EQ(rec::entry(after, k), rec::entry(before[0], e)) << "the whole entry moved";
          EXPECT_EQ(rec::label(after, k), three_units::label_of(e));
          EXPECT_EQ(rec::identifier(after, k), 0x1D000000 + e);
          EXPECT_EQ(rec::unit_bit(after, rec::LOST_POSTED_DATA_MAP, k), bits[e][0] != 0);
          EXPECT_EQ(rec::unit_bit(after, rec::CACHE_DISABLE_MAP, k), bits[e][1] != 0);
          EXPECT_EQ(rec::unit_bit(after, rec::EXPAND_FAILED_MAP, k), bits[e][2] != 0);
        }
        EXPECT_EQ(m.units[3].state, 2) << "unit 3 stays unused";
      }
      mrv_guard lock;
      for (u32 k = 0; k < 3; ++k)
        EXPECT_EQ(sldd[k].media_exchanged, c.becomes[k] == 1 ? 1 : 0) << "unit " << k;
      const u32 now =
          static_cast<u32>(std::find(c.becomes.begin(), c.becomes.end(), 0u) - c.becomes.begin());
      EXPECT_EQ(rp.unit, now) << "the rebuild goes on as a rebuild of unit 0's new number";
      EXPECT_EQ(rp_logical, get_current_logical_data(now));
    }
    mrv_guard lock;
    rp = saved_rp;
    rp_logical = saved_rp_logical;
  }
}

INSTANTIATE_TEST_SUITE_P(orders, reorder_machine, ::testing::ValuesIn(reorder_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- SPLIT_RESYNC ----------------------------------------------------------------------------

struct split_case {
  const char* name;
  bmic::raid_level level;
  std::vector<u32> drives;
  u32 copies;  // copies of a position (the drives are made into an N-way mirror of that many)
  bmic::raid_level keep_level;
  std::vector<u32> keep;
  u8 kept_ft;
  std::vector<u32> kept_map;   // u's drive map afterwards, by the layout rule
  std::vector<u32> split_off;  // v's drive map afterwards
  bool data_checked;
};

void PrintTo(const split_case& c, std::ostream* os) { *os << c.name; }

const std::vector<split_case>& split_cases() {
  using L = bmic::raid_level;
  static const std::vector<split_case> cases = {
      {"raid1_into_two_raid0", L::raid1, {0, 1}, 2, L::raid0, {0}, 0, {0}, {1}, true},
      {"raid1_keeping_its_second_drive", L::raid1, {0, 1}, 2, L::raid0, {1}, 0, {1}, {0}, true},
      {"raid10_keeping_one_of_each_pair",
       L::raid10,
       {0, 1, 2, 3},
       2,
       L::raid0,
       {0, 3},
       0,
       {0, 3},
       {2, 1},
       true},
      {"three_way_mirror_into_raid1",
       L::raid1n,
       {0, 1, 2},
       3,
       L::raid1,
       {0, 2},
       2,
       {0, 2},
       {1},
       true},
      {"four_copies_into_a_three_way_mirror",
       L::raid1n,
       {0, 1, 2},
       4,
       L::raid1n,
       {0, 1, 3},
       6,
       {0, 1, 3},
       {2},
       false},
  };
  return cases;
}

// The 4-copy mirror cannot be made by SET_CONFIG (three copies only): the fourth copy is added to
// the record as a load would find it.
void add_fourth_copy(u32 unit, u8 drive) {
  mrv_guard lock;
  const ris_ld_view ld{get_current_logical_data(unit)};
  ld.set<ris_ld::drive_map>(3, drive);
  ld.set<ris_ld::physical_drive_count>(4);
  ld.set<ris_ld::raid1>(4);
  ld.set<ris_ld::drive_state>(drive, member_state::good);
}

// Each split on a fresh machine: u keeps the drives of the new map in the layout's order, v takes
// the others as a RAID 0 with a label and an identifier of its own, each half's split signature
// names the other's signature, and both halves read what the mirror held.
class split_machine : public cfgchange_machine, public ::testing::WithParamInterface<split_case> {};

TEST_P(split_machine, leaves_two_units_each_with_the_mirrors_data) {
  constexpr u32 V = 5;
  {
    const split_case& c = GetParam();
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(set_config(0, bmic::create_buffer(plan(c.level, c.drives, 0x5B1170))).status,
              CS_SUCCESS);
    if (c.copies == 4) add_fourth_copy(0, 3);
    const bmic::unit_config u = sense(0);
    std::vector<u8> data = pattern(64 * 512, 7);
    if (c.data_checked) {
      std::vector<scsi_device*> v = disks();
      ASSERT_EQ(v.size(), 1u);
      std::vector<u8> buf = data;
      ASSERT_EQ(ztest::volume_rw10(v[0], true, 1000, buf), 0);
    }
    bmic::split_plan sp;
    sp.keep_level = c.keep_level;
    sp.keep = c.keep;
    sp.blocks = u.blocks;
    sp.strip_blocks = u.strip_blocks;
    sp.second_unit = V;
    sp.signature = 0x5B117001;
    sp.split_signature = 0x5B117002;
    sp.configured_drives = static_cast<u32>(c.drives.size() + (c.copies == 4 ? 1 : 0));
    log_mark_ = klog_last_seq();
    const answer a = send(bmic::OP_SPLIT_RESYNC, 0, bmic::split_request(sp));
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.status, CS_SUCCESS);

    const std::vector<u8> disk = stored(c.keep[0]);
    const ris_model::decoded m = ris_model::decode(disk.data());
    EXPECT_TRUE(m.crc_ok());
    EXPECT_EQ(m.configuration_signature, sp.signature);
    EXPECT_EQ(m.unit_count, 2);
    const ris_model::decoded_unit& ku = m.units[0];
    const ris_model::decoded_unit& vu = m.units[V];
    EXPECT_EQ(ku.ft, c.kept_ft);
    ASSERT_EQ(ku.members, c.kept_map.size());
    for (size_t i = 0; i < c.kept_map.size(); ++i)
      EXPECT_EQ(ku.drive_map[i], c.kept_map[i]) << "u position " << i;
    EXPECT_EQ(vu.ft, 0) << "the split-off half is a RAID 0";
    EXPECT_EQ(vu.state, 0);
    ASSERT_EQ(vu.members, c.split_off.size());
    EXPECT_EQ(vu.primary, c.split_off.size());
    for (size_t i = 0; i < c.split_off.size(); ++i)
      EXPECT_EQ(vu.drive_map[i], c.split_off[i]) << "v position " << i;
    EXPECT_EQ(vu.blocks, ku.blocks);
    EXPECT_EQ(vu.offset_to_data, ku.offset_to_data);
    if (c.kept_ft == 2 || c.kept_ft == 6) {
      EXPECT_EQ(disk[ris_model::cfg_at(0) + rec::LD_RAID1], c.kept_map.size() / ku.primary)
          << "u's copy count";
    }
    for (u32 d : c.split_off) EXPECT_EQ(vu.spare_map[d], d);
    EXPECT_EQ(rec::unit_signature(disk, 0), sp.signature);
    EXPECT_EQ(rec::split_signature(disk, 0), sp.split_signature);
    EXPECT_EQ(rec::unit_signature(disk, V), sp.split_signature) << "each half names the other";
    EXPECT_EQ(rec::split_signature(disk, V), sp.signature);
    EXPECT_EQ(rec::identifier(disk, V), 0xFFFFFFFFu);
    const std::string label = rec::label(disk, V);
    EXPECT_EQ(label.substr(0, 8), "5B117001")
        << "the default label starts with the record's signature: " << label;
    const std::vector<u8> id_u = rec::page83(disk, 0), id_v = rec::page83(disk, V);
    EXPECT_EQ(id_v[0] >> 4, 6) << "a new NAA 6 identifier";
    EXPECT_NE(id_u, id_v);
    for (u32 d : c.split_off) {
      EXPECT_EQ(ris_model::decode(stored(d).data()).configuration_signature, sp.signature)
          << "drive " << d << " carries the record";
    }
    EXPECT_TRUE(logged("split_resync: U00 split into itself and U05"));

    if (c.data_checked) {
      const std::vector<scsi_device*> v = disks();
      ASSERT_EQ(v.size(), 2u) << "both halves on the SCSI host";
      for (scsi_device* s : v) {
        std::vector<u8> buf(data.size(), 0);
        ASSERT_EQ(ztest::volume_rw10(s, false, 1000, buf), 0);
        EXPECT_EQ(buf, data) << "a half reads what the mirror held";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(mirrors, split_machine, ::testing::ValuesIn(split_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct split_refusal {
  const char* name;
  bmic::raid_level level;
  std::vector<u32> drives;
  u32 copies;
  bmic::raid_level keep_level;
  std::vector<u32> keep;
  u32 second_unit;
  int blocks_delta;
  const char* line;
};

// Splits that would put a drive into both units, leave a position without its copy, name a
// second unit that is taken or out of range, or describe another data range: 16, and no drive's
// record changes.
void PrintTo(const split_refusal& c, std::ostream* os) { *os << c.name; }

std::vector<split_refusal> split_refusals() {
  using L = bmic::raid_level;
  return {
      {"pair_keeps_both_and_neither",
       L::raid10,
       {0, 1, 2, 3},
       2,
       L::raid0,
       {0, 2},
       5,
       0,
       "split_resync: U00: a pair keeps both or neither of its drives"},
      {"keeps_a_drive_that_is_no_member",
       L::raid1,
       {0, 1},
       2,
       L::raid0,
       {2},
       5,
       0,
       "split_resync: U00: a pair keeps both or neither of its drives"},
      {"four_copies_into_raid1",
       L::raid1n,
       {0, 1, 2},
       4,
       L::raid1,
       {0, 1},
       5,
       0,
       "split_resync: U00: the new layout does not leave one copy"},
      {"three_way_keeping_two_copies_of_nothing",
       L::raid1n,
       {0, 1, 2},
       3,
       L::raid1,
       {0, 4},
       5,
       0,
       "split_resync: U00: a position does not leave exactly one copy"},
      {"second_unit_is_the_unit",
       L::raid1,
       {0, 1},
       2,
       L::raid0,
       {0},
       0,
       0,
       "split_resync: U00: the second unit is out of range or the unit itself"},
      {"second_unit_64",
       L::raid1,
       {0, 1},
       2,
       L::raid0,
       {0},
       64,
       0,
       "split_resync: U00: the second unit is out of range or the unit itself"},
      {"second_unit_in_use",
       L::raid1,
       {0, 1},
       2,
       L::raid0,
       {0},
       1,
       0,
       "split_resync: U00: the second unit is in use"},
      {"another_size",
       L::raid1,
       {0, 1},
       2,
       L::raid0,
       {0},
       5,
       -8,
       "split_resync: U00: the new layout's data range differs"},
      {"raid5_is_no_mirror",
       L::raid5,
       {0, 1, 2},
       1,
       L::raid0,
       {0},
       5,
       0,
       "split_resync: U00: the new layout"},
  };
}

class unsafe_split_machine : public cfgchange_machine,
                             public ::testing::WithParamInterface<split_refusal> {};

TEST_P(unsafe_split_machine, is_refused_and_changes_nothing) {
  using L = bmic::raid_level;
  {
    const split_refusal& c = GetParam();
    start();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(set_config(0, bmic::create_buffer(plan(c.level, c.drives, 0x0BAD5B))).status,
              CS_SUCCESS);
    ASSERT_EQ(set_config(1, bmic::create_buffer(plan(L::raid0, {5}, 0x0BAD5C))).status, CS_SUCCESS);
    if (c.copies == 4) {
      add_fourth_copy(0, 3);
      ASSERT_EQ(send(bmic::OP_BYPASS_UNIT_STATE, 0, {}).status, CS_SUCCESS) << "saved";
    }
    const bmic::unit_config u = sense(0);
    const std::vector<std::vector<u8>> before = all_records();
    bmic::split_plan sp;
    sp.keep_level = c.keep_level;
    sp.keep = c.keep;
    sp.blocks = static_cast<u64>(static_cast<s64>(u.blocks) + c.blocks_delta);
    sp.strip_blocks = u.strip_blocks;
    sp.second_unit = c.second_unit;
    sp.signature = 0x0BAD5D;
    sp.split_signature = 0x0BAD5E;
    sp.configured_drives = DRIVES;
    log_mark_ = klog_last_seq();
    const answer a = send(bmic::OP_SPLIT_RESYNC, 0, bmic::split_request(sp));
    ASSERT_EQ(a.rc, 0);
    EXPECT_EQ(a.status, CS_INVALID);
    EXPECT_TRUE(logged(c.line)) << c.line;
    EXPECT_EQ(all_records(), before);
    EXPECT_EQ(sense(5).configured, false);
  }
}

INSTANTIATE_TEST_SUITE_P(splits, unsafe_split_machine, ::testing::ValuesIn(split_refusals()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- resync ----------------------------------------------------------------------------------

struct resync_case {
  const char* name;
  u8 flags;
  u32 joined, gone;   // the unit that holds the mirror afterwards and the one deleted
  const char* label;  // the joined unit's label afterwards
};

void PrintTo(const resync_case& c, std::ostream* os) { *os << c.name; }

std::vector<resync_case> resync_cases() {
  return {
      {"keeps_the_first_units_number", 0x02, 0, 1, "first half"},
      {"takes_the_second_units_identity", 0x02 | 0x04, 0, 1, "second half"},
      {"keeps_the_second_units_number", 0x02 | 0x08, 1, 0, "first half"},
  };
}

class resync_machine : public cfgchange_machine,
                       public ::testing::WithParamInterface<resync_case> {};

// Two one-drive RAID 0 units of equal geometry joined into a RAID 1: the second unit's drive is
// the first's copy (position 1 of the drive map), marked to be rebuilt, the other unit is gone,
// and a rebuild is asked for.
TEST_P(resync_machine, joins_two_raid0_units_into_a_mirror_to_be_rebuilt) {
  const resync_case& c = GetParam();
  start();
  ASSERT_FALSE(HasFatalFailure());
  using L = bmic::raid_level;
  ASSERT_EQ(set_config(0, bmic::create_buffer(plan(L::raid0, {0}, 0x5E51))).status, CS_SUCCESS);
  ASSERT_EQ(set_config(1, bmic::create_buffer(plan(L::raid0, {1}, 0x5E52))).status, CS_SUCCESS);
  {
    mrv_guard lock;
    const ris_rec_view r = ris_view_of(ris_current());
    for (u32 u = 0; u < 2; ++u) {
      const ris_lu_view e = ris_unit(r, u);
      if (!e) continue;
      const char* text = u ? "second half" : "first half";
      std::memset(e.at<ris_lu::volume_label>(), 0, ris_lu::volume_label::size);
      std::memcpy(e.at<ris_lu::volume_label>(), text, std::strlen(text));
    }
  }
  const bmic::unit_config u0 = sense(0);
  bmic::split_plan sp;
  sp.keep_level = L::raid1;
  sp.keep = {0, 1};
  sp.blocks = u0.blocks;
  sp.strip_blocks = u0.strip_blocks;
  sp.second_unit = 1;
  sp.signature = 0x5E53;
  sp.configured_drives = 2;
  std::vector<u8> b = bmic::split_request(sp);
  b[bmic::SPLIT_FLAGS] = c.flags;
  log_mark_ = klog_last_seq();
  ASSERT_EQ(send(bmic::OP_SPLIT_RESYNC, 0, b).status, CS_SUCCESS);
  EXPECT_TRUE(logged("split_resync: U00 joined with U01"));
  for (u32 d : {0u, 1u}) {
    SCOPED_TRACE("drive " + std::to_string(d));
    const std::vector<u8> disk = stored(d);
    const ris_model::decoded m = ris_model::decode(disk.data());
    EXPECT_EQ(m.configuration_signature, sp.signature);
    EXPECT_EQ(m.unit_count, 1);
    EXPECT_EQ(m.units[c.gone].state, 2) << "the other unit is gone";
    const ris_model::decoded_unit& j = m.units[c.joined];
    EXPECT_EQ(j.ft, 2);
    ASSERT_EQ(j.members, 2);
    EXPECT_EQ(j.primary, 1);
    EXPECT_EQ(j.drive_map[0], 0);
    EXPECT_EQ(j.drive_map[1], 1) << "the second unit's drive is the copy";
    EXPECT_EQ(j.drive_state[0], 0);
    EXPECT_NE(j.drive_state[1], 1) << "the copy is to be rebuilt, not failed";
    EXPECT_TRUE(j.state == 4 || j.state == 5)
        << "NEEDS_REBUILD or REBUILDING, not " << int(j.state);
    EXPECT_EQ(disk[ris_model::cfg_at(c.joined) + rec::LD_RAID1], 2);
    EXPECT_EQ(rec::label(disk, c.joined), c.label);
  }
}

INSTANTIATE_TEST_SUITE_P(joins, resync_machine, ::testing::ValuesIn(resync_cases()),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- ACCEPT_MEDIA, FAIL_DRIVE, BYPASS_UNIT_STATE ---------------------------------------------

// A unit without the media-exchanged mark: 4 and nothing changes. A marked RAID 1 unit whose
// member came back waiting for a rebuild: the member is good again on the drives, the unit OK, 0.
TEST_F(cfgchange_machine, accept_media_needs_the_mark_and_turns_a_unit_whose_drives_are_back_ok) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(
      set_config(0, bmic::create_buffer(plan(bmic::raid_level::raid1, {0, 1}, 0xACCE))).status,
      CS_SUCCESS);
  const std::vector<std::vector<u8>> before = all_records();
  EXPECT_EQ(send(bmic::OP_ACCEPT_MEDIA, 0, {}).status, CS_FAILED);
  EXPECT_EQ(send(bmic::OP_ACCEPT_MEDIA, 70, {}).status, CS_INVALID)
      << "units 64..127 fail the BMIC unit check";
  EXPECT_EQ(send(bmic::OP_ACCEPT_MEDIA, 200, {}).status, CS_FAILED) << "no such unit";
  EXPECT_EQ(all_records(), before);
  {
    mrv_guard lock;
    ris_ld_view{get_current_logical_data(0)}.set<ris_ld::drive_state>(1, member_state::rebuild);
    sldd[0].media_exchanged = 1;
  }
  const answer a = send(bmic::OP_ACCEPT_MEDIA, 0, {});
  EXPECT_EQ(a.status, CS_SUCCESS);
  for (u32 d : {0u, 1u}) {
    const ris_model::decoded m = ris_model::decode(stored(d).data());
    EXPECT_EQ(m.units[0].drive_state[1], 0) << "drive " << d << ": the member is good again";
    EXPECT_EQ(m.units[0].state, 0) << "drive " << d << ": OK";
  }
  EXPECT_EQ(sense(0).state, 0);
  mrv_guard lock;
  EXPECT_EQ(sldd[0].media_exchanged, 0) << "the recomputation took the mark";
}

// FAIL_DRIVE: a device index above 31 and an absent drive are refused (16); a member fails at the
// host's request, its unit degrades and the record on the other member says so.
TEST_F(cfgchange_machine, fail_drive_refuses_what_is_no_drive_and_fails_a_member) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(
      set_config(0, bmic::create_buffer(plan(bmic::raid_level::raid1, {0, 1}, 0xFA1D))).status,
      CS_SUCCESS);
  const std::vector<std::vector<u8>> before = all_records();
  for (u8 d : {u8{32}, u8{ABSENT_DRIVE}, u8{255}})
    EXPECT_EQ(send(bmic::OP_FAIL_DRIVE, 0, {d}).status, CS_INVALID) << int(d);
  EXPECT_EQ(all_records(), before);
  log_mark_ = klog_last_seq();
  ASSERT_EQ(send(bmic::OP_FAIL_DRIVE, 0, {1}).status, CS_SUCCESS);
  EXPECT_TRUE(logged("Fail device: D001")) << "failed with the host's reason";
  const bmic::unit_config c = sense(0);
  EXPECT_STREQ(bmic::volume_state_name(c.state), "DEGRADED");
  EXPECT_EQ(c.failed_bits, 1u << 1);
  const ris_model::decoded m = ris_model::decode(stored(0).data());
  EXPECT_EQ(m.units[0].drive_state[1], 1) << "the surviving member's record has D001 failed";
  EXPECT_EQ(m.units[0].state, 3);
}

// BYPASS_UNIT_STATE: a unit above 63 is refused (units 128..255 pass the BMIC unit check); on a
// FAILED unit whose posted data was lost it clears that unit's lost-data bit on the drives and
// leaves the other unit's bit.
TEST_F(cfgchange_machine, bypass_refuses_units_above_63_and_clears_a_failed_units_lost_data_bit) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(
      set_config(0, bmic::create_buffer(plan(bmic::raid_level::raid0, {0, 1}, 0xB1, 4096))).status,
      CS_SUCCESS);
  ASSERT_EQ(set_config(1, bmic::create_buffer(plan(bmic::raid_level::raid0, {2}, 0xB2))).status,
            CS_SUCCESS);
  for (u32 u : {64u, 128u, 200u})
    EXPECT_EQ(send(bmic::OP_BYPASS_UNIT_STATE, u, {}).status, CS_INVALID) << u;
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 1));
  (void)ztest::wait_for([&] { return sense(0).state == 1; }, 60 * HZ, 100);
  ASSERT_STREQ(bmic::volume_state_name(sense(0).state), "FAILED");
  {
    mrv_guard lock;
    ris_view_of(ris_current()).set<ris_ctlr::lost_posted_data_map>(0, 0x3);
  }
  ASSERT_EQ(send(bmic::OP_BYPASS_UNIT_STATE, 0, {}).status, CS_SUCCESS);
  // The save that the drive's failure started may still be writing when the command ends; the
  // command's change then goes out in that save's next round. The record on the drive is read
  // until it shows the state the command leaves (or for ten seconds).
  auto settled = [](const std::vector<u8>& d) {
    return rec::unit_bit(d, rec::LOST_POSTED_DATA_MAP, 1) &&
           !rec::unit_bit(d, rec::LOST_POSTED_DATA_MAP, 0);
  };
  std::vector<u8> disk;
  (void)ztest::wait_for([&] { return settled(disk = stored(0)); }, 10 * HZ, 100);
  EXPECT_FALSE(rec::unit_bit(disk, rec::LOST_POSTED_DATA_MAP, 0)) << "unit 0's bit cleared";
  EXPECT_TRUE(rec::unit_bit(disk, rec::LOST_POSTED_DATA_MAP, 1)) << "unit 1's bit kept";
  EXPECT_STREQ(bmic::volume_state_name(sense(0).state), "FAILED") << "its member is still away";
}

}  // namespace

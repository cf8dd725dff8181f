// Volumes made from blank file-backed drives with SET_CONFIG through the driver's pass-through
// ioctl, as a host tool sends it (buffers from tools/bmic): the record on every member (read off
// the images with the test's own record model), the volume as the SCSI host sees it, its data on
// the images (placed by the test's own layout model) and after a restart; deletion; and the
// buffers the controller must refuse, each with the reason it prints.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "config_buffer.h"
#include "ctlr_params.h"
#include "controller_access.h"
#include "driver_machine.h"
#include "emu/machine/machine_ahci.h"
#include "firmware/io/io_tasks.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "glue/ioctl.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"
#include "kernel/chrdev.h"
#include "kernel/log.h"
#include "kernel/scsi.h"
#include "kernel/time.h"
#include "kernel/uaccess.h"
#include "ris_decoder.h"
#include "server_process.h"
#include "ztest.h"

namespace {

constexpr u64 REC_UADDR = 0x10000000, BUF_UADDR = 0x20000000;
constexpr u64 DRIVE_BLOCKS = (1ull << 30) / 512;
constexpr u64 SMALL_DRIVE_BLOCKS = (16ull << 20) / 512;
constexpr u64 RESERVED_BLOCKS = 65536;
constexpr u64 SECOND_RECORD_SECTOR = 2724;  // the record's second place in the reserved area
constexpr u32 SMALL_DRIVE = 5;
constexpr u32 ABSENT_DRIVE = 7;
constexpr u16 CMD_SUCCESS = 0;
constexpr u8 UNIT_STATE_DEGRADED = 3;

struct answer {
  int rc = 0;
  u16 status = 0xFFFF;
  std::vector<u8> data;
};

std::vector<u8> pattern(size_t bytes, u32 seed) {
  std::vector<u8> b(bytes);
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<u8>((i * 131 + seed * 7 + i / 512) & 0xFF);
  return b;
}

void put16(std::vector<u8>& b, u32 at, u32 v) { b[at] = u8(v), b[at + 1] = u8(v >> 8); }

class setcfg_machine : public ztest::driver_machine_test {
 protected:
  // Drives 0..4 of 1 GiB and drive 5 of 16 MiB on connector 0, all blank image files.
  void start(const std::string& var = "") {
    if (!var.empty()) var_ = var;
    std::vector<std::string> lines = {"board = ahci-6"};
    for (u32 d = 0; d < 6; ++d)
      lines.push_back("drive = 0:" + std::to_string(d) +
                      (d == SMALL_DRIVE ? " size=16M" : " size=1G") + " image=drives/d" +
                      std::to_string(d) + ".img serial=CFGDRV" + std::to_string(d));
    log_mark_ = klog_last_seq();
    boot_and_load(lines, "SETCFG_TEST_ECHO", var_);
    if (HasFatalFailure()) return;
    ztest::wait_until_serving(&dev_, &host_);
  }
  void TearDown() override {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    driver_machine_test::TearDown();
  }

  std::string var() const { return var_.empty() ? dir_.path() : var_; }
  std::string image(u32 d) const { return var() + "/drives/d" + std::to_string(d) + ".img"; }
  std::vector<u8> read_at(u32 d, u64 offset, size_t length) const {
    return ztest::read_image(image(d), offset, length);
  }
  std::vector<u8> stored(u32 d, u64 sector = ris_model::RECORD_SECTOR) const {
    return read_at(d, (DRIVE_BLOCKS - RESERVED_BLOCKS + sector) * 512, ris_model::RECORD_BYTES);
  }

  // One BMIC command through the pass-through ioctl, as the given caller.
  answer send(const std::vector<u8>& cdb, std::vector<u8> data, bool to_host, bool admin = true) {
    answer a;
    a.data = std::move(data);
    std::vector<u8> rec =
        ztest::passthru_record({}, cdb, to_host ? CISS_XFER_READ : CISS_XFER_WRITE,
                               static_cast<u16>(a.data.size()), BUF_UADDR);
    cred_scope who(cred{admin ? 0u : 1000u, admin ? 0u : 1000u, admin});
    user_memory_scope mem({{REC_UADDR, rec.data(), rec.size(), true},
                           {BUF_UADDR, a.data.data(), a.data.size(), true}});
    a.rc = chrdev_ioctl(dev_, ZORVA_IOCTL_PASSTHRU, REC_UADDR, false);
    a.status = zbytes::le16(rec.data() + PT_ERROR + 2);
    return a;
  }
  answer set_config(u32 unit, const std::vector<u8>& buffer, bool admin = true) {
    return send(bmic::cdb(bmic::OP_SET_CONFIG, false, 0, bmic::CONFIG_SIZE, static_cast<u8>(unit)),
                buffer, false, admin);
  }
  // SET_SURFACE_DELAY (0x60): the idle delay in tenths of a second (0: no scan) and the scan
  // limit.
  answer set_surface_delay(u16 tenths, u8 limit = 4) {
    return send(bmic::cdb(bmic::OP_SET_SURFACE_DELAY, false, 0, bmic::SET_SURFACE_DELAY_SIZE),
                {static_cast<u8>(tenths), static_cast<u8>(tenths >> 8), limit}, false);
  }
  bmic::unit_config sense(u32 unit) {
    const answer a =
        send(bmic::cdb(bmic::OP_SENSE_CONFIG, true, 0, bmic::CONFIG_SIZE, static_cast<u8>(unit)),
             std::vector<u8>(bmic::CONFIG_SIZE, 0), true);
    EXPECT_EQ(a.status, CMD_SUCCESS);
    bmic::unit_config c;
    EXPECT_TRUE(bmic::decode_config(a.data, &c));
    const answer s = send(bmic::cdb(bmic::OP_SENSE_UNIT_STATUS, true, 0, bmic::UNIT_STATUS_SIZE,
                                    static_cast<u8>(unit)),
                          std::vector<u8>(bmic::UNIT_STATUS_SIZE, 0), true);
    EXPECT_TRUE(bmic::decode_unit_status(s.data, &c));
    return c;
  }
  std::vector<u8> sense_raw(u32 unit) {
    return send(bmic::cdb(bmic::OP_SENSE_CONFIG, true, 0, bmic::CONFIG_SIZE, static_cast<u8>(unit)),
                std::vector<u8>(bmic::CONFIG_SIZE, 0), true)
        .data;
  }

  std::vector<scsi_device*> disks() {
    ztest::revalidate_volumes(host_, dev_);
    std::vector<scsi_device*> out;
    for (scsi_device* d : ztest::scsi_devices_of(host_))
      if (d->type == 0) out.push_back(d);
    return out;
  }
  int rw(scsi_device* v, bool write, u32 lba, std::vector<u8>& buf) {
    return ztest::volume_rw10(v, write, lba, buf);
  }

  // Unit 0 made from `plan`, its volume found on the SCSI host and `data` written at `lba`; null
  // (after the failure) when any of it fails.
  scsi_device* create_with_data(const bmic::volume_plan& plan, u32 lba,
                                const std::vector<u8>& data) {
    if (set_config(0, bmic::create_buffer(plan)).status != CMD_SUCCESS)
      return ADD_FAILURE() << "not created", nullptr;
    const std::vector<scsi_device*> v = disks();
    if (v.size() != 1) return ADD_FAILURE() << v.size() << " volumes on the host", nullptr;
    std::vector<u8> buf = data;
    return rw(v[0], true, lba, buf) == 0 ? v[0] : nullptr;
  }

  // The 16-byte identifier of the volume's device identification page (INQUIRY VPD 0x83).
  std::vector<u8> device_identifier(scsi_device* v) {
    std::vector<u8> page(64, 0);
    const u8 cdb[6] = {0x12, 0x01, 0x83, 0, static_cast<u8>(page.size()), 0};
    scatterlist sg{};
    sg_set_buf(&sg, page.data(), static_cast<u32>(page.size()));
    u8 sense_data[96] = {};
    if (scsi_execute(v, cdb, 6, DMA_FROM_DEVICE, &sg, 1, static_cast<u32>(page.size()), sense_data,
                     nullptr, SCSI_DEFAULT_TIMEOUT_TICKS, 0) != 0 ||
        page[1] != 0x83)
      return {};
    return std::vector<u8>(page.begin() + 8, page.begin() + 8 + page[7]);
  }

  bool logged(const std::string& text) const {
    for (const klog_line& l : klog_lines_since(log_mark_))
      if (l.text.find(text) != std::string::npos) return true;
    return false;
  }

  file* dev_ = nullptr;
  Scsi_Host* host_ = nullptr;
  std::string var_;
  u64 log_mark_ = 0;
};

// ---- the test's own layout model ------------------------------------------------------------

struct level_case {
  const char* name;
  bmic::raid_level level;
  std::vector<u32> drives;  // in the order the host asks for
  u32 strip_kib;
  u8 ft, ddm;
  u32 data_drives;         // drives of a row that hold data (not copies, not parity)
  bool data_checked;       // data through the host lands on the images as modelled
  bool reads_back = true;  // data through the host reads back
};

// Blocks a member gives: all of it but the reserved area at its end.
constexpr u64 MEMBER_BLOCKS = DRIVE_BLOCKS - RESERVED_BLOCKS;

u32 strip_blocks(const level_case& c) {
  return c.ddm == bmic::cfg::DDM_DIRECT ? 1 : c.strip_kib * 2;
}

u64 volume_blocks(const level_case& c) {
  const u64 df = strip_blocks(c);
  const u64 whole = MEMBER_BLOCKS - MEMBER_BLOCKS % df;
  return c.ddm == bmic::cfg::DDM_DIRECT ? MEMBER_BLOCKS
                                        : c.data_drives * whole + (MEMBER_BLOCKS - whole);
}

// Where volume block b lives: every {drive, block on the drive} that holds it. Striped levels put
// strip s on data position s mod p (p the data drives of a row) at row s / p; a mirror's copy k of
// position i is member i + k x p.
std::vector<std::pair<u32, u64>> placement(const level_case& c, u64 b) {
  if (c.ddm == bmic::cfg::DDM_DIRECT) return {{c.drives[0], b}, {c.drives[1], b}};
  const u64 df = strip_blocks(c), p = c.data_drives;
  const u64 strip = b / df, at = (strip / p) * df + b % df;
  std::vector<std::pair<u32, u64>> out;
  for (u64 member = strip % p; member < c.drives.size(); member += p)
    out.push_back({c.drives[member], at});
  return out;
}

const std::vector<level_case>& level_cases() {
  using L = bmic::raid_level;
  static const std::vector<level_case> cases = {
      {"raid0_3_drives_64k", L::raid0, {0, 1, 2}, 64, 0, 2, 3, true},
      {"raid0_2_drives_256k_host_order", L::raid0, {3, 1}, 256, 0, 2, 2, true},
      {"raid1_2_drives", L::raid1, {1, 2}, 64, 2, 1, 1, true},
      {"raid10_4_drives_64k", L::raid10, {0, 1, 2, 3}, 64, 2, 2, 2, true},
      {"raid10_4_drives_512k", L::raid10, {3, 2, 1, 0}, 512, 2, 2, 2, true},
      {"mirror_3way_128k", L::raid1n, {0, 1, 2}, 128, 6, 2, 1, true},
      {"mirror_3way_8k", L::raid1n, {4, 2, 3}, 8, 6, 2, 1, true},
      {"raid5_3_drives_16k", L::raid5, {0, 1, 2}, 16, 3, 2, 2, false},
      {"raid5_3_drives_512k", L::raid5, {2, 3, 4}, 512, 3, 2, 2, false},
      {"raid5_5_drives_128k", L::raid5, {0, 1, 2, 3, 4}, 128, 3, 2, 4, false},
  };
  return cases;
}

bmic::volume_plan spec_of(const level_case& c, u32 signature) {
  bmic::volume_plan s;
  s.level = c.level;
  s.drives = c.drives;
  s.strip_blocks = c.strip_kib * 2;
  s.signature = signature;
  s.configured_drives = static_cast<u32>(c.drives.size());
  return s;
}

// Every level on blank drives: the record on each member and on no other drive, the volume's
// capacity and identity on the SCSI host, the data where the layout puts it (levels whose data
// path exists), then the delete: both record places zeroed, the volume gone from the host.
TEST_F(setcfg_machine, each_level_is_recorded_on_every_member_served_to_the_host_and_deleted) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  u32 signature = 0x5E7C0000;
  std::vector<std::vector<u8>> identifiers;
  for (const level_case& c : level_cases()) {
    SCOPED_TRACE(c.name);
    ++signature;
    const answer a = set_config(0, bmic::create_buffer(spec_of(c, signature)));
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(a.status, CMD_SUCCESS);
    const u64 blocks = volume_blocks(c);

    for (u32 d = 0; d < 5; ++d) {
      const std::vector<u8> disk = stored(d);
      const bool member = std::find(c.drives.begin(), c.drives.end(), d) != c.drives.end();
      const ris_model::decoded m = ris_model::decode(disk.data());
      if (!member) {
        EXPECT_NE(m.signature, ris_model::SIGNATURE_TEXT)
            << "drive " << d << " is no member but holds a record";
        continue;
      }
      ASSERT_EQ(m.signature, ris_model::SIGNATURE_TEXT) << "drive " << d;
      EXPECT_TRUE(m.crc_ok()) << "drive " << d;
      EXPECT_EQ(m.drive_id, d);
      EXPECT_EQ(m.configuration_signature, signature);
      EXPECT_EQ(m.unit_count, 1);
      const ris_model::decoded_unit& u = m.units[0];
      EXPECT_EQ(u.state, 0) << "OK";
      EXPECT_EQ(u.ft, c.ft);
      EXPECT_EQ(u.ddm, c.ddm);
      EXPECT_EQ(u.members, c.drives.size());
      EXPECT_EQ(u.strip, strip_blocks(c));
      EXPECT_EQ(u.blocks, blocks);
      EXPECT_EQ(u.offset_to_data, 0u);
      EXPECT_EQ(u.blocks_per_drive, MEMBER_BLOCKS);
      for (size_t i = 0; i < c.drives.size(); ++i)
        EXPECT_EQ(u.drive_map[i], c.drives[i]) << "position " << i;
      for (u32 k : c.drives) EXPECT_EQ(u.drive_state[k], 0) << "member " << k << " good";
      EXPECT_EQ(m.units[1].state, 2) << "unit 1 UNUSED";
    }

    const bmic::unit_config back = sense(0);
    EXPECT_TRUE(back.configured);
    EXPECT_EQ(back.drives, c.drives);
    EXPECT_EQ(back.blocks, blocks);
    EXPECT_EQ(back.level(), bmic::raid_level_name(c.level));
    EXPECT_EQ(back.state, 0);

    std::vector<scsi_device*> v = disks();
    ASSERT_EQ(v.size(), 1u) << "the new volume on the SCSI host";
    scsi_disk_capacity cap{};
    ASSERT_EQ(scsi_disk_read_capacity(v[0], &cap), 0);
    EXPECT_EQ(cap.blocks, blocks);
    EXPECT_EQ(cap.block_size, 512u);
    u8 inq[96] = {};
    ASSERT_EQ(scsi_disk_inquiry(v[0], inq, sizeof inq), 0);
    EXPECT_EQ(inq[0] & 0x1F, 0) << "a direct-access device";
    const std::vector<u8> id = device_identifier(v[0]);
    ASSERT_EQ(id.size(), 16u);
    EXPECT_EQ(id[0] >> 4, 6) << "an NAA 6 identifier";
    EXPECT_EQ(std::find(identifiers.begin(), identifiers.end(), id), identifiers.end())
        << "a new identifier";
    identifiers.push_back(id);

    if (c.data_checked || c.reads_back) {
      const u32 n = 3 * strip_blocks(c) * static_cast<u32>(c.drives.size()) + 5;
      const u32 count = std::min<u32>(n, 1024);
      std::vector<u8> data = pattern(count * 512, signature), buf = data;
      ASSERT_EQ(rw(v[0], true, 100, buf), 0);
      for (u32 b = 0; c.data_checked && b < count; b += 61)
        for (const auto& [drive, at] : placement(c, 100 + b))
          EXPECT_EQ(read_at(drive, at * 512, 512),
                    std::vector<u8>(data.begin() + b * 512, data.begin() + (b + 1) * 512))
              << "volume block " << 100 + b << " on drive " << drive << " block " << at;
      std::fill(buf.begin(), buf.end(), 0);
      ASSERT_EQ(rw(v[0], false, 100, buf), 0);
      EXPECT_EQ(buf, data);
    }

    const answer del = set_config(0, bmic::delete_buffer(signature + 0x100));
    ASSERT_EQ(del.status, CMD_SUCCESS);
    EXPECT_TRUE(logged("set_cfg: deleting logical unit U00"));
    const std::vector<u8> zeros(ris_model::RECORD_BYTES, 0);
    for (u32 d : c.drives) {
      EXPECT_EQ(stored(d), zeros) << "drive " << d << "'s record";
      EXPECT_EQ(stored(d, SECOND_RECORD_SECTOR), zeros)
          << "drive " << d << "'s second record place";
    }
    EXPECT_TRUE(disks().empty()) << "the deleted volume left the SCSI host";
    EXPECT_FALSE(sense(0).configured);
  }
}

// ---- refusals --------------------------------------------------------------------------------

struct refusal {
  const char* name;
  u32 unit;
  std::function<std::vector<u8>()> buffer;
  const char* line;  // what the controller log must say
};

bmic::volume_plan raid0(std::vector<u32> drives, u32 strip_kib = 64) {
  bmic::volume_plan s;
  s.level = bmic::raid_level::raid0;
  s.drives = std::move(drives);
  s.strip_blocks = strip_kib * 2;
  s.signature = 0xC0FFEE01;
  s.configured_drives = 6;
  return s;
}

// A unit of `blocks` blocks on `drives` (and `spares`), its drives the only configured ones.
bmic::volume_plan sized(bmic::raid_level level, std::vector<u32> drives, u64 blocks, u32 signature,
                        std::vector<u32> spares = {}) {
  bmic::volume_plan s;
  s.level = level;
  s.drives = std::move(drives);
  s.spares = std::move(spares);
  s.blocks = blocks;
  s.signature = signature;
  s.configured_drives = static_cast<u32>(s.drives.size() + s.spares.size());
  return s;
}

// Buffers the controller refuses with 16 and a reason; the configuration (one RAID 0 unit 0 over
// drives 0 and 1, written first) stays as it was, on the drives too.
TEST_F(setcfg_machine, bad_buffers_are_refused_with_their_reason_and_change_nothing) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(set_config(0, bmic::create_buffer(raid0({0, 1}))).status, CMD_SUCCESS);
  const std::vector<u8> record_before = stored(0);

  auto with = [](bmic::volume_plan s, const std::function<void(std::vector<u8>&)>& edit) {
    return [s, edit] {
      std::vector<u8> b = bmic::create_buffer(s);
      edit(b);
      return b;
    };
  };
  auto plain = [](bmic::volume_plan s) { return [s] { return bmic::create_buffer(s); }; };
  bmic::volume_plan r5;
  r5.level = bmic::raid_level::raid5;
  r5.drives = {2, 3, 4};
  r5.signature = 0xC0FFEE02;
  r5.configured_drives = 6;
  bmic::volume_plan big = raid0({2, 3});
  big.blocks = 2 * MEMBER_BLOCKS + 1;
  bmic::volume_plan absent = raid0({2, ABSENT_DRIVE});
  bmic::volume_plan member_spare = raid0({2, 3});
  member_spare.spares = {3};
  bmic::volume_plan raid0_spare = raid0({2, 3});
  raid0_spare.spares = {4};
  bmic::volume_plan small_spare = raid0({2, 3});
  small_spare.level = bmic::raid_level::raid1;
  small_spare.spares = {SMALL_DRIVE};
  const std::vector<refusal> cases = {
      {"overlapping_data", 1, plain(raid0({1, 2})), "set_cfg: new vol would overlap existing data"},
      {"drive_smaller_than_its_reserved_area", 1, plain(raid0({2, SMALL_DRIVE})),
       "set_cfg: not enough space on disks!"},
      {"more_blocks_than_the_drives_hold", 1, plain(big), "set_cfg: too many blocks (0x"},
      {"unknown_level_6", 1,
       with(raid0({2, 3}), [](auto& b) { put16(b, bmic::cfg::FAULT_TOLERANCE, 5); }),
       "set_cfg: unknown fault tolerance! (5)"},
      {"unknown_level_9", 1,
       with(raid0({2, 3}), [](auto& b) { put16(b, bmic::cfg::FAULT_TOLERANCE, 9); }),
       "set_cfg: unknown fault tolerance! (9)"},
      {"raid4_has_no_operations", 1,
       with(r5, [](auto& b) { put16(b, bmic::cfg::FAULT_TOLERANCE, 1); }),
       "set_cfg: unsupported configuration (fault tolerance = 0x1"},
      {"raid51_on_four_drives", 1,
       with(raid0({2, 3, 4, SMALL_DRIVE}),
            [](auto& b) { put16(b, bmic::cfg::FAULT_TOLERANCE, 4); }),
       "set_cfg: RAID 5+1 requires at least 6 disks (4)"},
      {"parity_groups_mode", 1,
       with(r5,
            [](auto& b) {
              b[bmic::cfg::DISTRIBUTION_MODE] = 7;
              b[29] = 1;
            }),
       "set_cfg: invalid distribution mode! (7)"},
      {"strip_not_a_power_of_two", 1,
       with(raid0({2, 3}), [](auto& b) { put16(b, bmic::cfg::STRIP, 96); }),
       "set_cfg: invalid strip size (FT=0, DF=96 blocks)"},
      {"raid5_strip_above_its_limit", 1,
       with(r5, [](auto& b) { put16(b, bmic::cfg::STRIP, 2048); }),
       "set_cfg: invalid strip size (FT=3, DF=2048 blocks)"},
      {"odd_mirror", 1,
       with(raid0({2, 3, 4}), [](auto& b) { put16(b, bmic::cfg::FAULT_TOLERANCE, 2); }),
       "set_cfg: RAID 1/10 requires even drive count!"},
      {"four_way_mirror", 1,
       with(raid0({2, 3, 4, SMALL_DRIVE}),
            [](auto& b) {
              put16(b, bmic::cfg::FAULT_TOLERANCE, 6), put16(b, bmic::cfg::PARITY_DRIVES, 3);
            }),
       "set_cfg: N-Way Mirroring only supports N between 3 and 3"},
      {"absent_drive", 1, plain(absent), "set_cfg: drive in map is not present! (D007)"},
      {"member_also_a_spare", 1, plain(member_spare), "set_cfg: data drive in spare map! (D003)"},
      {"a_spare_for_raid0", 1, plain(raid0_spare), "set_cfg: spare not allowed for RAID 0!"},
      {"a_spare_smaller_than_the_members", 1, plain(small_spare),
       "set_cfg: spare not large enough! (bps=32768, bpd=2097152)"},
      {"rapid_parity_init_on_raid0", 1, with(raid0({2, 3}), [](auto& b) { b[28] = 1; }),
       "set_cfg: RPI not supported on this fault mode"},
      {"bios_geometry_larger_than_the_drives", 1,
       with(raid0({2, 3}),
            [](auto& b) {
              put16(b, 30, 65535);  // cylinders
              b[32] = 255;          // heads
              b[44] = 63;           // sectors per track
            }),
       "set_cfg: C*H*S exceeds avail blocks! (CHS_blks=0x3EC0C13F, avail=0x3E0000)"},
      {"block_size_4096", 1,
       with(raid0({2, 3}), [](auto& b) { put16(b, bmic::cfg::BLOCK_SIZE, 4096); }),
       "set_config buffer: invalid block size (4096)"},
      {"count_differs_from_the_map", 1,
       with(raid0({2, 3}), [](auto& b) { put16(b, bmic::cfg::UNIT_DRIVES, 3); }),
       "set_cfg: drive bitmap count (2) did not match phys drive count field (3)"},
      {"unit_10", 10, plain(raid0({2, 3})), "set_cfg: U10 >= U10!"},
      {"deleting_an_unused_unit", 3, [] { return bmic::delete_buffer(0xC0FFEE03); },
       "set_cfg: delete failed, unit U03"},
      {"unit_63", 63, plain(raid0({2, 3})), "set_cfg: U63 >= U10!"},
      {"a_drive_above_31", 1,
       with(raid0({2, 3}),
            [](auto& b) {
              put16(b, bmic::cfg::EDA_OFFSET, 0), put16(b, bmic::cfg::BIG_DRIVE_MAP + 4, 1);
            }),
       "set_cfg: drive or spare map names a drive above D031!"},
      {"extended_map_past_the_buffer", 1,
       with(raid0({2, 3}), [](auto& b) { put16(b, bmic::cfg::EDA_OFFSET, 370); }),
       "set_cfg: invalid extended drive/spare map!"},
      {"extended_map_inside_the_fixed_fields", 1,
       with(raid0({2, 3}), [](auto& b) { put16(b, bmic::cfg::ESA_OFFSET, 98); }),
       "set_cfg: invalid extended drive/spare map!"},
      {"moving_a_used_units_data", 0, plain(raid0({0, 1}, 128)),
       "set_cfg: U00 is in use: a change that moves its data is not supported"},
      {"shrinking_a_used_unit", 0,
       [] {
         bmic::volume_plan s = raid0({0, 1});
         s.blocks = MEMBER_BLOCKS;
         return bmic::create_buffer(s);
       },
       "set_cfg: U00 is in use: a change that moves its data is not supported"},
  };
  for (const refusal& r : cases) {
    SCOPED_TRACE(r.name);
    log_mark_ = klog_last_seq();
    const answer a = set_config(r.unit, r.buffer());
    ASSERT_EQ(a.rc, 0);
    EXPECT_NE(a.status, CMD_SUCCESS);
    EXPECT_TRUE(logged(r.line)) << "expected: " << r.line;
    EXPECT_FALSE(logged("created or parameters modified"));
    for (u32 u = 1; u < 10; ++u) EXPECT_FALSE(sense(u).configured) << "unit " << u;
    const bmic::unit_config u0 = sense(0);
    EXPECT_EQ(u0.drives, (std::vector<u32>{0, 1}));
    EXPECT_EQ(u0.strip_blocks, 128);
    EXPECT_EQ(u0.blocks, 2 * MEMBER_BLOCKS);
  }
  EXPECT_EQ(stored(0), record_before) << "no refusal saved anything";
  for (u32 d = 2; d < 5; ++d)
    EXPECT_NE(ris_model::decode(stored(d).data()).signature, ris_model::SIGNATURE_TEXT);
}

// Only an administrator changes the configuration: an ordinary caller's SET_CONFIG never reaches
// the controller. (And on blank drives there is nothing to delete.)
TEST_F(setcfg_machine, an_ordinary_caller_cannot_create_or_delete) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_NE(set_config(0, bmic::delete_buffer(7)).status, CMD_SUCCESS);
  EXPECT_TRUE(logged("set_cfg: Cannot perform delete/expand without RIS present"));
  const answer a = set_config(0, bmic::create_buffer(raid0({0, 1})), false);
  EXPECT_EQ(a.rc, -EPERM);
  EXPECT_FALSE(sense(0).configured);
  ASSERT_EQ(set_config(0, bmic::create_buffer(raid0({0, 1}))).status, CMD_SUCCESS);
  EXPECT_EQ(set_config(0, bmic::delete_buffer(7), false).rc, -EPERM);
  EXPECT_TRUE(sense(0).configured);
}

// The same unit sent back with a spare more (read with SENSE_CONFIG, as a host tool does) keeps
// its layout and its data and only gains the spare, which then carries the record; a second unit
// fits after the first one's data on the same drives; deleting one leaves the other.
TEST_F(setcfg_machine, a_spare_joins_in_place_and_a_second_unit_fits_beside_the_first) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<u8> data = pattern(64 * 512, 9);
  ASSERT_NE(create_with_data(sized(bmic::raid_level::raid1, {0, 1}, 4096, 0xA11CE), 0, data),
            nullptr);
  std::vector<u8> again = sense_raw(0);
  bmic::set_spares(again, 1u << 2);
  put16(again, bmic::cfg::CONTROLLER_DRIVES, 3);
  log_mark_ = klog_last_seq();
  ASSERT_EQ(set_config(0, again).status, CMD_SUCCESS);
  EXPECT_FALSE(logged("set_cfg: using drive order")) << "the unchanged path keeps the member list";
  const bmic::unit_config c = sense(0);
  EXPECT_EQ(c.spare_bits, 1u << 2);
  EXPECT_EQ(c.drives, (std::vector<u32>{0, 1}));
  EXPECT_EQ(c.blocks, 4096u);
  const ris_model::decoded on_spare = ris_model::decode(stored(2).data());
  ASSERT_EQ(on_spare.signature, ris_model::SIGNATURE_TEXT) << "the spare carries the record";
  EXPECT_EQ(on_spare.units[0].members, 2);
  std::vector<u8> buf(data.size(), 0);
  const std::vector<scsi_device*> v = disks();
  ASSERT_EQ(v.size(), 1u);
  ASSERT_EQ(rw(v[0], false, 0, buf), 0);
  EXPECT_EQ(buf, data) << "the data stayed";

  // Unit 1 on the same drives, from the first unit's end on.
  bmic::volume_plan second = raid0({0, 1});
  second.blocks = 8192;
  std::vector<u8> b = bmic::create_buffer(second);
  for (u32 i = 0; i < 4; ++i) b[bmic::cfg::OFFSET_TO_DATA + i] = static_cast<u8>(4096 >> (8 * i));
  ASSERT_EQ(set_config(1, b).status, CMD_SUCCESS);
  EXPECT_EQ(disks().size(), 2u);
  const ris_model::decoded m = ris_model::decode(stored(1).data());
  EXPECT_EQ(m.unit_count, 2);
  EXPECT_EQ(m.units[1].offset_to_data, 4096u);
  EXPECT_EQ(m.units[1].blocks, 8192u);
  ASSERT_EQ(set_config(0, bmic::delete_buffer(0xA11CF)).status, CMD_SUCCESS);
  EXPECT_EQ(disks().size(), 1u);
  EXPECT_TRUE(sense(1).configured);
  EXPECT_EQ(ris_model::decode(stored(0).data()).units[0].state, 2) << "unit 0 UNUSED on the drives";
}

// ---- what host writes cost the configuration ------------------------------------------------

// A new volume's record is saved when it changes: once for the first write (the first write
// since start and the end of the scan hold the creation set), once for the first write into a
// zone never written; every other host write leaves both record copies alone. Member 0's
// sectors written are its mirror writes alone, and the copies' save counter stays.
TEST_F(setcfg_machine, host_writes_save_the_record_only_when_it_changes) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  constexpr u64 BLOCKS = 1u << 20;  // 16 zones of 65,536 blocks
  ASSERT_EQ(
      set_config(0, bmic::create_buffer(sized(bmic::raid_level::raid1, {0, 1}, BLOCKS, 0x5A7E5)))
          .status,
      CMD_SUCCESS);
  const std::vector<scsi_device*> v = disks();
  ASSERT_EQ(v.size(), 1u);
  emu::sata_drive* member = emu::machine_sata_drive(*machine_, 0, 0);
  auto counters = [&](u32 d, u64 sector) {
    return ris_model::decode(stored(d, sector).data()).save_counter;
  };
  auto saves = [&] {
    const u32 c = counters(0, ris_model::RECORD_SECTOR);
    EXPECT_EQ(counters(1, ris_model::RECORD_SECTOR), c);
    EXPECT_EQ(counters(0, SECOND_RECORD_SECTOR), c);
    EXPECT_EQ(counters(1, SECOND_RECORD_SECTOR), c);
    return c;
  };
  std::vector<u8> buf = pattern(4096, 3);
  auto write_at = [&](u32 lba) { ASSERT_EQ(rw(v[0], true, lba, buf), 0) << lba; };
  // A save that a write asked for may be left to the background task: wait for the count the
  // rules give, then let a little more virtual time pass so that anything further shows.
  auto settle = [] { msleep(2000); };
  auto reaches = [&](u32 count) {
    (void)ztest::wait_for([&] { return counters(0, ris_model::RECORD_SECTOR) >= count; }, 30 * HZ,
                          100);
    settle();
    return saves();
  };

  settle();
  const u32 created = saves();
  write_at(0);
  EXPECT_EQ(reaches(created + 1), created + 1) << "the first write saves once";

  const u64 sectors = emu::sata_drive_get_counters(member).sectors_written;
  for (u32 i = 1; i <= 200; ++i) write_at(i * 8);
  settle();
  EXPECT_EQ(saves(), created + 1) << "200 writes into a written zone save nothing";
  EXPECT_EQ(emu::sata_drive_get_counters(member).sectors_written - sectors, 200u * 8)
      << "member 0 wrote its mirror copies and nothing else";

  write_at(static_cast<u32>(BLOCKS - 8));
  EXPECT_EQ(reaches(created + 2), created + 2) << "a first write into the last zone saves once";
  for (u32 i = 0; i < 100; ++i) {
    write_at(i * 8);
    write_at(static_cast<u32>(BLOCKS - 16 - i * 8));
  }
  settle();
  EXPECT_EQ(saves(), created + 2) << "writes into both written zones save nothing";
  std::vector<u8> back(buf.size());
  ASSERT_EQ(rw(v[0], false, 0, back), 0);
  EXPECT_EQ(back, buf);
}

// The six-port board has no I2C engine: the NV devices that a configuration save and other
// start-up work ask for answer "not up yet", which the log says once for each kind of ask, not
// once per ask: host writes (and the saves the first of them make) add no line.
TEST_F(setcfg_machine, the_missing_i2c_engine_is_reported_once) {
  const u64 boot_mark = klog_last_seq();
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(
      set_config(0, bmic::create_buffer(sized(bmic::raid_level::raid1, {0, 1}, 1u << 20, 0x12C)))
          .status,
      CMD_SUCCESS);
  // The new mirror's initialisation would keep its drives busy for the whole test: no scan.
  ASSERT_EQ(set_surface_delay(0).status, CMD_SUCCESS);
  const std::vector<scsi_device*> v = disks();
  ASSERT_EQ(v.size(), 1u);
  auto not_up_lines = [](u64 mark) {
    std::vector<std::string> lines;
    for (const klog_line& l : klog_lines_since(mark))
      if (l.text.find("i2c not up yet") != std::string::npos) lines.push_back(l.text);
    return lines;
  };
  const u64 writes_mark = klog_last_seq();
  std::vector<u8> buf = pattern(4096, 5);
  for (u32 i = 0; i < 50; ++i) ASSERT_EQ(rw(v[0], true, i * 16384u, buf), 0);
  msleep(2000);
  EXPECT_TRUE(not_up_lines(writes_mark).empty());
  std::vector<std::string> lines = not_up_lines(boot_mark);
  EXPECT_FALSE(lines.empty()) << "the first ask is reported";
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(std::adjacent_find(lines.begin(), lines.end()), lines.end()) << "no line comes twice";
}

// A spare pulled out and pushed back in goes back to what it did: an idle spare stays idle and the
// members keep their state; a spare that stood in for a failed member stands in for it again.
TEST_F(setcfg_machine, a_pulled_and_reinserted_spare_goes_back_to_what_it_did) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(
      set_config(0, bmic::create_buffer(sized(bmic::raid_level::raid1, {0, 1}, 4096, 0x5BA2E, {2})))
          .status,
      CMD_SUCCESS);
  const bmic::unit_config before = sense(0);
  ASSERT_EQ(before.spare_bits, 1u << 2);
  ASSERT_EQ(before.failed_bits, 0u);

  u64 mark = klog_last_seq();
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 2));
  ASSERT_TRUE(klog_wait_for("^Device hot removed in port A2$", 3000, mark));
  ASSERT_TRUE(ztest::wait_for(
      [] {
        mrv_guard lock;
        return drive_params[2].drive_present == 0;
      },
      30 * HZ))
      << "the spare is gone";
  const u16 plugs = drive_params[2].hot_plugs;
  ASSERT_TRUE(emu::machine_ahci_insert(*machine_, 0, 2));
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        mrv_guard lock;
        return drive_params[2].hot_plugs != plugs && drive_params[2].drive_present;
      },
      60 * HZ))
      << "the spare is back";
  msleep(5000);

  const bmic::unit_config after = sense(0);
  EXPECT_EQ(after.state, before.state) << bmic::volume_state_name(after.state);
  EXPECT_EQ(after.failed_bits, 0u) << "no member is failed";
  EXPECT_EQ(after.rebuilding_bits, 0u);
  EXPECT_EQ(after.drives, (std::vector<u32>{0, 1}));
  EXPECT_EQ(after.spare_bits, 1u << 2);
  for (u32 d : {0u, 1u}) {
    const ris_model::decoded m = ris_model::decode(stored(d).data());
    SCOPED_TRACE("record on D" + std::to_string(d));
    EXPECT_EQ(m.units[0].state, 0) << "OK";
    EXPECT_EQ(m.units[0].drive_state[0], 0);
    EXPECT_EQ(m.units[0].drive_state[1], 0);
    EXPECT_EQ(m.units[0].spare_map[0], 0) << "member 0 is served by itself";
    EXPECT_EQ(m.units[0].spare_map[1], 1);
  }

  // Member 1 leaves: the spare stands in for it (waiting for its rebuild, being rebuilt, or
  // rebuilt already: the background task rebuilds it at once). The spare leaves too and comes
  // back: it stands in again, never an idle spare beside the failed member.
  constexpr u8 UNIT_STATE_OK = 0, UNIT_STATE_NEEDS_REBUILD = 4, UNIT_STATE_REBUILDING = 5,
               DRIVE_STATE_OK = 0, DRIVE_STATE_REBUILD = 2;
  auto serving = [&] {
    const bmic::unit_config c = sense(0);
    return (c.failed_bits & (1u << 1)) &&
           (c.state == UNIT_STATE_NEEDS_REBUILD || c.state == UNIT_STATE_REBUILDING ||
            c.state == UNIT_STATE_OK);
  };
  mark = klog_last_seq();
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 1));
  ASSERT_TRUE(klog_wait_for("^Device hot removed in port A1$", 3000, mark));
  ASSERT_TRUE(ztest::wait_for(serving, 30 * HZ)) << "the spare took over";
  mark = klog_last_seq();
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 2));
  ASSERT_TRUE(klog_wait_for("^Device hot removed in port A2$", 3000, mark));
  ASSERT_TRUE(ztest::wait_for([&] { return sense(0).state == UNIT_STATE_DEGRADED; }, 30 * HZ))
      << "the spare was released";
  const u16 plugs_again = drive_params[2].hot_plugs;
  ASSERT_TRUE(emu::machine_ahci_insert(*machine_, 0, 2));
  ASSERT_TRUE(ztest::wait_for(
      [&] {
        mrv_guard lock;
        return drive_params[2].hot_plugs != plugs_again;
      },
      60 * HZ));
  EXPECT_TRUE(ztest::wait_for(serving, 30 * HZ)) << bmic::volume_state_name(sense(0).state);
  const bmic::unit_config back = sense(0);
  EXPECT_EQ(back.spare_bits, 1u << 2);
  EXPECT_EQ(back.failed_bits & (1u << 2), 0u) << "the spare is not failed";
  // The hot-plug task leaves its save to the background task: wait for it on the image.
  EXPECT_TRUE(ztest::wait_for(
      [&] { return ris_model::decode(stored(0).data()).units[0].spare_map[1] == 2; }, 30 * HZ))
      << "the spare serves member 1 again on the drives";
  const u8 spare_state = ris_model::decode(stored(0).data()).units[0].drive_state[2];
  EXPECT_TRUE(spare_state == DRIVE_STATE_REBUILD || spare_state == DRIVE_STATE_OK)
      << int(spare_state);
}

// ---- after a restart ------------------------------------------------------------------------

constexpr u32 RESTART_BLOCKS = 3 * 128 * 3 + 7;

// The server side of the restart test, in a process of its own on the images in SETCFG_VAR:
// "create" makes a RAID 0 volume and writes the pattern, "read" reads it back.
TEST_F(setcfg_machine, DISABLED_serve_one_phase) {
  const char* var_dir = std::getenv("SETCFG_VAR");
  const char* phase = std::getenv("SETCFG_PHASE");
  ASSERT_TRUE(var_dir && phase);
  start(var_dir);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<u8> data = pattern(RESTART_BLOCKS * 512, 4);
  std::vector<u8> buf = data;
  if (std::string(phase) == "create") {
    ASSERT_EQ(set_config(0, bmic::create_buffer(raid0({2, 0, 1}))).status, CMD_SUCCESS);
    std::vector<scsi_device*> v = disks();
    ASSERT_EQ(v.size(), 1u);
    ASSERT_EQ(rw(v[0], true, 0, buf), 0);
    std::fprintf(stderr, "written\n");
    return;
  }
  const bmic::unit_config c = sense(0);
  ASSERT_TRUE(c.configured) << "no volume after the restart";
  std::fprintf(stderr, "members %s\n",
               c.drives == std::vector<u32>{2, 0, 1} ? "same" : "different");
  std::vector<scsi_device*> v = disks();
  ASSERT_EQ(v.size(), 1u);
  std::fill(buf.begin(), buf.end(), 0);
  ASSERT_EQ(rw(v[0], false, 0, buf), 0);
  std::fprintf(stderr, buf == data ? "same\n" : "different\n");
}

TEST_F(setcfg_machine, a_created_volume_and_its_data_are_there_after_a_restart) {
  setenv("SETCFG_VAR", dir_.path().c_str(), 1);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> args = {"--gtest_also_run_disabled_tests",
                                         "--gtest_filter=*DISABLED_serve_one_phase"};
  std::string out;
  setenv("SETCFG_PHASE", "create", 1);
  ASSERT_EQ(host_test::run_program(self, args, dir_.path(), &out, std::chrono::seconds(90)), 0)
      << out;
  ASSERT_NE(out.find("written\n"), std::string::npos) << out;
  const level_case model{"restart", bmic::raid_level::raid0, {2, 0, 1}, 64, 0, 2, 3, true};
  const std::vector<u8> data = pattern(RESTART_BLOCKS * 512, 4);
  for (u32 b = 0; b < RESTART_BLOCKS; b += 37)
    for (const auto& [drive, at] : placement(model, b))
      EXPECT_EQ(read_at(drive, at * 512, 512),
                std::vector<u8>(data.begin() + b * 512, data.begin() + (b + 1) * 512))
          << "volume block " << b;
  setenv("SETCFG_PHASE", "read", 1);
  ASSERT_EQ(host_test::run_program(self, args, dir_.path(), &out, std::chrono::seconds(90)), 0)
      << out;
  EXPECT_NE(out.find("members same\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nsame\n"), std::string::npos) << out;
}

}  // namespace

namespace {

// A RAID 0 unit that loses a member reports it: FAILED in the unit status (and so in zorvactl's
// state names), the pulled drive in its failed map, the survivor in none.
TEST_F(setcfg_machine, a_raid0_unit_that_lost_a_member_reports_itself_failed_with_that_member) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(set_config(0, bmic::create_buffer(raid0({0, 1}))).status, CMD_SUCCESS);
  ASSERT_EQ(disks().size(), 1u);
  EXPECT_EQ(sense(0).failed_bits, 0u);

  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 1));
  constexpr u8 FAILED = 1;
  bmic::unit_config c;
  (void)ztest::wait_for([&] { return (c = sense(0)).state == FAILED; }, 60 * HZ, 100);
  EXPECT_STREQ(bmic::volume_state_name(c.state), "FAILED");
  EXPECT_EQ(c.failed_bits, 1u << 1);
  EXPECT_EQ(c.drives, (std::vector<u32>{0, 1})) << "the layout stays";
}

// A member that failed and came back is not made good by the same configuration sent again with a
// spare more: it keeps its failed state (in the unit status and on the drives) until a rebuild
// brings it back, instead of serving data it missed.
TEST_F(setcfg_machine, sending_a_unit_again_keeps_a_returned_member_failed) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const bmic::volume_plan mirror = sized(bmic::raid_level::raid1, {0, 1}, 2048, 0xFA11);
  ASSERT_EQ(set_config(0, bmic::create_buffer(mirror)).status, CMD_SUCCESS);
  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 1));
  (void)ztest::wait_for([&] { return (sense(0).failed_bits & 2) != 0; }, 60 * HZ, 100);
  ASSERT_EQ(sense(0).failed_bits, 1u << 1);
  // From its return on, the background task may rebuild the member at any time.
  const u64 mark = klog_last_seq();
  ASSERT_TRUE(emu::machine_ahci_insert(*machine_, 0, 1));
  (void)ztest::wait_for([] { return drive_record(1)->drive_present != 0; }, 60 * HZ, 100);
  ASSERT_TRUE(drive_record(1)->drive_present);

  std::vector<u8> again = sense_raw(0);
  bmic::set_spares(again, 1u << 2);
  put16(again, bmic::cfg::CONTROLLER_DRIVES, 3);
  ASSERT_EQ(set_config(0, again).status, CMD_SUCCESS);
  const bmic::unit_config c = sense(0);
  EXPECT_EQ(c.spare_bits, 1u << 2);
  // The returned member comes back only through a rebuild: it is still failed or rebuilding, or
  // the background task's rebuild of it (which may run at once, before the unit is sent again)
  // has started.
  const bool rebuilt = klog_contains("^Starting rebuild U00 D001 ", mark);
  EXPECT_TRUE(rebuilt || ((c.failed_bits | c.rebuilding_bits) & 2) != 0)
      << "the returned member is still to be rebuilt";
  const ris_model::decoded m = ris_model::decode(stored(0).data());
  EXPECT_TRUE(rebuilt || m.units[0].drive_state[1] != 0) << "the record keeps the member failed";
  EXPECT_EQ(m.units[0].drive_state[0], 0);
}

// A spare that stands in for a failed member holds that member's data: sending the unit again
// without it is refused, and it stays.
TEST_F(setcfg_machine, a_spare_standing_in_for_a_member_cannot_be_taken_away) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const bmic::volume_plan mirror = sized(bmic::raid_level::raid1, {0, 1}, 2048, 0x5A4E, {2});
  ASSERT_EQ(set_config(0, bmic::create_buffer(mirror)).status, CMD_SUCCESS);
  {
    // The state a spare activation leaves: D002 serves in D001's place.
    mrv_guard lock;
    ris_ld_view{get_current_logical_data(0)}.set<ris_ld::spare_map>(1, 2);
  }
  std::vector<u8> again = sense_raw(0);
  bmic::set_spares(again, 0);
  log_mark_ = klog_last_seq();
  EXPECT_NE(set_config(0, again).status, CMD_SUCCESS);
  EXPECT_TRUE(logged("set_cfg: D002 stands in for D001 of U00 and cannot leave its spares"));
  EXPECT_EQ(sense(0).spare_bits, 1u << 2);
  EXPECT_EQ(ris_ld_cview{get_current_logical_data(0)}.get<ris_ld::spare_map>(1), 2)
      << "it still serves";
}

// The host's drive order is read only from inside the buffer: a list said to run past its end is
// not read, and the members keep the bitmap's order; one inside it orders the members.
TEST_F(setcfg_machine, the_hosts_drive_order_is_taken_only_from_inside_the_buffer) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<u8> b = bmic::create_buffer(raid0({2, 0, 1}));
  put16(b, bmic::cfg::EPDL_OFFSET, 370);  // its second entry would be byte 372
  for (u32 i = 0; i < 4; ++i) b[bmic::cfg::TOTAL_LENGTH + i] = static_cast<u8>(4096 >> (8 * i));
  log_mark_ = klog_last_seq();
  ASSERT_EQ(set_config(0, b).status, CMD_SUCCESS);
  EXPECT_FALSE(logged("set_cfg: using drive order specified by config utility"));
  EXPECT_EQ(sense(0).drives, (std::vector<u32>{0, 1, 2}));
  ASSERT_EQ(set_config(0, bmic::delete_buffer(3)).status, CMD_SUCCESS);
  ASSERT_EQ(set_config(0, bmic::create_buffer(raid0({2, 0, 1}))).status, CMD_SUCCESS);
  EXPECT_TRUE(logged("set_cfg: using drive order specified by config utility, U00"));
  EXPECT_EQ(sense(0).drives, (std::vector<u32>{2, 0, 1}));
}

// A RAID 1+0 unit that loses a member reports itself DEGRADED with that member failed, and its
// data is still served from the copies.
TEST_F(setcfg_machine, a_raid10_unit_that_lost_a_member_is_degraded_and_still_serves_its_data) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<u8> data = pattern(600 * 512, 5);
  scsi_device* v =
      create_with_data(sized(bmic::raid_level::raid10, {0, 1, 2, 3}, 8192, 0xDE6), 8, data);
  ASSERT_NE(v, nullptr);
  std::vector<u8> buf = data;

  ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, 1));
  bmic::unit_config c;
  (void)ztest::wait_for([&] { return (c = sense(0)).state == UNIT_STATE_DEGRADED; }, 60 * HZ, 100);
  EXPECT_STREQ(bmic::volume_state_name(c.state), "DEGRADED");
  EXPECT_EQ(c.failed_bits, 1u << 1);
  std::fill(buf.begin(), buf.end(), 0);
  ASSERT_EQ(rw(v, false, 8, buf), 0);
  EXPECT_EQ(buf, data);
}

}  // namespace

// Surface analysis and volume initialisation on a booted machine, driven from outside: volumes
// made with SET_CONFIG through the pass-through ioctl, the scan's delay set and its status read
// with the host's surface commands (SET_SURFACE_DELAY, SENSE_SURFACE, decoded here), host reads
// and writes through the SCSI mid-layer, sectors made unreadable in the drive model (they read as
// a medium error until rewritten), and the drives' image files read back and checked against
// the test's own rules: every parity row XORs to zero, mirror copies are equal.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bmic_replies.h"
#include "config_buffer.h"
#include "controller_access.h"
#include "driver_machine.h"
#include "emu/machine/machine_ahci.h"
#include "emu/sata/sata_drive.h"
#include "firmware/pal/host_services.h"
#include "interface/byteorder.h"
#include "interface/ciss.h"
#include "kernel/chrdev.h"
#include "kernel/log.h"
#include "kernel/scsi.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

constexpr u8 OP_SET_SURFACE_DELAY = 0x60;
constexpr u8 OP_SENSE_SURFACE = 0x70;
constexpr u16 SENSE_SURFACE_BYTES = 3688;
constexpr u16 CMD_SUCCESS = 0;
constexpr u32 BLOCK = 512;
constexpr u64 DRIVE_BYTES = 64ull << 20;
constexpr u64 RESERVED_BYTES = 32ull << 20;  // the reserved area at each drive's end
constexpr u32 RAID5_STRIP = 1024;           // blocks (512 KiB)

// ---- the test's decoder of SENSE_SURFACE ------------------------------------------------------
// The reply locates its arrays itself (offset tables at 1394 and 1430); the decoder follows them
// and the test checks them against the documented places.
struct surface_report {
  u16 timer_remaining = 0, surface_delay = 0;
  u8 legacy_status8[8] = {};
  u32 legacy_pass_count[32] = {};
  u8 legacy_status[32] = {};
  u16 current_volume = 0;
  u8 current_percent = 0;
  u32 offsets[8] = {};
  u16 units = 0, drives = 0;
  u32 more_offsets[4] = {};
  u8 max_scan_limit = 0, scan_limit = 0;
  u16 status[64] = {};
  u32 pass_seconds[64] = {}, pass_count[64] = {}, reassigned[64] = {};
  u16 resets[64] = {};
  u64 inconsistent[64] = {};
  u64 drive_block[32] = {};
  u32 volume_repaired[64] = {}, drive_repaired[32] = {};
  u8 percent[64] = {};
};

bool decode_surface(const std::vector<u8>& r, surface_report* out) {
  if (r.size() < SENSE_SURFACE_BYTES) return false;
  const u8* p = r.data();
  surface_report s;
  s.timer_remaining = zbytes::le16(p + 98);
  s.surface_delay = zbytes::le16(p + 100);
  for (u32 u = 0; u < 8; ++u) s.legacy_status8[u] = p[230 + u];
  for (u32 u = 0; u < 32; ++u) {
    s.legacy_pass_count[u] = zbytes::le32(p + 398 + 4 * u);
    s.legacy_status[u] = p[1230 + u];
  }
  s.current_volume = zbytes::le16(p + 1390);
  s.current_percent = p[1392];
  for (u32 k = 0; k < 8; ++k) s.offsets[k] = zbytes::le32(p + 1394 + 4 * k);
  s.units = zbytes::le16(p + 1426);
  s.drives = zbytes::le16(p + 1428);
  for (u32 k = 0; k < 4; ++k) s.more_offsets[k] = zbytes::le32(p + 1430 + 4 * k);
  s.max_scan_limit = p[1446];
  s.scan_limit = p[1447];
  // The arrays, where the tables put them (nothing when a table entry is zero).
  const auto in = [&](u32 at, u32 bytes) { return at != 0 && at + bytes <= r.size(); };
  for (u32 u = 0; u < 64; ++u) {
    if (in(s.offsets[0], 128)) s.status[u] = zbytes::le16(p + s.offsets[0] + 2 * u);
    if (in(s.offsets[1], 256)) s.pass_seconds[u] = zbytes::le32(p + s.offsets[1] + 4 * u);
    if (in(s.offsets[2], 256)) s.pass_count[u] = zbytes::le32(p + s.offsets[2] + 4 * u);
    if (in(s.offsets[3], 128)) s.resets[u] = zbytes::le16(p + s.offsets[3] + 2 * u);
    if (in(s.offsets[4], 256)) s.reassigned[u] = zbytes::le32(p + s.offsets[4] + 4 * u);
    if (in(s.offsets[5], 512)) s.inconsistent[u] = zbytes::le64(p + s.offsets[5] + 8 * u);
    if (in(s.more_offsets[1], 256))
      s.volume_repaired[u] = zbytes::le32(p + s.more_offsets[1] + 4 * u);
    if (in(s.more_offsets[3], 64)) s.percent[u] = p[s.more_offsets[3] + u];
  }
  for (u32 d = 0; d < 32; ++d) {
    if (in(s.offsets[6], 256)) s.drive_block[d] = zbytes::le64(p + s.offsets[6] + 8 * d);
    if (in(s.more_offsets[2], 128)) s.drive_repaired[d] = zbytes::le32(p + s.more_offsets[2] + 4 * d);
  }
  *out = s;
  return true;
}

// Unit status bits of SENSE_SURFACE.
constexpr u16 ST_INIT_COMPLETE = 0x01;
constexpr u16 ST_HOLD = 0x04;
constexpr u16 ST_PARITY = 0x08;
constexpr u16 ST_SCANNED = 0x100;

std::vector<u8> noise(size_t bytes, u32 seed) {
  std::mt19937 g(seed);
  std::vector<u8> b(bytes);
  for (auto& x : b) x = static_cast<u8>(g());
  return b;
}
std::vector<u8> pattern(size_t bytes, u32 seed) {
  std::vector<u8> b(bytes);
  for (size_t i = 0; i < bytes; ++i) b[i] = static_cast<u8>((i * 131 + seed * 7 + i / 512) & 0xFF);
  return b;
}

struct answer {
  int rc = 0;
  u16 status = 0xFFFF;
  std::vector<u8> data;
};

class surface_machine : public ztest::driver_machine_test {
 protected:
  // `drives` drives of 64 MiB on connector 0; `fill(d)` may give a drive's image its contents
  // before the boot (else it starts blank).
  void start(u32 drives, const std::function<std::vector<u8>(u32)>& fill = {}) {
    drives_ = drives;
    std::vector<std::string> lines = {"board = ahci-6"};
    for (u32 d = 0; d < drives; ++d) {
      if (fill) {
        std::vector<u8> content = fill(d);
        content.resize(DRIVE_BYTES, 0);
        const int fd = ::open(image(d).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, content.data(), content.size(), 0),
                  static_cast<ssize_t>(content.size()));
        ::close(fd);
      }
      lines.push_back("drive = 0:" + std::to_string(d) + " size=64M wc=off image=" + image(d) +
                      " serial=SRFDRV" + std::to_string(d));
    }
    boot_and_load(lines, "SURFACE_TEST_ECHO");
    if (HasFatalFailure()) return;
    ztest::wait_until_serving(&dev_, &host_);
  }
  void TearDown() override {
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    driver_machine_test::TearDown();
  }

  std::string image(u32 d) const { return std::string(dir_.path()) + "/d" + std::to_string(d) + ".img"; }
  std::vector<u8> blocks_of(u32 d, u64 block, u64 count) const {
    return ztest::read_image(image(d), block * BLOCK, count * BLOCK);
  }
  emu::sata_drive* drive(u32 d) { return emu::machine_sata_drive(*machine_, 0, d); }
  u64 sectors_read(u32 d) { return emu::sata_drive_get_counters(drive(d)).sectors_read; }

  answer send(const std::vector<u8>& cdb, std::vector<u8> data, bool to_host) {
    const ztest::passthru_answer p = ztest::passthru(
        dev_, {}, cdb, to_host ? CISS_XFER_READ : CISS_XFER_WRITE, std::move(data));
    return {p.rc, p.command_status, p.data};
  }
  // SET_SURFACE_DELAY with the host's buffer (normally 3 bytes: delay u16, scan limit u8).
  answer set_delay_raw(std::vector<u8> buffer) {
    const u16 n = static_cast<u16>(buffer.size());
    return send(bmic::cdb(OP_SET_SURFACE_DELAY, false, 0, n), std::move(buffer), false);
  }
  answer set_delay(u16 tenths, u8 limit = 4) {
    return set_delay_raw({static_cast<u8>(tenths), static_cast<u8>(tenths >> 8), limit});
  }
  surface_report sense_surface(std::vector<u8>* raw = nullptr) {
    const answer a = send(bmic::cdb(OP_SENSE_SURFACE, true, 0, SENSE_SURFACE_BYTES),
                          std::vector<u8>(SENSE_SURFACE_BYTES, 0xEE), true);
    EXPECT_EQ(a.status, CMD_SUCCESS);
    surface_report r;
    EXPECT_TRUE(decode_surface(a.data, &r));
    if (raw) *raw = a.data;
    return r;
  }
  bmic::unit_config sense_config(u32 unit) {
    const answer a = send(bmic::cdb(bmic::OP_SENSE_CONFIG, true, 0, bmic::CONFIG_SIZE,
                                    static_cast<u8>(unit)),
                          std::vector<u8>(bmic::CONFIG_SIZE, 0), true);
    bmic::unit_config c;
    EXPECT_TRUE(bmic::decode_config(a.data, &c));
    return c;
  }

  // Unit `unit` of `level` over `drives` (strip in blocks) from each drive's start; its volume on
  // the SCSI host (told apart by its capacity).
  scsi_device* create(u32 unit, bmic::raid_level level, std::vector<u32> drives, u32 strip) {
    bmic::volume_plan plan;
    plan.level = level;
    plan.drives = std::move(drives);
    plan.strip_blocks = strip;
    plan.signature = 0x5F5F0001 + unit;
    plan.configured_drives = static_cast<u32>(plan.drives.size());
    const answer a = send(bmic::cdb(bmic::OP_SET_CONFIG, false, 0, bmic::CONFIG_SIZE,
                                    static_cast<u8>(unit)),
                          bmic::create_buffer(plan), false);
    if (a.status != CMD_SUCCESS) return ADD_FAILURE() << "not created", nullptr;
    const u64 blocks = sense_config(unit).blocks;
    ztest::revalidate_volumes(host_, dev_);
    for (scsi_device* d : ztest::scsi_devices_of(host_))
      if (d->type == 0 && capacity(d) == blocks) return d;
    return ADD_FAILURE() << "no volume of " << blocks << " blocks on the host", nullptr;
  }
  // READ CAPACITY(10): the volume's blocks.
  u64 capacity(scsi_device* v) {
    const u8 cdb[10] = {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<u8> reply(8, 0);
    scatterlist sg{};
    sg_set_buf(&sg, reply.data(), 8);
    if (scsi_execute(v, cdb, 10, DMA_FROM_DEVICE, &sg, 1, 8, nullptr, nullptr,
                     SCSI_DEFAULT_TIMEOUT_TICKS, 0) != 0)
      return 0;
    return u64{static_cast<u32>(reply[0] << 24 | reply[1] << 16 | reply[2] << 8 | reply[3])} + 1;
  }
  int rw(scsi_device* v, bool write, u32 lba, std::vector<u8>& buf) {
    return ztest::volume_rw10(v, write, lba, buf);
  }

  // The surface events (class 5, subclass 2) with this detail logged since event `first`.
  u32 surface_events(u32 first, u16 detail, u32 unit) {
    u32 n = 0;
    for (u32 k = first; k < host_events_logged.load(); ++k) {
      host_event_entry e{};
      if (host_recent_event(k, &e) && e.event_class == 5 && e.subclass == 2 && e.detail == detail &&
          e.args[0] == unit)
        ++n;
    }
    return n;
  }

  // Waits (virtual clock) until unit 0 has completed `passes` passes.
  bool wait_for_passes(u32 passes, u64 seconds) {
    return ztest::wait_for([&] { return sense_surface().pass_count[0] >= passes; }, seconds * HZ,
                           200);
  }

  file* dev_ = nullptr;
  Scsi_Host* host_ = nullptr;
  u32 drives_ = 0;
};

// A new RAID 5 on drives full of old data initialises its parity in the background: the pass
// logs INIT_COMPLETE, the unit reports itself initialised, and afterwards every row of every
// member XORs to zero while the data strips keep what they held.
TEST_F(surface_machine, a_new_raid5_initialises_its_parity_in_the_background) {
  constexpr u32 MEMBERS = 3;
  start(MEMBERS, [](u32 d) { return noise(DRIVE_BYTES - RESERVED_BYTES, 77 + d); });
  if (HasFatalFailure()) return;
  scsi_device* v = create(0, bmic::raid_level::raid5, {0, 1, 2}, RAID5_STRIP);
  ASSERT_NE(v, nullptr);
  const bmic::unit_config cfg = sense_config(0);
  ASSERT_EQ(cfg.strip_blocks, RAID5_STRIP);
  const u64 rows = cfg.blocks_per_drive / RAID5_STRIP;
  ASSERT_GT(rows, 8u);

  // A new unit waits for its first write before any scan; uninitialised, with parity.
  surface_report before = sense_surface();
  EXPECT_EQ(before.status[0] & (ST_INIT_COMPLETE | ST_HOLD | ST_PARITY), ST_HOLD | ST_PARITY);
  EXPECT_EQ(before.percent[0], 0);

  const u32 first_event = host_events_logged.load();
  ASSERT_EQ(set_delay(1).status, CMD_SUCCESS);
  std::vector<u8> written = pattern(16 * BLOCK, 5);
  ASSERT_EQ(rw(v, true, 0, written), 0);

  ASSERT_TRUE(wait_for_passes(1, 1200)) << "the initialisation never completed";
  EXPECT_EQ(surface_events(first_event, 0, 0), 1u) << "INIT_COMPLETE logged once";
  const surface_report after = sense_surface();
  EXPECT_TRUE(after.status[0] & ST_INIT_COMPLETE);
  EXPECT_EQ(after.percent[0], 100);

  const u64 off = cfg.offset_to_data;
  std::vector<std::vector<u8>> old(MEMBERS);
  for (u32 m = 0; m < MEMBERS; ++m) old[m] = noise(DRIVE_BYTES - RESERVED_BYTES, 77 + m);
  u32 rows_changed_once = 0;
  for (u64 r = 0; r < rows; ++r) {
    std::vector<std::vector<u8>> strip(MEMBERS);
    for (u32 m = 0; m < MEMBERS; ++m) strip[m] = blocks_of(m, off + r * RAID5_STRIP, RAID5_STRIP);
    std::vector<u8> x(strip[0].size(), 0);
    for (const auto& s : strip)
      for (size_t i = 0; i < x.size(); ++i) x[i] ^= s[i];
    ASSERT_TRUE(std::all_of(x.begin(), x.end(), [](u8 b) { return b == 0; }))
        << "row " << r << " does not XOR to zero";
    // Only the parity strip was rewritten (row 0 also holds the host's write).
    if (r == 0) continue;
    u32 changed = 0;
    for (u32 m = 0; m < MEMBERS; ++m) {
      changed += !std::equal(strip[m].begin(), strip[m].end(),
                             old[m].begin() + static_cast<long>((off + r * RAID5_STRIP) * BLOCK));
      if (changed > 1) break;
    }
    rows_changed_once += changed == 1;
  }
  EXPECT_EQ(rows_changed_once, rows - 1) << "data strips must keep their contents";
  std::vector<u8> back(written.size());
  ASSERT_EQ(rw(v, false, 0, back), 0);
  EXPECT_TRUE(back == written);
}

// Sectors that went bad on members of a RAID 1 and of a RAID 5 (each reads as a medium error
// until it is rewritten) are found by the scan and rewritten from redundancy: afterwards the
// drive reads each, it holds what the other copy or the other members of its row say, and the
// host reads all its data without an error.
TEST_F(surface_machine, latent_bad_sectors_are_found_and_rewritten_from_redundancy) {
  start(5);
  if (HasFatalFailure()) return;
  scsi_device* mirror = create(0, bmic::raid_level::raid1, {0, 1}, 0);
  ASSERT_NE(mirror, nullptr);
  scsi_device* parity = create(1, bmic::raid_level::raid5, {2, 3, 4}, RAID5_STRIP);
  ASSERT_NE(parity, nullptr);
  // The host writes the first 4 MiB of both; the scan waits with delay 0 meanwhile.
  ASSERT_EQ(set_delay(0).status, CMD_SUCCESS);
  constexpr u32 BLOCKS = 8192, PIECE = 1024;
  std::vector<u8> written = pattern(u64{BLOCKS} * BLOCK, 9);
  for (scsi_device* v : {mirror, parity})
    for (u32 at = 0; at < BLOCKS; at += PIECE) {
      std::vector<u8> piece(written.begin() + at * BLOCK, written.begin() + (at + PIECE) * BLOCK);
      ASSERT_EQ(rw(v, true, at, piece), 0);
    }
  struct bad_sector {
    const char* name;
    u32 unit;
    u32 drive;
    u64 block;  // from the start of the unit's data on the drive
  };
  const bad_sector BAD[] = {
      {"raid1_primary", 0, 0, 300},
      {"raid1_copy", 0, 1, 700},
      {"raid5_member", 1, 3, 1500},
  };
  const std::vector<u32> members[2] = {{0, 1}, {2, 3, 4}};
  const u64 offset[2] = {sense_config(0).offset_to_data, sense_config(1).offset_to_data};
  for (const bad_sector& b : BAD) {
    emu::sata_drive_mark_unreadable(drive(b.drive), offset[b.unit] + b.block, 1);
    ASSERT_TRUE(emu::sata_drive_unreadable(drive(b.drive), offset[b.unit] + b.block)) << b.name;
  }

  ASSERT_EQ(set_delay(1).status, CMD_SUCCESS);
  for (const bad_sector& b : BAD) {
    SCOPED_TRACE(b.name);
    const u64 at = offset[b.unit] + b.block;
    ASSERT_TRUE(ztest::wait_for([&] { return !emu::sata_drive_unreadable(drive(b.drive), at); },
                                1200 * HZ, 200))
        << "the bad sector was never rewritten";
    EXPECT_GE(emu::sata_drive_get_counters(drive(b.drive)).media_errors, 1u)
        << "the scan read the bad sector";
    // The block agrees with the redundancy: the mirror's other copy, or the XOR of the other
    // members of its parity row.
    std::vector<u8> expected(BLOCK, 0);
    for (u32 d : members[b.unit]) {
      if (d == b.drive) continue;
      const std::vector<u8> other = blocks_of(d, at, 1);
      for (u32 i = 0; i < BLOCK; ++i) expected[i] ^= other[i];
    }
    EXPECT_TRUE(blocks_of(b.drive, at, 1) == expected);
  }
  for (scsi_device* v : {mirror, parity}) {
    std::vector<u8> back(written.size());
    ASSERT_EQ(rw(v, false, 0, back), 0) << "the host read meets no medium error";
    EXPECT_TRUE(back == written);
  }
}

// Delay 0 stops every scan: with a unit waiting to be initialised, the drives see no read at all
// while time passes; delay 1 then starts the scan at once, which the same counters see.
TEST_F(surface_machine, delay_zero_gives_no_scan_reads) {
  start(3);
  if (HasFatalFailure()) return;
  scsi_device* v = create(0, bmic::raid_level::raid5, {0, 1, 2}, RAID5_STRIP);
  ASSERT_NE(v, nullptr);
  ASSERT_EQ(set_delay(0).status, CMD_SUCCESS);
  std::vector<u8> written = pattern(8 * BLOCK, 3);
  ASSERT_EQ(rw(v, true, 0, written), 0);  // ends the new unit's scan hold
  // Settle the write's own work (the configuration save, the row's reads) first.
  (void)ztest::wait_for([] { return false; }, 5 * HZ);
  std::array<u64, 3> before{};
  for (u32 d = 0; d < 3; ++d) before[d] = sectors_read(d);
  (void)ztest::wait_for([] { return false; }, 120 * HZ);
  for (u32 d = 0; d < 3; ++d) EXPECT_EQ(sectors_read(d), before[d]) << "drive " << d;
  EXPECT_EQ(sense_surface().status[0] & ST_SCANNED, 0);

  ASSERT_EQ(set_delay(1).status, CMD_SUCCESS);
  EXPECT_TRUE(ztest::wait_for([&] { return sectors_read(0) > before[0] + RAID5_STRIP; }, 60 * HZ, 50))
      << "delay 1 starts the scan";
}

// SET_SURFACE_DELAY and SENSE_SURFACE: the fixed header without a configuration; the delay and
// the scan limit as stored (a limit outside 1..16 becomes 4); a buffer shorter than three bytes
// is refused and changes nothing; the reply's tables place every array where documented.
TEST_F(surface_machine, the_surface_commands_round_trip_their_fields) {
  start(3);
  if (HasFatalFailure()) return;
  {
    SCOPED_TRACE("no configuration");
    EXPECT_NE(set_delay(5).status, CMD_SUCCESS);
    std::vector<u8> raw;
    const surface_report r = sense_surface(&raw);
    EXPECT_EQ(r.current_volume, 0xFFFF);
    EXPECT_EQ(r.units, 64);
    EXPECT_EQ(r.drives, 32);
    for (u32 k = 0; k < 7; ++k) EXPECT_EQ(r.offsets[k], 0u) << k;
    EXPECT_EQ(r.offsets[7], SENSE_SURFACE_BYTES);
    EXPECT_EQ(r.more_offsets[0], 1448u);
    for (u32 k = 1; k < 4; ++k) EXPECT_EQ(r.more_offsets[k], 0u) << k;
    // Everything else is zero.
    for (u32 i = 0; i < SENSE_SURFACE_BYTES; ++i) {
      if ((i >= 1390 && i < 1392) || (i >= 1422 && i < 1446)) continue;
      ASSERT_EQ(raw[i], 0) << "byte " << i;
    }
  }
  scsi_device* v = create(0, bmic::raid_level::raid5, {0, 1, 2}, RAID5_STRIP);
  ASSERT_NE(v, nullptr);
  struct delay_case {
    std::vector<u8> buffer;
    bool accepted;
    u16 delay;
    u8 limit;
  };
  const delay_case CASES[] = {
      {{0x34, 0x12, 7}, true, 0x1234, 7},
      {{0x00, 0x00, 16}, true, 0, 16},
      {{0x1E, 0x00, 17}, true, 30, 4},
      {{0x02, 0x00, 0}, true, 2, 4},
      {{0xFF, 0x7F}, false, 2, 4},  // two bytes: refused, the previous setting stays
      {{0x00, 0x00, 1}, true, 0, 1},
  };
  for (const delay_case& c : CASES) {
    SCOPED_TRACE(::testing::PrintToString(c.buffer));
    const answer a = set_delay_raw(c.buffer);
    EXPECT_EQ(a.status == CMD_SUCCESS, c.accepted);
    const surface_report r = sense_surface();
    EXPECT_EQ(r.surface_delay, c.delay);
    EXPECT_EQ(r.scan_limit, c.limit);
    EXPECT_EQ(r.max_scan_limit, 16);
  }
  const surface_report r = sense_surface();
  const u32 documented[8] = {1448, 1576, 1832, 2088, 2216, 2472, 2984, SENSE_SURFACE_BYTES};
  for (u32 k = 0; k < 8; ++k) EXPECT_EQ(r.offsets[k], documented[k]) << k;
  const u32 more[4] = {1448, 3240, 3496, 3624};
  for (u32 k = 0; k < 4; ++k) EXPECT_EQ(r.more_offsets[k], more[k]) << k;
  // Unit 0: a parity level waiting for its first write, not initialised, not scanned; the other
  // units are unused and report nothing.
  EXPECT_EQ(r.status[0], ST_HOLD | ST_PARITY);
  EXPECT_EQ(r.legacy_status[0], ST_HOLD | ST_PARITY);
  EXPECT_EQ(r.legacy_status8[0], ST_HOLD | ST_PARITY);
  for (u32 u = 1; u < 64; ++u) EXPECT_EQ(r.status[u], 0) << u;
  EXPECT_EQ(r.current_volume, 0xFFFF);
  EXPECT_EQ(r.pass_count[0], 0u);
}

}  // namespace

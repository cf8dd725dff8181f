// The drives' monitor-and-performance block on a booted machine: after host writes to a striped
// volume the block at sector 25,088 of each member's reserved area is decoded straight from the
// image files by the test's own decoder (its CRC-32s computed with zlib) and held against the
// test's striping model of what each member was sent; after a restart on the same images the
// counts go on from where they were.
#include <zlib.h>

#include <string>
#include <vector>

#include "firmware/pal/drive_params.h"
#include "firmware/ris/record/ris_layout.h"
#include "volume_io_fixture.h"

namespace {

constexpr u16 STRIP = 16;
constexpr u64 DRIVE_BLOCKS = 2097152;  // 1 GiB
constexpr u64 MP_SECTOR = DRIVE_BLOCKS - 65536 + 25088;
constexpr u32 MP_BYTES = 24064;
constexpr u32 SLOT_AT = 20, SLOT = 1456;

u32 be32(const std::vector<u8>& b, size_t at) {
  return static_cast<u32>(b[at]) << 24 | static_cast<u32>(b[at + 1]) << 16 |
         static_cast<u32>(b[at + 2]) << 8 | b[at + 3];
}
u64 be64(const std::vector<u8>& b, size_t at) { return u64{be32(b, at)} << 32 | be32(b, at + 4); }
u32 zcrc(const std::vector<u8>& b, size_t from, size_t to) {
  return static_cast<u32>(::crc32(0, b.data() + from, static_cast<uInt>(to - from)));
}

// The block as the test reads it.
struct mp_slot {
  std::string serial;
  u32 service_minutes;
  u64 sectors_read, sectors_written;
  u32 errors_logged;
};
struct mp_block {
  bool crc_ok, second_crc_ok;
  std::string signature;
  u16 version, sectors;
  u32 saves;
  std::vector<mp_slot> slots;
};
mp_block decode(const std::vector<u8>& b) {
  mp_block m{};
  m.crc_ok = be32(b, 0) == zcrc(b, 4, 23316);
  m.second_crc_ok = be32(b, 23316) == zcrc(b, 23320, 24024);
  m.signature.assign(b.begin() + 4, b.begin() + 12);
  m.version = static_cast<u16>(b[12] << 8 | b[13]);
  m.sectors = static_cast<u16>(b[14] << 8 | b[15]);
  m.saves = be32(b, 16);
  for (u32 k = 0; k < 16; ++k) {
    const size_t s = SLOT_AT + size_t{k} * SLOT;
    std::string serial(b.begin() + static_cast<long>(s), b.begin() + static_cast<long>(s + 20));
    serial.resize(serial.find_last_not_of(std::string(" \0", 2)) + 1);
    m.slots.push_back({serial, be32(b, s + 68), be64(b, s + 72), be64(b, s + 80), be32(b, s + 172)});
  }
  return m;
}

class monitor_disk : public volume_io {
 protected:
  void boot_with_volume() {
    start(3);
    if (HasFatalFailure()) return;
    record rec;
    rec.add({0, 2, 0, {0, 1}, 2, STRIP, DATA_OFFSET, PER_DRIVE, 2 * PER_DRIVE});
    // An analysis every minute, so that the block is written while the test waits.
    zbytes::put_le16(rec.r->bytes + ris_ctlr::mp_delay::offset, 1);
    install(rec);
  }
  mp_block block_of(u32 port) { return decode(image_blocks(port, MP_SECTOR, MP_BYTES / BLOCK)); }
  // The drive's serial number as discovery recorded it, its first 20 bytes without the padding.
  static std::string serial_of(u32 port) {
    std::string s(drive_params[port].serial_number, 20);
    s.resize(s.find_last_not_of(std::string(" \0", 2)) + 1);
    return s;
  }
  // Waits on the virtual clock until drive `port`'s block says it was saved after `after` saves
  // with at least `minutes` of service.
  bool wait_saved(u32 port, u32 after, u32 minutes) {
    return ztest::wait_for(
        [&] {
          const mp_block m = block_of(port);
          return m.crc_ok && m.saves > after && m.slots[port].service_minutes >= minutes;
        },
        600 * HZ, 50);
  }
};

TEST_F(monitor_disk, the_block_holds_the_group_and_what_each_member_was_sent_and_survives_a_restart) {
  boot_with_volume();
  if (HasFatalFailure()) return;
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);
  // 64 strips written: each member is sent 32 strips of 16 blocks.
  const u32 blocks = 64 * STRIP;
  std::vector<u8> data = pattern(0, blocks, 3);
  u8 sense[96] = {};
  ASSERT_EQ(rw(v, true, 0, blocks, data, sense), 0);
  const stripe_model model{2, STRIP, DATA_OFFSET};
  u64 sent[2] = {};
  for (u64 lba = 0; lba < blocks; ++lba) ++sent[model.member(lba)];
  const std::string serial0 = serial_of(0), serial1 = serial_of(1), serial2 = serial_of(2);
  ASSERT_FALSE(serial0.empty());

  // Two minutes of service: the sector totals are added each minute and the block is saved.
  ASSERT_TRUE(wait_saved(0, 0, 2)) << "drive 0's block was never written";
  ASSERT_TRUE(wait_saved(1, 0, 2));
  stop();
  const mp_block m0 = block_of(0), m1 = block_of(1), m2 = block_of(2);
  for (const mp_block* m : {&m0, &m1}) {
    EXPECT_TRUE(m->crc_ok);
    EXPECT_TRUE(m->second_crc_ok);
    EXPECT_EQ(m->signature, "VORNIKA ");
    EXPECT_EQ(m->version, 115);
    EXPECT_EQ(m->sectors, 47);
    // The whole group of 16 in every member's block: the three drives, then empty slots.
    EXPECT_EQ(m->slots[0].serial, serial0);
    EXPECT_EQ(m->slots[1].serial, serial1);
    EXPECT_EQ(m->slots[2].serial, serial2) << "a present drive outside the volume is in the group";
    for (u32 k = 3; k < 16; ++k) EXPECT_EQ(m->slots[k].serial, "") << "slot " << k;
  }
  EXPECT_EQ(m2.signature, std::string(8, '\0')) << "a drive in no volume carries no block";
  for (u32 d = 0; d < 2; ++d) {
    SCOPED_TRACE("member " + std::to_string(d));
    EXPECT_GE(m0.slots[d].sectors_written, sent[d]) << "every block the member was sent";
    EXPECT_GE(m0.slots[d].service_minutes, 2u);
  }
  const u64 written0 = m0.slots[0].sectors_written;
  const u32 minutes0 = m0.slots[0].service_minutes, saves0 = m0.saves;

  // A restart on the same images: the counts are read back at discovery and go on growing. The
  // start-up pass, ending before a minute of service is added, finds the blocks as the drives
  // hold them and writes none.
  boot_with_volume();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_startup_pass());
  EXPECT_EQ(block_of(0).saves, saves0) << "the start-up pass rewrote a block that did not change";
  EXPECT_EQ(block_of(1).saves, m1.saves);
  ASSERT_TRUE(wait_saved(0, saves0, minutes0 + 1)) << "no save after the restart";
  stop();
  const mp_block again = block_of(0);
  EXPECT_TRUE(again.crc_ok);
  EXPECT_GT(again.saves, saves0);
  EXPECT_GE(again.slots[0].sectors_written, written0) << "the total survived the restart";
  EXPECT_GT(again.slots[0].service_minutes, minutes0);
  EXPECT_EQ(again.slots[0].serial, serial0);
}

}  // namespace

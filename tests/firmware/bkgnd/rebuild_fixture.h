// The rebuild machine tests' bench: a redundant unit on file-backed drives written from the host,
// a member pulled, the unit written while degraded, a blank drive put in the bay (or a spare
// assigned beforehand), and the rebuild watched through the controller log and the unit state.
// What the rebuilt member holds is checked on the image files against the test's own layout
// model, after a stop.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "emu/machine/machine_ahci.h"
#include "emu/sata/sata_drive.h"
#include "firmware/pal/host_services.h"
#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/rtos.h"
#include "kernel/log.h"
#include "volume_io_fixture.h"

namespace {

constexpr u8 OK = 0;
constexpr u8 DEGRADED = 3;
constexpr u16 STRIP = 128;
constexpr u64 UNIT_PER_DRIVE = 1u << 16;  // 32 MiB of each member

// A unit of the table: its RAID level, members, and the member that is pulled.
struct level_case {
  const char* name;
  u8 fault_tolerance;  // 2 mirror, 6 N-way mirror, 3 RAID 5
  u8 members;
  u8 primary;  // mirror: positions (copies = members / primary); RAID 5: data members
  u8 copies;   // mirrors: the copy count
  u8 pulled;
};

struct event_seen {
  u16 cls, sub, detail;
  u32 args[5];
};

class rebuild_machine : public raid5_io {
 protected:
  // Unit 0 of the case over drives 0 .. members - 1 (and drive `spare` as its spare when below
  // 32), written from the host with pattern seed 11 over its first `written` blocks.
  // `zones`: the unit starts with every zone marked never written and never touched.
  void make_unit(const level_case& c, u32 written, u32 spare = 32,
                 u64 per_drive = UNIT_PER_DRIVE, bool zones = false) {
    case_ = c;
    std::vector<u8> drives;
    for (u8 d = 0; d < c.members; ++d) drives.push_back(d);
    const u64 blocks = u64{c.primary} * per_drive;
    record rec;
    rec.add({0, 2, c.fault_tolerance, drives, c.primary, STRIP, DATA_OFFSET, per_drive, blocks,
             c.copies});
    if (c.fault_tolerance == 3) rec.ld(0)[ris_ld::surface_flags::offset] = 1;
    // Any drive may replace a member.
    rec.ld(0)[LD_DRIVE_TYPE_MIX_ALLOWANCE] = 1;
    if (zones) {
      zbytes::put_le16(rec.ld(0) + LD_NO_ACCESS_YET_ZONES, 0xFF);
      zbytes::put_le16(rec.ld(0) + LD_NO_WRITE_YET_ZONES, 0xFF);
    }
    if (spare < 32)
      zbytes::put_le16(rec.ld(0) + LD_SPARE_ASSIGNMENT_MAP + 2 * (spare / 16),
                       static_cast<u16>(1u << (spare % 16)));
    install(rec);
    v_ = disk(0);
    ASSERT_NE(v_, nullptr);
    volume_.assign(blocks * BLOCK, 0);
    constexpr u32 PIECE = 8192;
    for (u32 at = 0; at < written && !HasFatalFailure(); at += PIECE)
      write(at, std::min(PIECE, written - at), 11);
  }

  // Host write of pattern `seed` over [lba, lba + count), kept in the model.
  void write(u64 lba, u32 count, u32 seed) {
    std::vector<u8> data = pattern(lba, count, seed);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, true, lba, count, data, sense, 2), 0) << "write " << lba << "+" << count;
    std::copy(data.begin(), data.end(), volume_.begin() + static_cast<long>(lba * BLOCK));
    written_end_ = std::max(written_end_, lba + count);
  }
  // Host read of [lba, lba + count) against the model.
  void expect_reads_back(u64 lba, u32 count) {
    std::vector<u8> back(u64{count} * BLOCK, 0xEE);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, false, lba, count, back, sense, 1), 0) << "read " << lba << "+" << count;
    EXPECT_TRUE(std::equal(back.begin(), back.end(),
                           volume_.begin() + static_cast<long>(lba * BLOCK)))
        << "read " << lba << "+" << count << " differs from what was written";
  }

  static u8 state_now() {
    mrv_guard lock;
    return ris_unit_volume_state(0);
  }
  bool wait_state(u8 s, u32 seconds = 300) {
    return ztest::wait_for([&] { return state_now() == s; }, u64{seconds} * HZ);
  }

  void pull(u32 port) {
    ASSERT_TRUE(emu::machine_ahci_pull(*machine_, 0, port));
  }
  // The drive in the bay is replaced by a blank one: its image is emptied while it is out.
  void insert_blank(u32 port) {
    const int fd = ::open(image(port).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::ftruncate(fd, 0), 0);
    ASSERT_EQ(::ftruncate(fd, st.st_size), 0);
    ::close(fd);
    ASSERT_TRUE(emu::machine_ahci_insert(*machine_, 0, port));
  }

  // The events logged since the mark, of one class and subclass.
  std::vector<event_seen> events(u16 cls, u16 sub) const {
    std::vector<event_seen> out;
    for (u32 n = events_mark_; n < host_events_logged.load(); ++n) {
      host_event_entry e{};
      if (!host_recent_event(n, &e) || e.event_class != cls || e.subclass != sub) continue;
      out.push_back({e.event_class, e.subclass, e.detail,
                     {e.args[0], e.args[1], e.args[2], e.args[3], e.args[4]}});
    }
    return out;
  }

  // The member data on drive `port` equals what the layout model says: for a mirror the blocks of
  // its position's volume data; for RAID 5 every row's strip (data or parity) of the member.
  void expect_member_rebuilt(u32 port, u32 as_member) {
    const level_case& c = case_;
    const u32 rows_checked = static_cast<u32>(used_rows());
    if (c.fault_tolerance == 3) {
      const parity_model m{c.members, STRIP, DATA_OFFSET};
      for (u64 r = 0; r < rows_checked; ++r) {
        std::vector<u8> want(u64{STRIP} * BLOCK, 0);
        if (m.parity_member(r) == as_member) {
          for (u32 d = 0; d < m.data_strips(); ++d) {
            const u64 lba = (r * m.data_strips() + d) * STRIP;
            for (size_t i = 0; i < want.size(); ++i) want[i] ^= volume_[lba * BLOCK + i];
          }
        } else {
          for (u32 d = 0; d < m.data_strips(); ++d) {
            const u64 lba = (r * m.data_strips() + d) * STRIP;
            if (m.member(lba) != as_member) continue;
            std::copy_n(volume_.begin() + static_cast<long>(lba * BLOCK), want.size(),
                        want.begin());
          }
        }
        const std::vector<u8> got = image_blocks(port, DATA_OFFSET + r * STRIP, STRIP);
        if (got != want) {
          ADD_FAILURE() << "row " << r << " of member " << as_member << " on port " << port;
          return;
        }
      }
      return;
    }
    const stripe_model m{c.primary, STRIP, DATA_OFFSET};
    const u32 position = as_member % c.primary;
    for (u64 r = 0; r < rows_checked; ++r) {
      const u64 lba = (r * c.primary + position) * STRIP;
      const std::vector<u8> got = image_blocks(port, m.drive_block(lba), STRIP);
      if (!std::equal(got.begin(), got.end(), volume_.begin() + static_cast<long>(lba * BLOCK))) {
        ADD_FAILURE() << "strip of row " << r << " on port " << port;
        return;
      }
    }
  }
  // Rows of the unit that the host wrote (the rest are blank on every member).
  u64 used_rows() const {
    const u32 data = case_.fault_tolerance == 3 ? case_.members - 1u : case_.primary;
    return (written_end_ + u64{data} * STRIP - 1) / (u64{data} * STRIP);
  }

  level_case case_{};
  scsi_device* v_ = nullptr;
  std::vector<u8> volume_;
  u64 written_end_ = 0;
  u32 events_mark_ = 0;
};

}  // namespace

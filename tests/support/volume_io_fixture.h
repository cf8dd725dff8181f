// The volume machine tests' bench: the emulated server with the driver loaded in-process, a
// fixture configuration record installed, SCSI reads and writes from the host, blocks read
// straight from the drives' image files, and the test's own striping model.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controller_access.h"
#include "served_machine.h"
#include "emu/machine/machine.h"
#include "emu/machine/machine_ahci.h"
#include "emu/sata/sata_drive.h"
#include "hw/ata.h"
#include "firmware/bkgnd/bkgnd_tasks.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/ris/record/ris.h"
#include "hw/scsi_cdb.h"
#include "interface/byteorder.h"
#include "kernel/chrdev.h"
#include "kernel/scsi.h"
#include "kernel/log.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

constexpr u32 BLOCK = 512;
constexpr int CHECK_CONDITION = 0x02;

// ---- the test's placement model ----------------------------------------------------------------
// Striping: logical block L of a unit of n members with strip s lies on member (L mod (n s)) / s,
// in row L / (n s), at drive block offset + row s + L mod s.
struct stripe_model {
  u32 members, strip;
  u64 offset;
  u32 member(u64 lba) const { return static_cast<u32>((lba % (u64{members} * strip)) / strip); }
  u64 drive_block(u64 lba) const {
    return offset + (lba / (u64{members} * strip)) * strip + lba % strip;
  }
};

// Every block carries its logical block number and a seed, so a block in the wrong place names
// the block it should have been.
void fill_block(u8* b, u64 lba, u32 seed) {
  for (u32 i = 0; i < BLOCK; i += 8) {
    const u64 v = (lba << 20) ^ (u64{seed} << 8) ^ i;
    std::memcpy(b + i, &v, 8);
  }
}
[[maybe_unused]] std::vector<u8> pattern(u64 lba, u32 blocks, u32 seed) {
  std::vector<u8> data(u64{blocks} * BLOCK);
  for (u32 i = 0; i < blocks; ++i) fill_block(data.data() + u64{i} * BLOCK, lba + i, seed);
  return data;
}

// A range a table of cases writes: its blocks and how many host scatterlist elements carry it.
struct io_range {
  const char* what;
  u64 lba;
  u32 blocks;
  u32 pieces;
};

// ---- the fixture record ----------------------------------------------------------------------
struct volume_layout {
  u8 unit;
  u8 distribution;  // 1 direct, 2 striped
  u8 fault_tolerance;
  std::vector<u8> drives;
  u8 primary;
  u16 strip;
  u64 offset, blocks_per_drive, blocks;
  u8 copies = 0;  // mirror copy count; 0: two for code 2
};

struct record {
  std::unique_ptr<ris_record> r = std::make_unique<ris_record>();
  record() {
    std::memcpy(r->bytes + RIS_SIGNATURE, "QXLM_RIS", 8);
    for (u32 u = 0; u < RIS_UNITS; ++u) ld(u)[LD_VOLUME_STATE] = VOLUME_STATE_UNUSED;
  }
  u8* ld(u32 unit) { return r->bytes + RIS_LOGICAL + unit * RIS_LOGICAL_SIZE + LOGICAL_CFG; }
  record& add(const volume_layout& v) {
    u8* d = ld(v.unit);
    d[LD_VOLUME_STATE] = VOLUME_STATE_OK;
    d[LD_DATA_DISTRIBUTION_MODE] = v.distribution;
    d[LD_FAULT_TOLERANCE_MODE] = v.fault_tolerance;
    d[LD_PHYSICAL_DRIVE_COUNT] = static_cast<u8>(v.drives.size());
    d[LD_PRIMARY_DRIVE_COUNT] = v.primary;
    d[LD_NUM_PARITY_GROUPS] = 1;
    d[LD_DRIVES_PER_PARITY_GROUP] = static_cast<u8>(v.drives.size());
    d[LD_RAID1] = v.copies ? v.copies : v.fault_tolerance == 2 ? 2 : 0;
    if (v.fault_tolerance == 3)
      d[LD_PARITY_DRIVE_COUNT] = static_cast<u8>(v.drives.size() - v.primary);
    for (size_t m = 0; m < v.drives.size(); ++m) d[LD_DRIVE_MAP + m] = v.drives[m];
    for (u32 i = 0; i < 256; ++i) d[LD_SPARE_MAP + i] = static_cast<u8>(i);
    for (u32 i = 0; i < 256; ++i) d[LD_DRIVE_STATE + i] = 0;
    zbytes::put_le16(d + LD_DISTRIBUTION_FACTOR, v.strip);
    zbytes::put_le32(d + LD_BLOCKS_PER_ROW, u32{v.primary} * v.strip);
    zbytes::put_le32(d + LD_BYTES_PER_GROUP, (v.primary - 1u) * v.strip * BLOCK);
    zbytes::put_le64(d + LD_OFFSET_TO_DATA, v.offset);
    zbytes::put_le64(d + LD_BLOCKS_PER_DRIVE, v.blocks_per_drive);
    zbytes::put_le64(d + LD_BLOCKS_ON_VOLUME, v.blocks);
    d[LD_PAGE_83_DATA] = 0x60;
    for (u32 i = 1; i < LD_PAGE_83_SIZE; ++i)
      d[LD_PAGE_83_DATA + i] = static_cast<u8>(v.unit * 16 + i);
    u32 count = 0;
    for (u32 u = 0; u < RIS_UNITS; ++u) count += ld(u)[LD_VOLUME_STATE] != VOLUME_STATE_UNUSED;
    r->bytes[RIS_LOGICAL_UNIT_COUNT] = static_cast<u8>(count);
    return *this;
  }
};

// Counts a host thread's end, however its body leaves.
struct counted_end {
  std::atomic<u32>& n;
  ~counted_end() { n.fetch_add(1); }
};

class volume_io : public ztest::served_machine_test {
 protected:
  // Waits on the virtual clock (a plain join would hold it still while a command that met a pull
  // waits for its time-out) until `threads` host threads ended. When some never do, removes the
  // module (after `before_unload`), which ends a command that never comes back; answers whether
  // all ended.
  bool wait_for_host_threads(const std::atomic<u32>& finished, u32 threads,
                             const std::function<void()>& before_unload = {}) {
    if (ztest::wait_for([&] { return finished.load() >= threads; }, 600 * HZ) &&
        finished.load() == threads)
      return true;
    if (before_unload) before_unload();
    if (dev_) chrdev_release(dev_);
    dev_ = nullptr;
    cleanup_module();
    loaded_ = false;
    return false;
  }

  void start(u32 drives, const std::function<void(emu::machine_desc&)>& adjust = {}) {
    std::vector<std::string> lines = {"board = ahci-6"};
    for (u32 p = 0; p < drives; ++p)
      lines.push_back("drive = 0:" + std::to_string(p) + " size=1G wc=off image=" + image(p));
    boot_and_load(lines, "VOLUME_IO_ECHO", "", adjust);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ztest::wait_for([] { return parse_ready_to_accept_cmd.load() != 0; }, 120 * HZ))
        << "the firmware never took host commands";
    dev_ = ztest::wait_for_controller_device();
    ASSERT_NE(dev_, nullptr) << "no character device";
  }

  void install(record& rec) {
    ASSERT_TRUE(ris_install(rec.r.get()));
    ztest::revalidate_volumes(ztest::first_scsi_host(), dev_);
  }

  // Waits on the virtual clock until the background task's first monitor-and-performance pass
  // ended, with the saves of its end: it starts once a configuration is loaded and the host is
  // idle, so a test that counts the commands its drives run lets it pass first.
  static bool wait_startup_pass() {
    return ztest::wait_for(
        [] { return mon_perf_passes.load() != 0 && mon_perf_running.load() == 0; }, 120 * HZ);
  }

  // The disk of a unit: the one whose device identifier (INQUIRY page 0x83) is the unit's.
  scsi_device* disk(u32 unit) {
    const u8 id[3] = {0x60, static_cast<u8>(unit * 16 + 1), static_cast<u8>(unit * 16 + 2)};
    for (scsi_device* d : ztest::scsi_devices_of(ztest::first_scsi_host())) {
      if (d->type != 0) continue;
      const u8 cdb[6] = {0x12, 0x01, 0x83, 0, 64, 0};
      std::vector<u8> reply(64, 0);
      scatterlist sg{};
      sg_set_buf(&sg, reply.data(), 64);
      if (scsi_execute(d, cdb, 6, DMA_FROM_DEVICE, &sg, 1, 64, nullptr, nullptr,
                       SCSI_DEFAULT_TIMEOUT_TICKS, 0) != 0)
        continue;
      if (std::search(reply.begin(), reply.end(), id, id + 3) != reply.end()) return d;
    }
    return nullptr;
  }

  // READ(16)/WRITE(16) of `blocks` from `lba` with the given host buffer split into `pieces`
  // scatterlist elements of bytes / pieces each (the last takes the rest). The cut lies where
  // that division puts it: pieces of an odd length, at odd addresses, are what the drives cannot
  // move, and the controller refuses such a list.
  int rw(scsi_device* v, bool write, u64 lba, u32 blocks, std::vector<u8>& buf, u8* sense,
         u32 pieces = 1, u32 sg_bytes = 0) {
    if (pieces == 0) return -EINVAL;
    const u32 bytes = sg_bytes ? sg_bytes : static_cast<u32>(buf.size());
    std::vector<u32> lengths(pieces, bytes / pieces);
    lengths.back() = bytes - bytes / pieces * (pieces - 1);
    return rw_cut(v, write, lba, blocks, buf, sense, lengths);
  }

  // The same with the host list's element lengths given: element i starts where element i - 1
  // ends in `buf`.
  int rw_cut(scsi_device* v, bool write, u64 lba, u32 blocks, std::vector<u8>& buf, u8* sense,
             const std::vector<u32>& lengths) {
    u8 cdb[16];
    if (!hw::scsi_rw_build(cdb, write ? hw::SCSI_WRITE_16 : hw::SCSI_READ_16, lba, blocks))
      return -EINVAL;
    std::vector<scatterlist> sg(lengths.size());
    u64 at = 0;
    for (size_t i = 0; i < lengths.size(); ++i) {
      if (at + lengths[i] > buf.size()) return -EINVAL;
      sg_set_buf(&sg[i], buf.data() + at, lengths[i]);
      at += lengths[i];
    }
    return scsi_execute(v, cdb, 16, write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, sg.data(),
                        static_cast<unsigned>(sg.size()), static_cast<unsigned>(at), sense, nullptr,
                        SCSI_DEFAULT_TIMEOUT_TICKS, 0);
  }

  // Blocks read straight from a drive's image file.
  std::vector<u8> image_blocks(u32 port, u64 block, u32 count) {
    std::vector<u8> out(u64{count} * BLOCK, 0);
    const int fd = ::open(image(port).c_str(), O_RDONLY);
    EXPECT_GE(fd, 0) << image(port);
    if (fd < 0) return out;
    const ssize_t n = ::pread(fd, out.data(), out.size(), static_cast<off_t>(block * BLOCK));
    EXPECT_GE(n, 0);
    ::close(fd);
    return out;
  }

  // Overwrites blocks of a drive's image behind the controller's back.
  void put_image(u32 port, u64 block, const std::vector<u8>& data) {
    const int fd = ::open(image(port).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), static_cast<off_t>(block * BLOCK)),
              static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  // Changes one byte of a block on the image.
  void flip(u32 port, u64 block) {
    std::vector<u8> b = image_blocks(port, block, 1);
    b[17] ^= 0x5A;
    put_image(port, block, b);
  }

  u64 drive_commands(u32 port) {
    return emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, port)).commands;
  }
  // The media reads a drive ran, queued or not (the log read that follows a failed queued
  // command is not one).
  u64 drive_reads(u32 port) {
    const emu::sata_drive_counters c =
        emu::sata_drive_get_counters(emu::machine_sata_drive(*machine_, 0, port));
    u64 n = 0;
    for (u8 op : {hw::ATA_CMD_READ_FPDMA_QUEUED, hw::ATA_CMD_READ_DMA_EXT, hw::ATA_CMD_READ_DMA,
                  hw::ATA_CMD_READ_SECTORS_EXT, hw::ATA_CMD_READ_SECTORS})
      n += c.by_opcode[op];
    return n;
  }
};

[[maybe_unused]] void expect_sense(const u8* sense, u8 key, u8 asc, u8 ascq) {
  EXPECT_EQ(sense[0] & 0x7F, 0x70);
  EXPECT_EQ(sense[2] & 0x0F, key);
  EXPECT_EQ(sense[12], asc);
  EXPECT_EQ(sense[13], ascq);
}

constexpr u64 DATA_OFFSET = 2048;
constexpr u64 PER_DRIVE = 1u << 20;  // 512 MiB of each 1 GiB member

// ---- RAID 5 ---------------------------------------------------------------------------------
// The test's parity layout: row r of n members keeps parity on member n-1-(r mod n) and data
// strip d on the d-th of the other members in ascending order.
struct parity_model {
  u32 members, strip;
  u64 offset;
  u32 data_strips() const { return members - 1; }
  u64 row(u64 lba) const { return lba / (u64{data_strips()} * strip); }
  u32 parity_member(u64 r) const { return members - 1 - static_cast<u32>(r % members); }
  u32 member(u64 lba) const {
    const u32 d = static_cast<u32>((lba % (u64{data_strips()} * strip)) / strip);
    return d < parity_member(row(lba)) ? d : d + 1;
  }
  u64 drive_block(u64 lba) const { return offset + row(lba) * strip + lba % strip; }
};

constexpr u64 LAYOUT_STRIDE = 65536;  // drive blocks between the layouts of one test

class raid5_io : public volume_io {
 protected:
  // Every strip of row r: the data strips hold what the model says was written there, and the
  // parity strip is their XOR.
  void expect_row(const parity_model& m, u64 r, const std::vector<u8>& volume_data, u64 first_lba) {
    std::vector<u8> xor_of(u64{m.strip} * BLOCK, 0);
    for (u32 d = 0; d < m.data_strips(); ++d) {
      const u64 lba = (r * m.data_strips() + d) * m.strip;
      const std::vector<u8> on_disk = image_blocks(m.member(lba), m.drive_block(lba), m.strip);
      const u64 at = (lba - first_lba) * BLOCK;
      ASSERT_LE(at + on_disk.size(), volume_data.size());
      EXPECT_TRUE(
          std::equal(on_disk.begin(), on_disk.end(), volume_data.begin() + static_cast<long>(at)))
          << "row " << r << " data strip " << d << " on member " << m.member(lba);
      for (size_t i = 0; i < xor_of.size(); ++i) xor_of[i] ^= on_disk[i];
    }
    EXPECT_TRUE(image_blocks(m.parity_member(r), m.offset + r * m.strip, m.strip) == xor_of)
        << "row " << r << " parity on member " << m.parity_member(r);
  }
};

}  // namespace

// The performance statistics on a booted machine: the host starts the collection, runs reads and
// writes on a striped volume, and reads the record back in its three formats. The record is
// decoded by the test's own decoder from the record's published layout, and every count is held
// against the test's model of the requests it sent (sizes, strip crossings, sequence, zones).
#include <algorithm>
#include <array>
#include <vector>

#include "interface/ciss_codes.h"
#include "volume_io_fixture.h"

namespace {

constexpr u8 PMS_START = 0xA7, PMS_READ = 0xA8, PMS_STOP = 0xA9;
constexpr u32 OPT_CLEAR = 0x100, OPT_RAW = 0x200, OPT_109 = 0x400, OPT_110 = 0xC00;
constexpr u16 STRIP = 64;
constexpr u32 RECORD = 22248;

// ---- the test's decoder of the record --------------------------------------------------------
u32 le32(const std::vector<u8>& b, size_t at) {
  return static_cast<u32>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 |
                          static_cast<u32>(b[at + 3]) << 24);
}

struct volume_stats {
  u32 writes, reads, queue_depth, sectors_read, sectors_written, unaligned_reads, unaligned_writes,
      non_seq_reads, non_seq_writes, read_latency, write_latency, max_read_latency,
      max_write_latency, flags;
  std::array<u32, 12> read_sizes, write_sizes;
  std::array<u32, 16> read_zones, write_zones;
};
struct drive_stats {
  u32 reads, writes, max_queue_depth, latency, max_latency, flags;
};
struct stats_record {
  u32 sample_interval, version, volume_mask, percent_busy, command_count, command_latency,
      percent_active, logical_requests, max_outstanding, total_length, unit_counts, volume_at,
      drive_at, fixed_length, row_sizes;
  std::vector<volume_stats> volumes;
  std::vector<drive_stats> drives;
};

// Decodes any of the three formats by the offsets and row sizes the record itself announces
// (format 105 overwrites its fixed fields from byte 88 with the first volume row).
stats_record decode(const std::vector<u8>& b) {
  stats_record r{};
  r.sample_interval = le32(b, 0);
  r.version = le32(b, 4);
  r.volume_mask = le32(b, 8);
  r.percent_busy = le32(b, 12);
  r.command_count = le32(b, 16);
  r.command_latency = le32(b, 20);
  r.percent_active = le32(b, 24);
  r.logical_requests = le32(b, 28);
  r.max_outstanding = le32(b, 32);
  r.total_length = le32(b, 72);
  r.unit_counts = le32(b, 76);
  r.volume_at = le32(b, 80);
  r.drive_at = le32(b, 84);
  const bool f105 = r.version == 105;
  r.fixed_length = f105 ? 0 : le32(b, 88);
  r.row_sizes = f105 ? 0 : le32(b, 100);
  const u32 vrow = r.version == 110 ? 320 : r.version == 109 ? 96 : 64;
  for (u32 v = 0; v < 64; ++v) {
    const size_t at = r.volume_at + size_t{v} * vrow;
    volume_stats s{};
    s.writes = le32(b, at);
    s.reads = le32(b, at + 4);
    s.queue_depth = le32(b, at + 8);
    s.sectors_read = le32(b, at + 24);
    s.sectors_written = le32(b, at + 28);
    s.unaligned_reads = le32(b, at + 32);
    s.unaligned_writes = le32(b, at + 36);
    s.non_seq_reads = le32(b, at + 40);
    s.non_seq_writes = le32(b, at + 44);
    s.read_latency = le32(b, at + 48);
    s.write_latency = le32(b, at + 52);
    s.max_read_latency = le32(b, at + 56);
    s.max_write_latency = le32(b, at + 60);
    if (vrow > 64) s.flags = le32(b, at + 76);
    if (vrow == 320) {
      for (u32 i = 0; i < 12; ++i) s.read_sizes[i] = le32(b, at + 96 + 4 * i);
      for (u32 i = 0; i < 12; ++i) s.write_sizes[i] = le32(b, at + 144 + 4 * i);
      for (u32 i = 0; i < 16; ++i) s.read_zones[i] = le32(b, at + 192 + 4 * i);
      for (u32 i = 0; i < 16; ++i) s.write_zones[i] = le32(b, at + 256 + 4 * i);
    }
    r.volumes.push_back(s);
  }
  for (u32 d = 0; d < 32; ++d) {
    const size_t at = r.drive_at + size_t{d} * 52;
    r.drives.push_back({le32(b, at), le32(b, at + 4), le32(b, at + 8), le32(b, at + 12),
                        le32(b, at + 16), le32(b, at + 24)});
  }
  return r;
}

// A host byte the controller did not fill: the test's fill, or the driver's zeroed bounce buffer
// copied back whole.
bool untouched(u8 c) { return c == 0xEE || c == 0; }

// ---- the test's model of what the volume path counts -----------------------------------------
struct request {
  bool write;
  u64 lba;
  u32 blocks;
};

// The smallest b with 2^b >= n, at most 11.
u32 size_class(u32 n) {
  u32 b = 0;
  while ((u64{1} << b) < n) ++b;
  return std::min(b, 11u);
}

struct model {
  u64 volume_blocks;
  volume_stats want{};
  u64 last_read_end = 0, last_write_end = 0;
  u32 shift() const {
    // 16 zones: the volume's block count cut to its top four bits.
    u32 bits = 0;
    while ((volume_blocks >> bits) != 0) ++bits;
    return bits - 4;
  }
  void add(const request& q) {
    const bool crosses = q.blocks >= 2 && q.blocks <= STRIP && (q.lba % STRIP) + q.blocks > STRIP;
    const u32 zone = static_cast<u32>(std::min<u64>(q.lba >> shift(), 15));
    if (q.write) {
      ++want.writes;
      want.sectors_written += q.blocks;
      want.unaligned_writes += crosses;
      want.non_seq_writes += q.lba != last_write_end;
      last_write_end = q.lba + q.blocks;
      ++want.write_sizes[size_class(q.blocks)];
      ++want.write_zones[zone];
    } else {
      ++want.reads;
      want.sectors_read += q.blocks;
      want.unaligned_reads += crosses;
      want.non_seq_reads += q.lba != last_read_end;
      last_read_end = q.lba + q.blocks;
      ++want.read_sizes[size_class(q.blocks)];
      ++want.read_zones[zone];
    }
  }
};

class stats_machine : public volume_io {
 protected:
  static constexpr u64 VOLUME_BLOCKS = 2 * PER_DRIVE;

  // RAID 0 over drives 0 and 1 of four, 64-block strips.
  scsi_device* striped_volume() {
    start(4);
    if (HasFatalFailure()) return nullptr;
    record rec;
    rec.add({0, 2, 0, {0, 1}, 2, STRIP, DATA_OFFSET, PER_DRIVE, VOLUME_BLOCKS});
    install(rec);
    scsi_device* v = disk(0);
    EXPECT_NE(v, nullptr);
    return v;
  }

  ztest::passthru_answer bmic(u8 opcode, u32 block, u32 length, u8 fill = 0) {
    const u8 op = length ? CISS_OP_BMIC_READ : CISS_OP_BMIC_WRITE;
    const std::vector<u8> cdb = {op,
                                 0,
                                 static_cast<u8>(block >> 24),
                                 static_cast<u8>(block >> 16),
                                 static_cast<u8>(block >> 8),
                                 static_cast<u8>(block),
                                 opcode,
                                 static_cast<u8>(length >> 8),
                                 static_cast<u8>(length),
                                 0};
    return ztest::passthru(dev_, {}, cdb, length ? CISS_XFER_READ : CISS_XFER_NONE,
                           std::vector<u8>(length, fill));
  }
  stats_record read_record(u32 options, u32 length = RECORD) {
    const ztest::passthru_answer a = bmic(PMS_READ, options, length, 0xEE);
    EXPECT_EQ(a.command_status, CISS_CMD_SUCCESS) << "PMS_READ with options " << std::hex << options;
    return decode(a.data);
  }
  void run(scsi_device* v, const std::vector<request>& requests, model* m) {
    for (const request& q : requests) {
      std::vector<u8> buf = pattern(q.lba, q.blocks, 7);
      u8 sense[96] = {};
      ASSERT_EQ(rw(v, q.write, q.lba, q.blocks, buf, sense), 0)
          << (q.write ? "write " : "read ") << q.lba << "+" << q.blocks;
      m->add(q);
    }
  }
};

std::vector<request> requests_on(u64 volume_blocks) {
  return {
    {true, 0, 8},                    // starts where the (empty) last write ended
    {true, 8, 8},                    // sequential
    {true, 60, 8},                   // crosses the strip at 64
    {false, 56, 8},                  // ends on the strip boundary: aligned
    {false, 64, 1},                  // sequential, one block
    {false, 300000, 1024},           // zone 1, longer than a strip
    {true, (1u << 20) + 5, 3},       // zone 4
    {false, volume_blocks - 2, 2},   // the last two blocks: zone 15
    {false, 127, 2},                 // one block either side of a strip boundary
    {true, 4096, 64},                // one whole strip
  };
}

}  // namespace

TEST_F(stats_machine, counts_of_volume_io_decode_from_every_format_as_the_model_has_them) {
  scsi_device* v = striped_volume();
  if (!v) return;
  model m{VOLUME_BLOCKS};
  const std::vector<request> requests = requests_on(VOLUME_BLOCKS);

  // Nothing is collected before the host starts it; a second start is refused.
  EXPECT_NE(bmic(PMS_READ, OPT_110, RECORD, 0xEE).command_status, CISS_CMD_SUCCESS);
  ASSERT_EQ(bmic(PMS_START, 0, 0).command_status, CISS_CMD_SUCCESS);
  EXPECT_NE(bmic(PMS_START, 0, 0).command_status, CISS_CMD_SUCCESS) << "already collecting";
  run(v, requests, &m);
  if (HasFatalFailure()) return;

  const stats_record r = read_record(OPT_110);
  EXPECT_EQ(r.version, 110u);
  EXPECT_EQ(r.total_length, RECORD);
  EXPECT_EQ(r.unit_counts, 0x00200040u) << "64 volumes, 32 drives";
  EXPECT_EQ(r.volume_at, 104u);
  EXPECT_EQ(r.drive_at, 20584u);
  EXPECT_EQ(r.fixed_length, 104u);
  EXPECT_EQ(r.row_sizes, (52u << 16) | 320u);
  EXPECT_EQ(r.percent_busy, 0xFFFFFFFFu) << "not measured";
  EXPECT_EQ(r.volume_mask, 1u);
  EXPECT_EQ(r.logical_requests, requests.size());
  EXPECT_GE(r.command_count, requests.size());
  EXPECT_GE(r.max_outstanding, 1u);
  EXPECT_LE(r.percent_active, 1000u);

  const volume_stats& got = r.volumes[0];
  const volume_stats& want = m.want;
  EXPECT_EQ(got.reads, want.reads);
  EXPECT_EQ(got.writes, want.writes);
  EXPECT_EQ(got.sectors_read, want.sectors_read);
  EXPECT_EQ(got.sectors_written, want.sectors_written);
  EXPECT_EQ(got.unaligned_reads, want.unaligned_reads);
  EXPECT_EQ(got.unaligned_writes, want.unaligned_writes);
  EXPECT_EQ(got.non_seq_reads, want.non_seq_reads);
  EXPECT_EQ(got.non_seq_writes, want.non_seq_writes);
  EXPECT_EQ(got.read_sizes, want.read_sizes);
  EXPECT_EQ(got.write_sizes, want.write_sizes);
  EXPECT_EQ(got.read_zones, want.read_zones);
  EXPECT_EQ(got.write_zones, want.write_zones);
  EXPECT_EQ(got.flags, 2 * m.shift() + 1) << "present, with its zone shift";
  EXPECT_LE(got.read_latency, got.max_read_latency);
  EXPECT_LE(got.write_latency, got.max_write_latency);
  for (u32 u = 1; u < 64; ++u) EXPECT_EQ(r.volumes[u].flags, 0u) << "unit " << u << " is unused";

  // The members carried every command; the other two drives are present and in no volume; no
  // drive stands in slots 4 and up.
  for (u32 d = 0; d < 32; ++d) {
    SCOPED_TRACE("drive " + std::to_string(d));
    const drive_stats& s = r.drives[d];
    EXPECT_EQ(s.flags, d < 2 ? 3u : d < 4 ? 2u : 0u);
    if (d < 2) {
      EXPECT_GT(s.reads, 0u);
      EXPECT_GT(s.writes, 0u);
      EXPECT_GE(s.max_queue_depth, 1u);
      EXPECT_LE(s.latency, s.max_latency);
    } else {
      EXPECT_EQ(s.reads + s.writes, 0u);
    }
  }
  EXPECT_EQ(r.drives[0].reads + r.drives[1].reads >= want.reads, true)
      << "every host read reached a member at least once";

  // Raw: the latency sums in units of 128 timer counts, the average times the count within one
  // count of them.
  const stats_record raw = read_record(OPT_110 | OPT_RAW);
  const auto within = [](u32 raw_sum, u32 average, u32 n) {
    return (u64{average} * n) >> 7 <= raw_sum && raw_sum <= (u64{average + 1} * n) >> 7;
  };
  EXPECT_TRUE(within(raw.volumes[0].read_latency, got.read_latency, got.reads));
  EXPECT_TRUE(within(raw.volumes[0].write_latency, got.write_latency, got.writes));
  EXPECT_EQ(raw.volumes[0].reads, got.reads) << "counts are not averaged";

  // Format 109: 7,912 bytes, 96-byte volume rows, drive rows from 6,248.
  const ztest::passthru_answer a109 = bmic(PMS_READ, OPT_109, RECORD, 0xEE);
  ASSERT_EQ(a109.command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(std::all_of(a109.data.begin() + 7912, a109.data.end(), untouched))
      << "nothing past the format's length";
  const stats_record r109 = decode(a109.data);
  EXPECT_EQ(r109.version, 109u);
  EXPECT_EQ(r109.total_length, 7912u);
  EXPECT_EQ(r109.drive_at, 6248u);
  EXPECT_EQ(r109.row_sizes, (52u << 16) | 96u);
  EXPECT_EQ(r109.volumes[0].reads, want.reads);
  EXPECT_EQ(r109.volumes[0].flags, got.flags);
  EXPECT_EQ(r109.drives[0].flags, 3u);
  EXPECT_EQ(r109.drives[1].writes, r.drives[1].writes);

  // Format 105: 5,848 bytes, 64-byte volume rows from byte 88.
  const ztest::passthru_answer a105 = bmic(PMS_READ, 0, RECORD, 0xEE);
  ASSERT_EQ(a105.command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(std::all_of(a105.data.begin() + 5848, a105.data.end(), untouched));
  const stats_record r105 = decode(a105.data);
  EXPECT_EQ(r105.version, 105u);
  EXPECT_EQ(r105.total_length, 5848u);
  EXPECT_EQ(r105.volume_at, 88u);
  EXPECT_EQ(r105.drive_at, 4184u);
  EXPECT_EQ(r105.volumes[0].writes, want.writes);
  EXPECT_EQ(r105.volumes[0].sectors_written, want.sectors_written);
  EXPECT_EQ(r105.drives[0].reads, r.drives[0].reads);

  // A read with the clear option hands out the counts and starts afresh.
  EXPECT_EQ(read_record(OPT_110 | OPT_CLEAR).volumes[0].reads, want.reads);
  const stats_record cleared = read_record(OPT_110);
  EXPECT_EQ(cleared.volumes[0].reads + cleared.volumes[0].writes, 0u);
  EXPECT_EQ(cleared.logical_requests, 0u);
  EXPECT_EQ(cleared.volumes[0].flags, got.flags) << "the unit stays marked present";
  EXPECT_EQ(cleared.drives[0].reads + cleared.drives[0].writes, 0u);

  // Stopped: nothing to read; the host's buffer is left as it was.
  ASSERT_EQ(bmic(PMS_STOP, 0, 0).command_status, CISS_CMD_SUCCESS);
  const ztest::passthru_answer off = bmic(PMS_READ, OPT_110, RECORD, 0xEE);
  EXPECT_NE(off.command_status, CISS_CMD_SUCCESS);
  EXPECT_TRUE(std::all_of(off.data.begin(), off.data.end(), untouched)) << "no record handed out";
}

TEST_F(stats_machine, the_heartbeat_samples_the_queue_depth_and_the_time_collected) {
  scsi_device* v = striped_volume();
  if (!v) return;
  ASSERT_EQ(bmic(PMS_START, 0, 0).command_status, CISS_CMD_SUCCESS);
  // Three seconds with nothing outstanding: the interval grows by 30 tenths, the average depth
  // stays 0, the pools are seen free.
  const u64 t0 = jiffies_get();
  ASSERT_TRUE(ztest::wait_for([t0] { return jiffies_get() - t0 >= 3 * HZ; }, 10 * HZ));
  const stats_record r = read_record(OPT_110);
  EXPECT_GE(r.sample_interval, 29u);
  EXPECT_LE(r.sample_interval, 40u);
  EXPECT_EQ(r.volumes[0].queue_depth, 0u);
  EXPECT_EQ(r.percent_active, 0u) << "no host command was outstanding";
  ASSERT_EQ(bmic(PMS_STOP, 0, 0).command_status, CISS_CMD_SUCCESS);
}

TEST_F(stats_machine, without_a_configuration_the_collection_does_not_start) {
  start(2);
  if (HasFatalFailure()) return;
  EXPECT_NE(bmic(PMS_START, 0, 0).command_status, CISS_CMD_SUCCESS);
  EXPECT_NE(bmic(PMS_READ, OPT_110, RECORD).command_status, CISS_CMD_SUCCESS);
}

// The block layer over a fake SCSI host registered straight with the mid-layer: requests cut to
// the host's limits, several commands in flight up to the device's queue depth, partial blocks
// read, merged and written back, errors answered as errors, disks that come and go.
//
// The fake disk keeps its blocks in a sparse map and answers from a worker kernel thread that
// completes what has queued up once a tick has passed, so commands really overlap at the driver.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "kernel/blkdev.h"
#include "kernel/errno.h"
#include "kernel/log.h"
#include "kernel/scsi.h"
#include "kernel/sync.h"
#include "kernel/thread.h"
#include "kernel/time.h"
#include "ztest.h"

namespace {

constexpr u32 BS = 512;

struct fake_cmd {
  u8 op;
  u64 lba;
  u32 blocks;
  unsigned sg_count;
};

// One fake disk per target of the fake host.
struct fake_disk {
  u64 blocks = 4096;
  std::map<u64, std::vector<u8>> data;  // block -> bytes; absent blocks read as zeroes
  u64 bad_first = 0, bad_end = 0;       // reads of these blocks fail with a medium error
  int unit_attentions = 0;              // the next commands answered with UNIT ATTENTION
  bool refuse_capacity = false;
};

struct fake_host {
  std::mutex m;
  std::map<unsigned, fake_disk> disks;  // by target
  std::deque<scsi_cmnd*> queued;
  std::vector<fake_cmd> log;
  unsigned inflight = 0, max_inflight = 0;
  std::atomic<unsigned> in_queuecommand{0}, max_in_queuecommand{0};
  bool stop = false;
  wait_queue_head wq{};
  kthread* worker = nullptr;
  Scsi_Host* host = nullptr;
};

fake_host* g_fake = nullptr;

u64 be64(const u8* p) {
  u64 v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}
u32 be32(const u8* p) { return static_cast<u32>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

void check_condition(scsi_cmnd* c, u8 key, u8 asc) {
  c->result = SAM_STAT_CHECK_CONDITION;
  c->sense_buffer[0] = hw::SENSE_FIXED_CURRENT;
  c->sense_buffer[hw::SENSE_FIXED_KEY] = key;
  c->sense_buffer[hw::SENSE_FIXED_ADDL_LENGTH] = 10;
  c->sense_buffer[hw::SENSE_FIXED_ASC] = asc;
}

// Copies between the command's scatter list and a flat buffer.
void sg_copy(scsi_cmnd* c, u8* flat, bool to_sg) {
  size_t off = 0;
  for (unsigned i = 0; i < c->sg_count; ++i) {
    auto* p = static_cast<u8*>(c->sglist[i].buf);
    if (to_sg)
      std::memcpy(p, flat + off, c->sglist[i].length);
    else
      std::memcpy(flat + off, p, c->sglist[i].length);
    off += c->sglist[i].length;
  }
}

// Runs one command against the disk; under the fake's lock.
void execute(fake_disk& d, scsi_cmnd* c) {
  const u8 op = c->cmnd[0];
  if (d.unit_attentions > 0 && op != INQUIRY) {
    --d.unit_attentions;
    check_condition(c, hw::SK_UNIT_ATTENTION, hw::ASC_POWER_ON_RESET);
    return;
  }
  std::vector<u8> flat(c->request_bufflen, 0);
  if (op == INQUIRY) {
    if (c->cmnd[1] & hw::SCSI_INQUIRY_EVPD) {
      flat[1] = 0x83;
      flat[3] = 8;
      flat[4] = 0x01, flat[5] = 0x00, flat[7] = 4;
      flat[11] = static_cast<u8>(c->device->id);
    } else {
      flat[0] = TYPE_DISK;
      std::memcpy(&flat[8], "FAKE    ", 8);
      std::memcpy(&flat[16], "BLOCK DISK      ", 16);
    }
    // No more than the allocation length asks for (0 asks for nothing).
    std::fill(flat.begin() + std::min<size_t>(flat.size(), c->cmnd[4]), flat.end(), 0);
    sg_copy(c, flat.data(), true);
  } else if (op == SERVICE_ACTION_IN_16) {
    if (d.refuse_capacity) return check_condition(c, hw::SK_NOT_READY, hw::ASC_NOT_READY);
    const u64 last = d.blocks - 1;
    for (int i = 0; i < 8; ++i) flat[i] = static_cast<u8>(last >> (56 - 8 * i));
    flat[10] = BS >> 8;
    sg_copy(c, flat.data(), true);
  } else if (op == READ_16 || op == WRITE_16) {
    const u64 lba = be64(c->cmnd + 2);
    const u32 n = be32(c->cmnd + 10);
    if (lba + n > d.blocks || n * BS != c->request_bufflen)
      return check_condition(c, hw::SK_ILLEGAL_REQUEST, hw::ASC_LBA_OUT_OF_RANGE);
    if (op == READ_16) {
      if (lba < d.bad_end && d.bad_first < lba + n)
        return check_condition(c, hw::SK_MEDIUM_ERROR, hw::ASC_UNRECOVERED_READ);
      for (u32 i = 0; i < n; ++i)
        if (auto it = d.data.find(lba + i); it != d.data.end())
          std::memcpy(&flat[i * BS], it->second.data(), BS);
      sg_copy(c, flat.data(), true);
    } else {
      sg_copy(c, flat.data(), false);
      for (u32 i = 0; i < n; ++i) d.data[lba + i].assign(&flat[i * BS], &flat[(i + 1) * BS]);
    }
  } else if (op != hw::SCSI_SYNCHRONIZE_CACHE_10 && op != TEST_UNIT_READY) {
    check_condition(c, hw::SK_ILLEGAL_REQUEST, hw::ASC_INVALID_OPCODE);
  }
}

int fake_queuecommand(scsi_cmnd* c, void (*)(scsi_cmnd*)) {
  fake_host* f = g_fake;
  // Callers at once, outside the fake's own lock: the mid-layer sends one command at a time.
  const unsigned at_once = f->in_queuecommand.fetch_add(1) + 1;
  for (unsigned m = f->max_in_queuecommand.load(); at_once > m;)
    if (f->max_in_queuecommand.compare_exchange_weak(m, at_once)) break;
  {
    std::lock_guard<std::mutex> g(f->m);
    if (!f->disks.count(c->device->id) || c->device->lun != 0) {
      c->result = DID_BAD_TARGET << 16;
    } else {
      f->log.push_back({c->cmnd[0], be64(c->cmnd + 2), be32(c->cmnd + 10), c->sg_count});
      f->max_inflight = std::max(f->max_inflight, ++f->inflight);
    }
    f->queued.push_back(c);
  }
  f->in_queuecommand.fetch_sub(1);
  wake_up(&f->wq);
  return 0;
}

// Completes what has queued once a tick has passed: the commands queued meanwhile overlap.
int fake_worker(void* arg) {
  auto* f = static_cast<fake_host*>(arg);
  for (;;) {
    wait_event(f->wq, [f] {
      std::lock_guard<std::mutex> g(f->m);
      return f->stop || !f->queued.empty();
    });
    schedule_timeout_uninterruptible(1);
    std::deque<scsi_cmnd*> batch;
    {
      std::lock_guard<std::mutex> g(f->m);
      if (f->stop && f->queued.empty()) return 0;
      batch.swap(f->queued);
      for (scsi_cmnd* c : batch) {
        if (c->result) continue;
        execute(f->disks[c->device->id], c);
        --f->inflight;
      }
    }
    for (scsi_cmnd* c : batch) c->scsi_done(c);
  }
}

class blkdev_test : public ztest::virtual_clock_test {
 protected:
  void SetUp() override {
    virtual_clock_test::SetUp();
    g_fake = &fake_;
  }
  void TearDown() override {
    held_.clear();
    blk_stop();
    if (fake_.host) {
      scsi_remove_host(fake_.host);
      scsi_host_put(fake_.host);
    }
    if (fake_.worker) {
      {
        std::lock_guard<std::mutex> g(fake_.m);
        fake_.stop = true;
      }
      wake_up(&fake_.wq);
      kthread_stop(fake_.worker);
    }
    g_fake = nullptr;
    virtual_clock_test::TearDown();
  }

  // A host with these limits and a disk on each listed target, scanned; the layer started.
  void make_host(unsigned max_sectors, unsigned short sg_tablesize, short depth,
                 std::vector<unsigned> targets = {0}, bool start = true) {
    tmpl_.name = "fakeblk";
    tmpl_.queuecommand = fake_queuecommand;
    tmpl_.can_queue = 64;
    tmpl_.cmd_per_lun = depth;
    tmpl_.sg_tablesize = sg_tablesize;
    tmpl_.max_sectors = max_sectors;
    tmpl_.this_id = -1;
    for (unsigned t : targets) fake_.disks[t] = fake_disk{};
    fake_.worker = kthread_run(fake_worker, &fake_, "fakeblk");
    fake_.host = scsi_host_alloc(&tmpl_, 0);
    ASSERT_NE(fake_.host, nullptr);
    fake_.host->max_cmd_len = 16;
    fake_.host->max_lun = 1;
    ASSERT_EQ(scsi_add_host(fake_.host, nullptr), 0);
    if (start) blk_start();
    for (unsigned t : targets) ASSERT_EQ(scsi_add_device(fake_.host, 0, t, 0), 0);
  }

  blk_disk* disk(unsigned target) {
    for (blk_ref& d : blk_disks())
      if (blk_info(d.get()).id == target) {
        held_.push_back(std::move(d));
        return held_.back().get();
      }
    return nullptr;
  }

  std::vector<fake_cmd> commands(u8 op) {
    std::lock_guard<std::mutex> g(fake_.m);
    std::vector<fake_cmd> out;
    for (const fake_cmd& c : fake_.log)
      if (c.op == op) out.push_back(c);
    return out;
  }
  unsigned max_inflight() {
    std::lock_guard<std::mutex> g(fake_.m);
    return fake_.max_inflight;
  }
  void clear_log() {
    std::lock_guard<std::mutex> g(fake_.m);
    fake_.log.clear();
    fake_.max_inflight = 0;
  }
  // The disk's bytes as the fake holds them.
  std::vector<u8> stored(unsigned target, u64 offset, size_t len) {
    std::lock_guard<std::mutex> g(fake_.m);
    std::vector<u8> out(len, 0);
    const fake_disk& d = fake_.disks[target];
    for (size_t i = 0; i < len; ++i) {
      const u64 b = (offset + i) / BS;
      if (auto it = d.data.find(b); it != d.data.end()) out[i] = it->second[(offset + i) % BS];
    }
    return out;
  }

  scsi_host_template tmpl_{};
  fake_host fake_;
  std::vector<blk_ref> held_;
};

std::vector<u8> pattern(size_t n, u32 seed) {
  std::mt19937 rng(seed);
  std::vector<u8> v(n);
  for (u8& b : v) b = static_cast<u8>(rng());
  return v;
}

// Runs `body(i)` for i in [0, n) on n host threads adopted by the kernel. The test's thread waits
// in the kernel meanwhile, so the virtual clock moves for the threads' commands.
template <class Body>
void run_on_threads(unsigned n, Body body) {
  completion finished{};
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i)
    threads.emplace_back([&finished, &body, i] {
      kernel_adopt_scope s("blk-writer");
      struct done_on_exit {
        completion* c;
        ~done_on_exit() { complete(c); }
      } done{&finished};
      body(i);
    });
  for (unsigned i = 0; i < n; ++i) wait_for_completion(&finished);
  for (std::thread& t : threads) t.join();
}

TEST_F(blkdev_test,
       a_disk_attaches_with_its_capacity_and_identification_only_once_the_layer_started) {
  make_host(64, 8, 4, {0}, false);
  EXPECT_TRUE(blk_disks().empty());
  EXPECT_TRUE(commands(SERVICE_ACTION_IN_16).empty()) << "no command before the start";
  {
    std::lock_guard<std::mutex> g(fake_.m);
    fake_.disks[1].blocks = (1ull << 33) + 5;  // past 32 bits: only READ CAPACITY(16) says so
  }
  const u64 gen = blk_generation();
  blk_start();  // the disk listed before the start attaches now
  ASSERT_EQ(scsi_add_device(fake_.host, 0, 1, 0), 0);
  EXPECT_GT(blk_generation(), gen);
  blk_disk* d0 = disk(0);
  blk_disk* d1 = disk(1);
  ASSERT_TRUE(d0 && d1);
  const blk_disk_info i1 = blk_info(d1);
  EXPECT_EQ(i1.capacity_bytes, ((1ull << 33) + 5) * BS);
  EXPECT_EQ(i1.block_size, BS);
  EXPECT_EQ(i1.name, "sd" + std::to_string(fake_.host->host_no) + ":0:1:0");
  EXPECT_EQ(i1.vendor, "FAKE");
  EXPECT_EQ(i1.model, "BLOCK DISK");
  ASSERT_EQ(i1.ident.size(), 12u);
  EXPECT_EQ(i1.ident[11], 1);
  EXPECT_EQ(blk_info(d0).capacity_bytes, 4096ull * BS);
  EXPECT_EQ(blk_disks().size(), 2u);
}

// Requests are cut to max_sectors and to the host's scatter-gather entries (a page each).
TEST_F(blkdev_test, requests_are_cut_to_the_hosts_limits_and_land_where_they_belong) {
  struct limits_case {
    unsigned max_sectors;
    unsigned short sg;
    u64 offset;
    size_t len;
    u32 blocks_per_command;
  };
  const limits_case cases[] = {
      {16, 4, 4096, 100 * 1024, 16},  // max_sectors binds: 8 KiB
      {1024, 2, 0, 64 * 1024, 16},    // two pages of entries bind
      {1024, 1, 512, 9 * 512, 8},     // one page a command
      {1, 128, 1024, 3 * 512, 1},     // one block a command
  };
  make_host(1024, 128, 8);
  blk_disk* d = disk(0);
  ASSERT_NE(d, nullptr);
  u32 seed = 1;
  for (const limits_case& c : cases) {
    SCOPED_TRACE("max_sectors " + std::to_string(c.max_sectors) + " sg " + std::to_string(c.sg));
    fake_.host->max_sectors = c.max_sectors;
    fake_.host->sg_tablesize = c.sg;
    clear_log();
    const std::vector<u8> data = pattern(c.len, seed++);
    ASSERT_EQ(blk_write(d, c.offset, data.data(), data.size()), 0);
    const std::vector<fake_cmd> w = commands(WRITE_16);
    ASSERT_EQ(w.size(), (c.len / BS + c.blocks_per_command - 1) / c.blocks_per_command);
    std::vector<fake_cmd> sorted = w;
    std::sort(sorted.begin(), sorted.end(),
              [](const fake_cmd& a, const fake_cmd& b) { return a.lba < b.lba; });
    u64 next = c.offset / BS;
    for (const fake_cmd& f : sorted) {
      EXPECT_EQ(f.lba, next);
      EXPECT_LE(f.blocks, c.blocks_per_command);
      EXPECT_LE(f.sg_count, c.sg);
      next += f.blocks;
    }
    EXPECT_EQ(next, (c.offset + c.len) / BS);
    EXPECT_EQ(stored(0, c.offset, c.len), data);
    std::vector<u8> back(c.len, 0);
    ASSERT_EQ(blk_read(d, c.offset, back.data(), back.size()), 0);
    EXPECT_EQ(back, data);
  }
}

class blkdev_depth_test : public blkdev_test, public ::testing::WithParamInterface<short> {};

TEST_P(blkdev_depth_test, commands_overlap_at_the_driver_up_to_the_devices_queue_depth) {
  const short depth = GetParam();
  make_host(16, 128, depth);
  blk_disk* d = disk(0);
  ASSERT_NE(d, nullptr);
  clear_log();
  std::vector<u8> buf(1 << 20);
  ASSERT_EQ(blk_read(d, 0, buf.data(), buf.size()), 0);
  EXPECT_EQ(commands(READ_16).size(), 128u);
  EXPECT_EQ(max_inflight(), static_cast<unsigned>(depth));
  EXPECT_EQ(blk_stats(d).max_inflight, 128u) << "every command is with the mid-layer at once";
}

INSTANTIATE_TEST_SUITE_P(depths, blkdev_depth_test,
                         ::testing::Values(short{1}, short{4}, short{16}));

// Partial blocks: the blocks they touch are read, merged with the new bytes and written whole.
TEST_F(blkdev_test, partial_block_writes_keep_the_bytes_around_them) {
  make_host(16, 4, 4);
  blk_disk* d = disk(0);
  ASSERT_NE(d, nullptr);
  std::vector<u8> model = pattern(64 * BS, 7);
  ASSERT_EQ(blk_write(d, 0, model.data(), model.size()), 0);
  struct piece {
    u64 offset;
    size_t len;
  };
  const piece pieces[] = {{100, 10},
                          {510, 4},
                          {1000, 5000},
                          {2048, 1},
                          {4095, 513},
                          {0, 511},
                          {512 * 20 + 1, 512 * 17}};
  u32 seed = 11;
  for (const piece& p : pieces) {
    SCOPED_TRACE("offset " + std::to_string(p.offset) + " length " + std::to_string(p.len));
    const std::vector<u8> bytes = pattern(p.len, seed++);
    const u64 rmw = blk_stats(d).rmw;
    ASSERT_EQ(blk_write(d, p.offset, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(blk_stats(d).rmw, rmw + 1);
    std::copy(bytes.begin(), bytes.end(), model.begin() + static_cast<long>(p.offset));
    EXPECT_EQ(stored(0, 0, model.size()), model);
    std::vector<u8> back(p.len + 3, 0);
    ASSERT_EQ(blk_read(d, p.offset - (p.offset ? 1 : 0), back.data(), back.size()), 0);
    EXPECT_TRUE(std::equal(back.begin(), back.end(),
                           model.begin() + static_cast<long>(p.offset - (p.offset ? 1 : 0))));
  }
}

// Two writers of different bytes of one block: neither loses the other's bytes.
TEST_F(blkdev_test, concurrent_partial_writes_of_one_block_both_land) {
  make_host(16, 4, 4);
  blk_disk* d = disk(0);
  ASSERT_NE(d, nullptr);
  constexpr int ROUNDS = 20;
  std::vector<u8> model(4 * BS, 0);
  const u64 bases[] = {100, 600};
  run_on_threads(2, [&](unsigned i) {
    const u64 base = bases[i];
    for (int r = 0; r < ROUNDS; ++r) {
      const u8 v[3] = {static_cast<u8>(base), static_cast<u8>(r), static_cast<u8>(base + 1)};
      // Each writer's own bytes; both touch blocks 0 and 1.
      EXPECT_EQ(blk_write(d, base + static_cast<u64>(r) * 3, v, 3), 0);
    }
  });
  for (u64 base : {100ull, 600ull})
    for (int r = 0; r < ROUNDS; ++r) {
      model[base + r * 3] = static_cast<u8>(base);
      model[base + r * 3 + 1] = static_cast<u8>(r);
      model[base + r * 3 + 2] = static_cast<u8>(base + 1);
    }
  EXPECT_EQ(stored(0, 0, model.size()), model);
}

// Many requesters at once: each command reaches the driver once and one at a time (the mid-layer
// sends in order), and every block lands where the test's model says.
TEST_F(blkdev_test, requests_from_many_threads_reach_the_driver_once_each_and_one_at_a_time) {
  make_host(16, 128, 16);  // 8 KiB a command
  blk_disk* d = disk(0);
  ASSERT_NE(d, nullptr);
  constexpr unsigned THREADS = 6, WRITES = 24;
  constexpr size_t PIECE = 4096;
  clear_log();
  run_on_threads(THREADS, [&](unsigned t) {
    for (unsigned w = 0; w < WRITES; ++w) {
      const std::vector<u8> bytes = pattern(PIECE, t * 1000 + w);
      EXPECT_EQ(blk_write(d, (static_cast<u64>(w) * THREADS + t) * PIECE, bytes.data(), PIECE), 0);
    }
  });
  EXPECT_EQ(commands(WRITE_16).size(), THREADS * WRITES);
  EXPECT_EQ(fake_.max_in_queuecommand.load(), 1u);
  std::vector<u8> model(THREADS * WRITES * PIECE);
  for (unsigned t = 0; t < THREADS; ++t)
    for (unsigned w = 0; w < WRITES; ++w) {
      const std::vector<u8> bytes = pattern(PIECE, t * 1000 + w);
      std::copy(bytes.begin(), bytes.end(),
                model.begin() + static_cast<long>((w * THREADS + t) * PIECE));
    }
  EXPECT_EQ(stored(0, 0, model.size()), model);
  std::vector<u8> back(model.size());
  ASSERT_EQ(blk_read(d, 0, back.data(), back.size()), 0);
  EXPECT_EQ(back, model);
}

TEST_F(blkdev_test, device_errors_are_answered_as_errors_and_the_other_disk_keeps_working) {
  make_host(16, 4, 4, {0, 1});
  blk_disk* d0 = disk(0);
  blk_disk* d1 = disk(1);
  ASSERT_TRUE(d0 && d1);
  {
    std::lock_guard<std::mutex> g(fake_.m);
    fake_.disks[0].bad_first = 40, fake_.disks[0].bad_end = 41;
  }
  const u64 mark = klog_last_seq();
  std::vector<u8> buf(64 * BS);
  EXPECT_EQ(blk_read(d0, 0, buf.data(), buf.size()), -EIO);
  EXPECT_TRUE(klog_wait_for(
      "^blk sd[0-9]+:0:0:0: I/O error, READ\\(16\\) lba 32 blocks 16: result 0x2, sense key 0x3 "
      "asc 0x11 ascq 0x00$",
      100, mark));
  EXPECT_EQ(blk_stats(d0).errors, 1u);
  EXPECT_EQ(blk_read(d0, 0, buf.data(), 32 * BS), 0) << "blocks before the bad one read";
  const std::vector<u8> data = pattern(buf.size(), 3);
  EXPECT_EQ(blk_write(d1, 0, data.data(), data.size()), 0);
  EXPECT_EQ(blk_read(d1, 0, buf.data(), buf.size()), 0);
  EXPECT_EQ(buf, data);

  // Past the end, and a range whose end wraps around.
  const u64 cap = blk_info(d0).capacity_bytes;
  EXPECT_EQ(blk_read(d0, cap, buf.data(), 1), -EINVAL);
  EXPECT_EQ(blk_read(d0, cap - 512, buf.data(), 1024), -EINVAL);
  EXPECT_EQ(blk_write(d0, ~0ull - 10, buf.data(), 100), -EINVAL);
  EXPECT_EQ(blk_read(d0, cap, buf.data(), 0), 0);
}

TEST_F(blkdev_test, a_unit_attention_is_retried_and_a_flush_is_a_synchronize_cache) {
  make_host(16, 4, 4);
  blk_disk* d = disk(0);
  ASSERT_NE(d, nullptr);
  {
    std::lock_guard<std::mutex> g(fake_.m);
    fake_.disks[0].unit_attentions = 2;
  }
  const std::vector<u8> data = pattern(8 * BS, 5);
  EXPECT_EQ(blk_write(d, 0, data.data(), data.size()), 0);
  EXPECT_EQ(stored(0, 0, data.size()), data);
  clear_log();
  EXPECT_EQ(blk_flush(d), 0);
  EXPECT_EQ(commands(hw::SCSI_SYNCHRONIZE_CACHE_10).size(), 1u);
  EXPECT_EQ(blk_stats(d).flushes, 1u);
  {
    std::lock_guard<std::mutex> g(fake_.m);
    fake_.disks[0].unit_attentions = 10;  // more than the retries
  }
  EXPECT_EQ(blk_write(d, 0, data.data(), data.size()), -EIO);
}

TEST_F(blkdev_test, a_disk_without_capacity_attaches_empty_and_refuses_every_range) {
  make_host(16, 4, 4, {0}, false);
  {
    std::lock_guard<std::mutex> g(fake_.m);
    fake_.disks[0].refuse_capacity = true;
  }
  blk_start();
  blk_disk* d = disk(0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(blk_info(d).capacity_bytes, 0u);
  u8 b[512];
  EXPECT_EQ(blk_read(d, 0, b, sizeof b), -EINVAL);
}

// A disk removed while a caller holds it: later requests answer -ENXIO, the list drops it, and
// a request in progress during the removal ends before the device goes.
TEST_F(blkdev_test, a_removed_disk_answers_enxio_to_whoever_still_holds_it) {
  make_host(16, 4, 1, {0, 1});
  blk_disk* d0 = disk(0);
  blk_disk* d1 = disk(1);
  ASSERT_TRUE(d0 && d1);
  std::vector<u8> big(256 * BS, 0);
  int in_progress = 1;
  completion read_done{};
  std::thread reader([&] {
    kernel_adopt_scope s("blk-reader");
    in_progress = blk_read(d0, 0, big.data(), big.size());
    complete(&read_done);
  });
  schedule_timeout_uninterruptible(2);  // the reader's commands are with the mid-layer
  const u64 gen = blk_generation();
  scsi_device* sdev = scsi_device_lookup(fake_.host, 0, 0, 0);
  ASSERT_NE(sdev, nullptr);
  scsi_remove_device(sdev);
  scsi_device_put(sdev);
  wait_for_completion(&read_done);
  reader.join();
  EXPECT_TRUE(in_progress == 0 || in_progress == -ENXIO) << in_progress;
  EXPECT_GT(blk_generation(), gen);
  EXPECT_TRUE(blk_info(d0).gone);
  u8 b[BS] = {};
  EXPECT_EQ(blk_read(d0, 0, b, sizeof b), -ENXIO);
  EXPECT_EQ(blk_write(d0, 0, b, sizeof b), -ENXIO);
  EXPECT_EQ(blk_flush(d0), -ENXIO);
  const std::vector<blk_ref> left = blk_disks();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].get(), d1);
  EXPECT_EQ(blk_write(d1, 0, b, sizeof b), 0);
  // Added again by a rescan: a new disk.
  ASSERT_EQ(scsi_add_device(fake_.host, 0, 0, 0), 0);
  blk_disk* again = disk(0);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, d0);
  EXPECT_EQ(blk_read(again, 0, b, sizeof b), 0);
}

// A caller that still holds a finished command when the driver removes and puts its host (a
// synchronous caller woken by the removal reads the result and frees the command afterwards):
// the command's record stays valid until the caller frees it.
TEST_F(blkdev_test, a_command_its_caller_still_holds_outlives_the_host) {
  make_host(16, 4, 1, {0}, false);
  scsi_device* sdev = scsi_device_lookup(fake_.host, 0, 0, 0);
  ASSERT_NE(sdev, nullptr);
  scsi_cmnd* c = scsi_cmd_alloc(sdev);
  scsi_device_put(sdev);
  ASSERT_NE(c, nullptr);
  c->cmnd[0] = TEST_UNIT_READY;
  c->cmd_len = 6;
  completion done{};
  ASSERT_EQ(scsi_submit(
                c, [](scsi_cmnd*, void* ctx) { complete(static_cast<completion*>(ctx)); }, &done),
            0);
  wait_for_completion(&done);
  scsi_remove_host(fake_.host);
  scsi_host_put(fake_.host);
  fake_.host = nullptr;
  EXPECT_EQ(c->result, 0);
  scsi_cmd_free(c);
}

}  // namespace

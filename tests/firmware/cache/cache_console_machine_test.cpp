// The write cache seen from outside on the test board (backed cache memory, write-back caching
// on): its wait lists in the console's queue display while a host write waits for write space
// and while a failed flush write waits to be executed again, and its counts in the performance
// statistics after host I/O and a flush. Console lines go in through the pass-through channel;
// the statistics record is read with the host's own command and decoded from its published
// layout; every figure is held against what the test itself sent.
#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "console_lines.h"
#include "firmware/cache/cache_least.h"
#include "firmware/cli/cli_groups.h"
#include "firmware/cache/cache_retry.h"
#include "firmware/cache/cache_state.h"
#include "firmware/cache/dirtyq.h"
#include "firmware/io/cache_entry.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "interface/ciss_codes.h"
#include "volume_io_fixture.h"
#include "write_cache_host.h"

namespace {

constexpr u16 STRIP = 64;
constexpr u8 MEMBERS = 2;
constexpr u32 LINE = 32;  // blocks of a cache line

void hold_flush(bool on) {
  {
    mrv_guard g;
    wcache.flush_hold = on ? 1 : 0;
  }
  if (!on) cache_retry_io.set_event(CACHE_EVENT_FLUSH_WAKE);
}

bool flushed() {
  return ztest::wait_for([] { return DirtyQLength() == 0 && cache_flush_requests_pending() == 0; },
                         120 * HZ);
}

// The statistics record's published layout, as the host reads it.
constexpr u8 PMS_START = 0xA7, PMS_READ = 0xA8;
constexpr u32 PMS_CLEAR = 0x100, PMS_RAW = 0x200, PMS_110 = 0xC00;
constexpr u32 PMS_RECORD = 22248;
// The record's published layout: the fixed fields, then volume 0's row at byte 104.
constexpr size_t LOGICAL_REQUESTS = 28, SAMPLE_INTERVAL = 0, CACHED_SECTORS = 92, DIRTY_QUEUE = 96;
constexpr size_t VOL0 = 104;
constexpr size_t V_WRITES = 0, V_READS = 4, V_QUEUE_DEPTH = 8, V_HITS = 12, V_MISSES = 16, V_READ_AHEAD = 20,
                 V_POSTED = 64, V_FLUSHES = 68, V_FLUSHED_SECTORS = 72, V_FLUSH_READS = 80;

u32 word(const std::vector<u8>& b, size_t at) {
  return static_cast<u32>(b[at] | b[at + 1] << 8 | b[at + 2] << 16) | static_cast<u32>(b[at + 3])
                                                                          << 24;
}

// The flush task's execution of its requests, wrapped: a first flush write is given one retry
// and, once it is on its way, the flush is held so that the task leaves the retry alone. The
// engine's hand-back of a failed flush request is wrapped too: the request goes on the list, but
// the list is reported as not empty, so that PARSE is not told of it (as when a retry already
// waits there) and the request stays until the flush task runs again.
void (*real_execute)(logical_request*) = nullptr;
bool (*real_queue_flush_retry)(logical_request*) = nullptr;
std::atomic<logical_request*> retried_flush{nullptr};

void execute_with_one_retry(logical_request* r) {
  const bool first_flush = (r->request_type & 0x84) == 0x4 &&
                           !(r->request_type & LREQ_TYPE_FLUSH_RETRY) && r->command == 0x30;
  if (first_flush && !retried_flush.load()) {
    r->retry_count = 1;
    retried_flush = r;
    hold_flush(true);
  }
  real_execute(r);
}
bool queue_without_notice(logical_request* r) {
  (void)real_queue_flush_retry(r);
  return false;
}

// Puts back what a case set aside.
bool hooks_set_aside = false;
void restore_hooks() {
  if (!hooks_set_aside) return;
  hooks_set_aside = false;
  cache_retry_io.execute = real_execute;
  cache_io.queue_flush_retry = real_queue_flush_retry;
}

class cache_console : public console_on<volume_io> {
 protected:
  // The test board with a RAID 0 unit over two members; `mccf` the configuration's cache flags.
  // With `read_cache` the product board instead: a read-cache region and no backed memory.
  void boot(u32 mccf = 0, bool read_cache = false) {
    start(MEMBERS, [read_cache](emu::machine_desc& d) {
      std::string err;
      if (read_cache) {
        d.host_regions.push_back({"cache area", 0x50000000ull, 64ull << 20, "$RAC", true});
        return;
      }
      // The board whose cache module carries the backup source, which write-back caching needs.
      d.board = std::string(emu::DEFAULT_BOARD_VARIANT);
      for (const char* l : {"cache = backed 512", "backup_power = charged"})
        ASSERT_TRUE(emu::parse_machine_line(l, &d, &err)) << l << ": " << err;
    });
    if (HasFatalFailure()) return;
    ASSERT_TRUE(ztest::wait_for([] { return wcache.tables_allocated != 0; }, 120 * HZ))
        << "the cache was never laid out";
    record rec;
    rec.add({0, 2, FT_RAID0, {0, 1}, MEMBERS, STRIP, DATA_OFFSET, PER_DRIVE, MEMBERS * PER_DRIVE});
    ris_view_of(rec.r.get()).set<ris_ctlr::more_cache_cfg_flags>(mccf);
    install(rec);
    if (HasFatalFailure()) return;
    v_ = disk(0);
    ASSERT_NE(v_, nullptr);
    ASSERT_TRUE(wait_startup_pass());
    // Write-back caching on through the host's cache configuration command.
    if (read_cache) return;
    ASSERT_EQ(ztest::host_set_write_cache(dev_, {.mccf = mccf}), 0) << "set cache configuration";
    ASSERT_TRUE(ztest::wait_for(
        [] {
          mrv_guard g;
          return wcache.enabled != 0;
        },
        30 * HZ))
        << "write-back caching never came on";
  }

  void write(u64 lba, u32 blocks, u32 seed) {
    std::vector<u8> data = pattern(lba, blocks, seed);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, true, lba, blocks, data, sense), 0) << "write " << lba << "+" << blocks;
  }
  void read_check(u64 lba, u32 blocks, const std::vector<u8>& want) {
    std::vector<u8> got(u64{blocks} * BLOCK, 0xEE);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v_, false, lba, blocks, got, sense), 0) << "read " << lba << "+" << blocks;
    EXPECT_TRUE(got == want) << "read " << lba << "+" << blocks;
  }
  // A host thread counted by the virtual clock from its start: time does not run on while it is
  // still on its way to its command (a slow drive's delay would pass before the command came).
  static std::thread counted_thread(std::function<void()> body) {
    std::atomic<bool> running{false};
    std::thread t([&running, body = std::move(body)] {
      kernel_adopt_scope counted("host");
      running.store(true);
      body();
    });
    while (!running.load()) std::this_thread::yield();
    return t;
  }
  // The blocks as the drives hold them, by the test's own striping.
  std::vector<u8> on_drives(u64 lba, u32 blocks) {
    const stripe_model m{MEMBERS, STRIP, DATA_OFFSET};
    std::vector<u8> out;
    for (u64 b = lba; b < lba + blocks; ++b) {
      const std::vector<u8> one = image_blocks(m.member(b), m.drive_block(b), 1);
      out.insert(out.end(), one.begin(), one.end());
    }
    return out;
  }

  void TearDown() override {
    if (loaded_) {
      restore_hooks();
      hold_flush(false);
      invalidate_cache_for_volume(0);
    }
    console_on<volume_io>::TearDown();
  }

  // The statistics commands, and the record in format 110 with the given options.
  answer pms(u8 opcode, u32 options, u32 length) {
    const u8 op = length ? CISS_OP_BMIC_READ : CISS_OP_BMIC_WRITE;
    const std::vector<u8> cdb = {op,
                                 0,
                                 static_cast<u8>(options >> 24),
                                 static_cast<u8>(options >> 16),
                                 static_cast<u8>(options >> 8),
                                 static_cast<u8>(options),
                                 opcode,
                                 static_cast<u8>(length >> 8),
                                 static_cast<u8>(length),
                                 0};
    const ztest::passthru_answer a = ztest::passthru(
        dev_, {}, cdb, length ? CISS_XFER_READ : CISS_XFER_NONE, std::vector<u8>(length, 0));
    return {a.rc, a.command_status, a.data};
  }
  std::vector<u8> stats(u32 options) {
    const answer a = pms(PMS_READ, options | PMS_110, PMS_RECORD);
    EXPECT_EQ(a.status, CISS_CMD_SUCCESS);
    std::vector<u8> d = a.data;
    d.resize(PMS_RECORD, 0);
    return d;
  }

  scsi_device* v_ = nullptr;
};

std::string hex_of(u64 v) { return fmt("0x%08llX", static_cast<unsigned long long>(v)); }

// The unit row of the display: active host requests, cache retries, flush requests and the three
// list heads.
struct unit_row {
  bool seen = false;
  u32 active = 0, retries = 0, flushes = 0;
  u64 locks = 0, stripe_waiters = 0, write_waiters = 0;
};
unit_row find_unit_row(const std::vector<std::string>& lines, u32 unit) {
  const std::regex row(
      R"(^U(\d\d) +(\d+) +(\d+) +(\d+)  0x([0-9A-F]+) 0x([0-9A-F]+) 0x([0-9A-F]+)$)");
  unit_row r;
  for (const std::string& l : lines) {
    std::smatch m;
    if (!std::regex_match(l, m, row) || std::stoul(m[1]) != unit) continue;
    r = {true,
         static_cast<u32>(std::stoul(m[2])),
         static_cast<u32>(std::stoul(m[3])),
         static_cast<u32>(std::stoul(m[4])),
         std::stoull(m[5], nullptr, 16),
         std::stoull(m[6], nullptr, 16),
         std::stoull(m[7], nullptr, 16)};
  }
  return r;
}

// With the write lines all dirty and the flush held, one more host write waits for write space on
// its unit's list: the display counts it on the write-space retry queue, on the unit's row and, in
// its every-element form, names it with its own block and count. Once the flush runs, the write
// completes, the lists are empty again and the drives hold every block written.
TEST_F(cache_console, a_write_waiting_for_write_space_is_shown_with_its_counts) {
  // Bit 0x80 of the flags: a posted write never waits for the flush task (which is held here).
  boot(0x80);
  if (HasFatalFailure()) return;
  // A small write cache, laid out again as a configuration change does.
  hold_flush(true);
  ASSERT_EQ(initialize_cache(0, 4, 0, 0), 1u);
  u32 lines = 0;
  {
    mrv_guard g;
    lines = wcache.available_write_lines;
  }
  ASSERT_GE(lines, 16u);
  ASSERT_LE(lines, 256u);
  ASSERT_EQ(pms(PMS_START, 0, 0).status, CISS_CMD_SUCCESS);

  // Every free write line gets whole-line writes of up to eight lines.
  std::vector<std::pair<u64, u32>> written;
  for (u32 line = 0; line < lines;) {
    const u32 n = std::min(8u, lines - line);
    write(u64{line} * LINE, n * LINE, 40 + line);
    if (HasFatalFailure()) return;
    written.emplace_back(u64{line} * LINE, n * LINE);
    line += n;
  }
  {
    mrv_guard g;
    ASSERT_EQ(wcache.available_write_lines, 0u) << "the writes took every write line";
  }

  const u64 waiting_lba = u64{lines + 3} * LINE;
  std::vector<u8> waiting_data = pattern(waiting_lba, LINE, 7);
  std::atomic<int> rc{-1};
  std::atomic<bool> done{false};
  std::thread writer([&] {
    u8 sense[96] = {};
    rc = rw(v_, true, waiting_lba, LINE, waiting_data, sense);
    done = true;
  });
  const bool waiting = ztest::wait_for(
      [] {
        mrv_guard g;
        return wcache.volumes[0].write_wait_head != nullptr;
      },
      60 * HZ);
  u64 head = 0;
  {
    mrv_guard g;
    head = reinterpret_cast<uintptr_t>(wcache.volumes[0].write_wait_head);
  }
  std::vector<std::string> plain, every;
  bool watched = false;
  u32 depth = 0;
  if (waiting) {
    // Sampled while it waits, the unit's queue depth is that one write.
    (void)stats(PMS_CLEAR);
    if (ztest::wait_for([&] { return word(stats(0), SAMPLE_INTERVAL) >= 25; }, 20 * HZ))
      depth = word(stats(0), VOL0 + V_QUEUE_DEPTH);
    plain = run("show queues");
    every = run("show queues all");
    // The watch of the console poll, with both logs and the statistics on, names it too.
    (void)run("log lreq 16 wrap");
    (void)run("log preq 16 wrap");
    const u64 mark = klog_last_seq();
    cli_queue_watch_threshold = 1000;  // 10 ms
    watched = ztest::wait_for(
        [&] {
          return klog_contains(R"(^   \* +cache_rt_wr\[U00\] depth=1 , LR=)", mark) &&
                 klog_contains(
                     R"(^   cache\.retry_q_head\[Wrt_RAM\]\(lreq \*\) = 0x0+, cache\.retries_queued\[Wrt_RAM\] = 1$)",
                     mark);
        },
        30 * HZ);
    cli_queue_watch_threshold = 0;
  }
  hold_flush(false);
  ASSERT_TRUE(ztest::wait_for([&] { return done.load(); }, 120 * HZ));
  writer.join();
  ASSERT_TRUE(waiting) << "the write never waited for write space";
  EXPECT_EQ(rc.load(), 0);
  EXPECT_TRUE(watched) << "the watch never named the waiting write";
  EXPECT_EQ(depth, 1u) << "the unit's average queue depth while the write waited";

  const std::string counted =
      "   cache.retry_q_head[Wrt_RAM](lreq *) = 0x00000000, cache.retries_queued[Wrt_RAM] = 1";
  for (const auto* q : {&plain, &every}) {
    EXPECT_TRUE(has(*q, counted)) << joined(*q);
    for (const char* other : {"[Fl_Lock]", "[RA_Lock]", "[DMALock]"})
      EXPECT_FALSE(has_sub(*q, other)) << other << " holds nothing:\n" << joined(*q);
    EXPECT_TRUE(has(*q, "   cache_ready_q_head    (lreq *) = 0x00000000"));
    EXPECT_TRUE(has(*q, "   Flush_Retry_QHead     (lreq *) = 0x00000000"));
    const unit_row r = find_unit_row(*q, 0);
    ASSERT_TRUE(r.seen) << joined(*q);
    EXPECT_EQ(r.retries, 1u) << "the unit's one waiting write";
    EXPECT_EQ(r.flushes, 0u) << "the flush is held";
    EXPECT_EQ(r.write_waiters, head) << "the unit's write-space list";
  }
  // Only the every-element form (or the logs with the statistics) searches the lists.
  EXPECT_FALSE(has_sub(plain, "cache_rt_wr[")) << joined(plain);
  const std::regex waiter(fmt(
      R"(^   \*    cache_rt_wr\[U00\] depth=1 , LR=%s\(op=0x30 b=0x%09llX c=0x020 t=0x([0-9A-F]+)\) DMA\(f=0x[0-9A-F]+ sc=\d+\) T=\d+\.\d{5}$)",
      hex_of(head).c_str(), static_cast<unsigned long long>(waiting_lba)));
  bool named = false;
  for (const std::string& l : every) {
    std::smatch m;
    if (!std::regex_match(l, m, waiter)) continue;
    named = true;
    EXPECT_EQ(std::stoul(m[1], nullptr, 16) & 1u, 1u) << "a host request: " << l;
  }
  EXPECT_TRUE(named) << joined(every);

  // Flushed, nothing waits any more and the drives hold what the host wrote.
  ASSERT_TRUE(flushed());
  const std::vector<std::string> after = run("show queues");
  EXPECT_FALSE(has_sub(after, "cache.retry_q_head[")) << joined(after);
  const unit_row r = find_unit_row(after, 0);
  EXPECT_TRUE(!r.seen || (r.retries == 0 && r.write_waiters == 0)) << joined(after);
  EXPECT_TRUE(on_drives(waiting_lba, LINE) == waiting_data) << "the waiting write's blocks";
  for (const auto& [lba, blocks] : written)
    EXPECT_TRUE(on_drives(lba, blocks) == pattern(lba, blocks, 40 + static_cast<u32>(lba / LINE)))
        << "write at " << lba;
}

// ---- a host read waiting for a fill --------------------------------------------------------

// A line of volume 0 other than `own` that a fill or read-ahead is reading from the drives.
u64 line_being_filled(u64 own) {
  mrv_guard g;
  for (u32 i = 0; i < wcache.num_real_cache_lines; ++i)
    if ((wcache.usage[i] & USAGE_R_LOCK) && wcache.table[i].volume == 0 &&
        wcache.table[i].tag != own)
      return wcache.table[i].tag;
  return CACHE_NO_TAG;
}

// On the product board's read cache, sequential reads of slow drives turn into a fill of lines;
// a second host read of a line being filled waits on the fill's retry queue, and the display
// counts it there, names it with its own block and count, and counts it on the unit's row.
// When the fill ends the waiting read is served, with the blocks the drives hold.
TEST_F(cache_console, a_read_waiting_for_a_fill_is_shown_with_its_counts) {
  boot(0, true);
  if (HasFatalFailure()) return;
  ASSERT_NE(wcache.read_cache_present, 0);
  constexpr u32 LINES = 16;
  // The blocks as the drives hold them before any read.
  write(0, LINES * LINE, 31);
  if (HasFatalFailure()) return;
  const std::vector<u8> data = pattern(0, LINES * LINE, 31);
  for (u32 p = 0; p < MEMBERS; ++p) {
    emu::sata_fault_rule slow;
    slow.kind = emu::sata_fault_kind::slow;
    slow.delay_ms = 3000;
    emu::sata_drive_add_fault(drive(p), slow);
  }

  // Line by line until a fill is on its way.
  u64 filling = CACHE_NO_TAG;
  for (u32 k = 0; k < LINES && filling == CACHE_NO_TAG; ++k) {
    std::atomic<bool> done{false};
    std::thread reader = counted_thread([&, k] {
      read_check(
          u64{k} * LINE, LINE,
          std::vector<u8>(data.begin() + k * LINE * BLOCK, data.begin() + (k + 1) * LINE * BLOCK));
      done = true;
    });
    (void)ztest::wait_for([&] { return done.load() || line_being_filled(k) != CACHE_NO_TAG; },
                          120 * HZ);
    filling = line_being_filled(k);
    if (filling == CACHE_NO_TAG) {
      ASSERT_TRUE(ztest::wait_for([&] { return done.load(); }, 120 * HZ));
      reader.join();
      continue;
    }
    // The second read, of a line the fill is reading.
    const u64 lba = filling * LINE;
    std::atomic<bool> second_done{false};
    std::thread second = counted_thread([&] {
      read_check(lba, LINE,
                 std::vector<u8>(data.begin() + lba * BLOCK, data.begin() + (lba + LINE) * BLOCK));
      second_done = true;
    });
    const bool waiting = ztest::wait_for(
        [] {
          mrv_guard g;
          return wcache.reason_lists[WAIT_FILL].head != nullptr;
        },
        60 * HZ);
    u64 head = 0;
    {
      mrv_guard g;
      head = reinterpret_cast<uintptr_t>(wcache.reason_lists[WAIT_FILL].head);
    }
    std::vector<std::string> q;
    if (waiting) q = run("show queues all");
    ASSERT_TRUE(ztest::wait_for([&] { return done.load() && second_done.load(); }, 300 * HZ));
    reader.join();
    second.join();
    ASSERT_TRUE(waiting) << "the second read never waited for the fill";
    EXPECT_TRUE(has(q, "   cache.retry_q_head[RA_Lock](lreq *) = " + hex_of(head) +
                           ", cache.retries_queued[RA_Lock] = 1"))
        << joined(q);
    const std::regex waiter(fmt(
        R"(^   \* cache_rt\[RA_Lock\] depth=1 , LR=%s\(op=0x20 b=0x%09llX c=0x020 t=0x[0-9A-F]+\) DMA\(f=0x[0-9A-F]+ sc=\d+\) T=\d+\.\d{5}$)",
        hex_of(head).c_str(), static_cast<unsigned long long>(lba)));
    bool named = false;
    for (const std::string& l : q) named = named || std::regex_match(l, waiter);
    EXPECT_TRUE(named) << joined(q);
    const unit_row r = find_unit_row(q, 0);
    ASSERT_TRUE(r.seen) << joined(q);
    EXPECT_EQ(r.retries, 1u);
    EXPECT_EQ(r.write_waiters, 0u);
    // Served, nothing waits on the fill's queue any more.
    EXPECT_FALSE(has_sub(run("show queues"), "[RA_Lock]"));
  }
  ASSERT_NE(filling, CACHE_NO_TAG) << "no read turned into a fill";
}

// ---- a failed flush write waiting to be executed again -----------------------------------------

// A flush write that fails at the drive goes to the cache's flush retry list: the display shows
// the list's head and the unit's flush request in flight. Executed again by the flush task, it
// fails once more, and its line is kept, Stuck_, with the data the host wrote.
TEST_F(cache_console, a_failed_flush_write_is_shown_on_the_flush_retry_list) {
  boot();
  if (HasFatalFailure()) return;
  // Every write to member 0's first strip (volume blocks 0..63) fails.
  emu::sata_fault_rule rule;
  rule.kind = emu::sata_fault_kind::write_fault;
  rule.lba_first = DATA_OFFSET;
  rule.lba_count = STRIP;
  emu::sata_drive_add_fault(drive(0), rule);
  real_execute = cache_retry_io.execute;
  real_queue_flush_retry = cache_io.queue_flush_retry;
  retried_flush = nullptr;
  hooks_set_aside = true;
  cache_io.queue_flush_retry = queue_without_notice;
  cache_retry_io.execute = execute_with_one_retry;
  const u32 retries_before = total_flush_logical_retries;

  write(0, LINE, 9);
  if (HasFatalFailure()) return;
  const bool listed = ztest::wait_for(
      [] {
        mrv_guard g;
        return wcache.flush_retry_head != nullptr;
      },
      600 * HZ);
  std::vector<std::string> q;
  if (listed) q = run("show queues");
  restore_hooks();
  hold_flush(false);
  ASSERT_TRUE(listed) << "the failed flush write was never handed back";
  EXPECT_EQ(total_flush_logical_retries, retries_before + 1);
  EXPECT_TRUE(has(q, "   Flush_Retry_QHead     (lreq *) = " +
                         hex_of(reinterpret_cast<uintptr_t>(retried_flush.load()))))
      << joined(q);
  const unit_row r = find_unit_row(q, 0);
  ASSERT_TRUE(r.seen) << joined(q);
  EXPECT_EQ(r.flushes, 1u) << "the flush write is still in flight";
  EXPECT_EQ(r.retries, 0u) << "no host request waits";

  // Executed again, it fails for good; the line keeps its data.
  ASSERT_TRUE(ztest::wait_for(
      [] {
        mrv_guard g;
        return wcache.flush_retry_head == nullptr && wcache.flush_write_reqs_pending == 0;
      },
      600 * HZ));
  const std::vector<std::string> after = run("show queues");
  EXPECT_TRUE(has(after, "   Flush_Retry_QHead     (lreq *) = 0x00000000")) << joined(after);
  const unit_row gone = find_unit_row(after, 0);
  EXPECT_TRUE(!gone.seen || gone.flushes == 0) << joined(after);
  mrv_guard g;
  logical_request probe{};
  probe.unit = 0;
  probe.block = 0;
  probe.block_count = LINE;
  fill_lreq_cache_info(&probe);
  const u32 line = find_line_in_set(probe.cache.set, probe.cache.tag, 0);
  ASSERT_NE(line, CACHE_NO_LINE) << "the line was dropped";
  EXPECT_NE(wcache.usage[line] & USAGE_STUCK, 0);
  const u8* p = cache_line_address(line, 0, true);
  ASSERT_NE(p, nullptr);
  const std::vector<u8> want = pattern(0, LINE, 9);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), p)) << "the line's data";
}

// ---- the statistics the cache feeds -----------------------------------------------------------


// A field of volume 0's row as "show pms" dumps it ("  name<pad>= 0x<hex> = <dec>").
u64 dumped(const std::vector<std::string>& lines, const std::string& name) {
  const std::regex field("^ +" + name + R"( *= 0x([0-9A-F]+) = (\d+)$)");
  bool in_volume0 = false;
  for (const std::string& l : lines) {
    if (l.find("VolumeData index ") != std::string::npos)
      in_volume0 = l.find("VolumeData index 0x0 (0):") != std::string::npos;
    std::smatch m;
    if (in_volume0 && std::regex_match(l, m, field)) return std::stoull(m[2]);
  }
  return ~u64{0};
}

using cache_statistics = cache_console;


// Posted writes, rereads served from their lines and reads of lines never written, with the flush
// held: the record counts each as the test sent it, the lines in use and the dirty queue as the
// writes left them; once the flush runs, it counts the flush writes and exactly the blocks
// written.
TEST_F(cache_statistics, hits_misses_posted_writes_and_the_flush_are_counted_as_sent) {
  boot();
  if (HasFatalFailure()) return;
  hold_flush(true);
  const answer started = pms(PMS_START, 0, 0);
  ASSERT_EQ(started.status, CISS_CMD_SUCCESS);
  ASSERT_EQ(started.rc, 0);
  ASSERT_EQ(RunFlags.pms_running.load(), 1u);

  struct range {
    u64 lba;
    u32 blocks;
  };
  // Whole lines only, so that each line is written whole by the flush.
  const std::vector<range> writes = {{0, 64}, {128, 32}, {256, 96}, {1024, 32}};
  // Inside the written lines (hits), and on lines nothing wrote (misses).
  const std::vector<range> rereads = {{0, 64}, {8, 8}, {130, 10}, {300, 20}, {1024, 32}};
  const std::vector<range> misses = {{4096, 16}, {8192, 64}};
  std::set<u64> lines;
  u32 written_blocks = 0;
  u32 seed = 70;
  for (const range& w : writes) {
    write(w.lba, w.blocks, ++seed);
    if (HasFatalFailure()) return;
    for (u64 b = w.lba; b < w.lba + w.blocks; b += LINE) lines.insert(b / LINE);
    written_blocks += w.blocks;
  }
  // The test's model of the volume: the seed of each write's blocks, zeros elsewhere.
  auto expect = [&](u64 lba, u32 blocks) {
    std::vector<u8> out(u64{blocks} * BLOCK, 0);
    for (size_t k = 0; k < writes.size(); ++k)
      for (u64 b = lba; b < lba + blocks; ++b)
        if (b >= writes[k].lba && b < writes[k].lba + writes[k].blocks)
          fill_block(out.data() + (b - lba) * BLOCK, b, 71 + static_cast<u32>(k));
    return out;
  };
  for (const range& r : rereads) read_check(r.lba, r.blocks, expect(r.lba, r.blocks));
  for (const range& r : misses) read_check(r.lba, r.blocks, expect(r.lba, r.blocks));
  if (HasFatalFailure()) return;

  const u32 reads = static_cast<u32>(rereads.size() + misses.size());
  const std::vector<u8> raw = stats(PMS_RAW);
  EXPECT_EQ(word(raw, LOGICAL_REQUESTS), writes.size() + reads)
      << "requests the cache answered itself are counted too";
  const std::pair<size_t, u32> row[] = {
      {V_WRITES, static_cast<u32>(writes.size())},
      {V_READS, reads},
      {V_HITS, static_cast<u32>(rereads.size())},
      {V_MISSES, static_cast<u32>(misses.size())},
      {V_POSTED, static_cast<u32>(writes.size())},
      {V_READ_AHEAD, 0},  // no read cache on this board
      {V_FLUSHES, 0},
      {V_FLUSHED_SECTORS, 0},
  };
  for (const auto& [at, want] : row)
    EXPECT_EQ(word(raw, VOL0 + at), want) << "volume field at " << at;
  const std::vector<std::string> shown = run("show pms");
  const std::pair<const char*, u32> names[] = {
      {"VOL_cache_hits", static_cast<u32>(rereads.size())},
      {"VOL_cache_misses", static_cast<u32>(misses.size())},
      {"VOL_posted_writes", static_cast<u32>(writes.size())},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(dumped(shown, name), want) << name;

  // The sampled levels, averaged over the ticks after a clear: the written lines and their dirty
  // queue, unchanged while the flush is held.
  (void)stats(PMS_CLEAR);
  ASSERT_TRUE(ztest::wait_for([&] { return word(stats(0), SAMPLE_INTERVAL) >= 25; }, 20 * HZ))
      << "the heartbeat never sampled";
  const std::vector<u8> levels = stats(0);
  EXPECT_EQ(word(levels, CACHED_SECTORS), lines.size() * LINE);
  EXPECT_EQ(word(levels, DIRTY_QUEUE), lines.size());

  hold_flush(false);
  ASSERT_TRUE(flushed());
  const std::vector<u8> after = stats(PMS_RAW);
  const u32 flushes = word(after, VOL0 + V_FLUSHES);
  EXPECT_GE(flushes, 1u);
  EXPECT_LE(flushes, lines.size()) << "no line is flushed twice";
  EXPECT_EQ(word(after, VOL0 + V_FLUSHED_SECTORS), written_blocks);
  EXPECT_EQ(word(after, VOL0 + V_FLUSH_READS), 0u) << "whole lines need no read";
  for (const range& w : writes)
    EXPECT_TRUE(on_drives(w.lba, w.blocks) == expect(w.lba, w.blocks)) << "write at " << w.lba;
}

// Sequential reads on the product board's read cache: every read is a hit or a miss, and what
// the drives read beyond the misses that went to them as sent is exactly the blocks counted as
// read ahead (fills and read-ahead requests), which the cache then serves as hits.
TEST_F(cache_statistics, blocks_read_ahead_are_what_the_drives_read_beyond_the_misses) {
  boot(0, true);
  if (HasFatalFailure()) return;
  constexpr u32 LINES = 64;
  write(0, LINES * LINE, 13);
  if (HasFatalFailure()) return;
  const std::vector<u8> data = pattern(0, LINES * LINE, 13);
  auto drive_sectors = [&] {
    u64 n = 0;
    for (u32 p = 0; p < MEMBERS; ++p) n += emu::sata_drive_get_counters(drive(p)).sectors_read;
    return n;
  };
  ASSERT_EQ(pms(PMS_START, 0, 0).status, CISS_CMD_SUCCESS);
  const u64 before = drive_sectors();
  for (u32 k = 0; k < LINES; ++k) {
    read_check(
        u64{k} * LINE, LINE,
        std::vector<u8>(data.begin() + k * LINE * BLOCK, data.begin() + (k + 1) * LINE * BLOCK));
    if (HasFatalFailure()) return;
  }
  // Read-ahead still in flight ends before the drives are counted.
  ASSERT_TRUE(ztest::wait_for(
      [] {
        mrv_guard g;
        return wcache.read_ahead_reqs_pending == 0;
      },
      60 * HZ));
  const u64 read_by_drives = drive_sectors() - before;
  const std::vector<u8> raw = stats(PMS_RAW);
  const u32 hits = word(raw, VOL0 + V_HITS), misses = word(raw, VOL0 + V_MISSES);
  const u32 ahead = word(raw, VOL0 + V_READ_AHEAD);
  EXPECT_EQ(hits + misses, LINES) << "each read is a hit or a miss";
  EXPECT_GT(ahead, 0u) << "sequential reads read ahead";
  EXPECT_GT(hits, 0u) << "what was read ahead is served from the lines";
  ASSERT_GE(read_by_drives, ahead);
  const u64 sent_as_is = read_by_drives - ahead;
  EXPECT_EQ(sent_as_is % LINE, 0u) << "the rest are whole misses";
  EXPECT_LE(sent_as_is / LINE, misses) << "only misses went to the drives as sent";
  // A read that waited for a fill and ran again is still one read.
  EXPECT_EQ(word(raw, VOL0 + V_READS), LINES);
}

}  // namespace

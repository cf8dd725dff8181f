// The fault storm: a busy RAID 1 volume on two file-backed SATA drives, several host threads
// reading and writing areas of their own, and a seeded stream of injected drive faults of every
// kind, each on a fresh range of one drive (the "victim": the other copy stays clean, so every
// fault is survivable and any lost or wrong data is a fault of the controller).
//
// Afterwards: every host command was answered and succeeded; no command needed the time-out
// ladder (no fault holds a command); every read returned what the test's own block map says was
// written last, and so does the whole area read back and the clean drive's image; and the
// firmware's error history of each drive, classified entry by entry with the test's own decoder,
// agrees with the faults the drive model says it answered.
//
// A failing run prints its seed; ZORVA_STORM_SEED=<n> replays the same plan (the host threads'
// interleaving on the drive still varies from run to run).
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "emu/ahci/ahci_controller.h"
#include "emu/ahci/ahci_hba.h"
#include "error_history_decoder.h"
#include "firmware/drive/diag_entry.h"
#include "firmware/pal/drive_params.h"
#include "firmware/ris/ris_states.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/rtos.h"
#include "volume_io_fixture.h"

namespace {

namespace history = error_history_model;

constexpr u32 STRIP = 128;
constexpr u32 THREADS = 4;
constexpr u32 REGION = 4096;  // blocks each host thread owns
constexpr u32 AREA = THREADS * REGION;
constexpr u32 OPS = 400;       // host commands per thread
constexpr u32 FAULT_SPAN = 8;  // blocks of one injected rule
constexpr unsigned long STORM_TIMEOUT_TICKS = 180 * 100;
constexpr int STORM_TICKS_MAX = 600000;  // virtual milliseconds the storm may take at most

// The kinds of fault the storm injects, each as the drive model's rule text (without its range).
// Each is mended by the drive error ladder's retries, or (an unreadable sector) by the other copy.
enum kind : u32 {
  UNC,
  NOT_READY,
  ICRC,
  ABORT,
  SLOW,
  KIND_COUNT,
  WRITE_FAULT = KIND_COUNT,
  LINK_DROP,
  ALL_KINDS
};
constexpr const char* KIND_RULES[KIND_COUNT] = {"unc once", "notready once", "icrc once",
                                                "abort once", "slow delay=400 once"};

// A storm plan: how long host commands are, and how far apart the faults' ranges lie.
struct storm_plan {
  const char* name;
  u32 max_blocks;
  u32 fault_step;  // blocks between the starts of two rules' ranges
  // A write fault that no retry mends arrives once seven eighths of the commands have run: it
  // fails the victim while commands are in flight on it, and the storm goes on degraded.
  bool write_fault;
  u32 rules_per_tick;  // rules added each virtual millisecond while ranges are left
  // One-off faults after the storm's first half, each met by the victim's next command: its link
  // lost for 2 to 5 s once half and again once five eighths of the commands have run (the
  // commands it never answered wait for their time-out, and the time-out ladder's device reset
  // ends them for a retry), then a single write fault once three quarters have run (no retry
  // mends one: the victim is failed).
  bool one_offs = false;
};

// What the firmware's error history says, by the class of each entry.
struct history_classes {
  u64 media = 0, not_ready = 0, write_fault = 0, aborted = 0, other = 0;
  std::set<u32> other_codes;  // physical-layer codes of the entries without sense data
};
void classify(const history::entry& e, history_classes* c) {
  if (e.kind != 1) {
    ++c->other;
    c->other_codes.insert(e.iop_error);
  } else if (e.key == 0x3 && e.asc == 0x11) {
    ++c->media;
  } else if (e.key == 0x2) {
    ++c->not_ready;
  } else if (e.key == 0x4 && e.asc == 0x44) {
    ++c->write_fault;  // the drive's device fault bit: internal target failure
  } else if (e.key == 0xB) {
    ++c->aborted;  // aborted commands, the interface CRC errors among them
  } else {
    ++c->other;
  }
}

class fault_storm : public volume_io, public ::testing::WithParamInterface<storm_plan> {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      // The firmware's own account of the victim's fate: failed drives, time-outs, resets.
      static const std::regex notable("Fail device|Timeout|[Rr]eset|removed|link",
                                      std::regex::nosubs);
      for (const klog_line& l : klog_lines_since(log_mark_))
        if (std::regex_search(l.text, notable))
          std::fprintf(stderr, "  log %llu: %s\n", static_cast<unsigned long long>(l.jiffies),
                       l.text.c_str());
      std::fprintf(stderr, "fault storm seed %u (replay with ZORVA_STORM_SEED=%u)\n", seed_, seed_);
    }
    volume_io::TearDown();
  }

  emu::sata_drive* drive(u32 port) { return emu::machine_sata_drive(*machine_, 0, port); }

  void add_fault(u32 port, const std::string& text) {
    emu::sata_fault_rule rule;
    std::string error;
    ASSERT_TRUE(emu::sata_parse_fault(text, &rule, &error)) << text << ": " << error;
    emu::sata_drive_add_fault(drive(port), rule);
  }

  // New entries of drive d's history since the last call, classified; false when more were
  // logged than the ring keeps between two calls (the count could not be followed).
  bool follow_history(u32 d, history_classes* c) {
    mrv_guard lock;
    const drive_error_log& log = drive_params[d].error_log;
    const u32 count = log.errors_logged;
    const u32 seen = seen_[d];
    seen_[d] = count;
    if (count - seen > history::RING_ENTRIES) return false;
    for (u32 i = seen; i < count; ++i) {
      u8 raw[history::ENTRY_BYTES];
      std::memcpy(raw, &log.entries[i % history::RING_ENTRIES], sizeof raw);
      classify(history::decode(raw), c);
    }
    return true;
  }
  // The drive's monitor counters that error completions add to (working copy), by parameter:
  // 6 hard read errors, 9 hard write errors, 20 not-ready failures, 21 bus faults, 25 hardware
  // errors.
  static constexpr u32 COUNTERS[] = {6, 9, 20, 21, 25};
  struct counters {
    u32 value[std::size(COUNTERS)] = {};
  };
  counters read_counters(u32 d) {
    mrv_guard lock;
    counters c;
    for (u32 i = 0; i < std::size(COUNTERS); ++i) c.value[i] = mp_get(d, COUNTERS[i], 1);
    return c;
  }
  void start_following(u32 d) {
    mrv_guard lock;
    seen_[d] = drive_params[d].error_log.errors_logged;
  }
  bool failed_in_log(u32 d, int reason = -1) {
    char re[80];
    if (reason < 0)
      std::snprintf(re, sizeof re, "^Fail device: D%03u ", d);
    else
      std::snprintf(re, sizeof re, "^Fail device: D%03u .* reason code 0x%X ", d,
                    static_cast<unsigned>(reason));
    return klog_contains(re, log_mark_);
  }

  u32 seed_ = 0;
  u32 seen_[2] = {};
};

// Which write's data a block holds (see fill_block: its first word is lba << 20 ^ id << 8).
u32 writer_of(const u8* b, u64 lba) {
  u64 v = 0;
  std::memcpy(&v, b, 8);
  return static_cast<u32>((v ^ (lba << 20)) >> 8);
}

// The block map's data of block `lba`, compared with what a buffer holds there.
bool block_matches(const u8* got, u64 lba, u32 writer) {
  u8 want[BLOCK];
  fill_block(want, lba, writer);
  return std::memcmp(want, got, BLOCK) == 0;
}

TEST_P(fault_storm,
       every_command_is_answered_with_the_written_data_and_the_history_counts_every_fault) {
  const storm_plan& sp = GetParam();
  const char* replay = std::getenv("ZORVA_STORM_SEED");
  seed_ = replay ? static_cast<u32>(std::strtoul(replay, nullptr, 0)) : 20261228u;
  std::mt19937 plan(seed_);
  const u32 victim = plan() % 2;
  const u32 clean = 1 - victim;

  start(2);
  if (HasFatalFailure()) return;
  record rec;
  rec.add({0, 2, 2, {0, 1}, 1, static_cast<u16>(STRIP), DATA_OFFSET, PER_DRIVE, PER_DRIVE});
  install(rec);
  scsi_device* v = disk(0);
  ASSERT_NE(v, nullptr);

  // The block map: the id of the write whose data each block holds (every block's bytes follow
  // from its number and that id, see fill_block); 0 where a failed write left it unknown.
  std::vector<u32> writer(AREA, 0);
  for (u32 lba = 0; lba < AREA; lba += 256) {
    std::vector<u8> data = pattern(lba, 256, 1);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v, true, lba, 256, data, sense), 0);
    std::fill(writer.begin() + lba, writer.begin() + lba + 256, 1u);
  }

  const emu::sata_drive_counters before[2] = {emu::sata_drive_get_counters(drive(0)),
                                              emu::sata_drive_get_counters(drive(1))};
  const counters counted_before[2] = {read_counters(0), read_counters(1)};
  emu::ahci_hba* hba = emu::ahci_controller_hba(emu::machine_ahci_controller(*machine_, 0));
  const u64 dropped_before = emu::ahci_port_get_counters(hba, victim).dropped_commands;
  start_following(0);
  start_following(1);
  history_classes seen[2];
  bool followed = true;

  // What each host thread is doing (for the report of a command that is never answered).
  struct in_flight {
    std::atomic<u64> lba{0};
    std::atomic<u32> blocks{0};
    std::atomic<bool> write{false};
    std::atomic<u32> op{0};
  };
  in_flight now[THREADS];
  std::atomic<u32> failures{0}, mismatches{0}, finished{0}, started{0};
  std::mutex report;
  // The host threads keep pace with the faults: a thread's i-th command waits until i/OPS of the
  // rules are in place, so the storm spreads over the whole run however fast the host threads go
  // against the virtual clock that adds the rules (they are not counted by it).
  const u32 ranges = AREA / sp.fault_step;
  std::atomic<u32> rules_added{0};
  // The one-off faults arrive while commands are left to meet them: a thread past a one-off's
  // share of its commands waits until the storm has placed it (else, on a fast host, the last
  // commands could all run between two looks of the storm at the count).
  std::atomic<u32> one_offs_placed{0}, gated{0};
  // From the first link drop on, the host threads address only blocks outside the fault ranges:
  // a command the lost link held is retried after each of the ladder's device resets (for many
  // seconds), and one more fault on its own range on top of those retries would be a command
  // that meets two faults, which the ladder rightly does not mend.
  std::atomic<bool> quiet{false};
  const auto one_offs_due = [&](u32 i) -> u32 {
    if (sp.one_offs) return (i > OPS / 2) + (i > OPS * 5 / 8) + (i > OPS * 3 / 4);
    return sp.write_fault && i > OPS * 7 / 8;
  };
  std::vector<std::thread> hosts;
  for (u32 t = 0; t < THREADS; ++t) {
    const u32 thread_seed = plan();
    hosts.emplace_back([&, t, thread_seed] {
      std::mt19937 rng(thread_seed);
      const u64 base = u64{t} * REGION;
      for (u32 i = 0; i < OPS; ++i) {
        while (rules_added.load() < u64{ranges} * i / OPS)
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (one_offs_placed.load() < one_offs_due(i)) {
          gated.fetch_add(1);
          while (one_offs_placed.load() < one_offs_due(i))
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          gated.fetch_sub(1);
        }
        const u32 blocks = 1 + rng() % sp.max_blocks;
        u64 lba = base + rng() % (REGION - blocks);
        if (quiet.load()) {  // within one fault step, past its range (max_blocks leaves room)
          lba = base + (rng() % (REGION / sp.fault_step)) * sp.fault_step + FAULT_SPAN +
                rng() % (sp.fault_step - FAULT_SPAN - blocks + 1);
        }
        const bool write = rng() % 5 < 2;
        const u32 id = (t + 1) << 16 | (i + 2);
        now[t].lba = lba, now[t].blocks = blocks, now[t].write = write, now[t].op = i;
        started.fetch_add(1);
        std::vector<u8> buf =
            write ? pattern(lba, blocks, id) : std::vector<u8>(u64{blocks} * BLOCK, 0xEE);
        u8 cdb[16] = {static_cast<u8>(write ? 0x8A : 0x88)};
        zbytes::put_be64(cdb + 2, lba);
        zbytes::put_be32(cdb + 10, blocks);
        scatterlist sg{};
        sg_set_buf(&sg, buf.data(), static_cast<u32>(buf.size()));
        u8 sense[SCSI_SENSE_BUFFERSIZE] = {};
        const int r =
            scsi_execute(v, cdb, 16, write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, &sg, 1,
                         static_cast<u32>(buf.size()), sense, nullptr, STORM_TIMEOUT_TICKS, 0);
        if (r != 0) {
          failures.fetch_add(1);
          std::lock_guard g(report);
          std::fprintf(stderr,
                       "thread %u op %u %s lba %llu blocks %u: result 0x%x sense %x/%02x/%02x\n", t,
                       i, write ? "write" : "read", static_cast<unsigned long long>(lba), blocks, r,
                       sense[2] & 0xF, sense[12], sense[13]);
          if (write) std::fill(writer.begin() + lba, writer.begin() + lba + blocks, 0u);
          continue;
        }
        if (write) {
          std::fill(writer.begin() + lba, writer.begin() + lba + blocks, id);
          continue;
        }
        for (u32 b = 0; b < blocks; ++b) {
          if (!writer[lba + b] ||
              block_matches(buf.data() + u64{b} * BLOCK, lba + b, writer[lba + b]))
            continue;
          mismatches.fetch_add(1);
          std::lock_guard g(report);
          std::fprintf(
              stderr,
              "thread %u op %u: read lba %llu blocks %u: block %llu holds write %x, not %x\n", t, i,
              static_cast<unsigned long long>(lba), blocks,
              static_cast<unsigned long long>(lba + b),
              writer_of(buf.data() + u64{b} * BLOCK, lba + b), writer[lba + b]);
          break;
        }
      }
      finished.fetch_add(1);
    });
  }

  // The faults, on the victim: rules of random kinds each virtual millisecond, each on a range of
  // its own in the host threads' areas (so the commands meet them), in a shuffled order.
  std::vector<u32> rule_kind;  // the kind of each rule on the victim, in the order added
  std::vector<u32> order(ranges);
  for (u32 i = 0; i < ranges; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), plan);
  u32 next_range = 0;
  for (int tick = 0; tick < STORM_TICKS_MAX && finished.load() < THREADS; ++tick) {
    msleep(1);
    for (u32 n = 0; n < sp.rules_per_tick && next_range < ranges; ++n) {
      const u32 k = plan() % KIND_COUNT;
      const u64 block = DATA_OFFSET + u64{order[next_range++]} * sp.fault_step;
      add_fault(victim, std::string(KIND_RULES[k]) + " lba=" + std::to_string(block) + "+" +
                            std::to_string(FAULT_SPAN));
      rule_kind.push_back(k);
      rules_added.store(next_range);
    }
    const auto added = [&](u32 k) {
      return static_cast<u32>(std::count(rule_kind.begin(), rule_kind.end(), k));
    };
    if (sp.write_fault && !added(WRITE_FAULT) && started.load() > THREADS * OPS * 7 / 8) {
      add_fault(victim, "wfault");
      rule_kind.push_back(WRITE_FAULT);
    }
    // A link drop waits until every host thread stands at its gate, so no command addressed to a
    // fault range is in flight when the link goes.
    if (sp.one_offs && added(LINK_DROP) < 2 &&
        started.load() > THREADS * (added(LINK_DROP) ? OPS * 5 / 8 : OPS / 2) &&
        gated.load() + finished.load() == THREADS) {
      quiet.store(true);
      add_fault(victim, "linkdrop delay=" + std::to_string(2000 + plan() % 3001) + " once");
      rule_kind.push_back(LINK_DROP);
    }
    if (sp.one_offs && !added(WRITE_FAULT) && started.load() > THREADS * OPS * 3 / 4) {
      add_fault(victim, "wfault once");
      rule_kind.push_back(WRITE_FAULT);
    }
    one_offs_placed.store(added(LINK_DROP) + added(WRITE_FAULT));
    for (u32 d = 0; d < 2; ++d) followed = follow_history(d, &seen[d]) && followed;
  }
  if (finished.load() < THREADS) {
    ADD_FAILURE() << "host commands never answered";
    for (u32 t = 0; t < THREADS; ++t)
      std::fprintf(stderr, "thread %u: op %u %s lba %llu blocks %u\n", t, now[t].op.load(),
                   now[t].write.load() ? "write" : "read",
                   static_cast<unsigned long long>(now[t].lba.load()), now[t].blocks.load());
    std::fprintf(stderr, "fault storm seed %u\n", seed_);
    std::fflush(stderr);
    std::_Exit(1);  // the machine cannot be taken down under threads that wait for ever
  }
  for (std::thread& h : hosts) h.join();
  // The drive model's count of the faults it answered, by kind.
  u64 hits[ALL_KINDS] = {};
  for (size_t i = 0; i < rule_kind.size(); ++i)
    hits[rule_kind[i]] += emu::sata_drive_rule_hits(drive(victim), i);
  emu::sata_drive_clear_faults(drive(victim));
  for (u32 d = 0; d < 2; ++d) followed = follow_history(d, &seen[d]) && followed;

  EXPECT_EQ(failures.load(), 0u) << "every fault is survivable: no host command may fail";
  EXPECT_EQ(mismatches.load(), 0u);
  // Only a lost answer (a dropped link) may leave a command to the time-out ladder.
  if (!hits[LINK_DROP]) {
    EXPECT_FALSE(klog_contains("^ALERT: Timeout PR=", log_mark_))
        << "a command waited for the time-out ladder";
  }

  // The whole area read back through the controller, and the clean copy's image.
  const std::vector<u8> image = image_blocks(clean, DATA_OFFSET, AREA);
  u32 wrong_read = 0, wrong_image = 0;
  for (u32 lba = 0; lba < AREA; lba += 256) {
    std::vector<u8> back(256 * BLOCK);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v, false, lba, 256, back, sense), 0);
    for (u32 b = 0; b < 256; ++b) {
      const u32 w = writer[lba + b];
      if (!w) continue;
      if (!block_matches(back.data() + u64{b} * BLOCK, lba + b, w) && ++wrong_read <= 4) {
        const std::vector<u8> on_victim = image_blocks(victim, DATA_OFFSET + lba + b, 1);
        ADD_FAILURE() << "block " << lba + b << " reads as write " << std::hex
                      << writer_of(back.data() + u64{b} * BLOCK, lba + b) << ", written by " << w
                      << "; the victim holds " << writer_of(on_victim.data(), lba + b)
                      << ", the clean drive "
                      << writer_of(image.data() + u64{lba + b} * BLOCK, lba + b);
      }
      wrong_image += !block_matches(image.data() + u64{lba + b} * BLOCK, lba + b, w);
    }
  }
  EXPECT_EQ(wrong_read, 0u) << "blocks that read back otherwise than written";
  EXPECT_EQ(wrong_image, 0u) << "blocks of the clean drive that differ from the block map";

  // The firmware's history against the drive model's answers. A dropped entry repeats the one
  // logged just before it (the same command failing again the same way: a later host read of a
  // sector that is still unreadable), so a count of logged entries can be below the answers. An
  // answer to a command that the port then dropped (its engine stopped for another command's
  // error recovery) never reached the firmware; every other unreadable-sector answer is one hard
  // read error on the monitor counter below, which drops no repeat.
  ASSERT_TRUE(followed) << "more errors between two looks than the history keeps";
  const emu::sata_drive_counters after[2] = {emu::sata_drive_get_counters(drive(0)),
                                             emu::sata_drive_get_counters(drive(1))};
  const history_classes& h = seen[victim];
  char summary[320];
  std::snprintf(
      summary, sizeof summary,
      "victim D%03u answered: unc %llu, not ready %llu, CRC %llu, abort %llu, slow %llu, write "
      "fault %llu, "
      "link drop %llu; "
      "logged: medium %llu, not ready %llu, aborted %llu, write fault %llu, other %llu",
      victim, static_cast<unsigned long long>(hits[UNC]),
      static_cast<unsigned long long>(hits[NOT_READY]), static_cast<unsigned long long>(hits[ICRC]),
      static_cast<unsigned long long>(hits[ABORT]), static_cast<unsigned long long>(hits[SLOW]),
      static_cast<unsigned long long>(hits[WRITE_FAULT]),
      static_cast<unsigned long long>(hits[LINK_DROP]), static_cast<unsigned long long>(h.media),
      static_cast<unsigned long long>(h.not_ready), static_cast<unsigned long long>(h.aborted),
      static_cast<unsigned long long>(h.write_fault), static_cast<unsigned long long>(h.other));
  SCOPED_TRACE(summary);
  EXPECT_EQ(hits[UNC], after[victim].media_errors - before[victim].media_errors);
  const u64 dropped = emu::ahci_port_get_counters(hba, victim).dropped_commands - dropped_before;
  EXPECT_LE(h.media, hits[UNC]);
  EXPECT_EQ(after[victim].not_ready - before[victim].not_ready, hits[NOT_READY]);
  EXPECT_LE(h.not_ready, hits[NOT_READY]);
  EXPECT_GE(h.not_ready, hits[NOT_READY] / 2);
  EXPECT_LE(h.aborted, hits[ICRC] + hits[ABORT]);
  EXPECT_GE(h.aborted, (hits[ICRC] + hits[ABORT]) / 2);
  EXPECT_LE(h.write_fault, hits[WRITE_FAULT]);
  EXPECT_EQ(h.write_fault > 0, hits[WRITE_FAULT] > 0);
  // Entries without sense data are the commands that a device reset of the ladder ended, and,
  // with the link down, those that found no device answering.
  for (u32 code : h.other_codes)
    EXPECT_TRUE(code == IOP_ERR_TARGET_RESET ||
                (hits[LINK_DROP] && code == IOP_ERR_SELECTION_TIMEOUT))
        << code;
  // The mended plans keep the victim in the unit until its write fault, so its commands meet
  // many faults; in the dense one the ladder may fail the victim after its first few.
  if (sp.write_fault || sp.one_offs) {
    EXPECT_GT(hits[UNC] + hits[NOT_READY] + hits[ICRC] + hits[ABORT], 20u)
        << "the storm met few faults";
  }
  const history_classes& c = seen[clean];
  EXPECT_EQ(c.media + c.not_ready + c.write_fault + c.aborted + c.other, 0u)
      << "the clean drive logged errors";

  // The monitor counters against the same answers: every unreadable sector met by a read is one
  // hard read error (the answers the port dropped aside); a not-ready answer to a read or write is
  // a not-ready failure, at least once for each one logged (the history drops a repeat, the counter
  // does not); the clean drive counts nothing.
  const counters counted[2] = {read_counters(0), read_counters(1)};
  auto delta = [&](u32 d, u32 i) { return counted[d].value[i] - counted_before[d].value[i]; };
  EXPECT_GE(delta(victim, 0), h.media) << "hard read errors";
  EXPECT_LE(delta(victim, 0), hits[UNC]) << "hard read errors";
  EXPECT_GE(delta(victim, 0) + dropped, hits[UNC]) << "hard read errors";
  EXPECT_LE(delta(victim, 2), hits[NOT_READY]) << "not-ready failures";
  EXPECT_GE(delta(victim, 2), h.not_ready) << "not-ready failures";
  for (u32 i = 0; i < std::size(COUNTERS); ++i) {
    EXPECT_EQ(delta(clean, i), 0u) << "the clean drive's counter " << COUNTERS[i];
  }

  // Only the victim may be failed, and with a write fault it is (no retry mends one).
  EXPECT_FALSE(failed_in_log(clean)) << "the clean drive stays in the unit";
  if (sp.write_fault || sp.one_offs) {
    EXPECT_GT(hits[WRITE_FAULT], 0u);
    EXPECT_TRUE(failed_in_log(victim, 13)) << "a write fault fails the drive (hardware error)";
  }
  if (sp.one_offs) {
    EXPECT_EQ(hits[LINK_DROP], 2u) << "both link drops were met";
    EXPECT_FALSE(klog_contains("Device hot removed in port", log_mark_))
        << "a link lost for seconds is no removal";
    // The victim stays in the unit through both link drops: only its write fault fails it.
    EXPECT_EQ(klog_count("^Fail device: D00[01] ", log_mark_), 1u);
  }
  EXPECT_NE(ris_unit_volume_state(0), VOLUME_STATE_FAILED);
}

// "mended": a command meets one fault range at most, so every fault is mended by the ladder's
// retries until the write fault. "dense": ranges side by side and longer commands, so a command
// meets fault after fault and the ladder may give up on the victim; the drive's own recovery
// (NCQ errors, non-queued commands among queued ones, resets) runs again and again.
INSTANTIATE_TEST_SUITE_P(plans, fault_storm,
                         ::testing::Values(storm_plan{"mended", 32, 64, true, 4},
                                           storm_plan{"dense", 96, 8, false, 1},
                                           storm_plan{"one_offs", 32, 64, false, 4, true}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace

// A RAID 5 member pulled while several host threads write and read ranges of random sizes: no
// command fails, every read returns what the test's own model says the volume holds, and once
// the member is gone the survivors hold the model's data, the gone member's strips being the XOR
// of the other strips of their row (checked on the image files). The threads go on writing and
// reading the degraded volume, whose writes to the gone member are completed without being sent
// and whose reads of it are rebuilt from the others; the host buffers come in one element or
// several, so a rebuilt range must land at its own place in either.
#include <random>
#include <thread>

#include "firmware/ris/record/ris_layout.h"
#include "firmware/runtime/rtos.h"
#include "volume_io_fixture.h"

namespace {

// Blocks stamped with their block number and the write that put them there (word 0 and 1), so
// a block found in the wrong place says where and when it was written.
std::vector<u8> stamped(u64 lba, u32 blocks, u64 write) {
  std::vector<u8> data(u64{blocks} * BLOCK);
  for (u32 b = 0; b < blocks; ++b) {
    u64* w = reinterpret_cast<u64*>(data.data() + u64{b} * BLOCK);
    w[0] = lba + b;
    w[1] = write;
    for (u32 i = 2; i < BLOCK / 8; ++i)
      w[i] = (lba + b) * 0x9E3779B97F4A7C15ull ^ write * 0xC2B2AE3D27D4EB4Full ^ i;
  }
  return data;
}
std::string stamp_of(const u8* block) {
  u64 w[2];
  std::memcpy(w, block, sizeof w);
  return std::to_string(w[0]) + "/" + std::to_string(w[1]);
}

class raid5_pull : public raid5_io {
 protected:
  static constexpr u32 MEMBERS = 3;
  static constexpr u32 PULLED = 1;
  static constexpr u16 STRIP = 16;
  static constexpr u32 R = (MEMBERS - 1) * STRIP;
  static constexpr u32 THREADS = 6;
  static constexpr u32 ROWS_EACH = 12;
  static constexpr u32 SPAN = ROWS_EACH * R;  // blocks each thread owns
  // Operations the threads make, together, before the pull (times THREADS / 2), and each after
  // the unit is seen DEGRADED.
  static constexpr u32 OPS_BEFORE = 12;
  static constexpr u32 OPS_DEGRADED = 60;
  static constexpr u8 DEGRADED = 3;  // the unit state with one member gone

  // READ(16)/WRITE(16) with the buffer in `pieces` host elements of whole blocks, as a block
  // layer sends them.
  int rw_blocks(scsi_device* v, bool write, u64 lba, u32 blocks, std::vector<u8>& buf, u8* sense,
                u32 pieces) {
    pieces = std::max<u32>(1, std::min(pieces, blocks));
    u8 cdb[16] = {static_cast<u8>(write ? 0x8A : 0x88)};
    zbytes::put_be64(cdb + 2, lba);
    zbytes::put_be32(cdb + 10, blocks);
    std::vector<scatterlist> sg(pieces);
    const u32 each = blocks / pieces;
    for (u32 i = 0; i < pieces; ++i)
      sg_set_buf(&sg[i], buf.data() + u64{i} * each * BLOCK,
                 (i + 1 == pieces ? blocks - each * i : each) * BLOCK);
    return scsi_execute(v, cdb, 16, write ? DMA_TO_DEVICE : DMA_FROM_DEVICE, sg.data(), pieces,
                        blocks * BLOCK, sense, nullptr, SCSI_DEFAULT_TIMEOUT_TICKS, 0);
  }

  u8 state_now() {
    mrv_guard lock;  // the drive-event task changes it under the global lock
    return ris_unit_volume_state(0);
  }

  // `consistent`: the unit's parity is known good, so small writes read-modify-write; else they
  // reconstruct their row's parity from the other data strips.
  void run(bool consistent) {
    start(MEMBERS + 1);
    if (HasFatalFailure()) return;
    record rec;
    rec.add({0,
             2,
             3,
             {0, 1, 2},
             MEMBERS - 1,
             STRIP,
             DATA_OFFSET,
             PER_DRIVE,
             (MEMBERS - 1) * PER_DRIVE});
    rec.ld(0)[ris_ld::surface_flags::offset] = consistent ? 1 : 0;
    install(rec);
    scsi_device* v = disk(0);
    ASSERT_NE(v, nullptr);
    const u64 total = u64{THREADS} * SPAN;

    // The model: what every block of the volume holds. Each thread owns its span, so its part of
    // the model changes only with its own writes.
    std::vector<u8> model = stamped(0, static_cast<u32>(total), 1);
    u8 sense[96] = {};
    ASSERT_EQ(rw(v, true, 0, static_cast<u32>(total), model, sense, 3), 0);

    std::atomic<u32> ops{0};
    std::atomic<int> phase{0};  // 1 once pulled, 2 once DEGRADED
    std::atomic<int> failures{0};
    auto report = [&](const std::string& what) {
      if (failures.fetch_add(1) < 10) ADD_FAILURE() << what;
    };
    std::atomic<u32> finished{0};
    std::vector<std::thread> workers;
    for (u32 t = 0; t < THREADS; ++t) {
      workers.emplace_back([&, t] {
        counted_end end{finished};
        std::mt19937 rng(7919 * (t + 1) + (consistent ? 1 : 0));
        const u64 first = u64{t} * SPAN;
        u32 done_degraded = 0;
        // The pull comes while the threads keep the unit busy; they end a number of operations
        // after the unit was seen DEGRADED (or the wait for it ended).
        for (u32 n = 0; done_degraded < OPS_DEGRADED; ++n) {
          if (phase.load() == 2) ++done_degraded;
          // Writes of a few blocks, of up to a row, of one to three rows; reads of up to two rows.
          const u32 kind = rng() % 10;
          u32 count = kind < 4   ? 1 + rng() % 8
                      : kind < 6 ? 1 + rng() % R
                      : kind < 7 ? R + rng() % (2 * R)
                                 : 1 + rng() % (2 * R);
          const u64 at = rng() % SPAN;
          if (at + count > SPAN) count = static_cast<u32>(SPAN - at);
          const u64 lba = first + at;
          const u32 pieces = 1 + rng() % 3;
          u8 s[96] = {};
          if (kind < 7) {
            std::vector<u8> part = stamped(lba, count, (t + 1) * 100000 + n);
            if (rw_blocks(v, true, lba, count, part, s, pieces) != 0) {
              report("write " + std::to_string(lba) + "+" + std::to_string(count) +
                     " failed, sense key " + std::to_string(s[2] & 0xF));
              continue;
            }
            std::copy(part.begin(), part.end(), model.begin() + static_cast<long>(lba * BLOCK));
          } else {
            std::vector<u8> back(u64{count} * BLOCK, 0);
            if (rw_blocks(v, false, lba, count, back, s, pieces) != 0) {
              report("read " + std::to_string(lba) + "+" + std::to_string(count) +
                     " failed, sense key " + std::to_string(s[2] & 0xF));
              continue;
            }
            std::string wrong;
            for (u32 b = 0; b < count; ++b) {
              const u8* got = back.data() + u64{b} * BLOCK;
              const u8* want = model.data() + (lba + b) * BLOCK;
              if (std::memcmp(got, want, BLOCK) == 0) continue;
              wrong += ' ';  // not " " + a temporary: GCC 12's false -Wrestrict alarm
              wrong +=
                  std::to_string(lba + b) + "=" + stamp_of(got) + "(want " + stamp_of(want) + ")";
            }
            if (!wrong.empty()) {
              // Read once more: a wrong answer of the read road, or wrong data on the members.
              std::vector<u8> again(back.size(), 0);
              const bool same = rw_blocks(v, false, lba, count, again, s, 1) == 0 &&
                                std::equal(again.begin(), again.end(),
                                           model.begin() + static_cast<long>(lba * BLOCK));
              report("read " + std::to_string(lba) + "+" + std::to_string(count) + " phase " +
                     std::to_string(phase.load()) + " t" + std::to_string(t) + " op " +
                     std::to_string(n) + " in " + std::to_string(pieces) + " pieces" +
                     (same ? " (right when read again)" : " (wrong again)") + ":" + wrong);
            }
          }
          ops.fetch_add(1);
        }
      });
    }
    (void)ztest::wait_for(
        [&] { return ops.load() >= THREADS * OPS_BEFORE / 2 || failures.load() != 0; }, 300 * HZ);
    phase.store(1);
    const u64 pulled_at = klog_last_seq();
    const bool pulled = emu::machine_ahci_pull(*machine_, 0, PULLED);
    if (pulled) (void)ztest::wait_for([&] { return state_now() == DEGRADED; }, 300 * HZ);
    const u8 after = state_now();
    phase.store(2);
    const bool all_ended = wait_for_host_threads(finished, THREADS);
    for (auto& w : workers) w.join();
    ASSERT_TRUE(all_ended) << "host commands were never answered";
    ASSERT_TRUE(pulled);
    ASSERT_EQ(after, DEGRADED) << "one member gone";
    if (failures.load() != 0) {
      std::string lines;
      for (const klog_line& l : klog_lines_since(pulled_at)) lines += l.text + "\n";
      ADD_FAILURE() << "the log since the pull:\n" << lines;
    }
    ASSERT_EQ(failures.load(), 0);

    // Every block reads back as the model holds it.
    std::vector<u8> back(model.size(), 0);
    ASSERT_EQ(rw(v, false, 0, static_cast<u32>(total), back, sense, 4), 0);
    EXPECT_TRUE(back == model) << "the volume reads back what was written";

    // On the images: the survivors hold the model's data at the rotation, and where the gone
    // member held a data strip, the survivors' strips of the row XOR to that strip's data.
    const parity_model m{MEMBERS, STRIP, DATA_OFFSET};
    for (u64 r = 0; r < total / R; ++r) {
      std::vector<u8> rebuilt(u64{STRIP} * BLOCK, 0);
      std::vector<u8> gone_strip;
      for (u32 d = 0; d < MEMBERS - 1; ++d) {
        const u64 lba = r * R + d * STRIP;
        const auto expected =
            std::vector<u8>(model.begin() + static_cast<long>(lba * BLOCK),
                            model.begin() + static_cast<long>((lba + STRIP) * BLOCK));
        if (m.member(lba) == PULLED) {
          gone_strip = expected;
          continue;
        }
        EXPECT_TRUE(image_blocks(m.member(lba), m.drive_block(lba), STRIP) == expected)
            << "row " << r << " data strip " << d << " on member " << m.member(lba);
      }
      if (gone_strip.empty()) continue;  // the gone member held the row's parity
      for (u32 member = 0; member < MEMBERS; ++member) {
        if (member == PULLED) continue;
        const std::vector<u8> strip = image_blocks(member, DATA_OFFSET + r * STRIP, STRIP);
        for (size_t i = 0; i < rebuilt.size(); ++i) rebuilt[i] ^= strip[i];
      }
      EXPECT_TRUE(rebuilt == gone_strip)
          << "row " << r << ": the survivors XOR to the gone member's strip";
    }
  }
};

TEST_F(raid5_pull, with_read_modify_writes_nothing_fails_and_every_block_stays_as_written) {
  run(true);
}

TEST_F(raid5_pull, with_reconstruct_writes_nothing_fails_and_every_block_stays_as_written) {
  run(false);
}

}  // namespace

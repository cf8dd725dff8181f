// The mirror row of the RAID operations table: copy walks, read balancing, piece sizes, the write
// chains, the unit state and the constant operations, on unit records built here.
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "firmware/io/io_path.h"
#include "firmware/io/map_request.h"
#include "firmware/io/raid/mirror.h"
#include "firmware/io/raid/raid_api.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/run_flags.h"
#include "interface/byteorder.h"
#include "mem_test.h"

namespace {

// Calls the mirror operations, directly or through their raid_api rows, on logical unit records
// built in memory, and compares results with tables of worked cases. A test builds a record with
// mirror_unit, changes the device states, spares or counts it needs, then calls the operation.
// Much of the input lies outside the record, in globals: queue loads, drive parameters, the
// balancing state, the diagnostics options and the safe stripe limit. SetUp and TearDown reset
// most of these; a test that changes others restores them itself, and loops reset whatever one row
// would pass on to the next.
struct mirror_test : memtest::mem_test {
  void SetUp() override {
    mem_test::SetUp();
    init_raid();
    mirror_balance_reset();
    clear_loads();
  }
  // The options and drive parameters are globals that SetUp leaves alone, so a bit or flag left
  // here would steer the copy choice in the next test. Thirty-two entries cover the devices used
  // here, which go up to 25.
  void TearDown() override {
    RunFlags.diags_options.store(0);
    clear_loads();
    for (u32 d = 0; d < 32; ++d) {
      drive_params[d].rpm = 0;
      drive_params[d].predictive_failure_logged = 0;
    }
    mem_test::TearDown();
  }
  // Both halves of the load figure must go to zero, because the balancing tests count queued and
  // outstanding requests together.
  static void clear_loads() {
    for (u32 d = 0; d < 32; ++d) {
      pal_drive_io[d].outstanding.store(0);
      pdd[d].queued = 0;
    }
  }
  // The load figure of a drive: its queued and sent requests.
  static void load(u32 drive, u32 queued, u32 outstanding) {
    pdd[drive].queued = queued;
    pal_drive_io[drive].outstanding.store(outstanding);
  }
};

// A striped mirror of N primaries and C copies over drives 10, 11, ...: position p is drive
// 10 + p, copy k of primary q is position q + k N.
std::vector<u8> mirror_unit(u32 primary, u32 copies, u16 strip = 16) {
  // The record starts zeroed, so each device state begins as 0, which is good, and the stored
  // volume state is 0 as well.
  std::vector<u8> ld(LOGICAL_DATA_SIZE, 0);
  ld[LD_DATA_DISTRIBUTION_MODE] = 2;
  // More than two copies select mode 6, otherwise mode 2; these are the two raid_api rows that
  // hold the mirror operations.
  ld[LD_FAULT_TOLERANCE_MODE] = copies > 2 ? 6 : 2;
  ld[LD_PRIMARY_DRIVE_COUNT] = static_cast<u8>(primary);
  ld[LD_PHYSICAL_DRIVE_COUNT] = static_cast<u8>(primary * copies);
  ld[LD_RAID1] = static_cast<u8>(copies);
  ld[LD_NUM_PARITY_GROUPS] = 1;
  for (u32 p = 0; p < primary * copies; ++p) ld[LD_DRIVE_MAP + p] = static_cast<u8>(10 + p);
  // An identity map means that no member has a spare. A test gives member 10 the spare 20 by
  // writing 20 at index 10.
  for (u32 i = 0; i < 256; ++i) ld[LD_SPARE_MAP + i] = static_cast<u8>(i);
  zbytes::put_le16(ld.data() + LD_DISTRIBUTION_FACTOR, strip);
  // A row counts the data of the primaries only: 2 primaries with a strip of 16 give 32 blocks,
  // however many copies there are.
  zbytes::put_le32(ld.data() + LD_BLOCKS_PER_ROW, primary * strip);
  // Member blocks below 2048 hold no volume data, so logical block 0 of position 0 is member block
  // 2048.
  zbytes::put_le64(ld.data() + LD_OFFSET_TO_DATA, 2048);
  zbytes::put_le64(ld.data() + LD_BLOCKS_PER_DRIVE, 1u << 20);
  // Copies add no capacity: the volume has 2^20 blocks for each primary.
  zbytes::put_le64(ld.data() + LD_BLOCKS_ON_VOLUME, u64{primary} << 20);
  return ld;
}

TEST_F(mirror_test, both_mirror_rows_hold_the_mirror_operations_and_their_constants) {
  for (u32 row : {2u, 6u}) {
    SCOPED_TRACE(row);
    const raid_level_api& r = raid_api[row];
    EXPECT_EQ(r.no_req_mapper, no_req_multiblock_mapper);
    EXPECT_EQ(r.multiblock_mapper, multiblock_mapper_raid1);
    EXPECT_EQ(r.unit_state, unit_state_raid1);
    EXPECT_EQ(r.drive_redundancy, raid1_drive_redundancy);
    EXPECT_EQ(r.pba_to_lba, raid1_pba_to_lba);
    EXPECT_EQ(r.supports_non_blocking_background(), 1u);
  }
  struct row {
    u32 primary, copies;
    std::vector<s32> ddr, transfers;
    u32 surface_operations;
  };
  // With C copies the expected figures are C + 1 for the first and third ddr values, C for both
  // transfers and N(C - 1) surface operations. For 2 primaries and 3 copies that is 4, 3 and 2 x 2
  // = 4.
  const row rows[] = {
      {2, 1, {2, 0, 2, 0}, {1, 1}, 0},  // one copy: nothing to compare
      {1, 2, {3, 0, 3, 0}, {2, 2}, 1},
      {3, 2, {3, 0, 3, 0}, {2, 2}, 3},  // N for a two-way mirror
      {1, 3, {4, 0, 4, 0}, {3, 3}, 2},
      {2, 3, {4, 0, 4, 0}, {3, 3}, 4},  // 2N for a three-way mirror
  };
  for (const row& r : rows) {
    const std::vector<u8> ld = mirror_unit(r.primary, r.copies);
    // Starting from -1 exposes an output the operation does not write, since 0 is an expected
    // value here.
    s32 a = -1, b = -1, c = -1, d = -1;
    raid_api[2].ddr_transfers(ld.data(), &a, &b, &c, &d);
    EXPECT_EQ(std::vector<s32>({a, b, c, d}), r.ddr);
    raid_api[2].drive_transfers(ld.data(), &a, &b);
    EXPECT_EQ(std::vector<s32>({a, b}), r.transfers);
    EXPECT_EQ(raid_api[2].num_surface_operations(ld.data()), r.surface_operations)
        << r.primary << " x " << r.copies;
  }
}

TEST_F(mirror_test, copies_of_a_position_are_a_primary_count_apart) {
  const std::vector<u8> ld = mirror_unit(2, 3);  // positions 0..5
  // With 2 primaries the walk steps by 2: 1, 3, 5, then 7, which is past the last position, 5. The
  // index is advanced even when the call returns -1, so a caller must test the result before using
  // it.
  u32 p = 1;
  EXPECT_EQ(raid1_next_drive_in_mirror(&p, ld.data()), 0);
  EXPECT_EQ(p, 3u);
  EXPECT_EQ(raid1_next_drive_in_mirror(&p, ld.data()), 0);
  EXPECT_EQ(p, 5u);
  EXPECT_EQ(raid1_next_drive_in_mirror(&p, ld.data()), -1);
  EXPECT_EQ(p, 7u) << "the walk stays advanced";
  // Position 5 is 1 + 2 x 2, the third copy of primary 1.
  EXPECT_EQ(raid1_primary_drive(5, ld.data()), 1u);
  // The answer is a device number and not a position: copy 2 of primary 1 is position 1 + 2 x 2 =
  // 5, which holds device 15. The value 255 means there is no such drive.
  EXPECT_EQ(primary_drive_idx_to_nth_mirror_without_spare(1, 2, ld.data()), 15);
  EXPECT_EQ(primary_drive_idx_to_nth_mirror_without_spare(1, 3, ld.data()), 255) << "no copy 3";
  // This variant takes a device instead of a position: device 10 is position 0 and its copy 1 is
  // position 2, device 12. Device 12 is itself a copy, so it is refused.
  EXPECT_EQ(primary_drive_to_nth_mirror_without_spare(10, 1, ld.data()), 12);
  EXPECT_EQ(primary_drive_to_nth_mirror_without_spare(12, 1, ld.data()), 255) << "not a primary";
}

TEST_F(mirror_test,
       a_failed_copy_without_a_substitute_is_read_by_no_method_unless_diagnostics_allow) {
  std::vector<u8> ld = mirror_unit(1, 2);
  // Drive states are indexed by device number, while the balancers return positions: device 11 is
  // position 1.
  ld[LD_DRIVE_STATE + 11] = 1;
  load(10, 6, 0);  // the survivor is busy, the failed copy idle: still never chosen
  // Several calls are needed because round robin takes turns, so one call could return the good
  // copy by chance.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(hdd_load_balance(0, 1000 + 64 * i, 8, ld.data()), 0u);
    EXPECT_EQ(rr_load_balance(0, ld.data()), 0u);
    EXPECT_EQ(ssd_load_balance(0, 1000, 8, ld.data()), 0u);
  }
  // The failed state stays in the record; only the option makes the copy eligible. It then wins by
  // load, 0 requests against 6.
  RunFlags.diags_options.store(DIAGS_MIRROR_ANY_COPY_READABLE);
  EXPECT_EQ(ssd_load_balance(0, 1000, 8, ld.data()), 1u) << "the idle copy, now eligible";
  const u32 first = rr_load_balance(0, ld.data());
  EXPECT_NE(rr_load_balance(0, ld.data()), first) << "round robin takes turns again";
}

TEST_F(mirror_test, idle_copies_without_a_stream_go_to_the_copy_whose_reads_lay_nearest) {
  const std::vector<u8> ld = mirror_unit(1, 2);
  struct row {
    u32 average10, average11;  // mean start block of the last reads (the ring's sum)
    u64 block;
    u32 chosen;
  };
  // The smaller distance wins: block 4800 is 200 from 5000 but 3800 from 1000, so copy 1 is read.
  // Block 3000 is 2000 from both, and the tie goes to copy 0.
  const row rows[] = {
      {1000, 5000, 4800, 1},
      {1000, 5000, 2000, 0},
      {1000, 5000, 3000, 0},  // equally far: the first copy
      {0, 0, 777, 0},
  };
  for (const row& r : rows) {
    // Each choice updates the marks and averages of the drive it picks, so without a reset a row
    // would start from what the row before it taught.
    mirror_balance_reset();
    MirrorBalance.r1_average_lba[10] = r.average10;
    MirrorBalance.r1_average_lba[11] = r.average11;
    EXPECT_EQ(hdd_load_balance(0, r.block, 8, ld.data()), r.chosen) << r.block;
  }
  // The chosen drive learns the read: its stream mark and its ring.
  mirror_balance_reset();
  EXPECT_EQ(hdd_load_balance(0, 6400, 8, ld.data()), 0u);
  // The mark is the block after the read, 6400 + 8, so the next read of a sequential stream starts
  // exactly on it.
  EXPECT_EQ(MirrorBalance.last_r1_read_block[10].load(), 6408u);
  // One read adds a 32nd of its start block to the average, here 200. After a reset the average
  // therefore begins near zero and rises as the ring fills.
  EXPECT_EQ(MirrorBalance.r1_average_lba[10], 6400u / 32);
  EXPECT_EQ(MirrorBalance.cur_idx[10], 1u);
}

TEST_F(mirror_test, a_sequential_stream_keeps_its_copy_until_it_is_five_requests_busier) {
  const std::vector<u8> ld = mirror_unit(1, 2);
  struct row {
    u32 queued11, outstanding11;
    u32 chosen;
  };
  // The other copy is idle, so the sum for copy 1 is the whole difference: 0 and 2 + 2 = 4 keep
  // the stream, while 1 + 4 = 5 and 0 + 9 move the read to copy 0.
  for (const row& r : {row{0, 0, 1}, row{2, 2, 1}, row{1, 4, 0}, row{0, 9, 0}}) {
    mirror_balance_reset();
    MirrorBalance.last_r1_read_block[11].store(1000);  // copy 1 just read up to block 1000
    load(11, r.queued11, r.outstanding11);
    EXPECT_EQ(hdd_load_balance(0, 1000, 8, ld.data()), r.chosen)
        << "copy 1 carries " << r.queued11 + r.outstanding11;
  }
}

TEST_F(mirror_test, an_idle_drive_that_does_not_rotate_loses_to_an_idle_rotating_copy) {
  const std::vector<u8> ld = mirror_unit(1, 2);
  // A rotation rate of 1 is the standard code for a medium that does not rotate. Device 11 keeps
  // rate 0 and counts as rotating.
  drive_params[10].rpm = 1;
  EXPECT_EQ(mirror_drive_load(10), 8u);
  EXPECT_EQ(mirror_drive_load(11), 0u);
  load(10, 1, 1);
  // Two requests give 24 where none gave 8, which fits 8 x (requests + 1). The extra one is what
  // makes an idle drive of this kind lose to an idle rotating one.
  EXPECT_EQ(mirror_drive_load(10), 24u);
  load(10, 0, 0);
  // The reads start 512 blocks apart and are 8 long, so none continues the one before and load
  // decides, not a stream.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(hdd_load_balance(0, 5000 + 512 * i, 8, ld.data()), 1u);
}

TEST_F(mirror_test, round_robin_over_three_copies_with_the_middle_one_failed_alternates) {
  std::vector<u8> ld = mirror_unit(1, 3);
  ld[LD_DRIVE_TYPE_MIX_ALLOWANCE] = 5;
  // Device 11 is position 1, so the turn has to skip from 0 to 2 and then wrap back to 0.
  ld[LD_DRIVE_STATE + 11] = 1;
  std::vector<u32> got;
  for (int i = 0; i < 6; ++i) got.push_back(rr_load_balance(0, ld.data()));
  EXPECT_EQ(got, std::vector<u32>({0, 2, 0, 2, 0, 2}));
  // All good: every copy in turn.
  ld[LD_DRIVE_STATE + 11] = 0;
  // The turn is remembered between calls; the reset makes the second sequence start at copy 0
  // again.
  mirror_balance_reset();
  got.clear();
  for (int i = 0; i < 6; ++i) got.push_back(rr_load_balance(0, ld.data()));
  EXPECT_EQ(got, std::vector<u32>({0, 1, 2, 0, 1, 2}));
}

TEST_F(mirror_test, diagnostics_pin_reads_to_the_primary_or_the_second_copy_while_it_is_readable) {
  std::vector<u8> ld = mirror_unit(2, 2);
  load(10, 9, 9);  // primary of position 0 busy
  load(13, 9, 9);  // second copy of position 1 busy
  struct row {
    u32 bits;
    u32 q;
    u32 chosen;
  };
  // With 2 primaries, position 0 can be read at 0 or 2 and position 1 at 1 or 3. The pinned rows
  // choose the copy carrying 18 requests over an idle one, so the pin beats the load; with no bits
  // set the idle copy is taken.
  const row rows[] = {
      {DIAGS_MIRROR_PIN_PRIMARY, 0, 0},
      {DIAGS_MIRROR_PIN_SECOND, 1, 3},
      {DIAGS_MIRROR_PIN_PRIMARY | DIAGS_MIRROR_PIN_SECOND, 0, 0},  // the primary bit wins
      {0, 0, 2},
      {0, 1, 1},
  };
  for (const row& r : rows) {
    RunFlags.diags_options.store(r.bits);
    EXPECT_EQ(hdd_load_balance(r.q, 9000, 8, ld.data()), r.chosen) << std::hex << r.bits;
    EXPECT_EQ(ssd_load_balance(r.q, 9000, 8, ld.data()), r.chosen) << std::hex << r.bits;
  }
  // A pinned copy that cannot be read: balancing as usual.
  ld[LD_DRIVE_STATE + 13] = 1;
  RunFlags.diags_options.store(DIAGS_MIRROR_PIN_SECOND);
  // Device 13 is position 3, the copy the option pins for primary 1, so the read falls back to
  // position 1.
  EXPECT_EQ(hdd_load_balance(1, 9000, 8, ld.data()), 1u);
}

TEST_F(mirror_test, requests_are_cut_into_pieces_per_copy_and_per_primary) {
  struct row {
    const char* what;
    u32 primary, copies, blocks_per_row, count;
    bool read, stage;
    u32 safe;
    std::vector<u32> pieces;
  };
  // Reads longer than a row are shared between the copies: 1,001 / 2 gives 500, and the last piece
  // takes the odd block. The cap is 1,024 blocks per primary, with 16 blocks of slack for writes:
  // 1,040 stays whole and 1,041 becomes 1,024 + 17. Sixteen primaries allow 16,384, so 10,000
  // blocks are cut only when staged, by the safe limit.
  const row rows[] = {
      {"RAID 1 read of 1,001 blocks", 1, 2, 128, 1001, true, false, 8192, {500, 501}},
      {"RAID 1+0 read of three rows", 2, 2, 256, 768, true, false, 8192, {384, 384}},
      {"a read within one row stays whole", 2, 2, 256, 200, true, false, 8192, {200}},
      {"RAID 1 read over the 1,024 cap",
       1,
       2,
       128,
       5000,
       true,
       false,
       8192,
       {1024, 1024, 1024, 1024, 904}},
      {"three copies share a read", 1, 3, 128, 900, true, false, 8192, {300, 300, 300}},
      {"a write 16 over the cap stays whole", 1, 2, 128, 1040, false, false, 8192, {1040}},
      {"a write 17 over is cut", 1, 2, 128, 1041, false, false, 8192, {1024, 17}},
      {"a staged write of 10,000 blocks", 16, 2, 2048, 10000, false, true, 8192, {8192, 1808}},
      {"the same write from host memory", 16, 2, 2048, 10000, false, false, 8192, {10000}},
      {"staged under a smaller safe limit",
       16,
       2,
       2048,
       10000,
       false,
       true,
       4000,
       {4000, 4000, 2000}},
  };
  for (const row& r : rows) {
    // The staging limit is a global the piece functions read, so it must be set before the first
    // piece is computed.
    max_safe_parity_stripe_blocks = r.safe;
    std::vector<u32> got;
    u32 piece =
        raid1_first_piece_blocks(r.primary, r.copies, r.blocks_per_row, r.count, r.read, r.stage);
    for (u32 left = r.count; left > 0;) {
      // A piece of zero would never reduce what is left, and the loop would not end.
      ASSERT_GT(piece, 0u) << r.what;
      // The returned size may exceed what is left, so it is clamped before it is subtracted;
      // otherwise the unsigned remainder would wrap.
      piece = std::min(piece, left);
      got.push_back(piece);
      left -= piece;
      // The next size depends on the piece just cut and on the remainder, so it is asked for after
      // the subtraction. It can be larger than the piece before it, as 501 after 500 shows.
      if (left) piece = raid1_next_piece_blocks(r.primary, piece, left);
    }
    EXPECT_EQ(got, r.pieces) << r.what;
    for (u32 p : got) {
      if (r.stage) {
        EXPECT_LE(p, r.safe) << r.what;
      }
    }
  }
  // Later tests read the same global and expect the normal limit.
  max_safe_parity_stripe_blocks = MAX_SAFE_PARITY_STRIPE_BLOCKS;
}

// The drives along a chain from its head.
std::vector<u32> chain_drives(const physical_request* head) {
  // The bound of 64 ends the walk if a wrongly linked chain loops back on itself.
  std::vector<u32> d;
  for (const physical_request* p = head; p && d.size() < 64; p = p->next_request)
    d.push_back(p->drive);
  return d;
}

TEST_F(mirror_test, a_three_way_write_chains_each_entry_then_its_third_then_its_second_copy) {
  const std::vector<u8> ld = mirror_unit(2, 3);  // copies of q: 10+q, 12+q, 14+q
  logical_request L{};
  physical_request* first = alloc_physical_request();
  physical_request* second = alloc_physical_request();
  ASSERT_TRUE(first && second);
  for (auto [p, drive] : {std::pair{first, 10}, std::pair{second, 11}}) {
    p->logical = &L;
    p->drive = static_cast<u8>(drive);
    p->block = 4096 + drive;
    p->cdb[0] = 0x2A;
    // A request that points to itself as its sequence holds a share of the stripe lock, and its
    // copies must do the same for themselves.
    p->sequence = p;
    p->next_request = nullptr;
  }
  // As the multi-row scheduler builds one chain: each entry behind the end of the one before.
  physical_request* end = chain_mirrored_write(first, 1, ld.data(), 0);
  // The returned end is device 12, the second copy of the first entry. Linking behind the first
  // entry itself would drop its two copies from the chain.
  end->next_request = second;
  end = chain_mirrored_write(second, 1, ld.data(), 1);
  EXPECT_EQ(chain_drives(first), std::vector<u32>({10, 14, 12, 11, 15, 13}));
  EXPECT_EQ(end->drive, 13) << "the chain ends at the last entry's second copy";
  EXPECT_EQ(end->next_request, nullptr);
  // In chain order, indexes 1 and 2 are the copies of the first entry, index 3 is the second
  // entry, and 4 and 5 are its copies.
  std::vector<physical_request*> all;
  for (physical_request* p = first; p; p = p->next_request) all.push_back(p);
  for (physical_request* p : all) {
    EXPECT_EQ(p->sequence, p) << "each copy releases its share of the lock";
    EXPECT_EQ(p->logical, &L);
    EXPECT_EQ(p->cdb[0], 0x2A);
  }
  EXPECT_EQ(all[1]->block, first->block) << "a copy lands at the same member block";
  EXPECT_EQ(all[4]->block, second->block);
  // A request that already has a successor keeps the chain's end where it was.
  physical_request* lone = alloc_physical_request();
  ASSERT_NE(lone, nullptr);
  lone->logical = &L;
  lone->drive = 10;
  lone->next_request = all[5];
  lone->sequence = nullptr;
  // The copies still go directly behind the request, before the old successor on device 13, but
  // the return value is the request itself and not its last copy.
  EXPECT_EQ(chain_mirrored_write(lone, 0, ld.data(), 0), lone);
  EXPECT_EQ(chain_drives(lone), std::vector<u32>({10, 14, 12, 13}));
  EXPECT_EQ(lone->next_request->sequence, nullptr) << "no lock: no release of its own";
  // The walk stops at all[5], which belongs to the first chain and is freed with it below; freeing
  // it here would free it twice.
  for (physical_request* p = lone->next_request; p != all[5];) {
    // The link has to be read before the request is freed.
    physical_request* next = p->next_request;
    free_physical_request(p);
    p = next;
  }
  free_physical_request(lone);
  for (physical_request* p : all) free_physical_request(p);
}

TEST_F(mirror_test, copies_of_a_write_with_a_long_host_list_share_it_until_the_last_is_freed) {
  const std::vector<u8> ld = mirror_unit(1, 3);
  logical_request L{};
  physical_request* p = alloc_physical_request();
  ASSERT_NE(p, nullptr);
  p->logical = &L;
  p->next_request = nullptr;
  physical_transfer& t = p->physical_transfer;
  constexpr u32 ELEMENTS = 70;
  t.sg_count = ELEMENTS;
  // This allocation is a 4-byte count followed by the elements that do not fit inside the request.
  t.sg_ptr =
      __mem_alloc(MEM_POOL_LPRAM, 1, 4 + (ELEMENTS - PREQ_SG_INLINE) * sizeof(sg_descriptor));
  t.PAL_sg_ptr = __mem_alloc(MEM_POOL_SHRAM, 1, (ELEMENTS + 2) * sizeof(sg_descriptor));
  ASSERT_TRUE(t.sg_ptr && t.PAL_sg_ptr);
  // The count is of further users, so 0 means that one request uses the list.
  auto* share = static_cast<u32*>(t.sg_ptr);
  *share = 0;
  (void)chain_mirrored_write(p, 1, ld.data(), 0);
  physical_request* c1 = p->next_request;
  ASSERT_NE(c1, nullptr);
  physical_request* c2 = c1->next_request;
  ASSERT_NE(c2, nullptr);
  EXPECT_EQ(*share, 2u) << "two more users of the list";
  for (physical_request* c : {c1, c2}) {
    EXPECT_EQ(c->physical_transfer.sg_ptr, t.sg_ptr);
    EXPECT_NE(c->physical_transfer.PAL_sg_ptr, nullptr);
    EXPECT_NE(c->physical_transfer.PAL_sg_ptr, t.PAL_sg_ptr) << "the drive layer's list is its own";
  }
  // A free takes one user off the count while others remain: 2, 1, 0. The free that finds 0
  // releases the list itself.
  free_physical_request(c2);
  EXPECT_EQ(*share, 1u);
  free_physical_request(c1);
  EXPECT_EQ(*share, 0u) << "the list stays for its last user";
  // The count lies in the memory about to be released and can't be read afterwards, so the last
  // step is observed through the global counter.
  const u32 freed_before = preq_sg_free_count;
  free_physical_request(p);
  EXPECT_EQ(preq_sg_free_count, freed_before + 1) << "the last user frees it";
}

TEST_F(mirror_test, the_unit_state_follows_the_copies_of_every_position) {
  // RAID 1+0 of two primaries (10, 11) and their copies (12, 13); spares 20, 21.
  struct row {
    const char* what;
    u8 stored;
    std::vector<std::pair<u32, u8>> states;  // device, drive_state
    std::vector<std::pair<u32, u8>> spares;  // member device, spare
    bool pfa_on_10;
    u8 state;
    u8 changed;
  };
  // The pairs are devices 10 with 12 and 11 with 13. Losing 10 and 13 leaves one copy of each,
  // state 3; losing 10 and 12 leaves none, state 1. A good spare counts as its member, and a
  // rebuilding copy gives 4. When the unit has failed, or was stored as failed, the rebuilding
  // member 11 is marked good and the change is reported.
  const row rows[] = {
      {"all good", 0, {}, {}, false, 0, 0},
      {"one copy failed", 0, {{12, 1}}, {}, false, 3, 0},
      {"a copy of each pair failed", 0, {{10, 1}, {13, 1}}, {}, false, 3, 0},
      {"both copies of a pair failed", 0, {{10, 1}, {12, 1}}, {}, false, 1, 0},
      {"a failed member whose spare is rebuilding", 0, {{10, 1}, {20, 2}}, {{10, 20}}, false, 4, 0},
      {"a failed member whose spare is good", 0, {{10, 1}}, {{10, 20}}, false, 0, 0},
      {"a failed member and a failed spare", 0, {{10, 1}, {20, 1}}, {{10, 20}}, false, 3, 0},
      {"a good member with a predicted failure being replaced",
       0,
       {{20, 2}},
       {{10, 20}},
       true,
       17,
       0},
      {"a member rebuilding without a spare", 0, {{11, 2}}, {}, false, 4, 0},
      {"a member rebuilding while its good spare serves", 0, {{11, 2}}, {{11, 21}}, false, 4, 0},
      {"a failed pair and a rebuilding member", 0, {{10, 1}, {12, 1}, {11, 2}}, {}, false, 1, 1},
      {"a failed unit's rebuilding member is taken as good", 1, {{11, 2}}, {}, false, 0, 1},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<u8> ld = mirror_unit(2, 2);
    ld[LD_VOLUME_STATE] = r.stored;
    for (auto [d, s] : r.states) ld[LD_DRIVE_STATE + d] = s;
    for (auto [m, s] : r.spares) ld[LD_SPARE_MAP + m] = static_cast<u8>(s);
    // Written for each row, also when false, so that the flag of one row does not reach the next.
    drive_params[10].predictive_failure_logged = r.pfa_on_10;
    // A value that is neither 0 nor 1 shows whether the operation writes the flag when nothing
    // changed.
    u8 changed = 0xEE;
    EXPECT_EQ(raid_api[2].unit_state(ld.data(), &changed), r.state);
    EXPECT_EQ(changed, r.changed);
    // Both rows that expect a change have device 11 as the rebuilding member, hence the fixed
    // index and bit.
    if (r.changed) {
      EXPECT_EQ(ld[LD_DRIVE_STATE + 11], 0);
      EXPECT_EQ(zbytes::le16(ld.data() + LD_REPLACED_MARKED_OK_MAP), 1u << 11);
    }
    EXPECT_EQ(ld[LD_SURFACE + 2], r.changed) << "the scan is told members were taken as good";
  }
  // Three copies: the unit serves while one copy of a position is left.
  std::vector<u8> three = mirror_unit(1, 3);
  // Devices 10 and 12 fail first, so device 11, the middle copy, is all that keeps the unit at
  // state 3.
  three[LD_DRIVE_STATE + 10] = 1;
  three[LD_DRIVE_STATE + 12] = 1;
  u8 changed = 0;
  EXPECT_EQ(unit_state_raid1(three.data(), &changed), 3);
  three[LD_DRIVE_STATE + 11] = 1;
  EXPECT_EQ(unit_state_raid1(three.data(), &changed), 1);
}

TEST_F(mirror_test, a_drive_is_redundant_while_another_copy_of_its_position_is_good) {
  struct row {
    const char* what;
    std::vector<std::pair<u32, u8>> states;
    std::vector<std::pair<u32, u8>> spares;
    u8 drive;
    u8 redundant;
  };
  // The state of the drive asked about does not matter, only whether another copy is good,
  // directly or through its spare. A spare is judged by the position it stands in for: 20 replaces
  // 12, and 10 is good. A drive that holds no position counts as redundant.
  const row rows[] = {
      {"its copy is good", {}, {}, 10, 1},
      {"its copy failed", {{12, 1}}, {}, 10, 0},
      {"its copy failed, the copy's spare is good", {{12, 1}}, {{12, 20}}, 10, 1},
      {"the copy asked about", {{10, 1}}, {}, 12, 0},
      {"a spare standing in for a member", {{12, 1}}, {{12, 20}}, 20, 1},
      {"a drive of no position", {}, {}, 25, 1},
  };
  for (const row& r : rows) {
    std::vector<u8> ld = mirror_unit(2, 2);
    for (auto [d, s] : r.states) ld[LD_DRIVE_STATE + d] = s;
    for (auto [m, s] : r.spares) ld[LD_SPARE_MAP + m] = static_cast<u8>(s);
    EXPECT_EQ(raid1_drive_redundancy(r.drive, ld.data()), r.redundant) << r.what;
  }
}

TEST_F(mirror_test, a_copys_member_block_names_the_logical_block_of_its_primary) {
  const std::vector<u8> ld = mirror_unit(2, 2, 16);
  struct row {
    u32 position;
    u64 drive_block;
    int rc;
    u64 lba;
  };
  // Position 3 is the copy of primary 1. Member block 2048 + 23 is 7 blocks into row 1, so the
  // logical block is 1 x 32 + 1 x 16 + 7 = 55. A block before the data offset and a position past
  // the four members return -1.
  const row rows[] = {
      {0, 2048 + 5, 0, 5},
      {2, 2048 + 5, 0, 5},                 // position 0's copy
      {3, 2048 + 16 + 7, 0, 32 + 16 + 7},  // row 1 of position 1's copy
      {1, 2047, -1, 0},
      {4, 2048, -1, 0},
  };
  for (const row& r : rows) {
    u64 lba = 0xEE;
    EXPECT_EQ(raid1_pba_to_lba(ld.data(), r.position, r.drive_block, &lba), r.rc) << r.drive_block;
    // The output is checked on success only; nothing is required of it after -1.
    if (r.rc == 0) {
      EXPECT_EQ(lba, r.lba) << r.position << " " << r.drive_block;
    }
  }
}

TEST_F(mirror_test, a_failed_write_to_a_failed_copy_is_covered_unless_the_unit_has_failed) {
  std::vector<u8> ld = mirror_unit(1, 2);
  ld[LD_DRIVE_STATE + 11] = 1;
  logical_request L{};
  physical_request p{};
  p.logical = &L;
  p.actual_drive = 11;
  struct row {
    u8 command, unit_state, drive;
    u8 status, complete_ok;
  };
  // Device 11 stays failed in the record while the rows vary the rest. Status 2 needs all three: a
  // write, a failed target and a unit that has not failed. Changing any one of them gives 4, and
  // complete_ok then is 1 for the writes and 0 for the read.
  for (const row& r : {row{CMD_WRITE, 0, 11, 2, 0}, row{CMD_WRITE, 1, 11, 4, 1},
                       row{CMD_WRITE, 3, 10, 4, 1}, row{CMD_READ, 3, 11, 4, 0}}) {
    L.command = r.command;
    ld[LD_VOLUME_STATE] = r.unit_state;
    p.actual_drive = r.drive;
    u8 ok = 0xEE;
    EXPECT_EQ(raid_api[2].regenerate_request(&p, 0, ld.data(), &ok), r.status) << int(r.command);
    EXPECT_EQ(p.driver_status, r.status);
    EXPECT_EQ(ok, r.complete_ok);
  }
}

TEST_F(mirror_test, a_striped_mirror_whose_copy_count_does_not_give_its_members_is_refused) {
  struct row {
    const char* what;
    u8 primary, physical, copies;
  };
  // The members must equal primaries times copies: 2 x 0 and 2 x 3 are not 4, and 2 x 2 is not 6.
  for (const row& r : {row{"no copy count", 2, 4, 0}, row{"more copies than members", 2, 4, 3},
                       row{"fewer", 2, 6, 2}}) {
    std::vector<u8> ld = mirror_unit(2, 2);
    ld[LD_PRIMARY_DRIVE_COUNT] = r.primary;
    ld[LD_PHYSICAL_DRIVE_COUNT] = r.physical;
    ld[LD_RAID1] = r.copies;
    logical_request L{};
    // One block at block 0 lies well inside the volume, so the refusal comes from the counts and
    // not from the range.
    L.block_count = 1;
    EXPECT_EQ(map_volume_request(&L, ld.data()), 1u) << r.what;
    EXPECT_EQ(L.status, LREQ_STATUS_INVALID) << r.what;
    EXPECT_EQ(L.physical_count, 0u) << r.what;
  }
}

TEST_F(mirror_test, the_rebuild_takes_the_first_rebuilding_copy_and_the_healthiest_good_source) {
  // Three-way mirror of devices 10, 11, 12; spares 20, 21, 22 where a row names them.
  struct row {
    const char* what;
    std::vector<std::pair<u32, u8>> states;  // device, drive_state
    std::vector<std::pair<u32, u8>> spares;  // member device, spare
    std::vector<u32> predictive;
    u8 target, source, substitute, replaced;
  };
  constexpr u8 NONE = REBUILD_NO_DRIVE;
  // The target is the first rebuilding copy, or a rebuilding spare, with the spare of a failed
  // copy preferred to that of a good one. The source is a good copy without a predicted failure,
  // then one with it: with 10 and 12 both predicted, 10 is taken. A good spare can be the source,
  // as 20 is for 10. The substitute field describes the target, so it stays 0 in that row.
  const row rows[] = {
      {"all good", {}, {}, {}, NONE, NONE, 0, 0},
      {"copy 1 rebuilding from copy 0", {{11, 2}}, {}, {}, 11, 10, 0, 0},
      {"copy 0 rebuilding from copy 1", {{10, 2}}, {}, {}, 10, 11, 0, 0},
      {"a predicted failure is the last choice", {{11, 2}}, {}, {10}, 11, 12, 0, 0},
      {"only predicted sources left", {{11, 2}}, {}, {10, 12}, 11, 10, 0, 0},
      {"the good spare of a copy before a predicted copy",
       {{12, 2}, {20, 0}},
       {{10, 20}},
       {10, 11},
       12,
       20,
       0,
       0},
      {"no good source", {{10, 1}, {11, 2}, {12, 1}}, {}, {}, NONE, NONE, 0, 0},
      {"a rebuilding spare of a failed copy", {{11, 1}, {21, 2}}, {{11, 21}}, {}, 21, 10, 1, 11},
      {"a rebuilding spare of a good copy only in the second pass",
       {{21, 2}},
       {{11, 21}},
       {},
       21,
       10,
       1,
       11},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<u8> ld = mirror_unit(1, 3);
    for (auto [d, st] : r.states) ld[LD_DRIVE_STATE + d] = st;
    for (auto [m, sp] : r.spares) ld[LD_SPARE_MAP + m] = static_cast<u8>(sp);
    for (u32 d : r.predictive) drive_params[d].predictive_failure_logged = 1;
    // The result is left in this global, so it is cleared to keep the fields of one row out of the
    // next.
    rp = {};
    rebuild_init_raid1(ld.data());
    EXPECT_EQ(rp.drive_rebuilding, r.target);
    if (r.target != NONE) {
      EXPECT_EQ(rp.source_drive, r.source);
      EXPECT_EQ(rp.spare_rebuild, r.substitute);
      // The replaced member has a meaning only when the target is a spare.
      if (r.substitute) {
        EXPECT_EQ(rp.replaced_member, r.replaced);
      }
      EXPECT_EQ(rp.member_examined, 10);
    }
    for (u32 d : r.predictive) drive_params[d].predictive_failure_logged = 0;
  }
  // The records were locals of the loop, so no pointer to one may stay in this global after the
  // test.
  rp_logical = nullptr;
}

}  // namespace

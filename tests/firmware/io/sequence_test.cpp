// Completion sequences and XOR follow-ups, driven through the scheduler and the drives'
// completions: a head goes out once, after its last member, in any order; a failed member ends
// the head's chain without sending it; parity writes go before data writes; reads XOR their
// data into parity buffers once.
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "firmware/io/completion.h"
#include "firmware/io/completion_sequence.h"
#include "firmware/io/drive_schedule.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/ris/record/ris.h"
#include "io_bench.h"

namespace {

using iotest::io_test;

constexpr u8 WRITE_10 = 0x2A;
constexpr u8 READ_10 = 0x28;

class sequence_test : public io_test {
 protected:
  void SetUp() override {
    io_test::SetUp();
    drives(4, 0);
    rec_ = iotest::unit_record(1, 64);
    ASSERT_TRUE(ris_install(rec_.get()));
    stripe_lock_init();
    CompletionVars.Phys_CompleteQHead = CompletionVars.Phys_CompleteQTail = nullptr;
  }
  void TearDown() override {
    io_test::TearDown();
    ris_uninstall();
  }
  physical_request* disk(u8 drive, u8 opcode, u64 block = 0) {
    physical_request* r = req({.drive = drive, .block = block, .opcode = opcode});
    r->logical->unit = 0;
    r->operation_type = DISK_OPERATION;
    r->stripe_lock_id = STRIPE_LOCK_NONE;
    return r;
  }
  // A read of `moved` bytes into a buffer of `held` bytes that feeds the parity buffer.
  physical_request* parity_read(std::vector<u8>& data, u32 held, u32 moved,
                                std::vector<u8>& parity) {
    physical_request* r = disk(1, READ_10);
    r->physical_transfer.sg_array[0] = {reinterpret_cast<u64>(data.data()), held, 0};
    r->physical_transfer.sg_count = 1;
    r->physical_transfer.bytes_to_transfer = moved;
    r->parity_buffer_address = parity.data();
    r->xor_read = 1;
    return r;
  }
  // A head of `members` members on drive 3 with one more write chained behind it on drive 2.
  physical_request* head_with_chain(u32 members, physical_request** chained) {
    physical_request* head = disk(3, WRITE_10);
    *chained = disk(2, WRITE_10);
    head->next_request = *chained;
    head->sequence = head;
    head->sequence_count = members;
    return head;
  }
  size_t times_sent(physical_request* r) { return std::count(sent().begin(), sent().end(), r); }
  // The requests on CMPLT's list, in order.
  std::vector<physical_request*> listed() {
    std::vector<physical_request*> v;
    for (physical_request* r = CompletionVars.Phys_CompleteQHead; r; r = r->next_complete)
      v.push_back(r);
    return v;
  }
  std::unique_ptr<ris_record> rec_;
};

TEST_F(sequence_test, a_head_goes_out_once_after_its_last_member_in_any_order) {
  std::array<int, 3> order = {0, 1, 2};
  do {
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    sent().clear();
    physical_request* next = nullptr;
    physical_request* head = head_with_chain(3, &next);
    physical_request* m[3];
    for (u8 i = 0; i < 3; ++i) {
      m[i] = disk(i, READ_10, 8u * i);
      m[i]->sequence = head;
      schedule_drive_request(m[i], 0);
    }
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(times_sent(head), 0u) << "after " << k << " members";
      complete(m[order[k]], 0);
    }
    EXPECT_EQ(times_sent(head), 1u);
    EXPECT_EQ(times_sent(next), 1u);
    EXPECT_EQ(head->sequence_count, 0u);
    complete(head, 0);
    complete(next, 0);
    EXPECT_EQ(times_sent(head), 1u);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(sequence_test, a_failed_member_ends_the_head_s_chain_failed_without_sending_it) {
  physical_request* next = nullptr;
  physical_request* head = head_with_chain(2, &next);
  physical_request* good = disk(0, READ_10);
  physical_request* bad = disk(1, READ_10);
  for (physical_request* m : {good, bad}) {
    m->sequence = head;
    schedule_drive_request(m, 0);
  }
  complete(bad, DRIVER_STATUS_FAILED);
  EXPECT_EQ(times_sent(head), 0u);
  complete(good, 0);
  EXPECT_EQ(times_sent(head), 0u);
  EXPECT_EQ(times_sent(next), 0u);
  for (physical_request* r : {head, next}) {
    EXPECT_EQ(r->driver_status, DRIVER_STATUS_FAILED);
    EXPECT_EQ(r->iop_error, IOP_ERR_NO_PATH);
  }
  // The head and its chain reach completion once each; the failed member's logical request
  // carries the failure.
  const std::vector<physical_request*> done = listed();
  EXPECT_EQ(std::count(done.begin(), done.end(), head), 1);
  EXPECT_EQ(std::count(done.begin(), done.end(), next), 1);
  EXPECT_NE(bad->logical->status & LREQ_STATUS_FAILED, 0);
  process_completions();
}

TEST_F(sequence_test, a_failed_chain_waits_for_a_copy_still_running_on_one_of_its_requests) {
  physical_request* copying = nullptr;
  physical_request* head = head_with_chain(1, &copying);
  copying->wcxc_transfer_status.sequence_count = 1;  // its host-data copy has not ended
  physical_request* member = disk(0, READ_10);
  member->sequence = head;
  schedule_drive_request(member, 0);
  complete(member, DRIVER_STATUS_FAILED);
  std::vector<physical_request*> done = listed();
  EXPECT_EQ(std::count(done.begin(), done.end(), head), 1);
  EXPECT_EQ(std::count(done.begin(), done.end(), copying), 0) << "its copy still runs";
  EXPECT_EQ(std::count(done.begin(), done.end(), member), 0) << "it resumes the walk later";
  ASSERT_NE(copying->wcxc_transfer_status.callback, nullptr);

  // The copy ends as the engine ends it: the count drops and the record's callback runs.
  {
    wcxc_transfer_status& t = copying->wcxc_transfer_status;
    mrv_guard g;
    t.sequence_count = 0;
    t.callback(&t);
  }
  done = listed();
  EXPECT_EQ(std::count(done.begin(), done.end(), copying), 1);
  EXPECT_EQ(std::count(done.begin(), done.end(), member), 1);
  EXPECT_EQ(std::count(done.begin(), done.end(), head), 1);
  EXPECT_EQ(copying->driver_status, DRIVER_STATUS_FAILED);
  EXPECT_EQ(times_sent(copying), 0u);
  process_completions();
}

TEST_F(sequence_test, parity_writes_of_a_completion_sequence_go_out_before_its_data_writes) {
  // Two data writes then one parity write, fed by one read.
  physical_request* d1 = disk(0, WRITE_10);
  physical_request* d2 = disk(1, WRITE_10);
  physical_request* p = disk(2, WRITE_10);
  for (physical_request* r : {d1, d2, p}) r->parity_drive = 2;
  d1->next_request = d2;
  d2->next_request = p;
  d1->originator_code = ORIG_ICL_COMPLETION;
  d1->sequence = d1;
  d1->sequence_count = 1;
  physical_request* feed = disk(3, READ_10);
  feed->sequence = d1;
  schedule_drive_request(feed, 0);
  complete(feed, 0);
  EXPECT_EQ(times_sent(p), 1u);
  EXPECT_EQ(times_sent(d1), 0u);
  EXPECT_EQ(times_sent(d2), 0u);
  EXPECT_EQ(p->sequence, d1);
  EXPECT_EQ(p->originator_code, ORIG_ICL_COMPLETION);
  EXPECT_EQ(d1->originator_code, ORIG_HOST_IO);
  complete(p, 0);
  EXPECT_EQ(times_sent(d1), 1u);
  EXPECT_EQ(times_sent(d2), 1u);
  EXPECT_EQ(times_sent(p), 1u);
  complete(d1, 0);
  complete(d2, 0);
}

TEST_F(sequence_test, a_read_xors_its_data_into_every_target_once) {
  // Three targets: one pair by multicast and a last one alone.
  constexpr u32 BYTES = 1024;
  std::vector<u8> data(BYTES), t1(BYTES), t2(BYTES), t3(BYTES);
  for (u32 i = 0; i < BYTES; ++i) {
    data[i] = static_cast<u8>(i * 7 + 1);
    t1[i] = static_cast<u8>(i);
    t2[i] = static_cast<u8>(0xA5);
    t3[i] = static_cast<u8>(255 - i);
  }
  const std::vector<u8> w1 = t1, w2 = t2, w3 = t3;
  physical_request* r = disk(0, READ_10);
  physical_transfer& t = r->physical_transfer;
  t.sg_array[0] = {reinterpret_cast<u64>(data.data()), BYTES, 0};
  t.sg_array[1] = {reinterpret_cast<u64>(t1.data()), BYTES, 0};
  t.sg_array[2] = {reinterpret_cast<u64>(t2.data()), BYTES, 0};
  t.sg_array[3] = {reinterpret_cast<u64>(t3.data()), BYTES, 0};
  t.sg_count = 1;
  r->xor_multiply_count = 3;
  schedule_drive_request(r, 0);
  complete(r, 0);
  for (u32 i = 0; i < BYTES; ++i) {
    ASSERT_EQ(t1[i], w1[i] ^ data[i]) << i;
    ASSERT_EQ(t2[i], w2[i] ^ data[i]) << i;
    ASSERT_EQ(t3[i], w3[i] ^ data[i]) << i;
  }
  EXPECT_EQ(r->xor_multiply_count, XOR_MULTIPLY_STARTED);
  // A second pass over the request leaves the targets alone.
  EXPECT_EQ(send_dma_xor_sequence(r), 0);
  EXPECT_EQ(t1[5], w1[5] ^ data[5]);
}

TEST_F(sequence_test, a_parity_read_xors_what_it_read_into_the_parity_buffer) {
  constexpr u32 BYTES = 512;
  std::vector<u8> data(BYTES), parity(BYTES);
  for (u32 i = 0; i < BYTES; ++i) {
    data[i] = static_cast<u8>(i * 3);
    parity[i] = static_cast<u8>(i ^ 0x5A);
  }
  const std::vector<u8> before = parity;
  physical_request* r = parity_read(data, BYTES, BYTES, parity);
  schedule_drive_request(r, 0);
  complete(r, 0);
  EXPECT_EQ(r->xor_read, 0);
  for (u32 i = 0; i < BYTES; ++i) ASSERT_EQ(parity[i], before[i] ^ data[i]) << i;

  // A read that failed, or one whose buffer is shorter than what it says it moved, XORs nothing.
  const std::vector<u8> now = parity;
  physical_request* failed = parity_read(data, BYTES, BYTES, parity);
  failed->driver_status = DRIVER_STATUS_FAILED;
  EXPECT_EQ(send_dma_rxor_sequence(failed), 0);
  EXPECT_EQ(failed->xor_read, 0);
  physical_request* short_buffer = parity_read(data, BYTES / 2, BYTES, parity);
  EXPECT_EQ(send_dma_rxor_sequence(short_buffer), 0);
  EXPECT_EQ(short_buffer->driver_status, DRIVER_STATUS_FAILED);
  EXPECT_EQ(parity, now);
}

TEST_F(sequence_test, a_locked_head_releases_its_lock_when_it_completes) {
  physical_request* head = disk(0, WRITE_10);
  head->stripe = 0;
  head->stripe_length = 16;
  preq_set_stripe_operation(head, 1);
  head->unlock_count = 1;
  head->sequence = head;
  schedule_drive_request(head, 1);
  ASSERT_NE(head->stripe_lock_id, STRIPE_LOCK_NONE);
  EXPECT_EQ(StripeLockVars.locked_stripes, 1u);
  complete(head, 0);
  EXPECT_EQ(StripeLockVars.locked_stripes, 0u);
  EXPECT_EQ(head->stripe_lock_id, STRIPE_LOCK_NONE) << "a second pass must not release again";
}

}  // namespace

// The drive error history and the monitor counters, fed with failed requests the test builds as
// the physical layer completes them (CDB, physical-layer code, SCSI status, stored sense). The
// ring's bytes are read raw and decoded by the test's own decoder of the 20-byte entry; the
// counters are read raw from both monitor-data copies of the drive record at their places.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "error_history_decoder.h"
#include "firmware/drive/core/discovery.h"
#include "firmware/drive/io_drive_ops.h"
#include "firmware/io/drive_error_history.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_sense.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_request.h"

namespace {

// The monitor counters as the drive record holds them: two 172-byte copies (working, then saved)
// with each number little-endian at its place (offset, size), from the parameter table.
struct counter_place {
  u32 id, offset, size;
};
constexpr counter_place COUNTER_PLACES[] = {
    {3, 68, 4},   {4, 72, 8},   {5, 80, 8},   {6, 88, 4},   {7, 92, 4},   {8, 96, 8},
    {9, 104, 4},  {10, 108, 4}, {11, 112, 4}, {12, 116, 4}, {13, 120, 4}, {14, 124, 2},
    {15, 126, 2}, {16, 128, 2}, {17, 130, 2}, {18, 132, 2}, {19, 134, 2}, {20, 136, 4},
    {21, 140, 4}, {22, 144, 4}, {23, 148, 2}, {24, 150, 2}, {25, 152, 2}, {26, 154, 2},
    {27, 156, 2}, {28, 158, 2}, {29, 160, 2}, {30, 162, 2}, {31, 164, 4}, {32, 168, 4}};
constexpr u32 SERVICE_MINUTES_ID = 3;

u64 read_le(const u8* p, u32 size) {
  u64 v = 0;
  for (u32 i = size; i-- > 0;) v = v << 8 | p[i];
  return v;
}

// A drive's minutes of service, written into both copies.
void set_minutes(u32 drive, u32 minutes) {
  for (u8* copy : drive_params[drive].monitor_data)
    for (u32 i = 0; i < 4; ++i) copy[68 + i] = static_cast<u8>(minutes >> (8 * i));
}

}  // namespace

namespace {

namespace model = error_history_model;

constexpr u8 CHECK = 4;  // physical-layer code: check condition with sense
constexpr u8 NOT_ANSWERING = 11;
constexpr u8 CC = 0x02;  // SCSI status CHECK CONDITION
constexpr u8 READ10 = 0x28, WRITE10 = 0x2A, READ16 = 0x88, WRITE16 = 0x8A, TUR = 0x00;

struct cdb_shape {
  u8 opcode;
  u64 block;
  u32 blocks;
};

class error_history : public ::testing::Test {
 protected:
  void SetUp() override {
    for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
      std::memset(&drive_params[d].error_log, 0, sizeof drive_params[d].error_log);
      drive_params[d].drive_present = d < 4;
      drive_params[d].errors_logged_since_last_mp_save = 0;
      drive_params[d].predictive_failure_detected = 0;
      drive_params[d].predictive_failure_ascq = 0;
      std::memset(drive_params[d].monitor_data, 0, sizeof drive_params[d].monitor_data);
    }
    std::memset(save_drive_error_entries, 0, sizeof save_drive_error_entries);
    save_error_count = 0;
    mp_data_has_been_read = 1;
    predictive_failure_service_needed = 0;
    device_discovery_complete = 1;
    bus_reset_recovery_logical = nullptr;
  }
  void TearDown() override {
    for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
      std::memset(&drive_params[d].error_log, 0, sizeof drive_params[d].error_log);
      drive_params[d].drive_present = 0;
    }
    mp_data_has_been_read = 0;
    device_discovery_complete = 0;
  }

  // A request to drive d as the physical layer completes it: the CDB of the shape, and no error.
  physical_request* req(u16 d, const cdb_shape& c) {
    physical_request& r = preqs_.emplace_back();
    logical_request& l = lreqs_.emplace_back();
    r.logical = &l;
    r.actual_drive = d;
    r.drive = static_cast<u8>(d);
    r.cdb[0] = c.opcode;
    if (c.opcode == TUR) {
      r.cdb_length = 6;
    } else if (!preq_set_rw_cdb(&r, c.opcode, c.block, c.blocks)) {
      // Other 10-byte commands: their address and length fields where the layout puts them.
      r.cdb_length = 10;
      for (int i = 0; i < 4; ++i) r.cdb[2 + i] = static_cast<u8>(c.block >> (24 - 8 * i));
      r.cdb[7] = static_cast<u8>(c.blocks >> 8);
      r.cdb[8] = static_cast<u8>(c.blocks);
    }
    r.driver_status = DRIVER_STATUS_FAILED;
    return &r;
  }
  // Fixed-format sense (response code 0x70 or 0x71), with the VALID bit and information field
  // when `info` is given.
  static void fixed_sense(physical_request* r, u8 key, u8 asc, u8 ascq, const u32* info = nullptr,
                          u8 code = 0x70) {
    r->iop_error = CHECK;
    r->iop_scsi_status = CC;
    u8* s = &r->iop_sense_byte_0;
    std::memset(s, 0, PREQ_SENSE_SIZE);
    s[0] = static_cast<u8>(code | (info ? 0x80 : 0));
    s[2] = key;
    if (info)
      for (int i = 0; i < 4; ++i) s[3 + i] = static_cast<u8>(*info >> (24 - 8 * i));
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
  }
  // Descriptor-format sense (0x72) with an information descriptor.
  static void descriptor_sense(physical_request* r, u8 key, u8 asc, u8 ascq, u64 info) {
    r->iop_error = CHECK;
    r->iop_scsi_status = CC;
    u8* s = &r->iop_sense_byte_0;
    std::memset(s, 0, PREQ_SENSE_SIZE);
    s[0] = 0x72;
    s[1] = key;
    s[2] = asc;
    s[3] = ascq;
    s[7] = 12;
    s[8] = 0x00;  // information descriptor
    s[9] = 0x0A;
    s[10] = 0x80;  // VALID
    for (int i = 0; i < 8; ++i) s[12 + i] = static_cast<u8>(info >> (56 - 8 * i));
  }

  static u32 count(u32 d) { return drive_params[d].error_log.errors_logged; }
  static model::entry entry(u32 d, u32 slot) {
    u8 raw[model::ENTRY_BYTES];
    std::memcpy(raw, &drive_params[d].error_log.entries[slot], sizeof raw);
    return model::decode(raw);
  }
  // Every counter the recorders added since the counters were last zeroed: (drive, id) -> value,
  // read from the working copy; the saved copy must hold the same.
  static std::map<std::pair<u32, u32>, u32> added() {
    std::map<std::pair<u32, u32>, u32> out;
    for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d) {
      for (const counter_place& c : COUNTER_PLACES) {
        if (c.id == SERVICE_MINUTES_ID) continue;  // the test's own setting
        const u64 working = read_le(drive_params[d].monitor_data[0] + c.offset, c.size);
        const u64 saved = read_le(drive_params[d].monitor_data[1] + c.offset, c.size);
        EXPECT_EQ(working, saved) << "drive " << d << " counter " << c.id;
        if (working) out[{d, c.id}] = static_cast<u32>(working);
      }
    }
    return out;
  }
  static void zero_counters() {
    for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d)
      std::memset(drive_params[d].monitor_data, 0, sizeof drive_params[d].monitor_data);
  }
  // What the physical layer does for every failed request.
  static void record(physical_request* r) {
    log_drive_error(r, nullptr);
    monitor_stats(r);
  }

  std::deque<physical_request> preqs_;
  std::deque<logical_request> lreqs_;
};

TEST_F(error_history, entries_hold_the_error_byte_for_byte) {
  set_minutes(1, 0x01020304);
  // A medium error with a valid information field (fixed sense): the field names the block.
  const u32 info = 0x00ABCDEF;
  physical_request* a = req(1, {READ10, 0x1234, 8});
  fixed_sense(a, 3, 0x11, 0x00, &info);
  record(a);
  // READ(16) beyond 32 bits with descriptor sense: the 48-bit block split over bytes 8 and 16.
  physical_request* b = req(1, {READ16, 0x0000123456789ABCull, 8});
  descriptor_sense(b, 3, 0x11, 0x04, 0x0000BA9876543210ull);
  record(b);
  // A deferred error (0x71) without a valid information field: the CDB's block, and the response
  // code in bits 1-7 of byte 7.
  physical_request* c = req(1, {WRITE10, 0x777, 1});
  fixed_sense(c, 4, 0x44, 0x00, nullptr, 0x71);
  record(c);
  // A command that did not answer: a kind-2 entry with the CDB's block and no sense.
  physical_request* e = req(1, {WRITE16, 0x0000FEDCBA987654ull, 16});
  e->iop_error = NOT_ANSWERING;
  record(e);

  ASSERT_EQ(count(1), 4u);
  EXPECT_EQ(drive_params[1].error_log.error_param_offset, 4);
  struct expected {
    u8 kind, opcode, status, iop, key, ascq, asc, flags;
    u64 block;
  };
  const expected want[] = {
      {1, READ10, CC, CHECK, 3, 0x00, 0x11, 0x01, 0x00ABCDEF},
      {1, READ16, CC, CHECK, 3, 0x04, 0x11, 0x01, 0x0000BA9876543210ull & 0xFFFFFFFFFFFFull},
      {1, WRITE10, CC, CHECK, 4, 0x00, 0x44, 0x71 << 1, 0x777},
      {2, WRITE16, 0, NOT_ANSWERING, 0, 0, 0, 0, 0x0000FEDCBA987654ull & 0xFFFFFFFFFFFFull},
  };
  for (u32 i = 0; i < 4; ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    const model::entry got = entry(1, i);
    EXPECT_EQ(got.kind, want[i].kind);
    EXPECT_EQ(got.opcode, want[i].opcode);
    EXPECT_EQ(got.scsi_status, want[i].status);
    EXPECT_EQ(got.iop_error, want[i].iop);
    EXPECT_EQ(got.key, want[i].key);
    EXPECT_EQ(got.ascq, want[i].ascq);
    EXPECT_EQ(got.asc, want[i].asc);
    EXPECT_EQ(got.flags, want[i].flags);
    EXPECT_EQ(got.block, want[i].block);
    EXPECT_EQ(got.time, 0x01020304u) << "the drive's power-on minutes";
    EXPECT_EQ(got.tail, 0);
  }
  // The raw bytes of the first entry, as the table lays them out.
  const u8 first[20] = {1,    READ10, CC,   CHECK, 3,    0x00, 0x11, 0x01, 0xEF, 0xCD,
                        0xAB, 0x00,   0x04, 0x03,  0x02, 0x01, 0,    0,    0,    0};
  EXPECT_EQ(std::memcmp(&drive_params[1].error_log.entries[0], first, 20), 0);
}

TEST_F(error_history, the_same_error_twice_in_a_row_is_logged_once) {
  const u32 info = 0x500;
  for (int i = 0; i < 3; ++i) {
    physical_request* r = req(0, {READ10, 0x500, 8});
    fixed_sense(r, 3, 0x11, 0, &info);
    record(r);
  }
  EXPECT_EQ(count(0), 1u);
  // Another error, then the first again: not in a row, so both are logged.
  physical_request* other = req(0, {READ10, 0x900, 8});
  other->iop_error = NOT_ANSWERING;
  record(other);
  physical_request* again = req(0, {READ10, 0x500, 8});
  fixed_sense(again, 3, 0x11, 0, &info);
  record(again);
  EXPECT_EQ(count(0), 3u);
  EXPECT_EQ(entry(0, 2).block, 0x500u);
  // Each medium error is counted, also the ones the history drops as repeats.
  EXPECT_EQ((added()[{0, MP_RD_ERRS_HARD}]), 4u);
}

TEST_F(error_history, the_sixty_fifth_error_overwrites_the_oldest_and_the_count_goes_on) {
  for (u32 i = 0; i < 65; ++i) {
    physical_request* r = req(2, {WRITE10, 1000 + i, 1});
    r->iop_error = NOT_ANSWERING;
    record(r);
  }
  EXPECT_EQ(count(2), 65u);
  EXPECT_EQ(drive_params[2].error_log.error_param_offset, 1);
  EXPECT_EQ(entry(2, 0).block, 1064u) << "the 65th entry took the oldest slot";
  EXPECT_EQ(entry(2, 1).block, 1001u);
  EXPECT_EQ(entry(2, 63).block, 1063u);
  for (u32 i = 66; i < 200; ++i) {
    physical_request* r = req(2, {WRITE10, 1000 + i, 1});
    r->iop_error = NOT_ANSWERING;
    record(r);
  }
  EXPECT_EQ(count(2), 199u);
  EXPECT_EQ(entry(2, (199 - 1) % 64).block, 1199u);
}

// Answers that are a drive's way of saying "no": never logged.
TEST_F(error_history, expected_answers_are_neither_logged_nor_counted_as_failures) {
  struct refusal {
    const char* what;
    u8 opcode, page, key, asc;
  };
  const refusal cases[] = {
      {"TEST UNIT READY, NOT READY", TUR, 0, 2, 0x04},
      {"MODE SENSE(6) page 0x1C, ILLEGAL REQUEST", 0x1A, 0x1C, 5, 0x24},
      {"ATA PASS-THROUGH(16), RECOVERED ERROR", 0x85, 0, 1, 0x00},
      {"ATA PASS-THROUGH(12), RECOVERED ERROR", 0xA1, 0, 1, 0x00},
      {"READ BUFFER, ILLEGAL REQUEST", 0x3C, 0, 5, 0x20},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.what);
    physical_request* r = req(0, {c.opcode, 0, 0});
    r->cdb[2] = c.page;
    fixed_sense(r, c.key, c.asc, 0);
    record(r);
    EXPECT_EQ(count(0), 0u);
  }
  EXPECT_EQ((added()[{0, MP_NOT_READY_FAILURES}]), 0u) << "NOT READY to TEST UNIT READY";
  // The same NOT READY on a read is an error.
  physical_request* read = req(0, {READ10, 0, 1});
  fixed_sense(read, 2, 0x04, 0x01);
  record(read);
  EXPECT_EQ(count(0), 1u);
  EXPECT_EQ((added()[{0, MP_NOT_READY_FAILURES}]), 1u);
  // A power-on unit attention before discovery ended, and on the bus-reset recovery's request.
  device_discovery_complete = 0;
  physical_request* ua = req(0, {READ10, 1, 1});
  fixed_sense(ua, 6, 0x29, 0);
  record(ua);
  EXPECT_EQ(count(0), 1u);
  device_discovery_complete = 1;
  physical_request* reset = req(0, {TUR, 0, 0});
  bus_reset_recovery_logical = reset->logical;
  fixed_sense(reset, 6, 0x29, 0);
  record(reset);
  EXPECT_EQ(count(0), 1u);
  bus_reset_recovery_logical = nullptr;
  physical_request* later = req(0, {READ10, 2, 1});
  fixed_sense(later, 6, 0x29, 0);
  record(later);
  EXPECT_EQ(count(0), 2u) << "after discovery the unit attention is logged";
  // Not logged: a successful request, a drive that is not present, and one above 31.
  physical_request* good = req(0, {READ10, 3, 1});
  good->iop_error = 0;
  record(good);
  physical_request* absent = req(5, {READ10, 3, 1});
  absent->iop_error = NOT_ANSWERING;
  record(absent);
  physical_request* high = req(40, {READ10, 3, 1});
  high->iop_error = NOT_ANSWERING;
  record(high);
  EXPECT_EQ(count(0), 2u);
  EXPECT_EQ(count(5), 0u);
}

TEST_F(error_history,
       errors_before_the_monitor_data_is_read_wait_and_are_replayed_with_the_minutes_then) {
  mp_data_has_been_read = 0;
  set_minutes(3, 7);
  physical_request* a = req(3, {READ10, 0x10, 1});
  a->iop_error = NOT_ANSWERING;
  log_drive_error(a, nullptr);
  log_drive_error(a, nullptr);  // the same again: buffered once
  physical_request* b = req(1, {WRITE10, 0x20, 1});
  b->iop_error = NOT_ANSWERING;
  log_drive_error(b, nullptr);
  ASSERT_EQ(save_error_count, 2u);
  u8 raw[model::ENTRY_BYTES];
  std::memcpy(raw, &save_drive_error_entries[0], sizeof raw);
  EXPECT_EQ(model::decode(raw).time, 3u) << "a buffered entry names its drive";
  EXPECT_EQ(count(3), 0u);

  set_minutes(3, 4242);
  set_minutes(1, 99);
  retrieve_startup_errors();
  EXPECT_EQ(mp_data_has_been_read, 1);
  ASSERT_EQ(count(3), 1u);
  ASSERT_EQ(count(1), 1u);
  EXPECT_EQ(entry(3, 0).block, 0x10u);
  EXPECT_EQ(entry(3, 0).time, 4242u) << "the minutes at the replay";
  EXPECT_EQ(entry(1, 0).time, 99u);
  // Later errors go straight to the ring.
  log_drive_error(b, nullptr);
  EXPECT_EQ(count(1), 1u) << "equal to the newest entry";
}

TEST_F(error_history, the_buffer_before_the_monitor_data_holds_at_most_64_entries) {
  mp_data_has_been_read = 0;
  for (u32 i = 0; i < 70; ++i) {
    physical_request* r = req(0, {READ10, i, 1});
    r->iop_error = NOT_ANSWERING;
    log_drive_error(r, nullptr);
  }
  EXPECT_EQ(save_error_count, 64u);
  retrieve_startup_errors();
  EXPECT_EQ(count(0), 64u);
  EXPECT_EQ(entry(0, 63).block, 63u);
}

// The monitor counters each outcome adds to, from the table of the recorder's rules.
TEST_F(error_history, each_outcome_adds_to_its_monitor_counter) {
  struct outcome {
    const char* what;
    u8 opcode;
    u8 iop_error;
    u8 key, asc, ascq;
    std::vector<u32> counters;
  };
  const std::vector<outcome> cases = {
      {"medium error on a read", READ10, CHECK, 3, 0x11, 0, {MP_RD_ERRS_HARD}},
      {"medium error on a write", WRITE16, CHECK, 3, 0x0C, 0, {MP_WR_ERRS_HARD}},
      {"medium error, media ASC", READ10, CHECK, 3, 0x31, 0, {MP_MEDIA_FAILURES}},
      {"data protect, media ASC", WRITE10, CHECK, 7, 0x27, 0, {MP_MEDIA_FAILURES}},
      {"medium error above 0x5A", READ10, CHECK, 3, 0x5D, 0, {}},
      {"recovered with ECC", READ10, CHECK, 1, 0x18, 0, {MP_RD_ERRS_ECC_REC}},
      {"recovered with retries on a write", WRITE10, CHECK, 1, 0x17, 0, {MP_RD_ERRS_RETRY_REC}},
      {"recovered on a read", READ16, CHECK, 1, 0x00, 0, {MP_RD_ERRS_RETRY_REC}},
      {"recovered on a write", WRITE10, CHECK, 1, 0x00, 0, {MP_WR_ERRS_REC}},
      {"recovered on another command", TUR, CHECK, 1, 0x00, 0, {}},
      {"automatic reallocation",
       READ10,
       CHECK,
       1,
       0x18,
       0x02,
       {MP_REALLOCATED_SECTS, MP_RD_ERRS_ECC_REC}},
      {"hardware error", READ10, CHECK, 4, 0x44, 0, {MP_HARDWARE_ERRORS}},
      {"hardware error, positioning", READ10, CHECK, 4, 0x15, 0, {}},
      {"aborted, parity", READ10, CHECK, 11, 0x47, 0, {MP_BUS_FAULTS}},
      {"aborted, other", READ10, CHECK, 11, 0x00, 0, {}},
      {"illegal request", READ10, CHECK, 5, 0x24, 0, {}},
      {"failure prediction", READ10, CHECK, 1, 0x5D, 0x10, {MP_SMART_ERRORS}},
      {"transport fault 15", READ10, 15, 0, 0, 0, {MP_BUS_FAULTS}},
      {"overrun", READ10, 18, 0, 0, 0, {MP_BUS_FAULTS}},
      {"underrun", READ10, 34, 0, 0, 0, {MP_BUS_FAULTS}},
      {"no answer", READ10, NOT_ANSWERING, 0, 0, 0, {}},
  };
  for (const outcome& c : cases) {
    SCOPED_TRACE(c.what);
    zero_counters();
    physical_request* r = req(0, {c.opcode, 5, 1});
    if (c.iop_error == CHECK)
      fixed_sense(r, c.key, c.asc, c.ascq);
    else
      r->iop_error = c.iop_error;
    monitor_stats(r);
    std::map<std::pair<u32, u32>, u32> want;
    for (u32 id : c.counters) want[{0, id}] = 1;
    EXPECT_EQ(added(), want);
  }
  EXPECT_EQ(drive_params[0].predictive_failure_detected, 1);
  EXPECT_EQ(drive_params[0].predictive_failure_ascq, 0x10);
  EXPECT_EQ(predictive_failure_service_needed, 1);
}

TEST_F(error_history, an_underrun_of_a_pass_through_counts_only_for_reads_and_writes) {
  physical_request* inquiry = req(0, {0x12, 0, 0});
  inquiry->originator_code = ORIG_PASS_THROUGH;
  inquiry->iop_error = 34;
  record(inquiry);
  EXPECT_TRUE(added().empty());
  EXPECT_EQ(count(0), 0u);
  physical_request* read = req(0, {READ16, 9, 1});
  read->originator_code = ORIG_PASS_THROUGH;
  read->iop_error = 34;
  record(read);
  EXPECT_EQ((added()[{0, MP_BUS_FAULTS}]), 1u);
  EXPECT_EQ(count(0), 1u);
}

// The drive-access layer reports an answer cut to its buffer (18) or shorter than it (34) on a
// good completion: for commands other than reads and writes that is no error.
TEST_F(error_history, a_good_answer_of_another_length_is_no_error_but_a_short_read_is) {
  physical_request* inquiry = req(0, {0x12, 0, 0});
  inquiry->iop_error = 18;
  inquiry->driver_status = DRIVER_STATUS_DATA;
  record(inquiry);
  physical_request* page = req(0, {0x12, 0, 0});
  page->iop_error = 34;
  page->driver_status = DRIVER_STATUS_DATA;
  record(page);
  EXPECT_EQ(count(0), 0u);
  EXPECT_TRUE(added().empty());
  physical_request* read = req(0, {READ10, 77, 8});
  read->iop_error = 34;
  read->driver_status = DRIVER_STATUS_DATA;
  record(read);
  EXPECT_EQ(count(0), 1u);
  EXPECT_EQ(entry(0, 0).kind, 2);
  EXPECT_EQ(entry(0, 0).block, 77u);
  EXPECT_EQ((added()[{0, MP_BUS_FAULTS}]), 1u);
}

TEST_F(error_history,
       a_command_the_time_out_ladder_aborted_leaves_as_a_time_out_and_is_not_counted) {
  for (u8 code : {u8{2}, u8{14}, u8{23}, u8{46}}) {
    SCOPED_TRACE(static_cast<int>(code));
    physical_request* r = req(0, {READ10, 1, 1});
    r->iop_error = code;
    r->abort_on_timeout = 1;
    monitor_stats(r);
    EXPECT_EQ(r->iop_error, NOT_ANSWERING);
    physical_request* plain = req(0, {READ10, 1, 1});
    plain->iop_error = code;
    monitor_stats(plain);
    EXPECT_EQ(plain->iop_error, code) << "without the mark the code stays";
  }
  EXPECT_TRUE(added().empty());
}

}  // namespace

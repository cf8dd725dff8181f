// The drives' monitor-and-performance parameters as diagnostics keeps them in the drive record:
// the control words and values a clear leaves, saturating adds to both copies, and what mp_get
// answers for each kind of parameter. The copies are read raw at the places of the parameter
// table (little-endian numbers).
#include <gtest/gtest.h>

#include <cstring>

#include "firmware/diag/monitor_params.h"
#include "firmware/pal/drive_params.h"

namespace {

constexpr u32 DRIVE = 2;

// Assembles the number from its highest byte down, so bytes 34 12 give 0x1234. The loop tests i
// before decrementing it, which lets the unsigned index stop after byte 0. A size above 8 would
// push the first bytes out of v.
u64 raw(u32 copy, u32 offset, u32 size) {
  u64 v = 0;
  for (u32 i = size; i-- > 0;) v = v << 8 | drive_params[DRIVE].monitor_data[copy][offset + i];
  return v;
}
// Stores the low size bytes of v, lowest first, straight into one copy. Going around mp_set lets a
// test give the two copies different contents.
void put_raw(u32 copy, u32 offset, u32 size, u64 v) {
  for (u32 i = 0; i < size; ++i)
    drive_params[DRIVE].monitor_data[copy][offset + i] = static_cast<u8>(v >> (8 * i));
}

// The drive record is global and outlives each test, so it is cleared on both sides of every case.
// Passing true empties the error log as well.
class monitor_params : public ::testing::Test {
 protected:
  void SetUp() override { clear_monitor_data(DRIVE, true); }
  void TearDown() override { clear_monitor_data(DRIVE, true); }
};

TEST_F(monitor_params,
       a_clear_leaves_the_default_control_words_and_all_ones_where_nothing_is_available) {
  // Non-zero values are planted first, so that a field the clear skips cannot pass for a cleared
  // one.
  drive_params[DRIVE].error_log.errors_logged = 5;
  drive_params[DRIVE].error_log.entries[0].block = 77;
  drive_params[DRIVE].monitor_saves = 9;
  // 0x5A is neither 0 nor 0xFF, so a byte left untouched fails whichever of the two checks covers
  // it.
  std::memset(drive_params[DRIVE].monitor_data, 0x5A, sizeof drive_params[DRIVE].monitor_data);
  clear_monitor_data(DRIVE, false);
  const u16* words = drive_params[DRIVE].monitor_descriptors;
  EXPECT_EQ(words[0], 0x0054);
  EXPECT_EQ(words[12], 0x0A04);
  EXPECT_EQ(words[23], 0x2902);
  EXPECT_EQ(words[43], 0x0848);
  EXPECT_EQ(words[44], 0x0800);
  EXPECT_EQ(words[63], 0x0800);
  EXPECT_EQ(drive_params[DRIVE].monitor_saves, 0u);
  // Parameters 12 (4 bytes at 116), 23 (2 at 148) and 30 (2 at 162) are not available.
  for (u32 copy : {0u, 1u}) {
    SCOPED_TRACE(copy);
    EXPECT_EQ(raw(copy, 116, 4), 0xFFFFFFFFu);
    EXPECT_EQ(raw(copy, 148, 2), 0xFFFFu);
    EXPECT_EQ(raw(copy, 162, 2), 0xFFFFu);
    // Walks the whole copy, so a clear that writes all ones too far, for example into byte 120, is
    // caught too.
    for (u32 at = 0; at < MP_COPY_SIZE; ++at) {
      const bool all_ones =
          (at >= 116 && at < 120) || (at >= 148 && at < 150) || (at >= 162 && at < 164);
      if (!all_ones) {
        ASSERT_EQ(drive_params[DRIVE].monitor_data[copy][at], 0) << "byte " << at;
      }
    }
  }
  EXPECT_EQ(drive_params[DRIVE].error_log.errors_logged, 5u) << "kept without the error-log flag";
  // The same record is cleared again, this time with the flag, which must empty the log that the
  // first clear kept.
  clear_monitor_data(DRIVE, true);
  EXPECT_EQ(drive_params[DRIVE].error_log.errors_logged, 0u);
  EXPECT_EQ(drive_params[DRIVE].error_log.entries[0].block, 0u);
}

// Adds go to both copies and stop one below all ones, whatever the width.
TEST_F(monitor_params, adds_saturate_one_below_all_ones_in_both_copies) {
  // Offset and size repeat the parameter's place in the table and must match its id. In the third
  // case 0xFFF0 + 0x20 is 0x10010, which would wrap to 0x0010 in 2 bytes. In the fourth, cutting
  // the amount 0x10000 to 2 bytes first would add nothing and leave 3.
  const struct {
    const char* what;
    u32 id, offset, size;
    u64 start, amount, want;
  } cases[] = {
      {"2 bytes, to the last value", 14, 124, 2, 0xFFFD, 1, 0xFFFE},
      {"2 bytes, onto all ones", 14, 124, 2, 0xFFFE, 1, 0xFFFE},
      {"2 bytes, past the top", 14, 124, 2, 0xFFF0, 0x20, 0xFFFE},
      {"2 bytes, an amount wider than the field", 14, 124, 2, 3, 0x10000, 0xFFFE},
      {"2 bytes, plain", 27, 156, 2, 7, 2, 9},
      {"4 bytes, plain", 20, 136, 4, 0x10, 0x22, 0x32},
      {"4 bytes, onto all ones", 22, 144, 4, 0xFFFFFFFE, 1, 0xFFFFFFFE},
      {"4 bytes, past the top", 3, 68, 4, 0xFFFFFFF0, 0x100, 0xFFFFFFFE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (u32 copy : {0u, 1u}) put_raw(copy, c.offset, c.size, c.start);
    mp_add(DRIVE, c.id, static_cast<u32>(c.amount));
    for (u32 copy : {0u, 1u}) EXPECT_EQ(raw(copy, c.offset, c.size), c.want) << "copy " << copy;
  }
  // The 8-byte sector totals (parameters 4 and 5 at 72 and 80).
  for (u32 copy : {0u, 1u}) put_raw(copy, 72, 8, 0xFFFFFFFFFFFFFFF0ull);
  // The plain sum is exactly all ones, the value kept for "not available", so the total has to
  // stop one lower.
  mp_add64(DRIVE, 4, 0x0F);
  EXPECT_EQ(raw(0, 72, 8), 0xFFFFFFFFFFFFFFFEull);
  // The amount needs more than 32 bits, so a sum cut to 4 bytes would lose the leading 1.
  mp_add64(DRIVE, 5, 0x123456789ull);
  mp_add64(DRIVE, 5, 1);
  for (u32 copy : {0u, 1u}) EXPECT_EQ(raw(copy, 80, 8), 0x12345678Aull);
  EXPECT_EQ(mp_get64(DRIVE, 5, 0), 0x12345678Aull);
  // Nothing outside the table, and no drive past the last.
  const drive_parms before = drive_params[DRIVE];
  mp_add(DRIVE, 33, 1);  // not kept
  mp_add(DRIVE, 50, 1);  // an empty slot
  mp_add(DRIVE, 0, 1);   // a byte array
  mp_add(DRIVE, 64, 1);
  mp_add(DRIVE_PARAMS_COUNT, 3, 1);
  EXPECT_EQ(std::memcmp(&before, &drive_params[DRIVE], sizeof before), 0);
}

TEST_F(monitor_params,
       mp_get_answers_2_and_4_byte_numbers_of_either_copy_and_all_ones_for_what_is_not_kept) {
  // The copies differ on purpose: the answer shows that a last argument of 1 reads copy 0, and 0
  // reads copy 1.
  put_raw(0, 68, 4, 1234);  // service minutes: working
  put_raw(1, 68, 4, 1200);  //                  saved
  put_raw(0, 126, 2, 0xBEEF);
  put_raw(1, 126, 2, 0x0102);
  EXPECT_EQ(mp_get(DRIVE, 3, 1), 1234u);
  EXPECT_EQ(mp_get(DRIVE, 3, 0), 1200u);
  // The top bit of 0xBEEF is set, so this also requires widening with zeros; sign extension would
  // give 0xFFFFBEEF.
  EXPECT_EQ(mp_get(DRIVE, 15, 1), 0xBEEFu);
  EXPECT_EQ(mp_get(DRIVE, 15, 0), 0x0102u);
  EXPECT_EQ(mp_get(DRIVE, 12, 1), 0xFFFFFFFFu) << "not available after the clear";
  EXPECT_EQ(mp_get(DRIVE, 33, 1), 0xFFFFFFFFu) << "not kept";
  EXPECT_EQ(mp_get(DRIVE, 50, 1), 0xFFFFFFFFu) << "an empty slot";
  EXPECT_EQ(mp_get(DRIVE_PARAMS_COUNT, 3, 1), 0xFFFFFFFFu);
  // With 5 stored, the 0 expected below cannot be the field's own value.
  put_raw(0, 72, 8, 5);
  EXPECT_EQ(mp_get(DRIVE, 4, 1), 0u) << "an 8-byte number";
  EXPECT_EQ(mp_get(DRIVE, 0, 1), 0u) << "a byte array";
}

TEST_F(monitor_params, mp_set_fills_the_working_copy_and_the_saved_one_unless_asked_not_to) {
  // The order matters: the saved copy still holds the 0 from SetUp, which shows that true left it
  // alone, before the second call fills both.
  mp_set(DRIVE, 31, true, 0x11223344);
  EXPECT_EQ(raw(0, 164, 4), 0x11223344u);
  EXPECT_EQ(raw(1, 164, 4), 0u);
  mp_set(DRIVE, 31, false, 7);
  EXPECT_EQ(raw(0, 164, 4), 7u);
  EXPECT_EQ(raw(1, 164, 4), 7u);
  // The 33 bytes after the text are zero and are compared too. The field ends at 28 + 40 = 68,
  // where parameter 3 begins.
  const u8 model[40] = {'Q', 'X', ' ', 'D', 'I', 'S', 'K'};
  mp_set(DRIVE, 2, false, 0, model);
  EXPECT_EQ(std::memcmp(drive_params[DRIVE].monitor_data[0] + 28, model, 40), 0);
  EXPECT_EQ(std::memcmp(drive_params[DRIVE].monitor_data[1] + 28, model, 40), 0);
  // Addresses are compared, not contents: mp_bytes must point into the record itself.
  EXPECT_EQ(mp_bytes(DRIVE, 2, 1), drive_params[DRIVE].monitor_data[0] + 28);
  EXPECT_EQ(mp_bytes(DRIVE, 2, 0), drive_params[DRIVE].monitor_data[1] + 28);
  EXPECT_EQ(mp_bytes(DRIVE, 3, 1), nullptr) << "a number";
  EXPECT_EQ(mp_bytes(DRIVE, 43, 1), nullptr) << "not kept";
  // Taken after the model is stored, so a call without bytes that blanked the field would be
  // noticed.
  const drive_parms before = drive_params[DRIVE];
  mp_set(DRIVE, 40, false, 1);  // not kept: ignored
  mp_set(DRIVE, 2, false, 0);   // a byte array without bytes: ignored
  EXPECT_EQ(std::memcmp(&before, &drive_params[DRIVE], sizeof before), 0);
}

}  // namespace

// The host's diagnostic pass-through (BMIC DIAGS_PASS_THRU): the dispatcher of its diagnostic
// codes, the queue of test lists that the background task works off, and the table of result
// records the host fetches; the memory, cache and data-retention tests that the queue runs.
//
// Locking: the queue's head, tail and running mark change under mrv_lock. The result table and
// its index are written by the tests (BKGND) and read and cleared by the results code (PARSE)
// under mrv_lock. The tests run in BKGND without mrv_lock.
#pragma once

#include "kernel/types.h"

struct logical_request;

// One result record as the host reads it (36 bytes, little-endian).
struct diag_result {
  u8 test_id;
  u8 error_code;
  u16 subtest_id;
  u32 detail1;  // address of a mismatch, or the corrected-ECC count
  u32 detail2;  // expected value of a mismatch, or the uncorrectable-ECC count
  u8 reserved[24];
};
static_assert(sizeof(diag_result) == 36);

inline constexpr u32 DIAG_RESULTS = 16;

// Error codes of the result records.
inline constexpr u8 DIAG_PASSED = 0;
inline constexpr u8 DIAG_ERR_MISMATCH = 1;
inline constexpr u8 DIAG_ERR_HEADER_WRITE = 3;
inline constexpr u8 DIAG_ERR_ZERO_FILL = 4;
inline constexpr u8 DIAG_ERR_CORRECTED_ECC = 7;
inline constexpr u8 DIAG_ERR_ECC = 9;
inline constexpr u8 DIAG_ERR_BACKUP = 11;
inline constexpr u8 DIAG_ERR_RESTORE = 12;
inline constexpr u8 DIAG_ERR_BACKUP_HARDWARE = 13;
inline constexpr u8 DIAG_ERR_PREVIOUS_BACKUP = 14;
inline constexpr u8 DIAG_ERR_FLUSH = 15;
inline constexpr u8 DIAG_ERR_PATTERN_FILL = 52;
inline constexpr u8 DIAG_ERR_PATTERN_CHECK = 53;
inline constexpr u8 DIAG_ERR_LFSR_FILL = 55;
inline constexpr u8 DIAG_ERR_NO_MEMORY = 61;
inline constexpr u8 DIAG_ERR_CACHE_TOO_SMALL = 153;
inline constexpr u8 DIAG_ERR_INVALID = 255;

// ---- dispatcher and queue (diag_dispatch.cpp) -----------------------------------------------
// The BMIC handler's entry: 1 when the request may complete now, 0 when it stays open until its
// queued tests have run.
u32 diag_main(logical_request* request);
void add_diag_test_to_queue(logical_request* request);
// Runs every queued list (the background task's pass).
void process_diag_tests();

// The record at the current index, which a running test fills (null once the table is full:
// nothing is recorded until the host fetched the results).
diag_result* diag_current_result();
// Starts the record at the current index, and ends it with its error code (the index moves on).
void diag_result_begin(u8 test_id, u16 subtest_id);
void diag_result_end(u8 error_code);
void diag_result_details(u32 detail1, u32 detail2);

// The length of the request's host buffer, and a reply copied to it (never past its end).
u32 diag_data_transfer_length(const logical_request* request);
void diag_send_to_host(logical_request* request, const void* data, u32 length);
// The console's hex dump of `length` bytes under a title.
void zprintbuf(const char* title, const void* bytes, u32 length);

// ---- memory and cache tests (diag_memory.cpp) ----------------------------------------------
void diag_execute_memory_test(u16 subtest, u32 iterations);
// False, with nothing run or recorded, while the write cache uses its memory (caching runs, or
// lines hold data or are in flight): the test never overwrites live cache memory.
bool diag_execute_cache_test(u16 subtest, u32 iterations);
// 1 when the word at the address differs from `expected` (reported and recorded), else 0.
u32 CheckAndReportError(const u32* address, u32 expected);
// 9 when either ECC count is non-zero (both stored as details), else 0.
u8 diag_cache_check_for_previous_ecc_errors();
// The ECC rule after a copy-engine operation: a failed status gives 9 with uncorrectable ECC
// messages counted, else `code`; a clean status gives 9 with corrected ECC messages, else 0.
u8 diag_cache_check_for_errors(u8 code, u32 completion_status);
// Copy-engine flags of the tests' fills and checks.
inline constexpr u32 DIAG_FILL_FLAGS = 0x4040;
inline constexpr u32 DIAG_CHECK_FLAGS = 0x4020;
// The two LFSR seeds every LFSR fill and check of the tests uses.
inline constexpr u64 DIAG_LFSR_SEED_1 = 0x2545F4914F6CDD1Dull;
inline constexpr u64 DIAG_LFSR_SEED_2 = 0x9E3779B97F4A7C15ull;
// Software analysis of a block the engine's LFSR check failed: reports the first mismatch.
void LFSRCheckVal(u32 w0, u32 w1, u32 w2, u32 w3, bool inverted, const u32* address, u32 length);

// ---- data-retention test (diag_retention.cpp) ----------------------------------------------
void diag_execute_data_retention_test(u16 subtest);
bool diag_data_retention_okay_to_test();
u8 data_retention_data_write();
u8 verify_data_retention();
void cleanup_data_retention_testing();
// The start-up step (before the write cache starts) that counts the restarts of an armed test
// and validates the pattern at the fifth.
void check_for_data_retention_testing();
bool diag_data_retention_testing();
bool diag_data_retention_discarded();
void diag_retention_reset();

// ---- link pattern tests (diag_sas.cpp) -----------------------------------------------------
// The link scrambler's feedback mask (x^16 + x^15 + x^13 + x^4 + 1, seed 0xFFFF) and the payload
// of one SSP frame.
inline constexpr u16 DIAG_SCRAMBLER_FEEDBACK = 0xA011;
inline constexpr u32 DIAG_SSP_FRAME_BYTES = 1024;
// How the jitter-tolerance pattern goes on after its 112 dwords: the table again, a constant
// (XOR the scrambler), or the last dword repeated.
struct jtpat_mode {
  bool table;
  bool constant_after;
  u32 constant;
};
// Fill a 16-block buffer: `native` a SATA data frame's 2,048 dwords, else one SSP frame's 256
// dwords byte-reversed and repeated. Buffers smaller than that are left alone.
void Gen_JTPAT(u8* buffer, u32 bytes, bool native, const jtpat_mode& mode);
void Gen_Two_Dword_Pattern(u8* buffer, u32 bytes, bool native, u64 value, bool scramble);
// The buffer of a pattern subtest (0x01, 0x02, 0x04, 0x08, 0x10); false for any other.
bool diag_generate_pattern(u16 pattern, u8* buffer, bool native);
// Writes, reads back and compares the pattern on every present drive and path: an error code.
u8 PatternTest(u16 pattern, u32 iterations);
void diag_execute_SAS_test(u16 subtest, u32 iterations);
void diag_execute_SAS_pattern_test(u16 subtest, u32 iterations);

// The host's read or write of a board I2C device (diag_i2c.cpp).
void DiagReadWriteI2C(logical_request* request);

// ---- device and enclosure interface (diag_device.cpp) --------------------------------------
void DiagDeviceApi(logical_request* request);
// The next device index after `start` (0xFFFF: from 0) up to 31 that passes the search flags
// (low byte a device type, 0xFF any; 0x400 present in the PAL table, 0x800 a drive present,
// 0x200 a non-disk device present, 0x1000 a SEP of an SES box, with 0x400 one whose box has an
// active I/O module; 0x2000 / 0x4000 with / without the on-board-expander flag); 0xFFFF: none.
inline constexpr u16 DIAG_NO_DEVICE = 0xFFFF;
inline constexpr u32 LAST_DIAG_DEVICE = 31;
inline constexpr u32 FIND_ACTIVE_SES_SEP = 0x1400;
u16 FindNextDevice(u16 start, u32 flags);
// The elements of one SES element type in the box of an enclosure processor (0 or false for a
// device that is no SEP of an SES box): their count, and their control words set from `length`
// bytes of `data` (4 per element, in order) under the mask ((byte AND NOT mask) OR (mask AND
// data)), after which the control page is sent.
u32 GetTotalNumberOfElements(u16 device, u8 type);
bool SetSelectedEnclosureControl(u16 device, u8 type, const u8* data, u32 length,
                                 const u8 mask[4]);
// The carrier (code 0x81) and backplane-PIC (code 0x83) interfaces (diag_carrier.cpp).
void DiagDovetailCarrierAPI(logical_request* request);
void DiagBrisqBackplaneAPI(logical_request* request);
void diag_carrier_reset();

// ---- managed-cable interface (diag_cable.cpp) ----------------------------------------------
void DiagManagedCableAPI(logical_request* request);
void diag_cable_reset();

// ---- LED tests (diag_led.cpp) --------------------------------------------------------------
inline constexpr u8 DIAG_TEST_CONTROLLER_LED = 5;
inline constexpr u8 DIAG_TEST_ENCLOSURE_LED = 15;
// Test 5: subtest 1 blinks the controller's LEDs 5 to 20 times (iterations bounded), one second
// each, with the global lock free; any other subtest is recorded invalid (255).
u32 diag_execute_LED_test(u16 subtest, u32 iterations);
// Test 15: subtest 1 or 32 shows the next pattern of the cycle, 16 or 64 switches it off.
void diag_execute_enclosure_LED_test(u16 subtest);
void diag_led_reset();

// Forgets queued lists, results and the data-retention flags (a fresh load).
void diag_tests_reset();

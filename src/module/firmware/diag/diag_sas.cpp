// The link pattern tests: a link-stressing pattern (the jitter-tolerance pattern or the D10.2
// high-frequency pattern, pre-scrambled with the link scrambler so that the pattern itself
// crosses the wire) written to 16 scratch blocks of every present drive over each of its paths,
// read back and compared.
//
// The scratch blocks lie just below the reserved area at the end of the drive, where a volume's
// data may end: the test reads them into its own copy before it writes the first pattern and
// writes that copy back when it is done with the drive, whatever the outcome.
#include <array>
#include <cstdio>
#include <cstring>

#include "firmware/diag/diag_tests.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi.h"

namespace {

constexpr u8 TEST_SAS_ID = 8;
constexpr u8 TEST_SAS_PATTERN_ID = 12;

constexpr u16 PATTERN_JTPAT = 0x01;
constexpr u16 PATTERN_RANDOM = 0x02;
constexpr u16 PATTERN_JTPAT_RANDOM = 0x04;
constexpr u16 PATTERN_D10_2 = 0x08;
constexpr u16 PATTERN_JTPAT_D10_2 = 0x10;

constexpr u32 SAS_TEST_LONG_ITERATIONS = 1000;
constexpr u32 SAS_TEST_SHORT_ITERATIONS = 25;

constexpr u32 SECTORS = 16;
constexpr u32 SECTOR_BYTES = 512;
constexpr u32 BUFFER_BYTES = SECTORS * SECTOR_BYTES;
// For a drive of 1,000,000 blocks the test uses blocks 934,432 to 934,447.
constexpr u64 SCRATCH_FROM_END = 65568;
constexpr u32 LAST_DRIVE = 31;
constexpr u8 PAL_TYPE_SATA = 1;
// A 10-byte CDB carries a 32-bit block address, so 2^32 is the first block number it cannot
// express.
constexpr u64 CDB10_BLOCKS = 0x100000000ull;

constexpr u8 ERR_NO_DRIVE = 132;
constexpr u8 ERR_WRITE = 133;
constexpr u8 ERR_READ = 134;
constexpr u8 ERR_COMPARE = 135;

// One register shared by both pattern generators: each draw advances it, so a generator must call
// start_generation() first, and two generations must not interleave.
u16 scrambler = 0xFFFF;

// Collects 32 output bits, taking the register's top bit before each shift; the first bit out
// lands in bit 0 of the dword. From 0xFFFF the first bit is therefore 1.
u32 next_scrambler_dword() {
  u32 d = 0;
  for (u32 k = 0; k < 32; ++k) {
    d |= static_cast<u32>(scrambler >> 15 & 1) << k;
    scrambler = static_cast<u16>(scrambler & 0x8000 ? (scrambler << 1) ^ DIAG_SCRAMBLER_FEEDBACK
                                                    : scrambler << 1);
  }
  return d;
}

// j counts dwords, not bytes. On a little-endian CPU 0x11223344 is stored as 44 33 22 11 when
// native and as 11 22 33 44 otherwise.
void store(u8* buffer, u32 j, u32 value, bool native) {
  if (!native) value = __builtin_bswap32(value);
  std::memcpy(buffer + 4 * j, &value, 4);
}

// The dwords of one generation: 2,048 native (a SATA data frame), 256 byte-reversed (an SSP
// frame, repeated through the buffer).
u32 generation_dwords(bool native) { return native ? BUFFER_BYTES / 4 : DIAG_SSP_FRAME_BYTES / 4; }

// The link scrambler also covers the frame header, so its output for those dwords is dropped: one
// for a SATA data frame, six for the 24-byte SSP header. Without this the sequence would be out of
// step with the payload and the intended pattern would not reach the wire.
void start_generation(bool native) {
  scrambler = 0xFFFF;
  for (u32 k = 0; k < (native ? 1u : 6u); ++k) (void)next_scrambler_dword();
}

// An SSP payload is generated for one frame only, because the scrambling starts afresh with each
// frame; the later frames need identical bytes. A native buffer is generated whole and is left
// alone.
void repeat_frame(u8* buffer, bool native) {
  if (native) return;
  for (u32 at = DIAG_SSP_FRAME_BYTES; at < BUFFER_BYTES; at += DIAG_SSP_FRAME_BYTES)
    std::memcpy(buffer + at, buffer, DIAG_SSP_FRAME_BYTES);
}

// The size test is also what keeps the subtraction in transfer() from wrapping below zero on a
// small drive.
bool present(u32 d) {
  const pal_device_info* e = pal_entry(d);
  const drive_parms* p = drive_record(d);
  return e && p && pal_present(e) && p->drive_present && p->blocks > SCRATCH_FROM_END;
}

// Owns one buffer for its scope. The allocation does not wait, so data may be null and must be
// checked before use. Copying is disabled because two owners would free the same descriptor twice.
struct xr_buffer {
  mem_block_desc* desc = nullptr;
  u8* data = nullptr;
  xr_buffer() : data(static_cast<u8*>(XRRAM_Alloc_No_Wait(SECTORS, &desc, 1))) {}
  ~xr_buffer() {
    if (data) XRRAM_Free(desc);
  }
  xr_buffer(const xr_buffer&) = delete;
  xr_buffer& operator=(const xr_buffer&) = delete;
};

// One 16-block transfer to or from a drive's scratch blocks: true when it went well.
bool transfer(u32 d, bool write, u8* buffer) {
  // The path is not an argument here: test_drive() selects it by setting ActivePath before the
  // call.
  logical_request* L = alloc_logical_request();
  physical_request* p = get_physical_from_logical(L);
  const u64 block = drive_record(d)->blocks - SCRATCH_FROM_END;
  // The end of the transfer decides, not its start: at block 0xFFFFFFF0 the sum is exactly 2^32,
  // the last block still fits in 32 bits, and the 10-byte command is used.
  const bool wide = block + SECTORS > CDB10_BLOCKS;
  const u8 op = write ? (wide ? hw::SCSI_WRITE_16 : hw::SCSI_WRITE_10)
                      : (wide ? hw::SCSI_READ_16 : hw::SCSI_READ_10);
  const u8 s = ic_wait_command(d, L, p, op, 0, buffer, BUFFER_BYTES, block);
  // The status is already held in s, so both requests can be released before it is judged, on
  // success and failure alike.
  finished_with_physical(L);
  free_logical_request(L);
  return ic_ok(s);
}

void report_failure(u32 d, u32 path, u8 code) {
  const drive_parms* p = drive_record(d);
  // The extra zeroed byte terminates the copied fixed-length serial number, and also stops the
  // skipping of leading blanks when the field is all blanks.
  char serial[DRIVE_SERIAL_LENGTH + 1] = {};
  std::memcpy(serial, p->serial_number, DRIVE_SERIAL_LENGTH);
  const char* sn = serial;
  while (*sn == ' ') ++sn;
  char where[32] = "";
  if (p->box_index != DRIVE_BOX_NONE)
    std::snprintf(where, sizeof where, "BOX %u BAY %u", p->box_index, p->phys_bay_in_box);
  const char* what = code == ERR_WRITE ? "Write" : code == ERR_READ ? "Read" : "Compare";
  // Paths are numbered from 0 in the code but printed from 1.
  sob_passfail(code, "%s to D%03u [SN:%s] path = %u %s\n", what, d, sn, path + 1, where);
}

// Runs the pattern over every path of one drive, between a save and a restore of its scratch
// blocks.
u8 test_drive(u32 d, const u8* pattern, u8* readback, u8* saved) {
  pal_device_info* e = pal_entry(d);
  const u8 map = e->PathPresentMap;
  // Without a saved copy nothing may be written, so a failed read leaves the drive before the
  // first pattern goes out.
  if (!transfer(d, false, saved)) {
    report_failure(d, e->ActivePath, ERR_READ);
    return ERR_READ;
  }
  u8 code = DIAG_PASSED;
  u32 failed_path = 0;
  for (u32 path = 0; path < PAL_MAX_PATHS && code == DIAG_PASSED; ++path) {
    // A map of 0x02 skips path 0 and tests path 1; an empty map still tests path 0 alone.
    if (map ? !(map & (1u << path)) : path != 0) continue;
    e->ActivePath = static_cast<u8>(path);
    failed_path = path;
    if (!transfer(d, true, const_cast<u8*>(pattern)))
      code = ERR_WRITE;
    else if (!transfer(d, false, readback))
      code = ERR_READ;
    else if (std::memcmp(readback, pattern, BUFFER_BYTES) != 0)
      code = ERR_COMPARE;
  }
  // The loop ends on an error instead of returning, so this restore is reached after failures too.
  // A failed restore is reported as a write error only if no earlier error is held.
  if (!transfer(d, true, saved)) {
    UART_Print(0, "SAS Pattern Test: could not restore the scratch blocks of D%03u\n", d);
    if (code == DIAG_PASSED) code = ERR_WRITE;
  }
  // Puts back the path map read at entry, whatever happened to it during the transfers.
  e->PathPresentMap = map;
  if (code != DIAG_PASSED) report_failure(d, failed_path, code);
  return code;
}

u32 present_drives() {
  u32 n = 0;
  for (u32 d = 0; d <= LAST_DRIVE; ++d) n += present(d) ? 1 : 0;
  return n;
}

void finish(u8 code) {
  sob_passfail(code, "SAS Pattern Test, error = %u (0x%02X)\n", code, code);
  diag_result_end(code);
}

}  // namespace

void Gen_JTPAT(u8* buffer, u32 bytes, bool native, const jtpat_mode& mode) {
  static constexpr u32 JTPAT_DWORDS = 112;
  // Built at compile time. The loop fills the long runs and leaves zeros at 41, 42, 55, 97, 98 and
  // 111, the places where one run passes into the next; the assignments after it fill exactly
  // those six.
  static constexpr auto jtpat = [] {
    std::array<u32, JTPAT_DWORDS> t{};
    for (u32 i = 0; i < JTPAT_DWORDS; ++i) {
      if (i <= 40 || (i >= 56 && i <= 96)) t[i] = 0x7E7E7E7E;
      else if (i >= 43 && i <= 54) t[i] = 0xB5B5B5B5;
      else if (i >= 99 && i <= 110) t[i] = 0x4A4A4A4A;
    }
    t[41] = 0x7E7E7E74;
    t[42] = 0x7EABB5B5;
    t[55] = 0xB55E4A7E;
    t[97] = 0x7E7E7E6B;
    t[98] = 0x7E544A4A;
    t[111] = 0x4ABEB57E;
    return t;
  }();
  if (bytes < (native ? BUFFER_BYTES : DIAG_SSP_FRAME_BYTES)) return;
  start_generation(native);
  u32 t = 0, value = 0;
  for (u32 j = 0; j < generation_dwords(native); ++j) {
    // The first 112 dwords come from the table in every mode. After them the table repeats, or a
    // scrambled constant follows, or, with neither flag set, value keeps its last content; the
    // link's own scrambling then turns that unchanging dword into pseudo-random bits.
    if (j < JTPAT_DWORDS || mode.table) {
      // Scrambling is an XOR, so applying the same sequence again on the link cancels it and the
      // table's dword appears on the wire.
      value = jtpat[t] ^ next_scrambler_dword();
      t = (t + 1) % JTPAT_DWORDS;
    } else if (mode.constant_after) {
      value = mode.constant ^ next_scrambler_dword();
    }
    store(buffer, j, value, native);
  }
  repeat_frame(buffer, native);
}

void Gen_Two_Dword_Pattern(u8* buffer, u32 bytes, bool native, u64 value, bool scramble) {
  if (bytes < (native ? BUFFER_BYTES : DIAG_SSP_FRAME_BYTES)) return;
  start_generation(native);
  for (u32 j = 0; j < generation_dwords(native); ++j) {
    // Even dwords take the low half of value and odd dwords the high half.
    const u32 half = j % 2 ? static_cast<u32>(value >> 32) : static_cast<u32>(value);
    const u32 s = next_scrambler_dword();
    store(buffer, j, scramble ? half ^ s : half, native);
  }
  repeat_frame(buffer, native);
}

// Returns false for an unknown pattern and leaves the buffer untouched; otherwise the buffer must
// hold 8,192 bytes.
bool diag_generate_pattern(u16 pattern, u8* buffer, bool native) {
  static constexpr jtpat_mode jtpats{true, false, 0};
  static constexpr jtpat_mode jtpat_random{false, false, 0};
  static constexpr jtpat_mode jtpat_d10_2{false, true, 0x4A4A4A4A};
  switch (pattern) {
    case PATTERN_JTPAT:
      Gen_JTPAT(buffer, BUFFER_BYTES, native, jtpats);
      return true;
    case PATTERN_RANDOM:
      // Unscrambled zeros suffice: the link's XOR with zero sends the bare scrambler sequence.
      Gen_Two_Dword_Pattern(buffer, BUFFER_BYTES, native, 0, false);
      return true;
    case PATTERN_JTPAT_RANDOM:
      Gen_JTPAT(buffer, BUFFER_BYTES, native, jtpat_random);
      return true;
    case PATTERN_D10_2:
      Gen_Two_Dword_Pattern(buffer, BUFFER_BYTES, native, 0x4A4A4A4A4A4A4A4Aull, true);
      return true;
    case PATTERN_JTPAT_D10_2:
      Gen_JTPAT(buffer, BUFFER_BYTES, native, jtpat_d10_2);
      return true;
    default:
      return false;
  }
}

u8 PatternTest(u16 pattern, u32 iterations) {
  // All four buffers are obtained before any drive is touched, and their destructors release them
  // on every return.
  xr_buffer sas, sata, readback, saved;
  if (!sas.data || !sata.data || !readback.data || !saved.data) return DIAG_ERR_NO_MEMORY;
  switch (pattern) {
    case PATTERN_JTPAT: UART_Print(0, "JTPAT Test\n"); break;
    case PATTERN_RANDOM: UART_Print(0, "Random Test\n"); break;
    case PATTERN_JTPAT_RANDOM: UART_Print(0, "JTPAT and Random Test\n"); break;
    case PATTERN_D10_2: UART_Print(0, "D10.2 High Frequency Test\n"); break;
    case PATTERN_JTPAT_D10_2: UART_Print(0, "JTPAT and D10.2 Test\n"); break;
    default: break;
  }
  std::memset(sas.data, 0, BUFFER_BYTES);
  std::memset(sata.data, 0, BUFFER_BYTES);
  (void)diag_generate_pattern(pattern, sas.data, false);
  (void)diag_generate_pattern(pattern, sata.data, true);
  // The first failing drive ends the whole test. With zero iterations no drive is accessed and the
  // result is a pass.
  for (u32 it = 0; it < iterations; ++it)
    for (u32 d = 0; d <= LAST_DRIVE; ++d) {
      // Presence is checked again on each pass, so a drive that has gone is skipped rather than
      // dereferenced.
      if (!present(d)) continue;
      const u8* pat = pal_entry(d)->DeviceType == PAL_TYPE_SATA ? sata.data : sas.data;
      // One saved buffer serves all drives because test_drive() writes it back before returning.
      if (u8 code = test_drive(d, pat, readback.data, saved.data)) return code;
    }
  return DIAG_PASSED;
}

void diag_execute_SAS_test(u16 subtest, u32) {
  diag_result_begin(TEST_SAS_ID, subtest);
  if (subtest != PATTERN_RANDOM && subtest != PATTERN_JTPAT_RANDOM) {
    UART_Print(0, "Invalid SAS Test: 0x%04X\n", subtest);
    diag_result_end(DIAG_ERR_INVALID);
    return;
  }
  if (present_drives() == 0) return finish(ERR_NO_DRIVE);
  // Both accepted subtests run the same combined pattern; the subtest picks only the length, 1,000
  // passes for 4 and 25 for 2.
  finish(PatternTest(PATTERN_JTPAT_RANDOM, subtest == PATTERN_JTPAT_RANDOM
                                               ? SAS_TEST_LONG_ITERATIONS
                                               : SAS_TEST_SHORT_ITERATIONS));
}

void diag_execute_SAS_pattern_test(u16 subtest, u32 iterations) {
  diag_result_begin(TEST_SAS_PATTERN_ID, subtest);
  if (subtest != PATTERN_JTPAT && subtest != PATTERN_RANDOM && subtest != PATTERN_JTPAT_RANDOM &&
      subtest != PATTERN_D10_2 && subtest != PATTERN_JTPAT_D10_2) {
    UART_Print(0, "Invalid SAS Pattern Test: 0x%04X\n", subtest);
    diag_result_end(DIAG_ERR_INVALID);
    return;
  }
  if (present_drives() == 0) return finish(ERR_NO_DRIVE);
  // Here the subtest is itself the pattern code, and the caller sets the number of passes.
  finish(PatternTest(subtest, iterations));
}

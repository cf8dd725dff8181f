// The performance statistics: while the host collects them (BMIC PMS_START, read with PMS_READ,
// ended with PMS_STOP) the host command path, the volume read/write path, the write cache, the
// drive queue and the heartbeat count into one record, handed out in one of three formats (110,
// 109, 105). Times are in low-precision timer units (10 us); the sample interval in tenths of a
// second.
//
// Every live counter is a relaxed atomic: the counting paths (PARSE, completions, the heartbeat)
// take no lock; reading and clearing take the global lock so that one read sees one clear.
#pragma once

#include "firmware/io/periodic_sampling.h"
#include "kernel/types.h"

struct logical_request;

namespace pms {
// The record of format 110, its rows and where they lie.
inline constexpr u32 RECORD_BYTES = PMS_RECORD_MAX_BYTES;
inline constexpr u32 FIXED_BYTES = 104;
inline constexpr u32 VOLUMES = 64;
inline constexpr u32 DRIVES = 32;
inline constexpr u32 VOLUME_ROW = 320;
inline constexpr u32 DRIVE_ROW = 52;
inline constexpr u32 VOLUME_DATA_AT = FIXED_BYTES;
inline constexpr u32 DRIVE_DATA_AT = VOLUME_DATA_AT + VOLUMES * VOLUME_ROW;  // 20,584
static_assert(DRIVE_DATA_AT + DRIVES * DRIVE_ROW == RECORD_BYTES);

// Format 109: volume rows cut to 96 bytes; format 105: to 64 bytes from byte 88.
inline constexpr u32 RECORD_109_BYTES = 7912;
inline constexpr u32 VOLUME_ROW_109 = 96;
inline constexpr u32 DRIVE_DATA_AT_109 = 6248;
inline constexpr u32 RECORD_105_BYTES = 5848;
inline constexpr u32 VOLUME_ROW_105 = 64;
inline constexpr u32 VOLUME_DATA_AT_105 = 88;
inline constexpr u32 DRIVE_DATA_AT_105 = 4184;

// Option bits of PMS_READ (the request's block field).
inline constexpr u32 OPT_CLEAR = 0x100;
inline constexpr u32 OPT_RAW = 0x200;
inline constexpr u32 OPT_FORMAT_109 = 0x400;
inline constexpr u32 OPT_FORMAT_110 = 0x800;  // with OPT_FORMAT_109

// Fixed fields, as u32 word indexes.
enum head : u32 {
  H_SAMPLE_INTERVAL,
  H_STRUCTURE_VERSION,
  H_VOLUME_MASK,
  H_PERCENT_BUSY,
  H_COMMAND_COUNT,
  H_COMMAND_LATENCY,
  H_PERCENT_ACTIVE,
  H_LOGICAL_REQUEST_COUNT,
  H_MAX_OUTSTANDING,
  H_FREE_PHYSICAL,
  H_FREE_LOGICAL,
  H_FREE_XBUF,
  H_FREE_LARGEST_XBUF,
  H_FREE_HEAP,
  H_LOCKED_STRIPES,
  H_LOCKED_STRIPE_WAITING,
  H_MAX_DMA_QUEUE,
  H_PERCENT_WAITING_DMA,
  H_TOTAL_LENGTH,
  H_MAX_UNIT_COUNTS,
  H_VOLUME_DATA_AT,
  H_DRIVE_DATA_AT,
  H_FIXED_LENGTH,
  H_CACHED_SECTORS,
  H_DIRTY_QUEUE,
  H_ROW_SIZES,
  H_WORDS
};
static_assert(H_WORDS * 4 == FIXED_BYTES);

// Volume row, as u32 word indexes.
enum volume : u32 {
  V_WRITES,
  V_READS,
  V_QUEUE_DEPTH,
  V_CACHE_HITS,
  V_CACHE_MISSES,
  V_READ_AHEAD_SECTORS,
  V_SECTORS_READ,
  V_SECTORS_WRITTEN,
  V_UNALIGNED_READS,
  V_UNALIGNED_WRITES,
  V_NON_SEQ_READS,
  V_NON_SEQ_WRITES,
  V_READ_LATENCY,
  V_WRITE_LATENCY,
  V_MAX_READ_LATENCY,
  V_MAX_WRITE_LATENCY,
  V_POSTED_WRITES,
  V_FLUSH_REQUESTS,
  V_SECTORS_FLUSHED,
  V_FLAGS,
  V_FLUSH_READ_FILLS,
  V_COALESCED,
  V_READ_BY_SIZE = 24,
  V_WRITE_BY_SIZE = 36,
  V_READ_BY_ZONE = 48,
  V_WRITE_BY_ZONE = 64,
  V_WORDS = 80
};
static_assert(V_WORDS * 4 == VOLUME_ROW);
inline constexpr u32 SIZE_BUCKETS = 12;
inline constexpr u32 ZONES = 16;

// Drive row, as u32 word indexes.
enum drive : u32 {
  D_READS,
  D_WRITES,
  D_MAX_QUEUE_DEPTH,
  D_LATENCY,
  D_MAX_LATENCY,
  D_MAX_WAIT_BETWEEN_COMPLETIONS,
  D_FLAGS,
  D_WORDS = 13
};
static_assert(D_WORDS * 4 == DRIVE_ROW);

// Size bucket of a request of n blocks: the bit length of n - 1, at most 11.
constexpr u32 size_bucket(u32 blocks) {
  u32 n = blocks ? blocks - 1 : 0, bits = 0;
  while (n) {
    ++bits;
    n >>= 1;
  }
  return bits < SIZE_BUCKETS ? bits : SIZE_BUCKETS - 1;
}
// Zone shift of a volume: the bit length of its block count less 4 (16 zones at most).
constexpr u32 zone_shift(u64 blocks) {
  u32 bits = 0;
  while (blocks) {
    ++bits;
    blocks >>= 1;
  }
  return bits > 4 ? bits - 4 : 0;
}
}  // namespace pms

// The entries of diag_io (io/periodic_sampling.h) and the host's three commands.
void pms_count_logicals(const logical_request* request);
void pms_calculate_logical_latency(const logical_request* request);
void pms_count_physical(u32 drive, u8 opcode, u32 outstanding);
void pms_timer_tick();
void pms_count_cache(u32 unit, u32 item, u32 amount);
u32 pms_start();
void pms_stop();
u32 pms_read_record(u8* out, u32 options);
void pms_clear();
// The start-up state: not collecting, everything zero (part resets).
void pms_reset();

// The busy percentage of a record: not measured on this platform, always all ones.
u32 pms_calculate_percent_busy(const u8* record);
// The console's dump: the record as the live counters hold it (format 110, sums not averaged,
// nothing cleared) field by field; answers the busy percentage.
u32 dump_pms_record();

// The write cache's state: the cache record `cache`, the line table with its usage bytes, the
// hash sets, the read and virtual LRU lists, the per-volume records, and the memory the lines
// live in (the backed region with its configuration and line-status areas, and the read-cache
// region).
//
// Lines are 16 KiB, 32 blocks of one volume. Line indices run over one table: the write lines
// first, then the read lines, then 128 virtual lines that own no memory.
//
// Locking: every field changes under mrv_lock (or in PARSE while the cache is drained).
#pragma once

#include <cstddef>

#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/lreq_cache.h"
#include "kernel/types.h"

struct logical_request;
struct dirty_queue_node;

inline constexpr u32 CACHE_LINE_BLOCKS = 32;
inline constexpr u32 CACHE_LINE_SHIFT = 5;
inline constexpr u32 CACHE_LINE_BYTES = 16384;
inline constexpr u32 CACHE_BLOCK_BYTES = 512;
inline constexpr u32 CACHE_LINES_PER_MIB = 64;
inline constexpr u32 CACHE_VIRTUAL_LINES = 128;
inline constexpr u32 CACHE_VOLUMES = 64;
inline constexpr u8 CACHE_NO_VOLUME = 64;
inline constexpr u32 CACHE_NO_LINE = 0xFFFFFFFFu;
inline constexpr u64 CACHE_NO_TAG = ~0ull;
inline constexpr u16 CACHE_NO_SET = 0xFFFF;
inline constexpr u32 CACHE_SETS = 32768;
inline constexpr u32 CACHE_SET_MASK = 0x7FFF;
inline constexpr u32 CACHE_HASH_ARRAYS = 4;
inline constexpr u32 CACHE_FREE_STACK = 2730;
inline constexpr u32 CACHE_PRIORITY_RING = 512;
inline constexpr u32 CACHE_WAIT_REASONS = 4;
inline constexpr u32 CACHE_SIGNAL_LIST = LREQ_CACHE_LINES + 1;
inline constexpr u32 CACHE_FLUSH_RUN_MAX = 992;
inline constexpr u32 CACHE_FLUSH_DEPTH_LEVELS = 16;

// The configuration area takes the first 2,048 bytes of the metadata; the line-status area
// follows with one 12-byte entry per line.
inline constexpr u32 CACHE_CONFIG_AREA_BYTES = 2048;
inline constexpr u32 CACHE_STATUS_ENTRY_BYTES = 12;
// An entry's first eight bytes: the tag in bits 0-55, the volume in bits 56-63.
inline constexpr u64 CACHE_STATUS_TAG_BITS = (1ull << 56) - 1;
inline constexpr u32 CACHE_STATUS_VOLUME_SHIFT = 56;

// The controller's cache flags in the RIS (byte 4620): configured, a disable reason persisted
// (at 4621), configured while backup power was not charged, and bit 3.
inline constexpr u8 RIS_CACHE_CONFIGURED = 0x01;
inline constexpr u8 RIS_CACHE_REASON_PERSISTED = 0x02;
inline constexpr u8 RIS_CACHE_UNCHARGED = 0x04;
inline constexpr u8 RIS_CACHE_FLAG_BIT3 = 0x08;
// Of the controller's cache words from record byte 4608: the write MiB (4612), the read MiB.
inline constexpr u32 RIS_CACHE_WORD_WRITE = 2;
inline constexpr u32 RIS_CACHE_WORD_READ = 3;

// Usage bits (one byte per line).
inline constexpr u8 USAGE_LOCKED = 0x01;
inline constexpr u8 USAGE_R_LOCK = 0x02;
inline constexpr u8 USAGE_F_LOCK = 0x04;
inline constexpr u8 USAGE_DIRTY = 0x08;
inline constexpr u8 USAGE_STUCK = 0x10;
inline constexpr u8 USAGE_ECC_ERR = 0x20;
inline constexpr u8 USAGE_DMA_WR = 0x40;
inline constexpr u8 USAGE_DMA_RD = 0x80;
inline constexpr u8 USAGE_BUSY_FOR_FLUSH = 0x47;

// Line flags.
inline constexpr u8 LINE_F_SKIPPED = 0x01;
inline constexpr u8 LINE_PRIORITY = 0x02;
inline constexpr u8 LINE_NO_NEW_WRT = 0x04;
inline constexpr u8 LINE_FRD_PEND = 0x08;
inline constexpr u8 LINE_F_RD_ERR = 0x10;
inline constexpr u8 LINE_LP_DIRTY = 0x20;

// Wait-status bits: (1 << r) a task waits inline for reason r, (0x100 << r) requests are queued.
inline constexpr u32 WAIT_INLINE_BASE = 0x1;
inline constexpr u32 WAIT_QUEUED_BASE = 0x100;
inline constexpr u32 WAIT_FLUSH = 0;
inline constexpr u32 WAIT_FILL = 1;
inline constexpr u32 WAIT_DMA = 2;
inline constexpr u32 WAIT_SPACE = 3;

// Allocation kinds.
inline constexpr u32 ALLOC_READ = 0;
inline constexpr u32 ALLOC_WRITE = 1;
inline constexpr u32 ALLOC_VIRTUAL = 2;
inline constexpr u32 ALLOC_DONE = 1;
inline constexpr u32 ALLOC_NO_SPACE = 2;

// Requests re-executed from a retry list carry this request-type bit.
inline constexpr u32 LREQ_TYPE_CACHE_RETRIED = 0x20;
inline constexpr u32 LREQ_TYPE_FLUSH_RETRY = 0x08;

// A per-block mask of a line: block 0 in bit 31, block 31 in bit 0.
constexpr u32 block_mask(u32 offset, u32 count) {
  if (count == 0 || offset >= CACHE_LINE_BLOCKS) return 0;
  if (count > CACHE_LINE_BLOCKS - offset) count = CACHE_LINE_BLOCKS - offset;
  const u32 run = count == 32 ? 0xFFFFFFFFu : ((1u << count) - 1u);
  return run << (CACHE_LINE_BLOCKS - offset - count);
}

struct cache_line {
  u64 tag;
  u8 volume;
  u8 flags;
  u8 ecc_count;
  u8 seq_written;
  u16 set;
  u8 ra_ref_count;
  u8 limit_count;
  u32 valid_mask;
  u32 dirty_mask;
  u32 new_dirt_mask;
  u32 invalid_mask;
  u32 chain_prev;
  u32 chain_next;
  u32 set_prev;
  u32 set_next;
  u32 lru_prev;
  u32 lru_next;
  u32 write_time;
  u16 dma_read_count;
  u16 dma_write_count;
  u32 dq_prev;
  u32 dq_next;
  dirty_queue_node* dq_node;
  u8 waiter_counts[CACHE_WAIT_REASONS];
};
static_assert(sizeof(cache_line) == 88);
static_assert(offsetof(cache_line, dq_node) == 72);

struct cache_volume {
  u8 caching_off;
  u8 ssd_volume;
  u8 parity_volume;
  u8 primary_drives;
  u32 dq_head;
  u32 dq_tail;
  u32 simple_dq_len;
  u32 sorted_dq_len;
  u8 active;
  u32 last_write_time;
  u16 retry_q_len;
  logical_request* write_wait_head;
  logical_request* write_wait_tail;
  u32 flush_run_lines;
  u16 strip_line_mask;
  u16 flush_reqs;
  u32 acc_flush_lat;
  u16 flush_depth_table[CACHE_FLUSH_DEPTH_LEVELS][2];
  u32 disable_DPW;
  u32 dpw_step;
  u32 seq_w_trend;
  u32 last_written_line;
  u8 bypass_seq_writes;
  u16 queue_boundary_weight;
  u64 last_write_end;
};

// A fill's keeping of its host request's scatter-gather list while the list points at the lines.
inline constexpr u32 CACHE_FILL_SLOTS = 32;
struct fill_save_slot {
  u8 in_use;
  u8 controller_data;  // the request's own controller-data mark, given back with the list
  u32 sg_count;
  sg_descriptor* sg;
  sg_descriptor inline_elements[LREQ_SG_INLINE];
};

struct cache_reason_list {
  logical_request* head;
  logical_request* tail;
};

struct cache_record {
  // Switches.
  u8 enabled;
  u8 invalidate_pending;
  u8 valid_data_held;
  u8 tables_allocated;
  u8 read_cache_present;
  u8 write_cache_present;
  u8 powerup_flush_needed;
  u8 bkgnd_using_cache_ram;
  u8 ecc_retire_pending;
  u8 cache_memory_error;
  u8 write_suspend;
  u8 waiting_for_bufs_to_flush;
  // Work in flight.
  u16 flush_write_reqs_pending;
  u16 flush_read_reqs_pending;
  u16 dma_requests_pending;
  u32 read_ahead_reqs_pending;
  // Tables.
  cache_line* table;
  u8* usage;
  u32* hash_heads[CACHE_HASH_ARRAYS];
  dirty_queue_node* dq_pool;
  u32* free_line_stack;
  u32 clean_line_list_index;
  u32 scan_base;  // usage-scan range over the write lines, as line indices
  u32 scan_end;
  u32 scan_pos;
  // Line counts and ranges.
  u32 total_cache_lines;
  u32 num_real_cache_lines;
  u32 num_write_cache_lines;
  u32 first_write_line;
  u32 last_write_line;
  u32 available_write_lines;
  u32 simple_dirty_list_length;
  u32 vol_max_write_cache_lines;
  u32 num_read_cache_lines;
  u32 available_read_lines;
  u32 first_read_line;
  u32 last_read_line;
  u32 read_lru_head;
  u32 read_lru_tail;
  u32 num_virtual_lines;
  u32 first_virtual_line;
  u32 last_virtual_line;
  u32 virt_lru_head;
  u32 virt_lru_tail;
  u32 reserved_lines;
  u32 reserved_first;
  u32 reserved_last;
  u32 first_backed_write_line;
  cache_volume volumes[CACHE_VOLUMES];
  // Flush state the queue and the retry lists share.
  u32 last_pwrite_configured_unit;
  u8 flush_hold;
  u8 flush_task_sleeping;
  u8 letting_flush_run;
  u8 priority_taken;
  u8 shift;
  u32 lines_perm_locked;
  u32 priority_flush_line_busy;
  u32 priority_head;
  u32 priority_tail;
  u32 priority_ring[CACHE_PRIORITY_RING];
  u32 alloc_scratch[LREQ_CACHE_LINES];
  logical_request* flush_retry_head;
  logical_request* flush_retry_tail;
  u32 dq_round_robin;
  // The flush task's: a choice of line is being made; runs held off for more data, sleeps after
  // fruitless choices, failed flush writes.
  u8 next_line_in_progress;
  u32 abandoned_flush_count;
  u32 flush_sleep_count_total;
  u32 flush_fatal_error_count;
  // Retry state.
  u32 task_wait_status;
  u8 retries_ready;
  u8 write_waiter_rr;
  cache_reason_list reason_lists[3];
  u16 wait_counts[CACHE_WAIT_REASONS];
  u32 retry_wait_total[CACHE_WAIT_REASONS];
  cache_reason_list ready_list;
  u32 ready_queue_depth;
  u32 readied_total;
  u32 dispatched_total;
  u32 inline_wait_line;
  u32 inline_wait_total[CACHE_WAIT_REASONS];
  u32 signal_list[CACHE_SIGNAL_LIST];
  // Read fills.
  u32 deep_read_ahead_total;
  u32 read_ahead_fatal_err_count;
  u8 fill_slot_wait;
  fill_save_slot fill_slots[CACHE_FILL_SLOTS];
  // Restart and status.
  u32 ecc_lines_removed;
  u16 disable_reason;
  u8 mem_read_error;   // a fatal cache memory error was seen (reason 17)
  u8 mem_write_error;  // the start-up memory test failed (reason 18)
  u8 mem_test_running;
  u8 too_many_ecc_lines;
  u32 dirtyq_flush_unsorted;
  u32 dirtyq_flush_sorted;
  // Posted-write control: the dirty data in cache memory belongs to another configuration.
  u8 wrong_configuration_signature;
  // Host reads and writes through the cache (cache_host.cpp).
  u8 heavy_multi_volume;     // the active volumes have 21 primary drives or more
  u32 active_volume_count;   // volumes written in the last second, or waiting for write space
  u32 flash_flush_total;     // times a posted write let the flush task run first
  u32 read_hits;
  u32 read_misses;
  // Posted-write control: what start-up found in backed memory and the conditions that keep
  // caching off (the stale-configuration mark is the configuration load's cache_stale_configuration).
  u8 cache_started;
  u8 dirty_data_found;
  u8 obsolete_data_discarded;
  u8 lost_data_error;
  u8 lost_data_power;
  // Posted-write control: the conditions that keep caching off.
  u8 component_flash_active;
  u8 host_flush_disable;
  u8 trying_to_config;
  u8 use_persisted_reason;
  u8 write_size_changed;
  u8 persisted_reason_19;
};
// The write cache's record (the HAL's `cache` holds only the FLUSH event and the PIC mark).
extern cache_record wcache;

// Where the lines live. Set from the HAL's cache-memory globals by the pre-initialisation; tests
// point them at a synthetic region.
struct cache_memory_map {
  u8* backed_start;  // cache-memory start: line i at + i × 16 KiB
  u64 backed_bytes;
  u8* read_start;  // read-cache region: read line j at + (j − first read line) × 16 KiB
  u64 read_bytes;
  u8* meta_start;  // configuration area, then the line-status area at + 2,048
  u64 meta_bytes;
  u32 cache_size_MiB;  // backed + read-cache MiB
  u32 write_MiB;       // backed MiB
};
extern cache_memory_map cache_mem;

// Sizes the line counts from the memory map (the real lines and the reserved metadata lines).
void cache_size_from_memory();

// ---- layout -------------------------------------------------------------------------------
u32 initialize_cache(u16 read_MiB, u16 write_MiB, u32 off_low, u32 off_high);
u32 fill_lreq_cache_info(logical_request* request);
bool reserved_region(u32 line);
bool is_write_line(u32 line);
bool is_read_line(u32 line);
bool is_virtual_line(u32 line);
u32 count_real_lines(logical_request* request, u32 from, u32 n);
u32 count_write_lines(logical_request* request, u32 n);
u32 count_battery_backed_lines(logical_request* request, u32 n);
bool is_read_cache_addr(const void* address);
bool unit_hogging_write_cache(const cache_volume& v);
// The address of a block of a line's data (null for a virtual line or outside the memory).
u8* cache_line_address(u32 line, u32 offset, bool flush);

// ---- lookup, allocation, invalidation -----------------------------------------------------
u16 cache_set_of(u32 volume, u64 tag);
u32 find_line_in_set(u16 set, u64 tag, u8 volume);
void move_line_to_new_set(u32 line, u16 set);
u32 check_lines_in_cache(logical_request* request, u32 from, u32 n);
void unlock_cache_lines(logical_request* request, u32 n);
void set_read_lock(logical_request* request);
u32 cache_allocate_lines(logical_request* request, u32 present, u32 n, u32 kind);
u32 alloc_write_line();
void create_virt_entry_after_this_lreq(logical_request* request);
void move_to_mru(u32 line);
void move_to_lru_head(u32 line);
void track_ecc_errors(u32 line);
void remove_lines_from_use();
u32 invalidate_cache_line(u32 line);
void invalidate_cache_for_volume(u32 volume);
void invalidate_cache();
void pre_invalidate_cache(u32 volume);
void invalidate_cache_for_all_failed_volumes();
// 1 when no line stays held after failed flushes.
u32 invalidate_cache_pre_config();
// 0 when lines with failed flushes remain in the range after one reset, else 1 once every line
// of the range is clean and idle (a write's idle lines are dropped).
u32 invalidate_cache_for_big_request(logical_request* request, u32 n);
void reset_flush_errors();
// Byte offset of the lent area in the backed memory (its block count through `blocks`), or all
// ones when the cache cannot lend now.
u64 allocate_cache_ram(u32* blocks);
void free_cache_ram();
// Updates the posted-write status after a change of the retirement count; set by the
// posted-write control, the default does nothing.
extern void (*cache_update_status_hook)();

// ---- backed line status -------------------------------------------------------------------
// Entry i of the status area, in controller byte order. False when the entry lies outside the
// metadata region.
bool backed_status_read(u32 line, u64* tag_word, u32* dirty_mask);
// A new tag for a line: the dirty mask goes to 0 before the tag word changes, then the mask.
void backed_status_set_tag(u32 line, u64 tag, u8 volume, u32 dirty_mask);
void backed_status_set_mask(u32 line, u32 dirty_mask);
void backed_status_zero(u32 line);
// Zeroes every entry of the status area (a re-layout of the cache).
void backed_status_zero_all();
u32 backed_status_entries();
// Whether an entry of the line-status area describes dirty data of a write line.
bool backed_status_describes_dirty_data();
// Completion bookkeeping of a transfer between the host and the request's lines.
void cache_dma_complete(logical_request* request);

// ---- resets -------------------------------------------------------------------------------
// Frees the tables and zeroes the record (per-part reset of tests and unload).
void cache_state_reset();

// The field tables of the performance-statistics record in its largest form (format 110): the
// fixed fields, then 64 volume rows of 320 bytes from byte 104 and 32 drive rows of 52 bytes from
// byte 20,584; every field a little-endian u32. The host's "bmic" console command prints a
// PMS_READ reply with them and diagnostics dump the live record with them.
//
// Locking: none (constant tables).
#pragma once

#include "firmware/runtime/dumper.h"

#define PMS_U32(name, at) {name, 1, 4, at, nullptr}
#define PMS_U32S(name, at, n) {name, n, 4, at, nullptr}

inline constexpr field_desc_record pms_vol_fields[] = {
    PMS_U32("VOL_logical_writes", 0),
    PMS_U32("VOL_logical_reads", 4),
    PMS_U32("VOL_ave_queue_depth", 8),
    PMS_U32("VOL_cache_hits", 12),
    PMS_U32("VOL_cache_misses", 16),
    PMS_U32("VOL_read_ahead_sector_count", 20),
    PMS_U32("VOL_sectors_read", 24),
    PMS_U32("VOL_sectors_written", 28),
    PMS_U32("VOL_unaligned_reads", 32),
    PMS_U32("VOL_unaligned_writes", 36),
    PMS_U32("VOL_non_seq_reads", 40),
    PMS_U32("VOL_non_seq_writes", 44),
    PMS_U32("VOL_avg_read_latency", 48),
    PMS_U32("VOL_avg_write_latency", 52),
    PMS_U32("VOL_max_read_latency", 56),
    PMS_U32("VOL_max_write_latency", 60),
    PMS_U32("VOL_posted_writes", 64),
    PMS_U32("VOL_flush_requests", 68),
    PMS_U32("VOL_sectors_flushed", 72),
    PMS_U32("VOL_flags", 76),
    PMS_U32("VOL_flush_read_fills", 80),
    PMS_U32("VOL_coalesced_reqs", 84),
    PMS_U32S("VOL_read_reqs_by_size", 96, 12),
    PMS_U32S("VOL_write_reqs_by_size", 144, 12),
    PMS_U32S("VOL_read_reqs_by_lba_zone", 192, 16),
    PMS_U32S("VOL_write_reqs_by_lba_zone", 256, 16),
    {nullptr, 0, 0, 0, nullptr},
};

inline constexpr field_desc_record pms_phys_fields[] = {
    PMS_U32("PHYS_read_requests", 0),
    PMS_U32("PHYS_write_requests", 4),
    PMS_U32("PHYS_max_queue_depth", 8),
    PMS_U32("PHYS_avg_request_latency", 12),
    PMS_U32("PHYS_max_request_latency", 16),
    PMS_U32("PHYS_max_wait_betw_cmpl", 20),
    PMS_U32("PHYS_flags", 24),
    {nullptr, 0, 0, 0, nullptr},
};

inline constexpr field_desc_record pms_fields[] = {
    PMS_U32("sample_interval", 0),
    PMS_U32("structure_version", 4),
    PMS_U32("volume_mask", 8),
    PMS_U32("percent_busy", 12),
    PMS_U32("command_count", 16),
    PMS_U32("command_latency", 20),
    PMS_U32("percent_active", 24),
    PMS_U32("logical_request_count", 28),
    PMS_U32("max_outstanding_comm_lists", 32),
    PMS_U32("free_physical_reqs", 36),
    PMS_U32("free_logical_reqs", 40),
    PMS_U32("free_total_xbuf_sectors", 44),
    PMS_U32("free_largest_xbuf_sectors", 48),
    PMS_U32("free_total_heap_space", 52),
    PMS_U32("locked_stripes", 56),
    PMS_U32("locked_stripe_waiting", 60),
    PMS_U32("max_dma_xfer_queue_depth", 64),
    PMS_U32("percent_waiting_for_dma", 68),
    PMS_U32("total_structure_length", 72),
    PMS_U32("max_unit_counts", 76),
    PMS_U32("offset_to_volume_data", 80),
    PMS_U32("offset_to_physical_data", 84),
    PMS_U32("fixed_fields_length", 88),
    PMS_U32("cached_sectors", 92),
    PMS_U32("dirty_queue_length", 96),
    PMS_U32("row_sizes", 100),
    {"VolumeData", 64, 320, 104, pms_vol_fields},
    {"PhysicalDriveData", 32, 52, 20584, pms_phys_fields},
    {nullptr, 0, 0, 0, nullptr},
};

#undef PMS_U32
#undef PMS_U32S

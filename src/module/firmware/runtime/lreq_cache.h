// The write cache's working fields of a logical request: the lines a volume request spans, the
// saved host range of a fill, and its place on the cache's wait lists. Only the write cache
// reads or writes them.
#pragma once

#include "kernel/types.h"

struct logical_request;

inline constexpr u32 LREQ_CACHE_LINES = 68;

struct lreq_cache_fields {
  u64 tag;  // block >> 5
  u16 set;
  u32 first_line;
  u32 line_count;
  u32 lines[LREQ_CACHE_LINES];  // line index per spanned line; all ones = not in cache
  u8 block_offset;              // block & 31
  u32 wait_line;
  u8 wait_reasons;
  u64 saved_block;
  u32 saved_count;
  u32 saved_line_count;
  u8 saved_offset;
  u8 fill_slot;
  logical_request* child;
  logical_request* next;  // list link on the cache's wait lists
  u32 start_time;
};

// The black box's tables: the code descriptors (one row per class selector, an entry per record
// kind), the field descriptors (one row per record, an entry per field), and the map from a host
// event's class, subclass and detail to its descriptor ID (the row number from 1) and severity.
#pragma once

#include "kernel/types.h"

namespace bb {
inline constexpr u8 KIND_CODE = 0x86;   // a code descriptor: names a record
inline constexpr u8 KIND_FIELD = 0x8E;  // a field descriptor: names a field
inline constexpr u8 CLASS_FIRMWARE = 0x30;
inline constexpr u8 CLASS_POLLED = 0x08;

struct entry {
  u8 kind, record_id, field, value_type, size, count;
  const char* name;
};
struct table_row {
  u8 class_selector, record_id;
  const entry* entries;
  u32 count;
};
inline constexpr u32 CODE_ROWS = 2;
inline constexpr u32 FIELD_ROWS = 26;
extern const table_row code_rows[CODE_ROWS];
extern const table_row field_rows[FIELD_ROWS];

inline constexpr u8 SEVERITY_CRITICAL = 11;
inline constexpr u8 SEVERITY_NON_CRITICAL = 12;
inline constexpr u8 SEVERITY_INFORMATIONAL = 13;
struct host_event_row {
  u8 event_class, subclass;
  u16 detail;
  u8 severity;
};
inline constexpr u32 HOST_EVENT_ROWS = 132;
extern const host_event_row host_event_map[HOST_EVENT_ROWS];
}  // namespace bb

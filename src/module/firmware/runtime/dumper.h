// Field-description tables and the generic structure dumper, with the hex and string dumps.
//
// A table is an array of rows ended by a row whose name is null or whose width is 0. Element i
// of a row lies at offset + i x width in the record. All output goes through UART_Print.
#pragma once

#include "kernel/types.h"

struct field_desc_record {
  const char* name;
  u16 count;  // 0 skips the row
  u32 width;  // 0 ends the table
  u32 offset;
  const field_desc_record* sub_table;
};

// dump_hex flags.
inline constexpr u32 DUMP_HEX_ADDRESS = 0x01;
inline constexpr u32 DUMP_HEX_OFFSET = 0x02;
inline constexpr u32 DUMP_HEX_OFFSET_PLUS = 0x04;  // offset + (flags >> 8)
inline constexpr u32 DUMP_HEX_NO_CHARS = 0x08;
inline constexpr u32 DUMP_HEX_U16 = 0x10;
inline constexpr u32 DUMP_HEX_U32 = 0x20;
inline constexpr u32 DUMP_HEX_U64 = 0x40;
inline constexpr u32 DUMP_STRING_PIECE = 80;

void dump_data_struct(const void* record, u32 length, const field_desc_record* table, u32 depth,
                      u8 swap);
void dump_data_field(const void* element, u32 width, u8 swap_enable, u8 swap);
void dump_hex(const void* bytes, u32 length, u32 flags);
void memdump(const void* bytes, u32 length);
void dump_string(const char* text, u32 length);

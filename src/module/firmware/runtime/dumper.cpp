// The structure dumper and the low-level dumps.
#include "firmware/runtime/dumper.h"

#include <cstring>

#include "firmware/runtime/console.h"
#include "firmware/runtime/print.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 HEX_LINE = 16;
constexpr u32 FIELD_HEX_LINE_BREAK = 16;

bool table_ended(const field_desc_record& row) { return row.name == nullptr || row.width == 0; }

bool all_zero(const u8* p, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

void print_indent(u32 depth) {
  for (u32 i = 0; i < depth; ++i) UART_Print(0, "  ");
}

u64 read_native(const u8* p, u32 width) {
  u64 v = 0;
  std::memcpy(&v, p, width);
  return v;
}

}  // namespace

void dump_data_field(const void* element, u32 width, u8 swap_enable, u8 swap) {
  const auto* p = static_cast<const u8*>(element);
  const bool reverse = swap_enable != 0 && swap != 0;
  switch (width) {
    case 1:
      UART_Print(0, "0x%02X       = %u\n", p[0], p[0]);
      return;
    case 2: {
      u16 v = zbytes::le16(p);
      if (reverse) v = __builtin_bswap16(v);
      UART_Print(0, "0x%04X     = %u\n", v, v);
      return;
    }
    case 4: {
      u32 v = zbytes::le32(p);
      if (reverse) v = __builtin_bswap32(v);
      UART_Print(0, "0x%08X = %u\n", v, v);
      return;
    }
    case 8: {
      u64 v = zbytes::le64(p);
      if (reverse) v = __builtin_bswap64(v);
      UART_Print(0, "0x%016llX = %llu\n", static_cast<unsigned long long>(v),
                 static_cast<unsigned long long>(v));
      return;
    }
    default:
      if (width > FIELD_HEX_LINE_BREAK) UART_Print(0, "\n");
      dump_hex(element, width, 0);
      return;
  }
}

void dump_data_struct(const void* record, u32 length, const field_desc_record* table, u32 depth,
                      u8 swap) {
  if (!record || !table) return;
  const auto* base = static_cast<const u8*>(record);
  for (const field_desc_record* row = table; !table_ended(*row); ++row) {
    for (u32 i = 0; i < row->count; ++i) {
      if (cli_runtime.cli_check_break_requested()) return;
      const u64 at = static_cast<u64>(row->offset) + static_cast<u64>(i) * row->width;
      if (at + row->width > length) {
        UART_Print(0, "**End of buffer**\n");
        break;
      }
      const u8* element = base + at;
      if (row->sub_table) {
        if (all_zero(element, row->width)) continue;
        print_indent(depth);
        if (row->count == 1) {
          UART_Print(0, "  %s:\n", row->name);
        } else {
          UART_Print(0, "  %s index 0x%X (%u):\n", row->name, i, i);
        }
        dump_data_struct(element, row->width, row->sub_table, depth + 1, swap);
      } else if (row->count == 1) {
        print_indent(depth);
        UART_Print(0, "  %-33s= ", row->name);
        dump_data_field(element, row->width, 1, swap);
      } else {
        if (all_zero(element, row->width)) continue;
        print_indent(depth);
        UART_Print(0, "  %-27s[%3u] = ", row->name, i);
        dump_data_field(element, row->width, 1, swap);
      }
    }
  }
}

void dump_hex(const void* bytes, u32 length, u32 flags) {
  if (!bytes || length == 0) return;
  const auto* p = static_cast<const u8*>(bytes);
  u32 unit = 1;
  if (flags & DUMP_HEX_U16)
    unit = 2;
  else if (flags & DUMP_HEX_U32)
    unit = 4;
  else if (flags & DUMP_HEX_U64)
    unit = 8;
  const bool chars = unit == 1 && !(flags & DUMP_HEX_NO_CHARS);

  for (u32 line = 0; line < length; line += HEX_LINE) {
    if (flags & DUMP_HEX_ADDRESS) {
      UART_Print(0, " 0x%04X: ", static_cast<u32>(reinterpret_cast<uintptr_t>(p + line)));
    } else if (flags & DUMP_HEX_OFFSET_PLUS) {
      UART_Print(0, " 0x%04X: ", line + (flags >> 8));
    } else if (flags & DUMP_HEX_OFFSET) {
      UART_Print(0, " 0x%04X: ", line);
    }
    const u32 line_end = length - line < HEX_LINE ? length : line + HEX_LINE;
    for (u32 at = line; at < line_end; at += unit) {
      if (at + unit > length) break;  // a partial unit at the end is not read past the buffer
      switch (unit) {
        case 2:
          UART_Print(0, "%04X ", static_cast<u32>(read_native(p + at, 2)));
          break;
        case 4:
          UART_Print(0, "%08X ", static_cast<u32>(read_native(p + at, 4)));
          break;
        case 8:
          UART_Print(0, "%016llX ", static_cast<unsigned long long>(read_native(p + at, 8)));
          break;
        default:
          UART_Print(0, "%02X ", p[at]);
          break;
      }
      if (cli_runtime.cli_check_break_requested()) return;
    }
    if (chars) {
      for (u32 pad = line_end - line; pad < HEX_LINE; ++pad) UART_Print(0, "   ");
      char text[HEX_LINE + 1] = {};
      for (u32 at = line; at < line_end; ++at) {
        text[at - line] = (p[at] >= 32 && p[at] <= 126) ? static_cast<char>(p[at]) : '.';
      }
      UART_Print(0, " %s\n", text);
    } else {
      UART_Print(0, "\n");
    }
  }
}

void memdump(const void* bytes, u32 length) {
  if (!bytes || length == 0) return;
  const auto* p = static_cast<const u8*>(bytes);
  for (u32 i = 0; i < length; ++i) {
    if (i % HEX_LINE == 0) {
      if (i) UART_Print(0, "\n");
      UART_Print(0, "%08X:", static_cast<u32>(reinterpret_cast<uintptr_t>(p + i)));
    }
    UART_Print(0, " %02X", p[i]);
  }
  UART_Print(0, "\n");
}

void dump_string(const char* text, u32 length) {
  if (!text) return;
  for (u32 at = 0; at < length; at += DUMP_STRING_PIECE) {
    if (at && cli_runtime.cli_check_break_requested()) return;
    const u32 n = length - at < DUMP_STRING_PIECE ? length - at : DUMP_STRING_PIECE;
    UART_Print(0, "%.*s", static_cast<int>(n), text + at);
  }
}

// The console's memory inspection: "mem_dump" and "mem_dump_dw" over controller memory (only
// inside the firmware's known records), "host_mem_dump" and "host_mem_dump_dw" over host memory
// (through the bridge, which refuses what the host did not map).
#include <algorithm>
#include <cstring>

#include "firmware/cli/cli_console.h"
#include "firmware/hal/hal_init.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"

namespace {

constexpr u32 HOST_PIECE = 64;
constexpr u32 GREP_MAX = 64;
constexpr u32 NEXT_PTR_ALIGN = 4;

struct region {
  u64 start;
  u64 length;
};

bool inside(const region& r, u64 address, u64 length) {
  return r.start != 0 && address >= r.start && length <= r.length &&
         address - r.start <= r.length - length;
}

void dump_at(u64 address, u32 length, bool dwords) {
  dump_hex(reinterpret_cast<const void*>(static_cast<uintptr_t>(address)), length,
           DUMP_HEX_ADDRESS | (dwords ? DUMP_HEX_U32 : 0));
}

void refuse_address(u64 address, u64 length) {
  UART_Print(0, "   0x%llX (len 0x%llX) is not inside a known record\n",
             static_cast<unsigned long long>(address), static_cast<unsigned long long>(length));
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool host_read(u64 host, void* out, u32 length) {
  return HAL_API_Bridge_HostXfer(HAL_HOST_XFER_FROM_HOST, reinterpret_cast<uintptr_t>(out), host,
                                 length) == 0;
}

void host_read_failed(u64 host) {
  UART_Print(0, "   Host memory at 0x%llX cannot be read\n", static_cast<unsigned long long>(host));
}

int host_usage(const char* command) {
  UART_Print(0, "   Usage:  %s <addr64> <len> [grep=word]\n", command);
  return -1;
}

void host_plain_dump(u64 address, u32 length, bool dwords) {
  if (dwords) address &= ~3ull;
  u8 piece[HOST_PIECE];
  for (u32 off = 0; off < length; off += HOST_PIECE) {
    const u32 n = std::min(HOST_PIECE, length - off);
    if (!host_read(address + off, piece, n)) return host_read_failed(address + off);
    dump_hex(piece, n, DUMP_HEX_OFFSET_PLUS | (off << 8) | (dwords ? DUMP_HEX_U32 : 0));
    if (cli_check_break_requested()) return;
  }
}

void host_grep(u64 address, u32 length, const char* word) {
  char pattern[CLI_LINE_SIZE] = {};
  std::strncpy(pattern, word, CLI_LINE_MAX);
  size_t n = std::strlen(pattern);
  if (pattern[0] == '"') {
    // The quote and the word's last character are dropped.
    std::memmove(pattern, pattern + 1, n);
    n = n >= 2 ? n - 2 : 0;
    pattern[n] = '\0';
  }
  for (size_t i = 0; i < n; ++i) pattern[i] = lower(pattern[i]);
  n = std::min<size_t>(n, GREP_MAX);
  pattern[n] = '\0';
  if (length < n) {
    UART_Print(0, "   Search length must be >= grep string length\n");
    return;
  }
  if (n > 0) {
    u8 seen[GREP_MAX];
    for (u64 off = 0; off + n <= length; ++off) {
      if (!host_read(address + off, seen, static_cast<u32>(n))) {
        host_read_failed(address + off);
        break;
      }
      bool match = true;
      for (size_t i = 0; i < n && match; ++i)
        match = lower(static_cast<char>(seen[i])) == pattern[i];
      if (match)
        dump_hex(seen, static_cast<u32>(n), DUMP_HEX_OFFSET_PLUS | (static_cast<u32>(off) << 8));
      if (cli_check_break_requested()) break;
    }
  }
  UART_Print(0, "Search complete\n");
}

}  // namespace

bool cli_known_region(u64 address, u64 length) {
  if (address == 0 || length == 0) return false;
  for (const global_variable& g : global_variables)
    if (inside({reinterpret_cast<uintptr_t>(g.address), g.width}, address, length)) return true;
  for (const global_pointer& g : global_pointers) {
    if (!g.address) continue;
    const u64 slot = reinterpret_cast<uintptr_t>(g.address);
    if (g.indirect) {
      if (inside({slot, sizeof(void*)}, address, length)) return true;
      const void* record = *static_cast<void* const*>(g.address);
      if (inside({reinterpret_cast<uintptr_t>(record), g.length}, address, length)) return true;
    } else if (inside({slot, g.length}, address, length)) {
      return true;
    }
  }
  const region pools[] = {
      {reinterpret_cast<uintptr_t>(physical_pool_start),
       u64{sizeof(physical_request)} * PHYSICAL_POOL_SIZE},
      {reinterpret_cast<uintptr_t>(logical_pool_start),
       u64{sizeof(logical_request)} * LOGICAL_POOL_SIZE},
  };
  for (const region& r : pools)
    if (inside(r, address, length)) return true;
  return false;
}

int cli_mem_dump(int argc, char** argv, u32*) {
  if (argc < 3) {
    UART_Print(0,
               "   Usage:  %s <addr> <len> [next_ptr_offset]\n  (use next_ptr_offset to dump an "
               "entire linked list)\n",
               argc > 0 ? argv[0] : "mem_dump");
    return -1;
  }
  const bool dwords = std::strcmp(argv[0], "mem_dump_dw") == 0;
  const u64 first = aton(argv[1]);
  const u64 length = aton(argv[2]);
  if (length > 0xFFFFFFFFull || !cli_known_region(first, length)) {
    refuse_address(first, length);
    return -1;
  }
  dump_at(first, static_cast<u32>(length), dwords);
  if (argc < 4) return 0;
  const u64 offset = aton(argv[3]);
  UART_Print(0, "  Transversing linked list using next_ptr at the given offset 0x%X\n",
             static_cast<u32>(offset));
  u64 current = first;
  for (u32 number = 2;; ++number) {
    if (cli_check_break_requested()) return 0;
    // The link itself must lie inside a known record before it is read.
    if (offset > ~0ull - current || !cli_known_region(current + offset, sizeof(void*))) {
      refuse_address(current + offset, sizeof(void*));
      return -1;
    }
    u64 next = 0;
    std::memcpy(&next, reinterpret_cast<const void*>(static_cast<uintptr_t>(current + offset)),
                sizeof next);
    if (next == 0 || next == first || (next % NEXT_PTR_ALIGN) != 0) {
      UART_Print(0, "   END OF LIST (maybe)\n");
      return 0;
    }
    UART_Print(0, "   (#%u) NextPtr=0x%llX (+0x%X)\n", number,
               static_cast<unsigned long long>(next), static_cast<u32>(next - current));
    if (!cli_known_region(next, length)) {
      refuse_address(next, length);
      return -1;
    }
    dump_at(next, static_cast<u32>(length), dwords);
    current = next;
  }
}

int cli_host_mem_dump(int argc, char** argv, u32*) {
  const char* command = argc > 0 ? argv[0] : "host_mem_dump";
  if (argc < 3) return host_usage(command);
  const bool dwords = std::strcmp(command, "host_mem_dump_dw") == 0;
  const u64 address = aton(argv[1]);
  const u64 length = aton(argv[2]);
  if (length > 0xFFFFFFFFull) return host_usage(command);
  if (argc == 4) {
    if (std::strncmp(argv[3], "grep=", 5) != 0 || std::strlen(argv[3]) <= 5)
      return host_usage(command);
    host_grep(address, static_cast<u32>(length), argv[3] + 5);
    return 0;
  }
  host_plain_dump(address, static_cast<u32>(length), dwords);
  return 0;
}

// The console's number grammar (aton, atoh), the tables of named global variables and records,
// and the commands over them: "set global", "show globals", "show pointers" and "calc".
#include <cstring>

#include "firmware/cli/cli_console.h"
#include "firmware/hal/cache_tasks.h"
#include "firmware/host/ciss_host.h"
#include "firmware/io/elevator.h"
#include "firmware/io/io_path.h"
#include "firmware/io/io_tasks.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/io/stripe_lock.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/pal/pal.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/mem_manager.h"
#include "firmware/runtime/physical_pool.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_flags.h"
#include "firmware/runtime/xrram.h"

u64 cli_calc_result = 0;
u64 cli_scratch_variable_0 = 0;
u64 cli_scratch_variable_1 = 0;

namespace {

// Counters that the console names but that no engine of this firmware keeps yet (the host
// command count, the pending event request, the stripe-lock structure count, the recovery and
// parity mappers): they read as 0 and a value set stays here.
struct unkept_counters {
  u32 cmds;
  u64 event_notify_request;
  u32 stripe_lock_structures;
  u32 recover_requests_total;
  u32 parity_mapper_requests;
  u32 parity_degraded_read_optimization_hits;
} unkept = {};

// The records that the pointer table names but this firmware does not keep: the shared-memory
// control record and the error task's last failed request.
physical_request* last_failed_request = nullptr;

template <typename T>
void* addr(T& v) {
  return static_cast<void*>(&v);
}

u64 load_width(const void* address, u32 width) {
  if (!address) return 0;
  switch (width) {
    case 1:
      return __atomic_load_n(static_cast<const u8*>(address), __ATOMIC_RELAXED);
    case 2:
      return __atomic_load_n(static_cast<const u16*>(address), __ATOMIC_RELAXED);
    case 8:
      return __atomic_load_n(static_cast<const u64*>(address), __ATOMIC_RELAXED);
    default:
      return __atomic_load_n(static_cast<const u32*>(address), __ATOMIC_RELAXED);
  }
}

bool store_width(void* address, u32 width, u64 v) {
  switch (width) {
    case 1:
      __atomic_store_n(static_cast<u8*>(address), static_cast<u8>(v), __ATOMIC_RELAXED);
      return true;
    case 2:
      __atomic_store_n(static_cast<u16*>(address), static_cast<u16>(v), __ATOMIC_RELAXED);
      return true;
    case 4:
      __atomic_store_n(static_cast<u32*>(address), static_cast<u32>(v), __ATOMIC_RELAXED);
      return true;
    case 8:
      __atomic_store_n(static_cast<u64*>(address), v, __ATOMIC_RELAXED);
      return true;
    default:
      return false;
  }
}

// The value in the structure dumper's field format.
void print_field(u64 v, u32 width) {
  u8 bytes[8] = {};
  for (u32 i = 0; i < 8; ++i) bytes[i] = static_cast<u8>(v >> (8 * i));
  dump_data_field(bytes, width, 0, 0);
}

const global_variable* find_variable(const char* name) {
  for (const global_variable& g : global_variables)
    if (std::strcmp(g.name, name) == 0) return &g;
  return nullptr;
}

const global_pointer* find_pointer(const char* name) {
  for (const global_pointer& g : global_pointers)
    if (std::strcmp(g.name, name) == 0) return &g;
  return nullptr;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_letter(char c) { return c >= 'a' && c <= 'f'; }

// Hexadecimal digits of `text` up to its end or the first 'h'; `quoted` names the word in the
// messages.
u64 read_hex(const char* text, const char* quoted) {
  constexpr u64 TOP_NIBBLE = 0xFull << 60;
  u64 v = 0;
  for (const char* p = text; *p && *p != 'h'; ++p) {
    u64 digit;
    if (is_digit(*p))
      digit = static_cast<u64>(*p - '0');
    else if (is_hex_letter(*p))
      digit = static_cast<u64>(*p - 'a' + 10);
    else {
      UART_Print(0, "(hex value '%s' treated as 0)\n", quoted);
      return 0;
    }
    if (v & TOP_NIBBLE) {
      UART_Print(0, "(hex value '%s' too large, treating as 0)\n", quoted);
      return 0;
    }
    v = (v << 4) | digit;
  }
  return v;
}

u64 read_decimal(const char* text) {
  constexpr u64 MAX = ~0ull;
  u64 v = 0;
  for (const char* p = text; *p; ++p) {
    if (is_hex_letter(*p)) return read_hex(text, text);
    if (!is_digit(*p)) {
      UART_Print(0, "(invalid numeric value '%s' treated as 0)\n", text);
      return 0;
    }
    const u64 digit = static_cast<u64>(*p - '0');
    // Checked against the next step as a whole, so that no value wraps past 2^64 - 1.
    if (v > (MAX - digit) / 10) {
      UART_Print(0, "(decimal value '%s' too large, treating as 0)\n", text);
      return 0;
    }
    v = v * 10 + digit;
  }
  return v;
}

// Fifteen-bit draws mixed with the low-precision timer, as the background's generator does.
u64 rand64() {
  u64 v = 0;
  for (int i = 0; i < 5; ++i) {
    v = (v << 15) ^ (static_cast<u64>(fw::rand()) & 0x7FFF) ^ HAL_API_Timer_ReadLPTimer();
  }
  return v ^ (static_cast<u64>(OS_time_get()) << 32);
}

bool all_digits(const char* s, size_t n) {
  if (std::strlen(s) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!is_digit(s[i])) return false;
  return true;
}

}  // namespace

const global_variable global_variables[cli_num_global_variables] = {
    {"performant_mode", addr(PerformantMode), 1},
    {"leds_save", addr(leds_save), 4},
    {"diags_options", addr(RunFlags.diags_options), 4},
    {"lockup_code", addr(current_lockup_code), 4},
    {"lockup_detail", addr(current_lockup_detail), 4},
    {"cmds", addr(unkept.cmds), 4},
    {"logical_io_submitted", addr(ParseVars.logical_io_submitted), 4},
    {"logical_io_completed", addr(ParseVars.logical_io_completed), 4},
    {"event_notify_request", addr(unkept.event_notify_request), 8},
    {"active_host_read_count", addr(CompletionVars.active_host_read_count), 4},
    {"active_write_thru_count", addr(CompletionVars.active_write_thru_count), 4},
    {"physicals_outstanding", addr(PalIoVars.physicals_outstanding), 4},
    {"sas_io_is_halted", addr(PalIoVars.sas_io_is_halted), 1},
    {"driver_disabled", addr(PalIoVars.driver_disabled), 1},
    {"locked_stripes", addr(StripeLockVars.locked_stripes), 4},
    {"locked_stripe_waiting", addr(StripeLockVars.locked_stripe_waiting), 4},
    {"stripe_lock_fairness_c1", addr(StripeLockVars.stripe_lock_fairness_counter1), 4},
    {"stripe_lock_fairness_c2", addr(StripeLockVars.stripe_lock_fairness_counter2), 4},
    {"stripe_lock_structures", addr(unkept.stripe_lock_structures), 4},
    {"recover_requests_total", addr(unkept.recover_requests_total), 4},
    {"total_logical_retries", addr(total_logical_retries), 4},
    {"pms_running", addr(RunFlags.pms_running), 1},
    {"parity_mapper_requests", addr(unkept.parity_mapper_requests), 4},
    {"par-degrad-rd-opt-hits", addr(unkept.parity_degraded_read_optimization_hits), 4},
    {"priority_lpr_lock_wait", addr(ElevatorVars.prioritized_lp_reqs_lock_wait), 4},
    {"priority_lpr_ca_retry", addr(ElevatorVars.prioritized_lp_reqs_cache_retry), 4},
    {"total_flush_lgcl_retries", addr(total_flush_logical_retries), 4},
    {"alloc_xrram_stall_cnt", addr(alloc_xrram_stall_count), 4},
    {"alloc_physical_stall_cnt", addr(alloc_physical_stall_count), 4},
    {"alloc_logical_stall_cnt", addr(alloc_logical_stall_count), 4},
    {"alloc_logical_stall_c2", addr(alloc_logical_stall_count_2), 4},
    {"alloc_mem_stall_cnt", addr(alloc_mem_stall_count), 4},
    {"max_drive_queue_depth", addr(max_drive_queue_depth), 2},
    {"artificial_failure_mode", addr(ParseVars.artificial_failure_mode), 1},
    {"lreq_sg_free_count", addr(lreq_sg_free_count), 4},
    {"preq_sg_free_count", addr(preq_sg_free_count), 4},
    {"result", addr(cli_calc_result), 8},
    {"scratch0", addr(cli_scratch_variable_0), 8},
    {"scratch1", addr(cli_scratch_variable_1), 8},
};
static_assert(sizeof(std::atomic<u32>) == 4 && sizeof(std::atomic<u8>) == 1,
              "the table reads the atomic counters at their plain widths");

// Lengths are those of the records as this firmware keeps them, so a dump never reads past one.
const global_pointer global_pointers[CLI_NUM_GLOBAL_POINTERS] = {
    {"global_ris", addr(global_ris), sizeof(ris_record), 1},
    {"system_memory", addr(System_Memory), sizeof(os_byte_pool), 0},
    {"shared_memory", nullptr, 0, 0},
    {"palmgr", addr(PALMGR), sizeof(pal_mgr), 0},
    {"cache", addr(cache), sizeof(cache_state), 0},
    {"drive_params", const_cast<drive_parms**>(&drive_params),
     sizeof(drive_parms) * DRIVE_PARAMS_COUNT, 1},
    {"physical_pool", addr(PhysicalPoolVars.free_physical_head), sizeof(physical_request), 1},
    {"last_failed_request", addr(last_failed_request), sizeof(physical_request), 1},
    {"cfg_table", addr(HAL_cfg_table), CISS_CFG_TABLE_SIZE, 1},
};

u64 atoh(const char* text) {
  if (!text) return 0;
  return read_hex(text, text);
}

u64 aton(const char* text) {
  if (!text || !*text) return 0;
  const size_t n = std::strlen(text);
  if (text[0] == '&' && n > 1) {
    const char* name = text + 1;
    if (const global_variable* g = find_variable(name))
      return reinterpret_cast<uintptr_t>(g->address);
    if (const global_pointer* g = find_pointer(name))
      return reinterpret_cast<uintptr_t>(g->address);
    UART_Print(0, "(unrecognized global '%s', treated as 0)", name);
    return 0;
  }
  if ((text[0] == 'd' && all_digits(text + 1, 3)) || (text[0] == 'u' && all_digits(text + 1, 2))) {
    UART_Print(0, "(drive & unit numbers don't require leading D/U, treating as %s)", text + 1);
    return aton(text + 1);
  }
  if (const global_variable* g = find_variable(text)) return load_width(g->address, g->width);
  // A record's name reads its first 32 bits; a pointer row's reads the whole pointer, since its
  // low half alone would name no address on a 64-bit controller.
  if (const global_pointer* g = find_pointer(text))
    return load_width(g->address, g->indirect ? sizeof(void*) : 4);
  if (std::strncmp(text, "rand", 4) == 0) {
    if (n == 4) return rand64();
    if (text[4] == '%') {
      const u64 m = aton(text + 5);
      if (m != 0) return rand64() % m;
    }
  }
  if (text[n - 1] == 'h') return text[0] == 'h' ? 0 : read_hex(text, text);
  if (n > 2 && text[0] == '0' && text[1] == 'x') return read_hex(text + 2, text + 2);
  if (is_hex_letter(text[0])) return read_hex(text, text);
  return read_decimal(text);
}

int cli_set_global(int argc, char** argv) {
  if (argc != 3) {
    UART_Print(0, "   Usage: set global <variable_name> <#>\n");
    UART_Print(0, "   Use 'show globals' for list\n");
    return -1;
  }
  const global_variable* g = find_variable(argv[1]);
  if (!g) {
    UART_Print(0, "  Unrecognized global variable '%s', use 'show globals' for list\n", argv[1]);
    return -1;
  }
  const u64 v = aton(argv[2]);
  if (!store_width(g->address, g->width, v)) {
    sob_alert("Unsupported field length %u\n", g->width);
    return -1;
  }
  UART_Print(0, " %s = ", g->name);
  print_field(load_width(g->address, g->width), g->width);
  return 0;
}

int cli_show_globals(int, char**) {
  const bool took = OS_interrupt_status_get() == 1;
  if (took) OS_int_global_disable();
  UART_Print(0, "   Power-on minutes          = %u\n", OS_time_get() / 6000);
  UART_Print(0, "   interrupts                = %s\n", took ? "Enabled" : "Disabled");
  const u32 free_count = __atomic_load_n(&LogicalPoolVars.free_logical_count, __ATOMIC_RELAXED);
  UART_Print(0, "   logical_io_count          = %u\n",
             free_count <= LOGICAL_POOL_SIZE ? LOGICAL_POOL_SIZE - free_count : 0);
  for (const global_variable& g : global_variables) {
    UART_Print(0, "   %-26s= ", g.name);
    print_field(load_width(g.address, g.width), g.width);
  }
  if (took) OS_int_global_enable();
  return 0;
}

int cli_show_pointers(int argc, char** argv) {
  const bool all = argc == 2 && std::strcmp(argv[1], "all") == 0;
  for (const global_pointer& g : global_pointers) {
    const void* record =
        g.indirect ? (g.address ? *static_cast<void* const*>(g.address) : nullptr) : g.address;
    UART_Print(0, "  %c%20s = 0x%08llX, len=0x%X\n", g.indirect ? ' ' : '&', g.name,
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(record)), g.length);
    if (all && record && g.length) dump_hex(record, g.length, DUMP_HEX_OFFSET);
    if (cli_check_break_requested()) break;
  }
  return 0;
}

int cli_calc(int argc, char** argv, u32*) {
  if (argc != 3) {
    UART_Print(
        0, "   Usage:  calc <integer1> <operation(+,-,|,&,^,<<,>>,*,/,/!,%%,d*,d/)> <integer2>\n");
    return -1;
  }
  const u64 a = aton(argv[0]);
  const u64 b = aton(argv[2]);
  const char* op = argv[1];
  UART_Print(0, "%llu(0x%llX) %s %llu(0x%llX) = ", static_cast<unsigned long long>(a),
             static_cast<unsigned long long>(a), op, static_cast<unsigned long long>(b),
             static_cast<unsigned long long>(b));
  u64 r = 0;
  switch (op[0]) {
    case '+':
      r = a + b;
      break;
    case '-':
      r = a - b;
      break;
    case '*':
      r = a * b;
      break;
    case '&':
      r = a & b;
      break;
    case '|':
      r = a | b;
      break;
    case '^':
      r = a ^ b;
      break;
    case '<':
      r = a << (b % 64);
      break;
    case '>':
      r = a >> (b % 64);
      break;
    case '/':
    case '%':
      if (b == 0) {
        UART_Print(0, "Div-by-0\n");
        return 0;
      }
      r = op[0] == '/' ? a / b : a % b;
      break;
    default:
      UART_Print(0, "Unrecognized operation\n");
      return 0;
  }
  UART_Print(0, "%llu(0x%llX)\n", static_cast<unsigned long long>(r),
             static_cast<unsigned long long>(r));
  cli_calc_result = r;
  return 0;
}

// UART_Print, the tagged print helpers, the console state and the "uart" console command.
#include "firmware/runtime/print.h"

#include <cstdio>
#include <cstring>

#include "firmware/runtime/console.h"
#include "firmware/runtime/core_locks.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/rtc.h"
#include "firmware/runtime/rtos.h"

u32 mute_uart = 0;
u32 bypass_mute_option = 0;
u8 no_rtc = 0;
u32 last_print_had_newline = 1;
u32 uart_delay = 0;
std::atomic<u32> raidstack_sob_logging{1};
u8 counts[3] = {0, 0, 0};

void firmware_serial_output_logging(bool on) { raidstack_sob_logging.store(on ? 1 : 0); }

namespace {

// Index into `counts`.
enum class sob_level : u8 { alert = 0, error = 1, warning = 2 };

// Whole prints are serialised by uart_spinlock; this guard is the only way this file takes it.
struct uart_lock_guard {
  uart_lock_guard() { OS_AcquireSpinLock(&uart_spinlock); }
  ~uart_lock_guard() { OS_ReleaseSpinLock(&uart_spinlock); }
  uart_lock_guard(const uart_lock_guard&) = delete;
  uart_lock_guard& operator=(const uart_lock_guard&) = delete;
};

void count_message(sob_level level) {
  uart_lock_guard g;
  u8& c = counts[static_cast<u8>(level)];
  if (c != SOB_COUNTER_MAX) ++c;
}

// Builds "<word>: <message>" in one line buffer (longer messages are cut) and prints it.
u32 tagged_print(const char* word, const char* fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));
u32 tagged_print(const char* word, const char* fmt, va_list ap) {
  char buf[UART_LINE_MAX];
  const int head = std::snprintf(buf, sizeof buf, "%s: ", word);
  if (head > 0 && static_cast<size_t>(head) < sizeof buf) {
    std::vsnprintf(buf + head, sizeof buf - static_cast<size_t>(head), fmt, ap);
  }
  return UART_Print(0, "%s", buf);
}

}  // namespace

u32 vUART_Print(u32 quiet, const char* fmt, va_list ap) {
  uart_lock_guard g;
  const u32 saved_mute = mute_uart;
  if (quiet) mute_uart = 1;

  char line[UART_LINE_MAX] = {};
  u32 pos = 0;
  const char* rest = fmt ? fmt : "";
  while (*rest == '\n' && pos < UART_LINE_MAX - 1) line[pos++] = *rest++;
  if (pos > 0) last_print_had_newline = 1;

  if (*rest != '\0' && last_print_had_newline && no_rtc != 1) {
    const u32 room = UART_LINE_MAX - pos;
    generate_timestamp(line + pos, room < RTC_STAMP_SIZE ? room : RTC_STAMP_SIZE);
    pos = static_cast<u32>(std::strlen(line));
  }
  if (*rest != '\0' && pos < UART_LINE_MAX - 1) {
    std::vsnprintf(line + pos, UART_LINE_MAX - pos, rest, ap);
  }
  const u32 len = static_cast<u32>(std::strlen(line));

  sob_put_data(len, line);
  if (mute_uart == 0 || bypass_mute_option == 1) linux_printk(line);
  last_print_had_newline = (len > 0 && line[len - 1] == '\n') ? 1 : 0;

  if (quiet) mute_uart = saved_mute;
  return len;
}

u32 UART_Print(u32 quiet, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const u32 n = vUART_Print(quiet, fmt, ap);
  va_end(ap);
  return n;
}

u32 sob_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const u32 n = tagged_print("ERROR", fmt, ap);
  va_end(ap);
  count_message(sob_level::error);
  return n;
}

u32 sob_alert(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const u32 n = tagged_print("ALERT", fmt, ap);
  va_end(ap);
  count_message(sob_level::alert);
  return n;
}

u32 sob_warning(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const u32 n = tagged_print("WARNING", fmt, ap);
  va_end(ap);
  count_message(sob_level::warning);
  return n;
}

u32 sob_info(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const u32 n = tagged_print("INFO", fmt, ap);
  va_end(ap);
  return n;
}

u32 sob_passfail(u32 result, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const u32 n = tagged_print(result == 0 ? "PASSED" : "FAILED", fmt, ap);
  va_end(ap);
  return n;
}

u32 sob_debug(const char*, ...) { return 0; }

u32 get_sob_message_counters(sob_counters* out) {
  if (!out) return 1;
  uart_lock_guard g;
  out->alerts = counts[static_cast<u8>(sob_level::alert)];
  out->errors = counts[static_cast<u8>(sob_level::error)];
  out->warnings = counts[static_cast<u8>(sob_level::warning)];
  return 0;
}

void UART_mute() {
  uart_lock_guard g;
  mute_uart = 1;
}

void UART_unmute() {
  uart_lock_guard g;
  mute_uart = 0;
}

u32 UART_mute_status() {
  uart_lock_guard g;
  return mute_uart;
}

void UART_disable_timestamps() {
  uart_lock_guard g;
  no_rtc = 1;
}

void UART_enable_timestamps() {
  uart_lock_guard g;
  no_rtc = 0;
}

u8 UART_timestamps_enabled() {
  uart_lock_guard g;
  return no_rtc == 1 ? 0 : 1;
}

void UART_Flush() {}
void sob_init() {}
void sob_temporary_mute() {}
void sob_temporary_unmute() {}

void generate_timestamp(char* buffer, u32 length) {
  if (!buffer || length == 0) return;
  buffer[0] = '\0';
  if (!rtc_initialized()) return;
  char date_time[RTC_TIME_DATE_WORK_SIZE];
  rtc_print_time_date(date_time, sizeof date_time);
  std::snprintf(buffer, length, "[%s] ", date_time);
}

// The console hands the words after "uart".
int UART_command_handler(int argc, char** argv) {
  const char* word = argc > 0 ? argv[0] : nullptr;
  if (!word) {
    UART_Print(0, "Usage: uart [mute|unmute|toggle|status|delay|counters]\n");
  } else if (std::strcmp(word, "mute") == 0) {
    UART_mute();
  } else if (std::strcmp(word, "unmute") == 0) {
    UART_unmute();
  } else if (std::strcmp(word, "toggle") == 0) {
    uart_lock_guard g;
    mute_uart = mute_uart ? 0 : 1;
  } else if (std::strcmp(word, "status") == 0) {
    const u32 muted = UART_mute_status();
    {
      uart_lock_guard g;
      bypass_mute_option = 1;
    }
    UART_Print(0, "The uart is %scurrently muted\n", muted ? "" : "not ");
    {
      uart_lock_guard g;
      bypass_mute_option = 0;
    }
  } else if (std::strcmp(word, "delay") == 0) {
    if (argc > 1) {
      const u64 n = cli_runtime.aton(argv[1]);
      if (n <= UART_DELAY_MAX) {
        uart_lock_guard g;
        uart_delay = static_cast<u32>(n);
      }
    }
    u32 d;
    {
      uart_lock_guard g;
      d = uart_delay;
    }
    UART_Print(0, "   uart delay=%u\n", d);
  } else if (std::strcmp(word, "counters") == 0) {
    sob_counters c{};
    if (get_sob_message_counters(&c) != 0) {
      UART_Print(0, "Unable to retrieve counters\n");
    } else {
      UART_Print(0, "Since reset: %u alerts, %u errors, %u warnings\n", c.alerts, c.errors,
                 c.warnings);
    }
  } else {
    UART_Print(0, "Usage: uart [mute|unmute|toggle|status|delay|counters]\n");
  }
  return 0;
}

void HAL_CO_CLI_PassThrough(const char* line) { cli_runtime.cli_pass_through_vendor(line); }

u32 HAL_API_UART_Init(u32) { return 0; }
void HAL_API_UART_PutChar(char) {}
u32 HAL_API_UART_KBHit() { return 0; }
u32 HAL_API_UART_GetChar() { return 0; }

void printScsiKCQ(u32 key, u32 asc, u32 ascq) {
  UART_Print(0, " KCQ=%1X:%02X:%02X\n", key, asc, ascq);
}

void printPhysReqFailure(const physical_request* r, u32 drive) {
  if (!r) return;
  // The age is counted in 10-microsecond units; a request's start is stamped in ticks.
  constexpr u32 UNITS_PER_TICK = 1000;
  constexpr u32 UNITS_PER_SECOND = 100000;
  const u64 age = static_cast<u64>(OS_time_get() - r->start_time) * UNITS_PER_TICK;
  const bool recovered = r->iop_error == IOP_ERR_CHECK && (r->driver_status & 0x0F) == 1;
  UART_Print(
      0, "%s PR=0x%08x D%03u Op=%02x PLErr=%02x IopErr=%02x S=%02x (age=%u.%05u s, tttmo=%u s)\n",
      recovered ? "Recovered" : "Fatal", static_cast<u32>(reinterpret_cast<uintptr_t>(r)), drive,
      r->cdb[0], r->PALPhyReq.PLErr, r->iop_error, r->iop_scsi_status,
      static_cast<u32>(age / UNITS_PER_SECOND), static_cast<u32>(age % UNITS_PER_SECOND),
      r->timeout_value);
}

const char* decodeIopScsiStatus(u32) { return ""; }
const char* decodeIopError(u32) { return ""; }
const char* decodeScsiSenseKey(u32) { return ""; }
const char* decodeScsiSenseCode(u32) { return ""; }
const char* decodeScsiOpcode(u32) { return ""; }
const char* decodeDriveFailureReason(u32) { return ""; }
const char* decodePalEventType(u32) { return ""; }
void printDecodedDriveModel(const void*) {}
void printTimestamp(const void*) {}

// Console print and the serial output buffer ("sob").
//
// Every firmware message goes through UART_Print: one line of at most 255 characters, stamped
// with the firmware clock at the start of a line, appended to the serial output buffer always and
// copied to the kernel log unless the console is muted.
//
// Locking: uart_spinlock serialises whole prints (line building, ring put, kernel-log copy).
// UART_Print must not be called while the caller holds uart_spinlock. Ring reads take no lock:
// the single reader of sob tolerates text arriving concurrently.
#pragma once

#include <atomic>
#include <cstdarg>

#include "kernel/types.h"

inline constexpr u32 UART_LINE_MAX = 256;  // bytes of one print, terminator included
inline constexpr u32 SOB_BUFFER_SIZE = 163840;
inline constexpr u32 UART_DELAY_MAX = 10000;
inline constexpr u8 SOB_COUNTER_MAX = 255;

struct output_ring_reader {
  u32 read_offset;
  u32 consumed;  // compared with output_ring::total
  u32 crlf;      // 1: line ends are handed out as CR LF
};

struct output_ring {
  u8 valid;
  u8 enabled;
  u8 overwrite;
  u32 start;
  u32 write;
  u32 used;
  u32 size;
  u32 total;  // bytes ever written, wraps at 2^32
  u32 reader_count;
  u8* buffer;
  output_ring_reader* readers;
};

struct sob_counters {
  u8 alerts;
  u8 errors;
  u8 warnings;
};

// Console state.
extern u32 mute_uart;
extern u32 bypass_mute_option;
extern u8 no_rtc;
extern u32 last_print_had_newline;
extern u32 uart_delay;
extern std::atomic<u32> raidstack_sob_logging;  // firmware_serial_output_logging switches it
extern u8 counts[3];                            // alerts, errors, warnings

extern output_ring sob;
extern output_ring_reader sob_consumers[1];

u32 UART_Print(u32 quiet, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
u32 vUART_Print(u32 quiet, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
u32 sob_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
u32 sob_alert(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
u32 sob_warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
u32 sob_info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
u32 sob_passfail(u32 result, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
u32 sob_debug(const char* fmt, ...);
[[nodiscard]] u32 get_sob_message_counters(sob_counters* out);

void UART_mute();
void UART_unmute();
u32 UART_mute_status();
void UART_disable_timestamps();
void UART_enable_timestamps();
u8 UART_timestamps_enabled();
void UART_Flush();
void sob_init();
void sob_temporary_mute();
void sob_temporary_unmute();
void generate_timestamp(char* buffer, u32 length);
int UART_command_handler(int argc, char** argv);
void HAL_CO_CLI_PassThrough(const char* line);

// No physical UART exists: console input comes only through the console pass-through.
u32 HAL_API_UART_Init(u32 unused);
void HAL_API_UART_PutChar(char c);
u32 HAL_API_UART_KBHit();
u32 HAL_API_UART_GetChar();

void sob_enable();
void sob_disable();
u8 sob_enabled_status();
void sob_put_data(u32 length, const char* text);
u32 sob_data_available(u32 reader);
u32 sob_consume_message(u32 reader, char* buffer, u32 length);
void sob_replay();

void ob_put_data(output_ring* ring, u32 length, const char* data);
u32 ob_data_available(const output_ring* ring, u32 reader);
u32 ob_consume_message(output_ring* ring, u32 reader, char* buffer, u32 length);

void printScsiKCQ(u32 key, u32 asc, u32 ascq);
struct physical_request;
// One "Fatal"/"Recovered" line for a failed drive command.
void printPhysReqFailure(const physical_request* r, u32 drive);
const char* decodeIopScsiStatus(u32 code);
const char* decodeIopError(u32 code);
const char* decodeScsiSenseKey(u32 code);
const char* decodeScsiSenseCode(u32 code);
const char* decodeScsiOpcode(u32 code);
const char* decodeDriveFailureReason(u32 code);
const char* decodePalEventType(u32 code);
void printDecodedDriveModel(const void* any);
void printTimestamp(const void* any);

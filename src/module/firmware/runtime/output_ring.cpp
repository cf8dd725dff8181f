// The multi-reader output ring and the serial output buffer built on it.
#include <cstring>

#include "firmware/runtime/console.h"
#include "firmware/runtime/core_locks.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

u8 sob_buffer[SOB_BUFFER_SIZE];

// The ring's writer runs under uart_spinlock (inside UART_Print); readers and the switches take
// it too so that a reader never sees a half-updated ring.
struct sob_lock_guard {
  sob_lock_guard() { OS_AcquireSpinLock(&uart_spinlock); }
  ~sob_lock_guard() { OS_ReleaseSpinLock(&uart_spinlock); }
  sob_lock_guard(const sob_lock_guard&) = delete;
  sob_lock_guard& operator=(const sob_lock_guard&) = delete;
};

}  // namespace

output_ring_reader sob_consumers[1] = {{0, 0, 1}};
output_ring sob = {1, 1, 1, 0, 0, 0, SOB_BUFFER_SIZE, 0, 1, sob_buffer, sob_consumers};

void ob_put_data(output_ring* ring, u32 length, const char* data) {
  if (!ring || !ring->valid || !ring->enabled || !ring->buffer || !data || ring->size == 0) return;
  const u32 size = ring->size;
  const u32 free_bytes = size - ring->used;
  u32 m = length;
  if (length > free_bytes) {
    if (!ring->overwrite) return;
    // Never overwrite text a reader has not consumed yet: the smallest room over the readers
    // bounds what may be written.
    u32 room_min = size;
    for (u32 r = 0; r < ring->reader_count; ++r) {
      const u32 unread = ring->total - ring->readers[r].consumed;
      const u32 room = unread >= size ? 0 : size - unread;
      if (room < room_min) room_min = room;
    }
    if (length >= room_min) m = room_min < size ? room_min : size;
    if (m > free_bytes) {
      ring->used = size - m;
      ring->start = static_cast<u32>((static_cast<u64>(ring->start) + m - free_bytes) % size);
    }
  }
  if (m == 0) return;
  const u32 first = m < size - ring->write ? m : size - ring->write;
  std::memcpy(ring->buffer + ring->write, data, first);
  if (m > first) std::memcpy(ring->buffer, data + first, m - first);
  ring->used += m;
  ring->total += m;
  ring->write = static_cast<u32>((static_cast<u64>(ring->write) + m) % size);
}

u32 ob_data_available(const output_ring* ring, u32 reader) {
  if (!ring || !ring->valid) return 0;
  if (ring->reader_count == 0) return ring->total;
  if (reader < ring->reader_count) return ring->total - ring->readers[reader].consumed;
  return 0;
}

u32 ob_consume_message(output_ring* ring, u32 reader, char* buffer, u32 length) {
  if (!ring || !ring->valid || !ring->buffer || ring->size == 0) return 0;
  if (reader >= ring->reader_count || length == 0 || !buffer) return 0;
  output_ring_reader& rd = ring->readers[reader];
  u32 unread = ring->total - rd.consumed;
  if (unread == 0) return 0;
  if (unread > ring->size) unread = ring->size;

  u32 pos = rd.read_offset % ring->size;
  u32 taken = 0;
  u32 out = 0;
  while (taken < unread && out < length) {
    const char c = static_cast<char>(ring->buffer[pos]);
    if (c == '\n') {
      if (rd.crlf && length > 1) {
        // A CR LF pair is never split: without room for both, the newline waits for next call.
        if (out + 2 <= length) {
          buffer[out++] = '\r';
          buffer[out++] = '\n';
          ++taken;
        }
      } else {
        buffer[out++] = '\n';
        ++taken;
      }
      break;
    }
    buffer[out++] = c;
    ++taken;
    pos = pos + 1 == ring->size ? 0 : pos + 1;
  }
  rd.read_offset = static_cast<u32>((static_cast<u64>(rd.read_offset) + taken) % ring->size);
  rd.consumed += taken;
  return out;
}

void sob_enable() {
  sob_lock_guard g;
  sob.enabled = 1;
}

void sob_disable() {
  sob_lock_guard g;
  sob.enabled = 0;
}

u8 sob_enabled_status() {
  sob_lock_guard g;
  return sob.enabled;
}

// Called by UART_Print with uart_spinlock held, and by raw writers without it.
void sob_put_data(u32 length, const char* text) {
  const bool held = OS_SpinLockHeldByMe(&uart_spinlock);
  if (!held) OS_AcquireSpinLock(&uart_spinlock);
  ob_put_data(&sob, length, text);
  if (!held) OS_ReleaseSpinLock(&uart_spinlock);
  cli_runtime.bb_sob_put_data(length, text);
}

u32 sob_data_available(u32 reader) {
  sob_lock_guard g;
  return ob_data_available(&sob, reader);
}

u32 sob_consume_message(u32 reader, char* buffer, u32 length) {
  sob_lock_guard g;
  return ob_consume_message(&sob, reader, buffer, length);
}

void sob_replay() {
  sob_disable();
  UART_Print(0, "*****Dumping previous SOB output:*****\n");
  // Puts are refused while the ring is disabled, so the stored text cannot move under us.
  u32 start;
  u32 used;
  {
    sob_lock_guard g;
    start = sob.start;
    used = sob.used;
  }
  const u32 first = used < sob.size - start ? used : sob.size - start;
  dump_string(reinterpret_cast<const char*>(sob.buffer + start), first);
  if (used > first) dump_string(reinterpret_cast<const char*>(sob.buffer), used - first);
  UART_Print(0, "\n*****End of previous SOB output*****\n\n");
  sob_enable();
}

// Least behaviour of the media-error log until background operations build it (weak: their
// definitions replace these): a table of up to 100 entries per drive that remembers what was
// logged, so that a block made unreadable on purpose is known bad afterwards and an error that
// could not be fixed stays flagged. Nothing reads the log back to the host yet, no entry ages,
// and a full table logs nothing more.
//
// Locking: the table changes and is read under mrv_lock.
#include <array>

#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/standin.h"

namespace {

constexpr u32 LOG_ENTRIES = 100;

struct media_log_entry {
  bool used;
  bool fixed;
  u8 flags;
  u32 count;
  u64 block;
  u64 info;
};

std::array<std::array<media_log_entry, LOG_ENTRIES>, DRIVE_PARAMS_COUNT> media_log{};

bool same_error(const media_log_entry& e, u64 block, u64 info, u32 count, u8 flags) {
  if (!e.used) return false;
  if (e.block == block && e.count == count) return true;
  return (flags & MEDIA_ERROR_INFO_VALID) && (e.flags & MEDIA_ERROR_INFO_VALID) && e.info == info;
}

}  // namespace

ZORVA_STANDIN void log_bad_block(u32 drive, u64 block, u64 info, u32 count, u8 flags) {
  const drive_parms* p = drive_record(drive);
  if (!p || !p->drive_present) return;
  {
    mrv_guard g;
    media_log_entry* slot = nullptr;
    for (media_log_entry& e : media_log[drive])
      if (same_error(e, block, info, count, flags)) {
        slot = &e;
        break;
      }
    if (!slot)
      for (media_log_entry& e : media_log[drive])
        if (!e.used) {
          slot = &e;
          break;
        }
    if (!slot) return;
    *slot = {true, false, flags, count, block, info};
  }
  UART_Print(0, "Logging media error, D%03u block=0x%llX info=0x%llX count=%u flags=0x%X\n", drive,
             static_cast<unsigned long long>(block), static_cast<unsigned long long>(info), count,
             flags);
}

ZORVA_STANDIN u32 known_bad_block(u32 drive, u64 block) {
  if (!drive_index_valid(drive)) return 0;
  constexpr u8 KNOWN = MEDIA_ERROR_INFO_VALID | MEDIA_ERROR_KNOWN_BAD;
  mrv_guard g;
  for (const media_log_entry& e : media_log[drive])
    if (e.used && !e.fixed && (e.flags & KNOWN) == KNOWN && e.info == block) return 1;
  return 0;
}

ZORVA_STANDIN void mark_media_error_unfixable(u32 drive, u64 block) {
  if (!drive_index_valid(drive)) return;
  {
    mrv_guard g;
    for (media_log_entry& e : media_log[drive])
      if (e.used && (e.flags & MEDIA_ERROR_INFO_VALID) && e.info == block) e.flags |= MEDIA_ERROR_UNFIXABLE;
  }
  UART_Print(0, "Marking unfixable media error D%03u block=0x%llX\n", drive,
             static_cast<unsigned long long>(block));
}

ZORVA_STANDIN void delete_media_errors(u32 drive, u64 block, u32 count) {
  if (!drive_index_valid(drive) || count == 0) return;
  mrv_guard g;
  for (media_log_entry& e : media_log[drive]) {
    if (!e.used) continue;
    const u64 at = (e.flags & MEDIA_ERROR_INFO_VALID) ? e.info : e.block;
    if (at >= block && at - block < count) e.fixed = true;
  }
}

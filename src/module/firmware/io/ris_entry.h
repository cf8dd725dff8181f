// The configuration layer's entry points that the I/O engine calls: what PARSE asks of it, the
// reserved-area primitives and the record's save. The I/O engine calls them through `ris_io`
// (failing a drive through drive access's `ris_pal`), which bring-up always fills; the plain
// declarations are the configuration layer's definitions (ris/).
//
// Locking of the table: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;

// Activates the spares that spare service asked for (spare_service_state 2); nothing otherwise.
// PARSE only, with mrv_lock held or not.
void service_activate_spare();

// The reserved metadata area of a drive (sector offsets of firmware/ris/record/reserved_area.h),
// through internal commands that wait: a read (wait 0: submitted only) and a write, each tried up
// to three times while worth it. Statuses are the internal command's (2 or less: success). The
// write refuses (prints, writes nothing, answers 0) a drive that is not under RAID control.
// Firmware tasks only; the caller may hold mrv_lock.
[[nodiscard]] u8 metadata_read(u32 device, u32 sector, u32 length, void* buffer,
                               physical_request* physical, logical_request* logical, u8 parameter,
                               u8 wait);
[[nodiscard]] u8 metadata_read_wait(u32 device, u32 sector, u32 length, void* buffer,
                                    physical_request* physical, logical_request* logical,
                                    u8 parameter);
[[nodiscard]] u8 metadata_write(u32 device, u32 sector, u32 length, void* buffer,
                                physical_request* physical, logical_request* logical, u8 parameter);

struct ris_io_ops {
  void (*service_activate_spare)();
  u8 (*metadata_read_wait)(u32 device, u32 sector, u32 length, void* buffer,
                           physical_request* physical, logical_request* logical, u8 parameter);
  u8 (*metadata_write)(u32 device, u32 sector, u32 length, void* buffer, physical_request* physical,
                       logical_request* logical, u8 parameter);
  // Saves the record to every drive that must carry it (ris/record/ris.h).
  void (*save_ris)();
};
extern ris_io_ops ris_io;

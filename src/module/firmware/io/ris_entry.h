// The configuration layer's entry points that the I/O engine calls: what PARSE asks of it, and
// the reserved-area primitives. The I/O engine owns this header so that it names no floor above;
// the configuration layer (ris/) defines what it declares.
#pragma once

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
                                physical_request* physical, logical_request* logical,
                                u8 parameter);

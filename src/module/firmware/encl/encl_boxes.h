// The box records after a scan: the set-up sequence, the I/O-module slots and the active
// enclosure processor, drives seated without a link and the enclosure error report.
#pragma once

#include "kernel/types.h"

inline constexpr u32 ENCL_ANY_IO_MODULE = 2;
inline constexpr u8 FAIL_REASON_NO_LINK = 67;

void initialize_sas_enclosures();
u32 get_io_module(u32 box, u32 wanted);
void free_io_module(u32 box, u32 slot);
u32 next_io_module(u32 box, u32 slot);
u32 get_io_module_index(u32 box, u32 sep_index);
void set_active_sep(u32 box, u32 slot);
// Fail-over away from the active slot `failing`: no slot is active, then for an SES box whose
// failing module was in service the other present slot whose enclosure processor answers a
// status read becomes active with the failing slot's control page.
void set_new_active_iomodule(u32 box, u32 failing);
void alloc_bay_hotplug_count(u32 box, u32 bays);
void alloc_local_alarm_data(u32 box);
void check_drive_install_state();
// The background task's enclosure step: the bays that sense a drive without a link; answers
// whether drive temperatures were checked (never yet: no enclosure reports them).
bool encl_background_pass(u32 now);
// The drive-overheat alarm of a box (flag 0x0002, the alarm record's temperature bits).
void enclosure_drive_overheated_check(u32 box);
// The I/O-module slot that lists the expander, or 2.
u32 get_io_module_index_of_exp(u32 box, u32 expander);
void drive_not_installed(u32 box, u32 drive, u32 bay);
void SetEnclError(const char* file, u32 line, u32 box, u32 code, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// Clears the per-box storage and the error-print record (tests run every start-up in one
// process).
void encl_boxes_reset();

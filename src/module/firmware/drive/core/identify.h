// Identification of a device before spin-up (INQUIRY and VPD pages) and after it (capacity, mode
// pages, logs, key name). Outcomes are in the drive record: drive_present,
// non_disk_device_present, init_failure_reason.
//
// Context: PARSE (discovery), PAL_EVENT (hot plug) or BKGND; the caller owns the logical request
// and the buffer for the whole probe.
#pragma once

#include "kernel/types.h"

struct logical_request;

// buffer: at least 1,032 bytes.
void get_drive_params_pre_spinup(u32 device, logical_request* logical, void* buffer);
// buffer: at least 512 bytes (null: the probe takes its own).
void get_drive_params_post_spinup(u32 device, logical_request* logical, void* buffer);

// The hot-plug task's 512-byte work buffer (set by hot plug; null until then).
extern u8* hot_plug_buffer;
// Prints the SATA device-statistics directory while it is set.
extern u8 verbose_link_monitor;

// Entry points and records of the enclosure layer that the drive-access layer uses.
//
// Least behaviour until the enclosure layer lands: the box table exists and stays empty; the
// present-map update records nothing.
#pragma once

#include "kernel/types.h"

inline constexpr u32 SAS_ENCLOSURE_RECORDS = 17;

struct sas_io_module {
  u16 module_exp_dev_index[8];
};

struct SAS_ENCLOSURE_DATA {
  u8 present;
  u8 num_expanders;
  u16 exp_dev_index[16];
  u16 flags;
  sas_io_module io_module[2];
};
extern SAS_ENCLOSURE_DATA sas_enclosure[SAS_ENCLOSURE_RECORDS];

inline constexpr u32 ENCL_DRIVE_REMOVED = 1;
inline constexpr u32 ENCL_DRIVE_INSERTED = 2;

void ses_update_enclosure_drive_presentmap(u32 drive, u32 change);

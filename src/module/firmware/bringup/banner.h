// The version report and the start-up banner.
#pragma once

#include "kernel/types.h"

void print_versions(u32 flags);
void print_copyright_and_versions();
void print_fw_and_rom_info();
void get_firmware_version(u8* out_a, u8* out_b, u8* out_boot);

// Whole-device reads of the NV devices and the NVRAM start-up hooks.
//
// Least behaviour until the NVRAM layer lands: the local NVRAM image lives only in memory, so a
// read of device 7 leaves it as it is and answers its full size; other devices answer 0.
#pragma once

#include "kernel/types.h"

u32 I2C_ReadDevice(u32 device_id, u8* buffer);
void local_nvram_pci_init();
void local_nvram_cli_init();
// The misc-control byte of the platform image (0 without an image).
u8 get_MPI_misc_ctrl();

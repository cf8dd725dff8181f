// Least behaviour of the enclosure entry points the host's pass-through and sampling commands
// call (board/sensor.h, pal/encl_services.h). Weak, so that the owning layer's definitions
// replace them: no sensor has a caution threshold, no signal group has a backplane NVRAM known
// to the firmware, and no managed cable's EEPROM can be reached.
#include "firmware/board/sensor.h"
#include "firmware/pal/encl_services.h"
#include "firmware/runtime/standin.h"

ZORVA_STANDIN s32 sensor_caution_threshold(s32) { return -1; }
ZORVA_STANDIN u32 get_i2c_handle_bp_nvram_by_group(u32) { return BP_NO_HANDLE; }
ZORVA_STANDIN s32 i2c_backplane_read_device(u32, u32, u32, u8*) { return -1; }
ZORVA_STANDIN s32 i2c_backplane_write_device(u32, u32, u32, const u8*) { return -1; }
ZORVA_STANDIN s32 managed_cable_read_device(u32, u32, u32, u8*) { return -1; }
ZORVA_STANDIN s32 managed_cable_write_device(u32, u32, u32, const u8*) { return -1; }

// The upper floors' entry points into the HAL's tables: the board's queries, the NVRAM layer's
// loads and writes, the I/O engine's completions, and the shutdowns, option-ROM block and LED
// refresh of the floors above.
#include "firmware/bringup/install_tables.h"
#include "firmware/hal/board_entry.h"
#include "firmware/hal/drive_leds_entry.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/hal/io_complete.h"
#include "firmware/hal/nvram_entry.h"

void install_hal() {
  board_hal.board_arch_is_any_tolvan = board_arch_is_any_tolvan;
  board_hal.board_arch_is_any_wexil = board_arch_is_any_wexil;
  board_hal.board_arch_is_wexil_6_4_split = board_arch_is_wexil_6_4_split;
  board_hal.this_board_is_ktz = this_board_is_ktz;
  board_hal.board_is_fvb_board = board_is_fvb_board;
  board_hal.board_supports_data_preservation = board_supports_data_preservation;
  board_hal.board_get_spd_data = board_get_spd_data;
  board_hal.board_get_cache_pic_nv_data = board_get_cache_pic_nv_data;
  board_hal.board_write_cache_pic_nv_data = board_write_cache_pic_nv_data;

  nvram_hal.cache_nvram_load = cache_nvram_load;
  nvram_hal.I2C_WriteDevice = I2C_WriteDevice;
  nvram_hal.get_MPI_misc_ctrl = get_MPI_misc_ctrl;
  nvram_hal.getPlatformId = getPlatformId;

  io_hal.cache_logical_complete_isr = cache_logical_complete_isr;
  io_hal.logical_request_complete = logical_request_complete;

  above_hal.PAL_API_ShutdownAdapter = PAL_API_ShutdownAdapter;
  above_hal.host_transport_shutdown = host_transport_shutdown;
  above_hal.hal_orom_block = hal_orom_block;
  above_hal.update_drive_leds = update_drive_leds;
}

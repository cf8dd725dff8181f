// The board layer's queries that the HAL calls, through `board_hal`, which bring-up always fills;
// the plain declarations are the board layer's definitions (board/), for the floors above the HAL.
//
// Locking of the table: see runtime/ops_table.h.
#pragma once

#include "firmware/runtime/ops_table.h"
#include "kernel/types.h"

// Predicates on the running board.
bool board_arch_is_any_tolvan();
bool board_arch_is_any_wexil();
bool board_arch_is_wexil_6_4_split();
bool this_board_is_ktz(u32 id);

u8 board_is_fvb_board();
u8 board_supports_data_preservation();
u32 board_get_spd_data(u8* buffer, u32 offset, u32 length);
u32 board_get_cache_pic_nv_data(u8* buffer, u32 offset, u32 length);
u32 board_write_cache_pic_nv_data(const u8* buffer, u32 offset, u32 length);

struct board_hal_ops {
  bool (*board_arch_is_any_tolvan)();
  bool (*board_arch_is_any_wexil)();
  bool (*board_arch_is_wexil_6_4_split)();
  bool (*this_board_is_ktz)(u32 id);
  u8 (*board_is_fvb_board)();
  u8 (*board_supports_data_preservation)();
  u32 (*board_get_spd_data)(u8* buffer, u32 offset, u32 length);
  u32 (*board_get_cache_pic_nv_data)(u8* buffer, u32 offset, u32 length);
  u32 (*board_write_cache_pic_nv_data)(const u8* buffer, u32 offset, u32 length);
};
extern board_hal_ops board_hal;

// The board layer's queries that the HAL calls. The HAL owns this header so that it names no floor
// above; the board layer (board/) defines what it declares.
#pragma once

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

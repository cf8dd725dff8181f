#include "firmware/nvram/mfg_data.h"

namespace {
const u8 board_record_preset[8] = {0x50, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0x00};
}  // namespace

const u8* get_board_wwid() { return board_record_preset; }

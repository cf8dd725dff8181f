// Manufacturing records of the board and of the cache module: the in-memory record, the
// co-maker tagged-record format (active) and the maker's PCI-VPD-style format, selected by four
// function pointers. Every parser is bounded by the data it is given.
#pragma once

#include "kernel/types.h"

inline constexpr u32 MFG_WWID_SIZE = 8;
inline constexpr u32 MFG_SERIAL_SIZE = 15;
inline constexpr u32 MFG_PART_SIZE = 15;
inline constexpr u32 MFG_WELLNESS_SIZE = 12;
inline constexpr u32 MFG_DATA_SIZE = 51;
inline constexpr u8 MFG_WWID_VALID_FIRST = 0x50;

// Field offsets of the 51-byte record (stored the same way in the co-maker format).
namespace mfg {
inline constexpr u32 wwid = 0;
inline constexpr u32 serial_number = 8;
inline constexpr u32 part_number = 23;
inline constexpr u32 wellness_log = 38;
inline constexpr u32 revision = 50;
// The co-maker record header.
inline constexpr u8 TAG0 = 0x4D, TAG1 = 0x53;
inline constexpr u32 TAG_AT = 0, LENGTH_AT = 2, FORMAT_AT = 4, DATA_AT = 6;
inline constexpr u32 RECORD_SIZE = DATA_AT + MFG_DATA_SIZE;  // 57
inline constexpr u32 QX_BLOCK_SIZE = 128;
}  // namespace mfg
static_assert(mfg::revision + 1 == MFG_DATA_SIZE);

struct mfg_data {
  u8 bytes[MFG_DATA_SIZE];
};
static_assert(sizeof(mfg_data) == MFG_DATA_SIZE);

extern mfg_data board_mfg_data;
extern mfg_data cache_mfg_data;

using mfg_parse_fn = void (*)(const u8* data, u32 length, mfg_data* record);
using mfg_rw_fn = s32 (*)(mfg_data* record);
extern mfg_parse_fn _parse_board_manufacturing_data;
extern mfg_parse_fn _parse_cache_manufacturing_data;
extern mfg_rw_fn _write_manufacturing_data;
extern mfg_rw_fn _read_manufacturing_data;

void set_manufacturing_nvram_format(u32 format);
void parse_board_manufacturing_data(const u8* data, u32 length, mfg_data* record);
void parse_cache_manufacturing_data(const u8* data, u32 length, mfg_data* record);
s32 read_manufacturing_data(mfg_data* record);
s32 write_manufacturing_data(mfg_data* record);

// Offset of the co-maker record in data, or -1.
s32 find_tqb_mfg_record(const u8* data, u32 length);
void parse_tqb_board_mfg_data(const u8* data, u32 length, mfg_data* record);
void parse_tqb_cache_mfg_data(const u8* data, u32 length, mfg_data* record);
s32 read_tqb_board_mfg_data(mfg_data* record);
s32 write_tqb_board_mfg_data(mfg_data* record);
void parse_qx_general_mfg_data(const u8* data, u32 length, u32 blocks, mfg_data* record);
void parse_qx_board_mfg_data(const u8* data, u32 length, mfg_data* record);
void parse_qx_cache_mfg_data(const u8* data, u32 length, mfg_data* record);
s32 read_qx_board_mfg_data(mfg_data* record);
s32 write_qx_board_mfg_data(mfg_data* record);

void board_manufacturing_data_init();
void cache_manufacturing_data_init();

const mfg_data* get_board_wwid();
const u8* get_board_serial_number();
const u8* get_board_part_number();
u8 get_board_revision();
const u8* get_cache_serial_number();
const u8* get_cache_part_number();
u8 get_cache_revision();
void assign_board_wwid(const u8* wwid);

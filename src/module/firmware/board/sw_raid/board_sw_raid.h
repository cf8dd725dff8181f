// Board identification for the software-RAID firmware: which of the nine board identities the
// controller function is (from its PCI subsystem id), how the chipset's AHCI functions are split
// between the drive cages (the architecture), and the variant-specific parts of the board record
// (model name, phy-to-connector map, NV devices, carrier-cage buses, backplane presence,
// restriction mask, start operation).
//
// Locking: none. Identification runs once inside board_api_init at start-up; afterwards the
// architecture and the record stay fixed and the predicates only read.
#pragma once

#include "firmware/board/board.h"
#include "firmware/hal/board_entry.h"
#include "kernel/types.h"

// Architecture codes.
inline constexpr u32 SW_RAID_ARCH_UNKNOWN = 0;
inline constexpr u32 SW_RAID_ARCH_6_4_SPLIT = 1;
inline constexpr u32 SW_RAID_ARCH_8_0_SPLIT = 2;
inline constexpr u32 SW_RAID_ARCH_8_6_SPLIT = 3;
inline constexpr u32 SW_RAID_ARCH_6_SINGLE = 4;
inline constexpr u32 SW_RAID_ARCH_4_SINGLE = 5;
extern u32 g_sw_raid_arch;

// The board layer's carrier-cage buses when a variant installs no operation.
inline constexpr u8 SW_RAID_DEFAULT_FIRST_BUS = 5;
inline constexpr u8 SW_RAID_DEFAULT_BUS_COUNT = 2;
inline constexpr u32 SW_RAID_SECONDARY_EXAMINED = 2;

u32 board_api_init_sw_raid(board_info* record);
u32 board_api_init_tolvan(board_info* record);
u32 board_api_init_wexil(board_info* record);
u32 board_api_init_unknown(board_info* record);
void set_board_to_unknown(board_info* record);

// Fills buses[0 .. min(capacity, number) - 1] with first, first + 1, ... and writes number into
// count (the capacity on entry).
void sw_raid_fill_bus_nums(u8* buses, u8* count, u8 first, u8 number);

// Predicates on a subsystem id.
bool this_board_is_tolvan_ahci(u32 id);
bool this_board_is_lsi(u32 id);
bool this_board_is_wexil_ahci(u32 id);
bool this_board_is_wexil_6_port_ahci(u32 id);
bool this_board_is_wexil_4_port_ahci(u32 id);
bool this_board_is_wexil_8_port_ahci(u32 id);
bool this_board_is_wexil_primary_ahci(u32 id);
bool this_board_is_6_port_ahci(u32 id);
bool this_board_is_4_port_ahci(u32 id);
bool this_board_is_any_ahci(u32 id);

// Predicates on the running board (and hal/board_entry.h).
bool board_arch_is_wexil_virtual();
bool board_arch_is_virtual();
bool board_arch_is_physical_ahci();
bool board_arch_contains_ahci();
bool board_arch_is_wexil_8_0_split();

const char* sw_raid_decode_board_architecture(u32 code);
void sw_raid_print_board_architecture();

// The variants' NV device tables (twelve rows each, identical on both platforms).
inline constexpr u32 SW_RAID_NV_DEVICES = 12;
extern const nv_device_params tolvan_i2c_localnvram_devices[SW_RAID_NV_DEVICES];
extern const nv_device_params wexil_i2c_localnvram_devices[SW_RAID_NV_DEVICES];
const nv_device_params* tolvan_get_nv_params(u32 handle);
const nv_device_params* wexil_get_nv_params(u32 handle);

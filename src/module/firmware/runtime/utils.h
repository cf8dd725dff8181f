// Small shared routines: CRC-32, checksums, drive numbers in CISS LUN addresses, version data,
// POST message codes and the ROM-layout queries (the banner is the bring-up's, bringup/banner.h;
// the boot volumes are the configuration's, ris/boot_volumes.h).
#pragma once

#include <array>

#include "kernel/types.h"

// CRC-32 of IEEE 802.3 (reflected 0x04C11DB7, initial and final 0xFFFFFFFF), computed by zlib.
u32 crc32(const void* bytes, u32 length);
void crc32_init();
u32 QNR_crc32(const void* bytes, u32 length);

u32 byte_checksum(const void* bytes, u32 length);
u8 calculate_byte_checksum(const void* bytes, u32 length);
u32 calculate_dword_checksum(const void* bytes, u32 length);
u8 is_buffer_zero(const void* bytes, u64 length);

void set_lun_address(u8* lun_bytes, u32 drive);
s32 extract_drive_from_lun_address(const u8* lun_bytes);

struct logical_request;
// The drive a BMIC request addresses: CDB byte 9 is the high byte, CDB byte 2 (the top byte of
// the 32-bit block field, which the parser reads big-endian from CDB bytes 2-5) the low one.
u32 extract_drive_from_block(const logical_request* request);

inline constexpr u32 PERCENT = 100;  // a whole, in percent

// The size of a boot volume's identifier in the local NVRAM (ris/boot_volumes.h finds them).
inline constexpr u32 BOOT_VOL_ID_SIZE = 16;

// Version data set by version_init.
extern u8 fw_rev_major;
extern u8 fw_rev_minor;
extern u16 fw_build_num;
extern char fw_build_date[16];
extern char fw_build_time[16];
extern char fw_version_string[5];
extern char rs_fw_version[32];
extern u8 Active_Rom_Image;

void version_init();
void print_compilation_options();
char fw_running_image();
u8 fw_active_image_flag();
u32 fw_image_rom_version();
void version_dump_init();
const u8* strnfind(const char* needle, const u8* bytes, u32 length);

struct post_message_row {
  u16 code;
  u8 critical;
  u8 spare;
};
struct post_message_node {
  post_message_node* next;
  char* text;
};
inline constexpr u32 POST_MESSAGE_COUNT = 135;
inline constexpr u32 POST_MESSAGE_PRINT_MAX = 2048;
extern const std::array<post_message_row, POST_MESSAGE_COUNT> post_message_list;
extern post_message_node* post_mess_info;

u8 post_message_is_critical(u16 code);
post_message_node* post_message_get();
void post_message_del_head(post_message_node* node);
u32 post_message_build();
void post_message_print(const char* text);

// ROM layout: no image table exists here.
inline constexpr u32 RLOT_ID_FLASH_PIC_FW = 15;
inline constexpr u32 RLOT_ID_DOVETAIL_CARRIER_PIC_FW = 16;
extern void* RLOT_ADDR_FLASH_PIC_FW;
extern u32 RLOT_SIZE_FLASH_PIC_FW;  // bytes of the image it points at
extern void* RLOT_ADDR_DOVETAIL_CARRIER_PIC_FW;
u32 ROM_layout_initialize();
s32 ROM_layout_get_size(u32 id);
s32 ROM_layout_get_size_for_image(u32 image, u32 id);
void* ROM_layout_get_pointer_for_image(u32 image, u32 id);
void ROM_layout_get_info_from_buffer(const void* buffer, u32 image, u64* out_address,
                                     s32* out_size);
void* ROM_layout_get_pointer(u32 id);
int ROM_layout_dump_table(int argc, char** argv);

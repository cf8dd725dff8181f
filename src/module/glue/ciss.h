// The CISS command block and its error information, as the driver builds them in DMA memory and
// the firmware's host transport reads and completes them. Both sides run in this module on one
// little-endian host and share the memory, so the records are laid out exactly (offsets checked
// below) and accessed in place.
#pragma once

#include <bit>
#include <cstddef>
#include <type_traits>

#include "interface/ciss_codes.h"
#include "kernel/types.h"

static_assert(std::endian::native == std::endian::little, "CISS blocks are little-endian");

inline constexpr u32 CISS_CMD_BLOCK_SIZE = 1472;
inline constexpr u32 CISS_ERR_INFO_SIZE = 272;
inline constexpr u32 CISS_SG_IN_BLOCK = 32;  // descriptors that fit inside one block
inline constexpr u32 CISS_MAX_SENSE = 256;
inline constexpr u32 CISS_SENSE_COPY_MAX = 96;  // the mid-layer's sense buffer
inline constexpr u32 CISS_SG_CHAIN = 0x80000000u;

// Tag: slot × 32 + 16 for a slot; a block's own (page-aligned) address otherwise.
inline constexpr u64 CISS_TAG_SLOT = 0x10;
inline constexpr u64 CISS_TAG_ERROR = 0x02;  // set by the firmware when it wrote error information
inline constexpr u32 CISS_TAG_SLOT_SHIFT = 5;

// Byte 21: type, attribute, direction.
inline constexpr u8 CISS_TYPE_CMD = 0;
inline constexpr u8 CISS_TYPE_MSG = 1;
inline constexpr u8 CISS_ATTR_SIMPLE = 4;
inline constexpr u8 CISS_XFER_NONE = 0;
inline constexpr u8 CISS_XFER_WRITE = 1;  // toward the controller
inline constexpr u8 CISS_XFER_READ = 2;   // toward the host
inline constexpr u8 CISS_XFER_BIDIR = 3;
inline constexpr u8 ciss_type_attr_dir(u8 type, u8 attr, u8 dir) {
  return static_cast<u8>((type & 7) | ((attr & 7) << 3) | ((dir & 3) << 6));
}
inline constexpr u8 ciss_dir_of(u8 type_attr_dir) { return static_cast<u8>(type_attr_dir >> 6); }

// Kinds of block (glue field `kind`).
inline constexpr u32 CMD_KIND_INTERNAL_WAITER = 1;
inline constexpr u32 CMD_KIND_SCSI = 3;

// One scatter-gather element: 64-bit address, length, flags (CISS_SG_CHAIN: the address is a
// further list). The address is kept as two words so that the element array sits at byte 52 of
// the block, as the CISS layout has it.
struct ciss_sg_descriptor {
  u32 addr_low;
  u32 addr_high;
  u32 len;
  u32 ext;
  u64 addr() const { return (static_cast<u64>(addr_high) << 32) | addr_low; }
  void set(u64 a, u32 l, u32 flags) {
    addr_low = static_cast<u32>(a);
    addr_high = static_cast<u32>(a >> 32);
    len = l;
    ext = flags;
  }
};
static_assert(sizeof(ciss_sg_descriptor) == 16 && alignof(ciss_sg_descriptor) == 4);

struct ciss_request_block {
  u8 cdb_len;
  u8 type_attr_dir;
  u16 timeout;
  u8 cdb[16];
};
static_assert(sizeof(ciss_request_block) == 20);

struct ciss_command_list {
  // ---- CISS command-list layout (read by the firmware) ----
  u8 reply_queue;
  u8 sg_in_list;
  u16 sg_total;
  u32 tag_low;   // the 64-bit tag at byte 4, split so the record has no padding
  u32 tag_high;
  u8 lun_addr[8];
  ciss_request_block request;  // bytes 20-39
  u32 err_desc_addr_low;       // bus address of the error information, byte 40
  u32 err_desc_addr_high;
  u32 err_desc_len;
  ciss_sg_descriptor sg[CISS_SG_IN_BLOCK];
  // ---- the driver's own fields ----
  u32 host_addr_word;
  u8 direction_code;
  u8 reserved0[7];
  void* err_info;            // virtual address of the error information
  void* ctlr;                // zorva_ctlr_info*
  u32 kind;
  u32 reserved1;
  s64 slot;                  // -1: not a slot
  u64 own_bus_addr;
  u64 err_bus_addr;
  void* owner;               // scsi command; pass-through: its kernel buffer or chunk list
  void* waiter;              // internal command's wait record
  void (*done)(void* cmd);   // the mid-layer's done routine, kept for diagnostics
  u64 buffer_addr[CISS_SG_IN_BLOCK];  // virtual address behind descriptor n (non-slot blocks)
  u16 sg_count;              // the mid-layer command's segment count
  u8 reserved2[CISS_CMD_BLOCK_SIZE - 906];

  u64 tag() const { return (static_cast<u64>(tag_high) << 32) | tag_low; }
  void set_tag(u64 t) {
    tag_low = static_cast<u32>(t);
    tag_high = static_cast<u32>(t >> 32);
  }
  void set_err_desc_addr(u64 a) {
    err_desc_addr_low = static_cast<u32>(a);
    err_desc_addr_high = static_cast<u32>(a >> 32);
  }
};
static_assert(sizeof(ciss_command_list) == CISS_CMD_BLOCK_SIZE);
static_assert(offsetof(ciss_command_list, tag_low) == 4);
static_assert(offsetof(ciss_command_list, lun_addr) == 12);
static_assert(offsetof(ciss_command_list, request) == 20);
static_assert(offsetof(ciss_command_list, err_desc_addr_low) == 40);
static_assert(offsetof(ciss_command_list, err_desc_len) == 48);
static_assert(offsetof(ciss_command_list, sg) == 52);
static_assert(offsetof(ciss_command_list, host_addr_word) == 564);
static_assert(offsetof(ciss_command_list, sg_count) == 904);
static_assert(std::is_standard_layout_v<ciss_command_list>);

struct ciss_error_info {
  u8 scsi_status;
  u8 sense_len;
  u16 command_status;
  u32 residual_cnt;
  u8 more_err_info[8];
  u8 sense_info[CISS_MAX_SENSE];
};
static_assert(sizeof(ciss_error_info) == CISS_ERR_INFO_SIZE);
static_assert(offsetof(ciss_error_info, command_status) == 2);
static_assert(offsetof(ciss_error_info, residual_cnt) == 4);
static_assert(offsetof(ciss_error_info, sense_info) == 16);
static_assert(std::has_unique_object_representations_v<ciss_error_info>);

// The firmware's side of the command path: the new-command entry and the rest of the hook record.
struct raidstack_hooks {
  void (*new_command)(ciss_command_list* block);
  void (*interrupt_control)(u32 type, u32 vector);
  u32 (*background_ios)();
  void (*application_define)();
};
extern raidstack_hooks raidstack;

// Completion entry the firmware calls once per block handed to new_command.
void ciss_cmd_completion(ciss_command_list* block);
// kind 1: buffer n of the block; kind 2: its error information. value is a tag or a block address.
void* OS_GetCissBufferVirtAddr(u64 value, u32 kind, u32 n);
ciss_command_list* zorva_get_command_from_tag(u64 tag, u32* slot);

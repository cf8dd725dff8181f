// The CISS command block and its error information: the record the glue builds in DMA memory for
// every command it hands to the firmware, and the record the firmware fills when it completes
// one. One layout for both sides, pinned by the checks below.
//
// Part of the glue-firmware interface. The glue allocates and builds the blocks (slots, internal
// and pass-through commands) and owns the fields after the SG array; the firmware's host transport
// reads the CISS part, writes the error information and the tag's error bit, and reads nothing
// past the SG array. Both run in this module on one little-endian host and share the memory; the
// glue accesses the records in place, the firmware byte by byte at the offsets named below
// (derived from the records, so the two views cannot drift apart).
//
// SG capacity: a block holds CISS_SG_IN_BLOCK (32) elements from byte 52; the glue's own fields
// begin at byte 564 right after them. A longer list is chained: the last element of the block
// points at a further segment. The firmware's configuration table offers the same 32 as the
// maximum per command, and the firmware refuses a block that counts more elements in itself
// (they would be the glue's fields).
#pragma once

#include <bit>
#include <cstddef>
#include <type_traits>

#include "interface/ciss_codes.h"
#include "interface/sg_descriptor.h"
#include "kernel/types.h"

static_assert(std::endian::native == std::endian::little, "CISS blocks are little-endian");

inline constexpr u32 CISS_CMD_BLOCK_SIZE = 1472;
inline constexpr u32 CISS_ERR_INFO_SIZE = 272;
inline constexpr u32 CISS_SG_IN_BLOCK = 32;  // elements that fit inside one block
inline constexpr u32 CISS_MAX_SENSE = 256;
inline constexpr u32 CISS_SENSE_COPY_MAX = 96;  // the mid-layer's sense buffer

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
  u32 tag_low;  // the 64-bit tag at byte 4, split so the record has no padding
  u32 tag_high;
  u8 lun_addr[8];
  ciss_request_block request;  // bytes 20-39
  u32 err_desc_addr_low;       // bus address of the error information, byte 40
  u32 err_desc_addr_high;
  u32 err_desc_len;
  sg_descriptor sg[CISS_SG_IN_BLOCK];
  // ---- the driver's own fields ----
  u32 host_addr_word;
  u8 direction_code;
  u8 reserved0[7];
  void* err_info;  // virtual address of the error information
  void* ctlr;      // zorva_ctlr_info*
  u32 kind;
  u32 reserved1;
  s64 slot;  // -1: not a slot
  u64 own_bus_addr;
  u64 err_bus_addr;
  void* owner;                        // scsi command; pass-through: its kernel buffer or chunk list
  void* waiter;                       // internal command's wait record
  void (*done)(void* cmd);            // the mid-layer's done routine, kept for diagnostics
  u64 buffer_addr[CISS_SG_IN_BLOCK];  // virtual address behind descriptor n (non-slot blocks)
  u16 sg_count;                       // the mid-layer command's segment count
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
static_assert(offsetof(ciss_command_list, host_addr_word) == 564,
              "the glue's fields follow the 32 elements of the block");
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

// ---- the firmware's byte-offset view of the same records
// ----------------------------------------- Command block (the CISS part; the firmware reads
// nothing at or past CL_SG_END).
inline constexpr u32 CL_REPLY_QUEUE = offsetof(ciss_command_list, reply_queue);  // u8
inline constexpr u32 CL_SG_IN_CMD = offsetof(ciss_command_list, sg_in_list);     // u8
inline constexpr u32 CL_SG_TOTAL = offsetof(ciss_command_list, sg_total);        // u16
inline constexpr u32 CL_TAG = offsetof(ciss_command_list, tag_low);   // u64; CISS_TAG_ERROR in it
inline constexpr u32 CL_LUN = offsetof(ciss_command_list, lun_addr);  // 8 bytes
inline constexpr u32 CL_CDB_LENGTH =
    offsetof(ciss_command_list, request) + offsetof(ciss_request_block, cdb_len);  // u8
// Bits 0-2 type, 3-5 attribute, 6-7 direction.
inline constexpr u32 CL_TYPE_ATTR_DIR =
    offsetof(ciss_command_list, request) + offsetof(ciss_request_block, type_attr_dir);
inline constexpr u32 CL_TIMEOUT =
    offsetof(ciss_command_list, request) + offsetof(ciss_request_block, timeout);  // u16 seconds
inline constexpr u32 CL_CDB =
    offsetof(ciss_command_list, request) + offsetof(ciss_request_block, cdb);       // 16 bytes
inline constexpr u32 CL_ERR_ADDR = offsetof(ciss_command_list, err_desc_addr_low);  // u64
inline constexpr u32 CL_ERR_LENGTH = offsetof(ciss_command_list, err_desc_len);     // u32
inline constexpr u32 CL_SG = offsetof(ciss_command_list, sg);  // CISS_SG_IN_BLOCK elements
inline constexpr u32 CL_SG_ELEMENT_SIZE = sizeof(sg_descriptor);
inline constexpr u32 CL_SG_END = CL_SG + CISS_SG_IN_BLOCK * CL_SG_ELEMENT_SIZE;
static_assert(CL_TYPE_ATTR_DIR == 21 && CL_TIMEOUT == 22 && CL_CDB == 24 && CL_SG_END == 564);

// Error information. The firmware writes at most its first EI_HOST_COPY_MAX bytes.
inline constexpr u32 EI_SCSI_STATUS = offsetof(ciss_error_info, scsi_status);    // u8
inline constexpr u32 EI_SENSE_LENGTH = offsetof(ciss_error_info, sense_len);     // u8
inline constexpr u32 EI_CMD_STATUS = offsetof(ciss_error_info, command_status);  // u16
inline constexpr u32 EI_RESIDUAL = offsetof(ciss_error_info, residual_cnt);      // u32
inline constexpr u32 EI_MORE_INFO = offsetof(ciss_error_info, more_err_info);    // 8 bytes
inline constexpr u32 EI_MORE_INFO_SIZE = sizeof(ciss_error_info::more_err_info);
// The invalid-command form of the further information: the offending field of the block.
inline constexpr u32 EI_OFFENSE_SIZE = EI_MORE_INFO + 2;    // u8
inline constexpr u32 EI_OFFENSE_OFFSET = EI_MORE_INFO + 3;  // u8
inline constexpr u32 EI_OFFENSE_VALUE = EI_MORE_INFO + 4;   // u32
inline constexpr u32 EI_SENSE = offsetof(ciss_error_info, sense_info);
inline constexpr u32 EI_HOST_COPY_MAX = 40;  // bounded further by the block's error length
static_assert(EI_OFFENSE_VALUE + 4 == EI_SENSE && EI_HOST_COPY_MAX <= CISS_ERR_INFO_SIZE);

// The configuration changes a host tool makes besides SET_CONFIG, as it builds their requests
// (little-endian, written from the requests' layouts independently of the firmware's code): the
// unit label, failing a drive, accepting returned media, the unit order and the mirror split.
// zorvactl and the tests build these commands with it.
#pragma once

#include <string>
#include <vector>

#include "config_buffer.h"
#include "kernel/types.h"

namespace bmic {

inline constexpr u8 OP_BYPASS_UNIT_STATE = 0x52;
inline constexpr u8 OP_REORDER_UNITS = 0x56;
inline constexpr u8 OP_LABEL_UNIT = 0x57;
inline constexpr u8 OP_SPLIT_RESYNC = 0x5E;
inline constexpr u8 OP_ACCEPT_MEDIA = 0xE0;
inline constexpr u8 OP_FAIL_DRIVE = 0xF1;

inline constexpr u32 UNITS = 64;
inline constexpr u32 LABEL_REQUEST_SIZE = 68;  // u32 identifier, 64 label bytes
inline constexpr u32 LABEL_TEXT_SIZE = 64;
inline constexpr u32 ORDER_HEADER_SIZE = 40;
inline constexpr u32 ORDER_SHORT_ENTRIES = 32;
inline constexpr u32 ORDER_LONG_OFFSET = 32, ORDER_LONG_COUNT = 34;
inline constexpr u32 SPLIT_FLAGS = 56, SPLIT_SIGNATURE = 58, SPLIT_SECOND_UNIT = 232;
inline constexpr u8 SPLIT_MIRROR = 0x01;

// The LABEL_UNIT request: the identifier and the label text (at most 64 bytes, zero-filled).
std::vector<u8> label_request(u32 identifier, const std::string& label);

// A REORDER_UNITS request: order[k] is the unit that becomes unit k. Up to 32 entries take the
// short form (the rest keep their numbers); more take the long list right after the header.
std::vector<u8> reorder_request(const std::vector<u32>& order);

// A SPLIT_RESYNC request that splits a mirror: the layout the unit keeps (its level, the drives
// it keeps, its size and strip), the second unit that takes the other drives, and the two
// signatures (the record's new one and the one the split-off half takes).
struct split_plan {
  raid_level keep_level = raid_level::raid0;
  std::vector<u32> keep;
  u64 blocks = 0;
  u32 strip_blocks = 128;
  u32 second_unit = 0;
  u32 signature = 0;
  u32 split_signature = 0;
  u32 configured_drives = 0;
};
std::vector<u8> split_request(const split_plan& plan);

}  // namespace bmic

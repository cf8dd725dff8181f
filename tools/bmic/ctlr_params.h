// The controller-parameter buffer of SENSE_CTLR_PARAMS (0x64) and SET_CTLR_PARAMS (0x63) as a
// host tool reads and writes it: 223 little-endian bytes, the named settings at fixed offsets.
// Written from the buffer's layout, independently of the firmware's code, so that a test that
// checks the controller with it does not agree with the firmware by construction.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "kernel/types.h"

namespace bmic {

inline constexpr u8 OP_SET_CTLR_PARAMS = 0x63;
inline constexpr u8 OP_SENSE_CTLR_PARAMS = 0x64;
inline constexpr u32 CTLR_PARAMS_SIZE = 223;

struct ctlr_param {
  const char* name;  // snake_case, as zorvactl and its JSON name it
  u32 offset;
  u32 width;      // 1, 2 or 4 bytes
  bool settable;  // false: the controller ignores a change (reported only)
  const char* what;
  const char* letters = nullptr;  // codes also given as one character (rebuild_priority=H)
  bool reads_back = true;         // false: the controller takes a value but reports 0
};

// Every named number of the buffer, in buffer order.
std::span<const ctlr_param> ctlr_params();
const ctlr_param* find_ctlr_param(const std::string& name);  // null when unknown

u32 get_ctlr_param(std::span<const u8> buffer, const ctlr_param& p);
void set_ctlr_param(std::span<u8> buffer, const ctlr_param& p, u32 value);
// The largest value the field holds.
u32 ctlr_param_max(const ctlr_param& p);
// What a value of the field does, where the field's values have meanings of their own ("" else).
std::string ctlr_param_value_meaning(const ctlr_param& p, u32 value);

// The surface-analysis settings, outside that buffer: SENSE_SURFACE (0x70) reports them in its
// 3,688-byte reply, SET_SURFACE_DELAY (0x60) sets both from 3 bytes (u16 delay, u8 scan limit;
// refused while no configuration is loaded).
inline constexpr u8 OP_SET_SURFACE_DELAY = 0x60;
inline constexpr u8 OP_SENSE_SURFACE = 0x70;
inline constexpr u32 SENSE_SURFACE_SIZE = 3688;
inline constexpr u32 SET_SURFACE_DELAY_SIZE = 3;
inline constexpr u32 SURFACE_DELAY_AT = 100;       // u16, tenths of a second
inline constexpr u32 SURFACE_SCAN_LIMIT_AT = 1447;  // u8
inline constexpr u32 SURFACE_SCAN_LIMIT_MAX = 16;
inline constexpr u32 SURFACE_SCAN_LIMIT_DEFAULT = 4;  // what a limit of 0 (or above the most) sets

// The 16-byte identities at their offsets.
inline constexpr u32 CTLR_PARAMS_ACCESS_ID = 140;
inline constexpr u32 CTLR_PARAMS_PRIMARY_BOOT_ID = 156;
inline constexpr u32 CTLR_PARAMS_SECONDARY_BOOT_ID = 172;
inline constexpr u32 CTLR_PARAMS_ID_SIZE = 16;

}  // namespace bmic

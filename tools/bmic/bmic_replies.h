// The controller's BMIC command blocks and replies as a host tool reads them: identify controller
// (341 bytes), identify physical drive (2,048 bytes) and the event record of NOTIFY_ON_EVENT (512
// bytes). Written from the reply layouts, independently of the firmware's code, so that a test
// that checks a reply with them does not agree with the firmware by construction.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "kernel/types.h"

namespace bmic {

inline constexpr u8 OP_ID_CTLR = 0x11;
inline constexpr u8 OP_ID_PHYS_DRIVE = 0x15;
inline constexpr u8 OP_CLI_PASS_THRU = 0x6A;
inline constexpr u8 OP_NOTIFY_ON_EVENT = 0xD0;
inline constexpr u8 OP_ASYNC_EVENT_NOTIFY = 0xD1;

inline constexpr u32 ID_CTLR_SIZE = 341;
inline constexpr u32 ID_PHYS_DRIVE_SIZE = 2048;
inline constexpr u32 EVENT_RECORD_SIZE = 512;
inline constexpr u32 MAX_DRIVES = 32;

// NOTIFY_ON_EVENT parameter bits (the block field).
inline constexpr u32 NOTIFY_AT_ONCE = 1u << 0;
inline constexpr u32 NOTIFY_READ_LOG = 1u << 1;
inline constexpr u32 NOTIFY_READ_LOG_OLDEST = 1u << 2;
inline constexpr u32 NOTIFY_DISCARD = 1u << 3;
inline u32 notify_timeout(u32 seconds) { return seconds << 16; }

// A 10-byte BMIC command block: 0x26 (data to the host) or 0x27 (to the controller), unit, block
// big-endian in bytes 2-5, opcode in 6, length big-endian in 7-8, a drive's high byte in 9.
std::vector<u8> cdb(u8 opcode, bool to_host, u32 block, u16 length, u8 unit = 0, u8 byte9 = 0);
// ID_PHYS_DRIVE of drive d: its low byte in CDB byte 2, its high byte in byte 9.
std::vector<u8> id_phys_drive_cdb(u32 drive, u16 length = ID_PHYS_DRIVE_SIZE);

struct controller {
  u32 configured_volumes = 0;
  u32 configuration_signature = 0;
  std::string firmware;  // "3.02"
  std::string vendor, product, part_number;
  char hardware_revision = 0;
  u8 pci_revision = 0;
  u16 subsystem_vendor = 0, subsystem_id = 0;
  u8 pal_roots = 0;
  u32 ticks = 0;
  u16 present[2] = {}, external[2] = {}, non_disk[2] = {};
  u8 enclosures = 0, expanders = 0;
  u8 controller_mode = 0;  // 0 RAID, 1 HBA, 2 Mixed
  u8 pcie_speed = 0, pcie_width = 0;
  u32 reply_size = 0;
  u16 build = 0;
  std::string compile_date, compile_time;
  u8 last_lockup = 0;
  std::vector<u32> present_drives() const;  // drive numbers, ascending
};
// False when the reply is shorter than the fields read.
bool decode_controller(std::span<const u8> reply, controller* out);
const char* controller_mode_name(u8 mode);

struct physical_drive {
  u32 number = 0;
  u8 bus = 0, target = 0;
  std::string vendor, model, serial, firmware;
  u32 block_size = 0;
  u64 blocks = 0;  // the full count (offset 122)
  u32 blocks32 = 0;
  bool present = false, non_disk = false;
  bool configured = false, spare = false, external = false, ssd = false;
  std::string connector;  // two characters, "" when none
  u8 box_on_port = 0, bay = 0, box_index = 0;
  u8 drive_type = 0;  // 1 SATA, 2 SAS
  u32 rpm = 0;
  u8 temperature = 0xFF, max_temperature = 0, threshold_temperature = 0;
  u16 phy_count = 0;
  u16 attached_index0 = 0;
  u8 attached_type0 = 0;
  u8 link_rate0 = 0;
  u8 path_present = 0, active_path = 0;
  u16 power_on_hours = 0;
  std::string state() const;  // "OK", "ABSENT", ...
};
bool decode_physical_drive(std::span<const u8> reply, u32 number, physical_drive* out);

struct event {
  u32 seconds = 0;
  u16 event_class = 0, subclass = 0, detail = 0;
  std::array<u8, 64> fields{};
  std::string message;
  u32 sequence = 0, date = 0, time = 0;
  bool nothing() const { return event_class == 0 && subclass == 0 && detail == 0; }
};
bool decode_event(std::span<const u8> reply, event* out);
const char* event_class_name(u16 c);

// "93.1 GiB" from a byte count.
std::string binary_size(u64 bytes);
// Text of fixed width, trailing blanks and NULs removed, leading blanks too.
std::string trimmed(std::span<const u8> bytes);

}  // namespace bmic

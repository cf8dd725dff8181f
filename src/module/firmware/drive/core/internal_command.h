// Internal commands: the one way firmware code sends its own SCSI, SMP, ATA pass-through and
// vendor commands to drives, enclosure processors and expanders.
//
// The caller fills an internal_command_block on its stack (zeroed), names the logical request and
// its physical request, sets the logical request's physical_count to 1 and calls
// internal_command. The status is the OR of the physical request's driver_status over all passes:
// 0 success, 2 completed with a length mismatch, 4 failed with sense (read it with
// get_sense_info). Callers treat a status below 3 as success (ic_ok).
//
// Context: a firmware task (never interrupt context). The caller may hold mrv_lock; the wait
// releases it and takes it again.
#pragma once

#include <cstddef>

#include "firmware/runtime/physical_request.h"
#include "kernel/types.h"

struct logical_request;
struct physical_request;

struct internal_command_block {
  u8 opcode;         // SCSI operation code, or 0x40 for an SMP frame
  u8 sub_parameter;  // MODE SENSE subpage (page 0x19 only)
  u16 device;        // device index 0..31
  u8 parameter;      // page code, service action, mode or control bits
  u8 wait;           // nonzero: return when the command has completed
  u8 xor_multiplier;
  u8 cdb_byte6;  // CDB byte 6 of the vendor opcodes 0x26 and 0x27
  void* second_buffer;
  u32 second_length;
  u32 reserved0;
  void* buffer;
  u64 lba;     // or buffer id and offset for SEP buffer commands
  u32 length;  // bytes
  u32 reserved1;
  logical_request* logical;
  physical_request* physical;
};
static_assert(sizeof(internal_command_block) == 64);
static_assert(offsetof(internal_command_block, buffer) == 24);
static_assert(offsetof(internal_command_block, physical) == 56);

// parameter bits for READ/WRITE(10/16), SEND DIAGNOSTIC and SMP frames.
inline constexpr u8 ICB_KEEP_UNIT = 0x80;          // keep the logical request's unit and link
inline constexpr u8 ICB_KEEP_REQUEST_TYPE = 0x40;  // keep the logical request's request_type
inline constexpr u8 ICB_XOR_READ = 0x20;           // READ: XOR into the parity buffer
inline constexpr u8 ICB_SMP_FRAME_IN_BUFFER = 0x10;
// parameter bits for START STOP UNIT.
inline constexpr u8 IC_SSU_START = 0x01;
inline constexpr u8 IC_SSU_IMMED = 0x02;

// physical_request::request_type takes the PREQ_TYPE_* codes (runtime/physical_request.h).

// physical_transfer::flags
inline constexpr u32 IC_DIR_NONE = 0;
inline constexpr u32 IC_DIR_OUT = 1;
inline constexpr u32 IC_DIR_IN = 2;
inline constexpr u32 IC_DIR_BOTH = 3;
inline constexpr u32 IC_DIR_IN_XOR = 6;

// logical_request::request_type of the bus-reset recovery request.
inline constexpr u32 LREQ_TYPE_BUS_RESET_RECOVERY = 0x10;
// logical_request::request_type that marks a spin-up START.
inline constexpr u32 LREQ_TYPE_SPIN_UP_START = 0x08000000;

// The translation's ATA information page (VPD 0x89) and where the IDENTIFY DEVICE data lies in it.
inline constexpr u8 ATA_INFO_PAGE = 0x89;
inline constexpr u32 ATA_INFO_PAGE_LENGTH = 572;
inline constexpr u32 ATA_IDENTIFY_AT = 60;

inline constexpr u8 SMP_FRAME_OPCODE = 0x40;
// Vendor opcodes internal commands send to drives (the SCSI ones are in hw/scsi.h).
inline constexpr u8 IC_OP_VENDOR_TLR = 0xC2;  // transport-layer retries on one maker's SAS drives
inline constexpr u8 IC_OP_VENDOR_E1 = 0xE1;
inline constexpr u8 IC_OP_VENDOR_E2 = 0xE2;
inline constexpr u32 SMP_RESPONSE_OFFSET = 48;  // the response behind a frame built in the buffer

// Statuses are the physical request's driver_status values (firmware/runtime/physical_request.h).
inline constexpr bool ic_ok(u8 status) { return driver_status_ok(status); }

// Variable-length replies: the header that announces a reply's length.
struct ic_header_desc {
  u8 size;    // H: bytes fetched first (0: no header fetch)
  u8 offset;  // O: where the length field starts
  u8 width;   // W: 1, 2 or 4 bytes, big-endian
  u8 addend;  // A
};
ic_header_desc ic_header_for(const internal_command_block* b, u8 pal_type);

[[nodiscard]] u8 internal_command(internal_command_block* b);

// One waiting command on the caller's requests (physical_count set to 1 first).
u8 ic_wait_command(u32 device, logical_request* logical, physical_request* physical, u8 opcode,
                   u8 parameter, void* buffer, u32 length, u64 lba = 0);
// The same in a command block the caller keeps (cleared and filled here), for a task that owns
// one of its own.
u8 ic_wait_command_in(internal_command_block& block, u32 device, logical_request* logical,
                      physical_request* physical, u8 opcode, u8 parameter, void* buffer, u32 length,
                      u64 lba = 0);

// Helpers built on internal_command (each waits).
u8 test_unit_ready(u32 device, logical_request* logical);
u8 GetInquiryData(u32 device, logical_request* logical, u8 page, void* out, void* work, u32 length);
// Device IC_ALL_DRIVES asks synchronize_drive_cache and configure_drive_cache for every drive.
inline constexpr u32 IC_ALL_DRIVES = 32;
u8 synchronize_drive_cache(u32 device, u64 lba, u32 blocks);
void configure_drive_cache(u32 device, void* buffer);
void update_drive_cache_for_drives_in_unit(u32 unit);
bool safe_to_enable_drive_cache(u32 device);
u8 clear_ua_condition(u32 device, void* buffer);
void enable_TLR(u32 device);
// The ATA registers an ATA PASS-THROUGH CDB carries (48-bit form in the 16-byte CDB).
struct ata_taskfile {
  u16 features;
  u16 count;
  u64 lba;  // 48 bits
  u8 device;
  u8 command;  // hw/ata.h ATA_CMD_*
};
// Writes the registers into bytes 3-14 of ATA PASS-THROUGH(16) or 3-9 of ATA PASS-THROUGH(12)
// (28-bit fields: the low bytes only); the protocol bytes 1-2 stay the caller's.
void ata_pt16_set_taskfile(u8* cdb, const ata_taskfile& tf);
void ata_pt12_set_taskfile(u8* cdb, const ata_taskfile& tf);
// READ LOG EXT of one log page (count blocks) as a 16-byte pass-through.
void ata_pt16_read_log(u8* cdb, u8 log_address, u8 page, u16 count = 1);

u8 internal_ata_passthru_pio_in(internal_command_block* b, logical_request* logical,
                                physical_request* physical, void* buffer, u32 device, u32 cdb_size);
void fill_ata_smart_read_attribute(physical_request* r);
void fill_ata_smart_read_data(physical_request* r);
void fill_ata_read_workload_log(physical_request* r);
void fill_ata_smart_read_log_sct_command(physical_request* r);
int _sata_read_log_page(u32 device, u8 log_address, void* buffer);
int sata_read_log_page(u32 device, u8 log_address, void* buffer, u32 size);
u8 SendSmpPhyControlLinkReset(u32 device, logical_request* logical, void* buffer);
void get_vpd_header_size(u8 page, u8* length_offset, u8* length_width);
// SATA log page (SATA drive) or VPD page (SAS drive) of that number: 0 or -1.
int drive_read_vpd_page(logical_request* logical, u32 device, u8 page, void* buffer, u32 size);

// The platform's XOR element flags (with the multiplier field) for XOR reads; zero until the
// I/O engine's XOR start-up sets it.
extern u32 xor_sg_flags_template;
// One flag per drive: configure_drive_cache ran in this start (reduced event mode).
extern u8 configure_drive_cache_has_been_run[32];
// The expander's phy that leads to a device's current path (SMP DISCOVER / PHY CONTROL).
u8 ic_parent_phy_of(u32 device, u16* expander);

// The host's roads below the RAID layer: SCSI commands addressed to a physical LUN (and the SMP
// requests of the CSMI pass-through), block reads and writes of one drive through BMIC unit
// numbers with bit 7 set, and device resets; the tape identification reply; the report of the
// host PCI Express link.
//
// A handler either finishes the request at once (answer 1) or queues one physical request on
// the drive's elevator and lets the physical completion finish the logical request (answer 0).
//
// Configured drives (members of a unit, assigned spares) are protected: their physical LUN
// takes reads and information commands, but commands that write the medium are refused unless
// the diagnostic option DIAGS_MEMBER_WRITES is set; block writes and reads through BMIC refuse
// them the same way.
//
// Locking: the handlers run in PARSE and read the device tables without a lock; the PAL takes
// the global lock itself around the device-state changes of a reset.
#pragma once

#include "kernel/types.h"

struct logical_request;
struct physical_request;

// diags_options bit 17: host commands may write the medium of configured drives.
inline constexpr u32 DIAGS_MEMBER_WRITES = 1u << 17;

// ---- physical LUN addresses ------------------------------------------------------------------
inline constexpr u32 PLUN_DEVICE_INDEX_MAX = 31;
inline constexpr u8 PLUN_MODE_SHIFT = 6;
inline constexpr u8 PLUN_MODE_PERIPHERAL = 0;
inline constexpr u8 PLUN_MODE_PHYSICAL = 3;
inline constexpr u8 PLUN_PATH_GIVEN = 0x80;  // byte 5: bits 2-0 name the path
inline constexpr u8 PLUN_PATH_MASK = 0x07;

// The CSMI SMP pass-through buffer (BMIC CSMI_PASS_THRU, control code 23).
inline constexpr u8 CSMI_PASS_THRU_COMMAND = 0x68;
inline constexpr u32 CSMI_SMP_CONTROL_CODE = 23;
inline constexpr u32 CSMI_HEADER_BYTES = 28;
inline constexpr u32 CSMI_SMP_DESTINATION = 32;     // 8-byte SAS address
inline constexpr u32 CSMI_SMP_REQUEST_LENGTH = 40;  // u32
inline constexpr u32 CSMI_SMP_REQUEST = 44;
inline constexpr u32 CSMI_SMP_REQUEST_MAX = 1024;
inline constexpr u32 CSMI_SMP_RESPONSE = 1072;
inline constexpr u32 CSMI_SMP_RESPONSE_BYTES = 1024;
inline constexpr u32 CSMI_SMP_BUFFER_MIN = CSMI_SMP_RESPONSE + CSMI_SMP_RESPONSE_BYTES;
static_assert(CSMI_SMP_BUFFER_MIN == 2096);
static_assert(CSMI_SMP_REQUEST + CSMI_SMP_REQUEST_MAX <= CSMI_SMP_RESPONSE);

// Time-outs of host pass-through commands.
inline constexpr u32 PT_TIMEOUT_NONE = 0x7FFFFFFF;
inline constexpr u32 PT_TIMEOUT_SCALE_FROM = 64799;  // above it, hours with the scale mode on
inline constexpr u32 PT_TIMEOUT_HOUR_SECONDS = 3600;
// Direct block access: the short and the long time-out, and where the long one starts.
inline constexpr u32 DIRECT_TIMEOUT_SHORT = 20;
inline constexpr u32 DIRECT_TIMEOUT_LONG = 60;
inline constexpr u32 DIRECT_LONG_FROM_BLOCKS = 1024;

// The time-out a pass-through command is sent with for the host's value (seconds, 0 = none).
u32 pass_through_timeout_seconds(u16 host_timeout, bool scale_mode);

// Whether a CDB writes the medium (a media-writing SCSI opcode, or an ATA PASS-THROUGH that
// moves data to the drive or runs a command that changes the medium). Drive firmware downloads
// are not media writes.
bool cdb_writes_medium(const u8* cdb);

// ---- what the pass-through roads share --------------------------------------------------------
// The host's CISS command list of the request, or null (a console request has none).
const u8* pass_through_command_list(const logical_request* request);
// The fields every physical request of the host's direct roads starts with.
void pass_through_prepare(physical_request* p, logical_request* request, u16 drive);
// The host's list as the request's transfer: its length summed, more than 64 elements through the
// SG builder, otherwise copied element by element with discard elements pointed at the bit
// bucket. false: the list cannot be used (its length overflows, or a discard element is longer
// than the bit bucket).
bool pass_through_host_sg(physical_request* p, logical_request* request);

// ---- handlers (0 queued, 1 finished) ---------------------------------------------------------
u32 bmic_CissScsiMapper(logical_request* request);
// A BMIC read or write whose unit has bit 7 set: a block transfer to or from that drive
// (unit & 0x7F) outside any volume (the volume read/write path calls it through `host_io`).
u32 direct_scsi_access(logical_request* request);
u32 bmic_reset_device(logical_request* request);

// ---- tape drives -----------------------------------------------------------------------------
inline constexpr u32 TAPE_RECORD_SIZE = 178;
inline constexpr u32 TAPE_STATUS_HEADER = 10;
inline constexpr u32 TAPE_INQUIRY_AT = 0;
inline constexpr u32 TAPE_INQUIRY_BYTES = 68;
inline constexpr u32 TAPE_SERIAL_AT = 78;
inline constexpr u32 TAPE_SERIAL_BYTES = 44;
inline constexpr u32 TAPE_VENDOR_AT = 132;
inline constexpr u32 TAPE_VENDOR_BYTES = 36;
inline constexpr u8 TAPE_VENDOR_PAGE = 0xCC;
static_assert(TAPE_VENDOR_AT + TAPE_STATUS_HEADER + TAPE_VENDOR_BYTES == TAPE_RECORD_SIZE);
inline constexpr u32 TAPE_REPLY_SIZE = 802;
inline constexpr u32 TAPE_REPLY_SECTION = 266;
static_assert(4 + 3 * TAPE_REPLY_SECTION == TAPE_REPLY_SIZE);

extern u8* spl_inq_struct_ptr[32];

bool tape_drive_present(u32 index);
void clear_tape_drive_params(u32 index);
void xfer_spl_inq_int_to_ext_format(const u8* record, u8* reply);
u32 bmic_tape_special_inquiry(logical_request* request);

// ---- PCI Express link ------------------------------------------------------------------------
u32 pci_bandwidth_get_MBs();
void show_pci_settings(u32 revision, u32 lanes, u32 speed, u32 de_emphasis);
int cli_show_pci_settings(int argc, char** argv);
int cli_show_pci_speed_table(int argc, char** argv);
void pci_bandwidth_init();

// The tape identification reply of drive `index` into `buffer`.
void get_tape_drive_params(u32 index, logical_request* logical, void* buffer);
// Prints the host PCI Express link's bandwidth.
void pci_bandwidth_show();

// The failed-drive record and the host's forms of a drive's monitor data.
#include "firmware/diag/failed_drive_record.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "firmware/diag/monitor_params.h"
#include "firmware/drive/bkgnd_drive_ops.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/hal/hal_init.h"
#include "firmware/io/ris_entry.h"
#include "firmware/nvram/mfg_data.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/encl_services.h"
#include "firmware/ris/record/reserved_area.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/utils.h"
#include "firmware/runtime/xrram.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

using namespace failed_drive;

namespace {

constexpr char TAG[] = "Veltra ACL; TLR";
// Length without the terminating zero: 15 bytes are copied, and the record's byte 15 stays zero
// from the initial clear.
constexpr u32 TAG_BYTES = 15;
static_assert(sizeof TAG == TAG_BYTES + 1);

// Where each kept parameter (0 to 32) lies in the host record; the ones reported all ones there.
constexpr u32 HOST_KEPT = 33;
// Indexed by parameter number, and the offsets do not follow that order: parameter 5 lies at 96
// but parameter 6 at 80. An entry moved here changes the layout the host reads.
constexpr std::array<u16, HOST_KEPT> host_offset = {
    0,   20,  28,  68,  72,  96,  80,  84,  88,  104, 108, 128, 142, 146, 152, 154, 158,
    160, 162, 198, 166, 178, 182, 186, 188, 200, 206, 202, 204, 132, 156, 208, 212};
constexpr bool reported_all_ones(u32 p) { return p == 13 || p == 23 || p == 30; }
// Host fields that carry nothing of this controller: all ones.
struct host_filler {
  u16 at;
  u8 size;
};
constexpr host_filler host_all_ones[] = {{112, 8}, {120, 8}, {136, 2}, {138, 2}, {140, 2},
                                         {150, 2}, {164, 2}, {170, 4}, {174, 4}};
// Host control word k of each parameter 0 to 43 (44 to 63 are zero).
constexpr u32 HOST_CONTROL_KEPT = 44;
// A permutation of slots 0 to 43. A duplicate would overwrite one parameter's word and leave
// another slot zero.
constexpr std::array<u8, HOST_CONTROL_KEPT> host_control_slot = {
    0,  1,  2,  3,  4,  8,  5,  6,  7,  9,  10, 13, 19, 20, 22, 23, 25, 26, 27, 37, 29, 32,
    33, 34, 35, 38, 41, 39, 40, 14, 24, 42, 43, 11, 12, 15, 16, 17, 18, 21, 28, 30, 31, 36};

// The reserved-area write's parameter: the record goes in one copy.
constexpr u8 ACL_SINGLE_COPY = 1;
constexpr u8 REFUSED_SANITIZING = DRIVER_STATUS_DATA;

// Error-log reply: header, entries, saved service time.
constexpr u32 REPLY_ENTRIES_AT = 8;
constexpr u32 REPLY_ENTRY_BYTES = 20;
// 8 + 64 * 20 = 1288, so the four bytes of service time end the reply at 1292.
constexpr u32 REPLY_SERVICE_AT = REPLY_ENTRIES_AT + DRIVE_ERROR_LOG_ENTRIES * REPLY_ENTRY_BYTES;
static_assert(REPLY_SERVICE_AT + 4 == MP_ERROR_LOG_REPLY_BYTES);

// Bytes of a source that may be shorter than the field: the rest stays zero.
void put_text(u8* to, u32 width, const void* from, u32 length) {
  // A null source leaves the field as the caller cleared it. No terminator is added, so a text
  // that fills the width ends without one.
  if (from) std::memcpy(to, from, std::min(width, length));
}

// The box the drive sits in, its enclosure processor and how many drives the box holds.
void box_fields(u32 drive, u8* r) {
  // Reads live drive and enclosure records, so the caller must hold mrv_lock, as build_record
  // does.
  const drive_parms& d = drive_params[drive];
  r[BOX_AT] = d.box_index;
  r[BAY_AT] = d.phys_bay_in_box;
  r[TEMPERATURE_AT] = d.current_temp;
  const u32 box = d.box_index;
  u32 in_box = 0;
  // The drive itself is counted only while it is still marked present.
  for (u32 k = 0; k < DRIVE_PARAMS_COUNT; ++k)
    in_box += drive_params[k].drive_present && drive_params[k].box_index == box;
  r[BOX_DRIVES_AT] = static_cast<u8>(in_box);
  constexpr u32 BOXES_DESCRIBED = 16;
  static_assert(BOXES_DESCRIBED <= SAS_ENCLOSURE_RECORDS);
  // The bound is tested before the index is used. A box out of range or absent leaves the
  // enclosure processor's fields zero, while box, bay, temperature and drive count are already
  // stored.
  if (box >= BOXES_DESCRIBED || !sas_enclosure[box].present) return;
  const u32 sep = sas_enclosure[box].drive;
  if (sep >= DRIVE_PARAMS_COUNT) return;
  const drive_parms& s = drive_params[sep];
  // The limit is what remains of the inquiry data after the product offset, so the copy cannot run
  // past the array.
  put_text(r + SEP_PRODUCT_AT, SEP_PRODUCT_BYTES, s.inquiry_data + hw::SCSI_INQ_PRODUCT,
           sizeof s.inquiry_data - hw::SCSI_INQ_PRODUCT);
  put_text(r + SEP_REVISION_AT, SEP_REVISION_BYTES, s.inquiry_data + hw::SCSI_INQ_REVISION,
           sizeof s.inquiry_data - hw::SCSI_INQ_REVISION);
  put_text(r + SEP_SERIAL_AT, SEP_SERIAL_BYTES, s.serial_number, sizeof s.serial_number);
  r[SEP_TEMPERATURE_AT] = s.current_temp;
}

// Clears the whole record first, so gaps and fields without a source read as zero. The checksum
// has to come last because it covers everything before it.
void build_record(u32 drive, u8 reason, u8* r) {
  std::memset(r, 0, RECORD_BYTES);
  std::memcpy(r + TAG_AT, TAG, TAG_BYTES);
  zbytes::put_le32(r + ALL_ONES_AT, 0xFFFFFFFFu);
  hal_bridge_info bridge{};
  HAL_API_Bridge_GetInfo(&bridge);
  // The subsystem id takes the upper half: id 0x1234 with vendor 0xABCD gives 0x1234ABCD, stored
  // as CD AB 34 12.
  zbytes::put_le32(r + SUBSYSTEM_AT, u32{bridge.subsystem_id} << 16 | bridge.subsystem_vendor_id);
  // strnlen keeps the length inside the array even if no terminator is found; the field then takes
  // at most the first four characters.
  put_text(r + FIRMWARE_AT, FIRMWARE_BYTES, fw_version_string,
           static_cast<u32>(strnlen(fw_version_string, sizeof fw_version_string)));
  put_text(r + BOARD_SERIAL_AT, BOARD_SERIAL_BYTES, get_board_serial_number(), MFG_SERIAL_SIZE);
  r[REASON_AT] = reason;
  // The error-log and control-word builders take mrv_lock themselves, so they run before the guard
  // below is taken.
  mp_error_log_reply(drive, r + ERROR_LOG_AT);
  mp_host_record(drive, 0, r + HOST_RECORD_AT);
  mp_host_control_words(drive, r + CONTROL_WORDS_AT);
  mrv_guard lock;  // the drive and box records change under the global lock
  box_fields(drive, r);
  u8 sum = 0;
  // Makes all 2,140 bytes add up to zero modulo 256: a sum of 0x3A stores 0xC6, and a sum of 0
  // stores 0 because the cast drops the carry.
  for (u32 i = 0; i < CHECKSUM_AT; ++i) sum = static_cast<u8>(sum + r[i]);
  r[CHECKSUM_AT] = static_cast<u8>(0x100 - sum);
}

// Cuts the record into pieces of 252 bytes. The last one, parameter 8, starts at record byte 2016,
// takes the remaining 124 bytes and leaves its other 128 zero.
void build_page(const u8* record, u8* page) {
  std::memset(page, 0, PAGE_BYTES);
  page[0] = PAGE_CODE;
  // The length field excludes the 4-byte page header: 2308 - 4 = 2304. Page fields are big-endian,
  // unlike the numbers inside the record.
  zbytes::put_be16(page + 2, static_cast<u16>(PAGE_BYTES - 4));
  for (u32 i = 0; i < PAGE_PARAMETERS; ++i) {
    u8* p = page + 4 + i * PARAMETER_BYTES;
    zbytes::put_be16(p, static_cast<u16>(i));
    p[2] = PARAMETER_CONTROL;
    p[3] = static_cast<u8>(PARAMETER_DATA);
    const u32 from = i * PARAMETER_DATA;
    // Keeps the unsigned subtraction below from wrapping if the parameter count ever grows past
    // the end of the record.
    if (from < RECORD_BYTES)
      std::memcpy(p + 4, record + from, std::min(PARAMETER_DATA, RECORD_BYTES - from));
  }
}

// A request and a five-sector buffer for the write, returned at scope end. The buffer is never
// waited for: a failing drive's record is not worth holding the caller up.
struct acl_transfer {
  mem_block_desc* desc = nullptr;
  u8* bytes = nullptr;
  // Set only for a request allocated here, which is how the destructor knows what to give back; a
  // lent request stays with its caller.
  logical_request* own = nullptr;
  logical_request* logical = nullptr;
  physical_request* physical = nullptr;
  bool take_buffer() {
    void* p = XRRAM_Alloc_No_Wait(RESERVED_SECTORS, &desc, 1);
    if (!p) {
      // A null descriptor tells the destructor that there is no buffer to free.
      desc = nullptr;
      return false;
    }
    bytes = static_cast<u8*>(p);
    // The reserved-area write sends all five sectors, so the bytes behind the 2,308-byte page must
    // not carry old memory contents.
    std::memset(bytes, 0, RESERVED_SECTORS * RESERVED_SECTOR_SIZE);
    return true;
  }
  bool take_request(physical_request* lent) {
    // A lent request without a logical request cannot be used for the write, so it is treated as
    // if none were lent.
    if (lent && lent->logical) {
      physical = lent;
      logical = lent->logical;
      return true;
    }
    own = alloc_logical_request();
    // If no physical request is available, the result is false, but own stays set and the
    // destructor still frees it.
    physical = own ? alloc_or_get_physical_request(own) : nullptr;
    logical = own;
    return physical != nullptr;
  }
  acl_transfer() = default;
  // A copy would free the same buffer and request twice.
  acl_transfer(const acl_transfer&) = delete;
  acl_transfer& operator=(const acl_transfer&) = delete;
  ~acl_transfer() {
    if (own) {
      // The physical request is released through its logical request, so this comes before the
      // logical one is freed.
      finished_with_physical(own);
      free_logical_request(own);
    }
    if (desc) XRRAM_Free(desc);
  }
};

}  // namespace

void mp_host_record(u32 drive, u32 working, u8* out) {
  // Cleared before the range check: an invalid drive number yields an all-zero record, without
  // even the all-ones fillers.
  std::memset(out, 0, MP_HOST_RECORD_BYTES);
  if (drive >= DRIVE_PARAMS_COUNT) return;
  u8 copies[2][MP_COPY_SIZE];
  mp_copies_out(drive, copies);
  const u8* copy = copies[working ? MP_WORKING : MP_SAVED];
  for (u32 p = 0; p < HOST_KEPT; ++p) {
    const u32 size = mp_size_of(p), at = mp_offset[p];
    u8* to = out + host_offset[p];
    // Tested before the offset is used, since MP_NOT_KEPT is a marker and no position in the copy.
    // The host field stays zero.
    if (!size || at == MP_NOT_KEPT) continue;
    if (reported_all_ones(p)) {
      std::memset(to, 0xFF, size);
    } else if (mp_is_bytes(p)) {
      std::memcpy(to, copy + at, size);
    } else {
      mp_write_number(to, size, mp_read_number(copy + at, size));
    }
  }
  for (const host_filler& f : host_all_ones) std::memset(out + f.at, 0xFF, f.size);
}

void mp_error_log_reply(u32 drive, u8* out) {
  std::memset(out, 0, MP_ERROR_LOG_REPLY_BYTES);
  if (drive >= DRIVE_PARAMS_COUNT) return;
  out[0] = static_cast<u8>(REPLY_ENTRY_BYTES);
  // The count starts at the odd offset 1, so it is written bytewise; byte 3 holds the ring's
  // next-entry index.
  zbytes::put_le16(out + 1, static_cast<u16>(DRIVE_ERROR_LOG_ENTRIES));
  {
    mrv_guard lock;  // the error history writes the ring under the global lock
    const drive_error_log& log = drive_params[drive].error_log;
    out[3] = log.error_param_offset;
    zbytes::put_le32(out + 4, log.errors_logged);
    for (u32 e = 0; e < DRIVE_ERROR_LOG_ENTRIES; ++e) {
      const drive_error_log_entry& x = log.entries[e];
      // Entry 63 starts at 8 + 63 * 20 = 1268. Byte 19 of an entry is not written and stays zero.
      u8* to = out + REPLY_ENTRIES_AT + e * REPLY_ENTRY_BYTES;
      to[0] = x.error_type;
      to[1] = x.scsi_operation;
      to[2] = x.scsi_status;
      to[3] = x.cam_status;
      to[4] = x.sense_key;
      to[5] = x.qualifier;
      to[6] = x.sense_code;
      to[7] = x.block_valid;
      zbytes::put_le32(to + 8, x.block);
      zbytes::put_le32(to + 12, x.reference_time);
      zbytes::put_le16(to + 16, x.additional_info);
      to[18] = x.fru_code;
    }
  }
  // Runs after the guard's scope has ended, so the service time is not read in the same locked
  // step as the ring.
  zbytes::put_le32(out + REPLY_SERVICE_AT, mp_get(drive, MP_ITEM_SERVICE_MINUTES, 0));
}

void mp_host_control_words(u32 drive, u8* out) {
  std::memset(out, 0, MP_HOST_CONTROL_BYTES);
  if (drive >= DRIVE_PARAMS_COUNT) return;
  mrv_guard lock;
  const drive_parms& d = drive_params[drive];
  // Moves each word to its host slot: parameter 5 has slot 8, so its word lands at bytes 16 and
  // 17.
  for (u32 p = 0; p < HOST_CONTROL_KEPT; ++p)
    zbytes::put_le16(out + 2 * host_control_slot[p], d.monitor_descriptors[p]);
}

u8 save_failed_drive_acl_data(u32 drive, u8 reason, physical_request* request) {
  if (drive >= DRIVE_PARAMS_COUNT) return DRIVER_STATUS_FAILED;
  // Owns the buffer and any request allocated here, so every return below releases them.
  acl_transfer t;
  if (!t.take_buffer()) {
    UART_Print(0, "Unable to save failed drive ACL to D%03u because no buffer allocated\n", drive);
    return DRIVER_STATUS_FAILED;
  }
  if (!is_device_raid_mode(drive)) return DRIVER_STATUS_FAILED;
  // The hook may be unset, in which case no drive counts as being sanitized.
  if (bkgnd_drive.is_drive_sanitizing && bkgnd_drive.is_drive_sanitizing(drive)) {
    UART_Print(0, "Unable to save failed drive ACL to D%03u because it is being sanitized\n",
               drive);
    return REFUSED_SANITIZING;
  }
  if (!t.take_request(request)) return DRIVER_STATUS_FAILED;
  // Takes 2,140 bytes of the calling task's stack, on top of the copies mp_host_record puts there
  // while the record is built.
  u8 record[RECORD_BYTES];
  build_record(drive, reason, record);
  build_page(record, t.bytes);
  u8 own_page = 0;
  {
    // The guard covers only the flag read and is gone before the write starts.
    mrv_guard lock;
    own_page = drive_params[drive].supported_log_page_flags & LOG_PAGE_0F;
  }
  u8 status = DRIVER_STATUS_FAILED;
  if (!own_page) {
    UART_Print(0, "Saving failed drive ACL to RIS on D%03u\n", drive);
    status = ris_io.metadata_write(drive, reserved_sector(reserved_place::failed_drive),
                                   RESERVED_SECTORS * RESERVED_SECTOR_SIZE, t.bytes, t.physical,
                                   t.logical, ACL_SINGLE_COPY);
  } else {
    UART_Print(0, "Saving failed drive ACL on D%03u\n", drive);
    // Only the page itself is sent here, 2,308 bytes, whereas the reserved area receives the whole
    // five-sector buffer.
    status = ic_wait_command(drive, t.logical, t.physical, hw::SCSI_LOG_SELECT,
                             LOG_SELECT_PAGE_CONTROL, t.bytes, PAGE_BYTES);
  }
  // Every status below DRIVER_STATUS_FAILED counts as written. The failure message can read the
  // physical request because take_request has succeeded by this point.
  if (status < DRIVER_STATUS_FAILED)
    UART_Print(0, "Finished saving failed drive ACL to D%03u\n", drive);
  else
    UART_Print(0, "Unable to write failed drive ACL to D%03u, physical 0x%p, iop_error=0x%X\n",
               drive, static_cast<void*>(t.physical), t.physical->iop_error);
  return status;
}

// READ_DRIVE_FW_UPDATE (0x26), WRITE_DRIVE_FW_UPDATE (0x36), SET_DRIVE_FW_STATUS (0x37) and
// SENSE_DRIVE_FW_STATUS (0x27): the
// deferred drive-firmware update, moved in numbered segments between the host and the drive's
// firmware-update area (background operations keep that area: host/host_neighbours.h).
#include <vector>

#include "firmware/hal/hal_init.h"
#include "firmware/host/bmic.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/ris/record/reserved_area.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/utils.h"
#include "hw/scsi.h"
#include "interface/byteorder.h"

u32 last_ddff_read_size = 0;
u32 last_ddff_write_size = 0;

namespace {

constexpr u32 INFO_SIZE = 1024;
constexpr u8 DDFF_OK_MAX = 3;
constexpr u32 SEGMENT_FLAGS_AT = 96;  // in the first segment
constexpr u8 SEGMENT_IMMEDIATE = 0x10;
constexpr u32 MEMORY_MODULE_EXPANDING = 2;
// The update area's extent in sectors: no segment may reach past it.
constexpr u32 AREA_SECTORS = reserved_entry(reserved_place::fw_update).sectors;

struct segment {
  u32 drive;
  u32 number;  // from 1
  u32 last;
  u32 size;  // the transfer length rounded up to whole sectors; 0 gives one sector
};

segment segment_of(const logical_request* L) {
  const u32 length = zbytes::be16(L->cdb + 7);
  return {extract_drive_from_block(L), L->cdb[4], L->cdb[3],
          length == 0 ? LREQ_BLOCK_BYTES
                      : (length + LREQ_BLOCK_BYTES - 1) / LREQ_BLOCK_BYTES * LREQ_BLOCK_BYTES};
}

bool drive_usable(u32 d) { return d < DRIVE_PARAMS_COUNT && drive_params[d].drive_present; }

// A segment numbered 0 would address the sector before the area and one past the last number
// has no place in the sequence; both are refused before the sequence's sizes change, as is a
// segment that would leave the area.
bool numbered_in_sequence(const segment& s) { return s.number != 0 && s.number <= s.last; }
bool segment_fits(const segment& s, u32 stride) {
  const u64 first = u64{s.number - 1} * (stride / LREQ_BLOCK_BYTES);
  return first + s.size / LREQ_BLOCK_BYTES <= AREA_SECTORS;
}

u32 refuse(logical_request* L) {
  L->status = BMIC_STATUS_INVALID;
  return 1;
}

}  // namespace

u32 bmic_read_deferred_update(logical_request* L) {
  const segment s = segment_of(L);
  if (!drive_usable(s.drive)) {
    bmic_set_cmd_error(L, hw::SK_ILLEGAL_REQUEST, hw::ASC_MEDIUM_NOT_PRESENT, 0);
    return 1;
  }
  {
    std::vector<u8> info(INFO_SIZE, 0);
    u32 length = INFO_SIZE;
    if (!bkgnd_host.ddff_get_info(info.data(), &length, s.drive, 0, 0)) {
      bmic_set_cmd_error(L, hw::SK_ILLEGAL_REQUEST, hw::ASC_FW_UPDATE_INVALID, 0);
      L->status = BMIC_STATUS_FAILED;
      return 1;
    }
  }
  if (!numbered_in_sequence(s)) return refuse(L);
  const u32 first_size = last_ddff_read_size ? last_ddff_read_size : s.size;
  const u32 stride = s.number == s.last ? first_size : s.size;
  if (!segment_fits(s, stride)) return refuse(L);
  last_ddff_read_size = s.number == s.last ? 0 : first_size;
  std::vector<u8> b(s.size, 0);
  if (bkgnd_host.ddff_read(b.data(), s.drive, (s.number - 1) * (stride / LREQ_BLOCK_BYTES),
                           s.size) <= DDFF_OK_MAX)
    bmic_send_reply(L, b.data(), s.size);
  else
    L->status = BMIC_STATUS_FAILED;
  return 1;
}

u32 bmic_write_deferred_update(logical_request* L) {
  const segment s = segment_of(L);
  if (!drive_usable(s.drive)) {
    bmic_set_cmd_error(L, hw::SK_ILLEGAL_REQUEST, hw::ASC_MEDIUM_NOT_PRESENT, 0);
    return 1;
  }
  if (!is_device_raid_mode(s.drive)) return refuse(L);
  if (memory_module_now() == MEMORY_MODULE_EXPANDING && IoPathVars.expand_needed.load()) {
    bmic_set_cmd_error(L, hw::SK_NOT_READY, hw::ASC_NOT_READY, 0);
    L->status = BMIC_STATUS_FAILED;
    return 1;
  }
  if (!numbered_in_sequence(s)) return refuse(L);
  std::vector<u8> b(s.size, 0);
  (void)bmic_fetch_parse_data(L, b.data(), s.size);
  if (s.number == 1 && s.size > SEGMENT_FLAGS_AT && (b[SEGMENT_FLAGS_AT] & SEGMENT_IMMEDIATE)) {
    sob_error("Immediate Quarn requests are not supported.\n");
    return refuse(L);
  }
  const u32 first_size = last_ddff_write_size ? last_ddff_write_size : s.size;
  const u32 stride = s.number == s.last ? first_size : s.size;
  if (!segment_fits(s, stride)) return refuse(L);
  last_ddff_write_size = s.number == s.last ? 0 : first_size;
  if (bkgnd_host.ddff_write(b.data(), s.drive, (s.number - 1) * (stride / LREQ_BLOCK_BYTES),
                            s.size) > DDFF_OK_MAX)
    L->status = BMIC_STATUS_FAILED;
  return 1;
}

u32 bmic_sense_deferred_update(logical_request* L) {
  return bkgnd_host.bmic_sense_deferred_update_status(L);
}

u32 bmic_set_deferred_update_status(logical_request* L) {
  u8 word[4] = {};
  (void)bmic_fetch_parse_data(L, word, sizeof word);
  bkgnd_host.ddff_set_status(L, extract_drive_from_block(L), 0, zbytes::le32(word), nullptr, 0);
  return 1;
}

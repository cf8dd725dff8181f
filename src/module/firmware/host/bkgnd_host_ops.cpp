// The default rows of `bkgnd_host`: no services run, so there are none to stop; no drive
// firmware-update record is kept, so none waits for a time stamp. Bring-up always fills the
// rebuild's rows, the surface scan's rows, parity initialisation and the pause commands.
#include <cstring>

#include "firmware/drive/core/xr_buffer.h"
#include "firmware/host/bmic.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal_types.h"
#include "firmware/ris/reserved_io.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"

// The update area without the records' format (background operations own it): the transfers go
// to the area as they are, bounded to it; an update request is "valid" when its first bytes can be
// read; setting a status checks the drive and has no stored request to change.
namespace {
constexpr u32 DDFF_SECTOR = 512;
constexpr u8 DDFF_FAILED = 4;

template <class F>
u8 ddff_transfer(u32 drive, u32 sector, u32 length, F&& io) {
  const reserved_area_entry& area = reserved_entry(reserved_place::fw_update);
  if (drive >= PAL_MAX_DEVICES || !drive_params[drive].drive_present || length == 0 ||
      u64{sector} + (length + DDFF_SECTOR - 1) / DDFF_SECTOR > area.sectors)
    return DDFF_FAILED;
  // The drive moves data only to and from transfer-buffer memory: the caller's buffer is copied
  // through one.
  xr_buffer bounce;
  u8* xfer = bounce.take((length + DDFF_SECTOR - 1) / DDFF_SECTOR);
  logical_request* l = xfer ? alloc_logical_request() : nullptr;
  if (!l) return DDFF_FAILED;
  l->physical_count = 1;
  const u8 status = io(area.sector + sector, xfer, get_physical_from_logical(l), l);
  finished_with_physical(l);
  free_logical_request(l);
  return status;
}
}  // namespace

namespace bkgnd_host_ops_default {
ZORVA_DEFAULT_ROW void ddff_update_time() {}

ZORVA_DEFAULT_ROW bool ddff_get_info(u8* buffer, u32* length, u32 drive, u32, u32) {
  const u32 n = *length;
  return ddff_transfer(
             drive, 0, n, [&](u32 sector, u8* xfer, physical_request* p, logical_request* l) {
               const u8 s = metadata_read_wait(drive, sector, n, xfer, p, l, METADATA_ONE_COPY);
               std::memcpy(buffer, xfer, n);
               return s;
             }) <= 2;
}
ZORVA_DEFAULT_ROW u8 ddff_read(u8* buffer, u32 drive, u32 sector, u32 length) {
  return ddff_transfer(
      drive, sector, length, [&](u32 at, u8* xfer, physical_request* p, logical_request* l) {
        const u8 s = metadata_read_wait(drive, at, length, xfer, p, l, METADATA_ONE_COPY);
        std::memcpy(buffer, xfer, length);
        return s;
      });
}
ZORVA_DEFAULT_ROW u8 ddff_write(const u8* buffer, u32 drive, u32 sector, u32 length) {
  return ddff_transfer(drive, sector, length,
                       [&](u32 at, u8* xfer, physical_request* p, logical_request* l) {
                         std::memcpy(xfer, buffer, length);
                         return metadata_write(drive, at, length, xfer, p, l, METADATA_ONE_COPY);
                       });
}
ZORVA_DEFAULT_ROW void ddff_set_status(logical_request* request, u32 drive, u32, u32, void*, u32) {
  constexpr u8 ILLEGAL_REQUEST = 5, NO_MEDIUM = 0x3A;
  if (drive >= PAL_MAX_DEVICES || !drive_params[drive].drive_present)
    bmic_set_cmd_error(request, ILLEGAL_REQUEST, NO_MEDIUM, 0);
}
}  // namespace bkgnd_host_ops_default

namespace row = bkgnd_host_ops_default;
ZORVA_OPS_TABLE bkgnd_host_ops bkgnd_host = {
    .services_stop_all = nullptr,
    .services_restart = nullptr,
    .surface_force_scan_complete = nullptr,
    .surface_restart = nullptr,
    .bmic_set_surface_delay = nullptr,
    .bmic_sense_surface_status = nullptr,
    .bmic_blink_drive_leds = nullptr,
    .bmic_sense_blinking_drive_leds = nullptr,
    .bmic_erase_invoke = nullptr,
    .bmic_erase_sense = nullptr,
    .RPI_init = nullptr,
    // The rebuild's rows are always filled by bring-up.
    .check_rebuild_qdepth = nullptr,
    .bmic_start_rebuild = nullptr,
    .ddff_update_time = row::ddff_update_time,
    .ddff_get_info = row::ddff_get_info,
    .ddff_read = row::ddff_read,
    .ddff_write = row::ddff_write,
    .ddff_set_status = row::ddff_set_status,
    .bmic_background_disable = nullptr,
    .bmic_background_enable = nullptr,
    .background_activity = nullptr,
};

// The BMIC handlers that do one job each: the request-sense stub, the board's NVRAM devices read
// and written whole, and clearing the controller configuration (units and the record places on
// the drives).
#include <cstring>
#include <vector>

#include "firmware/board/board.h"
#include "firmware/drive/core/xr_buffer.h"
#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/hal/nvram_entry.h"
#include "firmware/host/bmic.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/io/io_path.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/ris/accel_offload.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/reserved_io.h"
#include "firmware/ris/ris_delete.h"
#include "firmware/ris/ris_states.h"
#include "firmware/io/lreq_exec.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/run_flags.h"
#include "interface/byteorder.h"

namespace {

constexpr u32 SENSE_DATA_SIZE = 1088;
constexpr u32 FACTORY_NVRAM_SET_SIZE = 256;
constexpr u8 OP_SENSE_LOCAL_NVRAM = 0x43, OP_SENSE_FACTORY_NVRAM = 0x44,
             OP_SENSE_CACHE_NVRAM = 0x45;
constexpr u8 OP_SET_FACTORY_NVRAM = 0x47;

// The clear-configuration record.
namespace ccr {
constexpr u32 action_bits = 0;  // u32
constexpr u32 drive = 4;        // u32
constexpr u32 SIZE = 8;
constexpr u32 DELETE_UNITS = 1u << 0;
constexpr u32 CLEAR_RECORDS = 1u << 1;
constexpr u32 ALL_DRIVES = 0xFFFFFFFFu;
}  // namespace ccr
constexpr u8 MORE_UNIT_FLAGS_CLEARED_BIT = 1u << 3;

// The byte count of the record places corrupt_ris overwrites: the start of each is enough for a
// load to find no record there.
constexpr u32 CORRUPT_BYTES = 65536;

u32 max_drives() {
  return PALMGR.MaxDrivesOnCtlr < PAL_MAX_DEVICES ? PALMGR.MaxDrivesOnCtlr : PAL_MAX_DEVICES;
}

bool present(u32 d) { return d < PAL_MAX_DEVICES && drive_params[d].drive_present; }

}  // namespace

void corrupt_ris(u32 d) {
  if (d >= max_drives() || !present(d)) return;
  logical_request* l = alloc_logical_request();
  xr_buffer zeros;
  u8* buffer = zeros.take(CORRUPT_BYTES / XRRAM_SECTOR_SIZE);
  if (l && buffer)
    for (reserved_place place : {reserved_place::ris, reserved_place::ris_second}) {
      l->physical_count = 1;
      // The result is not looked at: a drive that refuses the write keeps a record that the
      // next load weighs like any other copy.
      (void)metadata_write(d, reserved_sector(place), CORRUPT_BYTES, buffer,
                           get_physical_from_logical(l), l, METADATA_ONE_COPY);
    }
  drive_params[d].disk_has_RIS_present = 0;
  if (l) {
    finished_with_physical(l);
    free_logical_request(l);
  }
}

u32 bmic_get_request_sense_data(logical_request* L) {
  static const u8 zeros[SENSE_DATA_SIZE] = {};
  bmic_send_reply(L, zeros, SENSE_DATA_SIZE);
  return 1;
}

u32 bmic_SenseNVRAM(logical_request* L) {
  u32 device = 0;
  switch (L->command) {
    case OP_SENSE_LOCAL_NVRAM:
      device = NV_DEVICE_LOCAL_NVRAM;
      break;
    case OP_SENSE_FACTORY_NVRAM:
      device = NV_DEVICE_MANUFACTURING;
      break;
    case OP_SENSE_CACHE_NVRAM:
      device = NV_DEVICE_CACHE_NVRAM;
      break;
    default:
      L->status = BMIC_STATUS_INVALID;
      return 1;
  }
  const u32 n = board_get_i2c_device_size(device);
  if (n == 0) return 1;
  std::vector<u8> b(n, 0);
  (void)board_read_i2c_device(device, b.data(), 0, n);
  bmic_send_reply(L, b.data(), n);
  return 1;
}

u32 bmic_SetNVRAM(logical_request* L) {
  if (L->command != OP_SET_FACTORY_NVRAM) {
    L->status = BMIC_STATUS_INVALID;
    return 1;
  }
  u8 b[FACTORY_NVRAM_SET_SIZE] = {};
  (void)bmic_fetch_parse_data(L, b, FACTORY_NVRAM_SET_SIZE);
  (void)board_write_i2c_device(NV_DEVICE_MANUFACTURING, b, 0, FACTORY_NVRAM_SET_SIZE);
  return 1;
}

void resume_activity() {
  bkgnd_host.surface_restart();
  bkgnd_pal.background_resume();
}

u32 bmic_clear_controller_config(logical_request* L) {
  u8 rec[ccr::SIZE] = {};
  (void)bmic_fetch_parse_data(L, rec, ccr::SIZE);
  const u32 requested = zbytes::le32(rec + ccr::action_bits);
  u32 actions = requested;
  u32 drive = zbytes::le32(rec + ccr::drive);

  if ((actions & ccr::DELETE_UNITS) && !CtrlrModeVars.all_connectors_hba.load() && ris_current() &&
      (!RunFlags.abnormal_volume_state.load() || cache_ris.DirtyQLength() == 0)) {
    (void)quiesce_other_host_requests(L, 1);
    bkgnd_pal.background_suspend();
    IoPathVars.volume_io_seen.store(1, std::memory_order_relaxed);
    const ris_rec_view r = ris_view_of(ris_current());
    for (u32 u = 0; u < RIS_UNITS; ++u) {
      if (ris_unit_volume_state(u) == VOLUME_STATE_UNUSED) continue;
      set_volume_raid_offload_allowed(u, 0);
      const ris_ld_view ld = ris_cfg(ris_unit(r, u));
      ld.set<ris_ld::more_unit_flags>(
          static_cast<u8>(ld.get<ris_ld::more_unit_flags>() & ~MORE_UNIT_FLAGS_CLEARED_BIT));
      UART_Print(0, "Clear_Ctrl_Config: delete U%02u\n", u);
      (void)ris_delete_unit(u, 0, 0);
    }
    actions |= ccr::CLEAR_RECORDS;
    drive = ccr::ALL_DRIVES;
  }
  if (actions & ccr::CLEAR_RECORDS) {
    if (!bkgnd_pal.is_background_paused()) {
      bkgnd_pal.background_suspend();
      IoPathVars.volume_io_seen.store(1, std::memory_order_relaxed);
    }
    if (drive == ccr::ALL_DRIVES) {
      for (u32 d = 0; d < max_drives(); ++d)
        if (present(d) && !drive_in_unit(d, RIS_ANY_UNIT) && !spare_for_unit(d, RIS_ANY_UNIT) &&
            !drive_is_exposed_to_host(d))
          corrupt_ris(d);
    } else if (drive < max_drives() && present(drive) && !configured(drive) &&
               !drive_is_exposed_to_host(drive)) {
      corrupt_ris(drive);
    }
    bkgnd_pal.background_resume();
    update_hba_raid_offload();
  }
  if (requested & ~(ccr::DELETE_UNITS | ccr::CLEAR_RECORDS))
    sob_alert("%s Unsupported action_bits set. Unsupported bits = 0x%08x\n",
              "bmic_clear_controller_config",
              requested & ~(ccr::DELETE_UNITS | ccr::CLEAR_RECORDS));
  if (bkgnd_pal.is_background_paused()) bkgnd_pal.background_resume();
  return 1;
}

// ---- GET_BP_INVENTORY ------------------------------------------------------------------------

namespace {
namespace bpi {
constexpr u32 SIZE = 1964;
constexpr u32 HEADER = 4;  // 1, 0, u16 meaningful length
constexpr u32 ENTRY = 140;
constexpr u32 ENTRIES = 14;
static_assert(HEADER + ENTRY * ENTRIES == SIZE);
constexpr u8 TYPE_EXPANDER_BACKPLANE = 0x81, TYPE_I2C_BOX = 0x01;
constexpr u8 PROTOCOL_SES = 3, PROTOCOL_I2C_CARRIERS = 4, PROTOCOL_I2C_BACKPLANE = 5;
constexpr u32 I2C_BOXES = 4;  // one per internal signal group
constexpr u32 BOXES = 16;
}  // namespace bpi
}  // namespace

u32 bmic_get_non_expander_bp_inventory(logical_request* L) {
  std::vector<u8> r(bpi::SIZE, 0);
  u32 n = 0;
  // The reply holds 14 entries; backplanes beyond them are not reported.
  auto next_entry = [&]() -> u8* {
    return n < bpi::ENTRIES ? &r[bpi::HEADER + bpi::ENTRY * n++] : nullptr;
  };
  if (i2c_backplane_api_initialized)
    for (u32 box = 0; box < bpi::BOXES; ++box) {
      const SAS_ENCLOSURE_DATA& e = sas_enclosure[box];
      if (e.protocol == bpi::PROTOCOL_SES) {
        for (const bp_inventory_record* b = e.dravel_bp_inventory_head; b; b = b->next) {
          u8* x = next_entry();
          if (!x) break;
          x[0] = bpi::TYPE_EXPANDER_BACKPLANE;
          x[1] = b->address;
          x[3] = b->position;
          std::memcpy(x + 4, b->id, BP_INVENTORY_ID_SIZE);
          std::memcpy(x + 12, b->nvram, BP_NVRAM_SIZE);
        }
      } else if ((e.protocol == bpi::PROTOCOL_I2C_CARRIERS ||
                  e.protocol == bpi::PROTOCOL_I2C_BACKPLANE) &&
                 box < bpi::I2C_BOXES) {
        u8* x = next_entry();
        if (!x) continue;
        const bp_data_cache_entry& c = bp_data_cache[box];
        x[0] = bpi::TYPE_I2C_BOX;
        x[1] = c.handle == BP_NO_HANDLE ? 0 : encl_pal.get_i2c_backplane_addr_from_handle(c.handle);
        x[3] = e.box_on_port;
        std::memcpy(x + 12, c.nvram, BP_NVRAM_SIZE);
      }
    }
  r[0] = 1;
  zbytes::put_le16(&r[2], static_cast<u16>(bpi::HEADER + bpi::ENTRY * n));
  bmic_send_reply(L, r.data(), bpi::SIZE);
  return 1;
}

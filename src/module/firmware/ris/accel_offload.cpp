#include "firmware/ris/accel_offload.h"

#include <algorithm>
#include <cstring>

#include "firmware/drive/hot_plug_neighbours.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/record/ris.h"
#include "firmware/runtime/console.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

std::atomic<bool> hba_ioaccel_allowed{false};

bool is_raid_offload_configured(u32) { return false; }
u32 is_device_in_io_accel_enabled_unit(u32) { return 0; }
void set_accel_host_event_notification(u32) {}
void update_vol_accel_io_path_handle_changed(u32) {}

u32 is_vol_accel_io_path_enabled(u32) { return 0; }
void set_volume_accelerated_io_path_enabled(u32, u32) {}
void set_volume_raid_offload_allowed(u32, u32) {}
void update_volume_raid_offload(u32) {}
void quiesce_unit_accel_path_io(u32) {}
void disable_hba_raid_offload() {}
void update_hba_raid_offload() {}

namespace {

constexpr u32 QDEPTH_FLOOR = 8;  // the least depth the monitor leaves a drive
constexpr u32 QDEPTH_HALVE_ABOVE = 17;
constexpr u32 QDEPTH_STEP = 4;
constexpr u32 QDEPTH_SLACK = 8;  // room kept free beside the host's accelerated I/O

}  // namespace

bool check_hiwatt_qdepth_settings(u32 row) {
  if (row >= PALMGR.MaxDrivesOnCtlr) return false;
  drive_parms* d = drive_record(row);
  if (!d || !d->drive_present || !d->accel_io_path_enabled || !is_device_raid_mode(row))
    return false;
  const u32 a = PAL_API_GetAllAccelPathIoCount(row);
  const u32 reported = d->bmic_qdepth_limit;
  const u32 limit = d->write_cache_is_enabled ? d->wce_queue_depth_limit : d->wcd_queue_depth_limit;
  const u32 q = d->qdepth_limit;
  const u32 f = pal_drive_outstanding(row);
  u32 n = q;
  bool changed = true;
  if (a > reported) {
    if (!d->qdepth_exceeded_printed) {
      d->qdepth_exceeded_printed = 1;
      UART_Print(
          0,
          "OS driver has exceeded the maximum reported qdepth for D%03u (reported=%u, queued=%u)\n",
          row, reported, a);
    }
    n = QDEPTH_FLOOR;
  } else if (u64{a} + f > limit) {
    n = q <= QDEPTH_HALVE_ABOVE ? QDEPTH_FLOOR : q / 2;
  } else if (limit - a > q + QDEPTH_SLACK) {
    n = std::min(q + QDEPTH_STEP, limit / 2);
  } else if (limit - a - f > QDEPTH_SLACK) {
    changed = false;
  } else {
    n = q > QDEPTH_FLOOR + QDEPTH_STEP ? q - QDEPTH_STEP : QDEPTH_FLOOR;
  }
  if (changed && n != q)
    d->qdepth_limit = static_cast<u16>(n);
  else
    changed = false;
  UART_Print(0, "  D%03u: hiwatt=%u/%u, fw=%u/%u, total=%u/%u (WCE=%u)\n", row, a, reported, f,
             d->qdepth_limit, a + f, limit, d->write_cache_is_enabled);
  return changed;
}

namespace {

int cli_test_raid_offload(int argc, char** argv) {
  if (argc < 3) {
    UART_Print(0, "   Usage: test raid_offload unit=<unit #> <on=1, off=0> <force>\n");
    UART_Print(0, "   Usage: test raid_offload hba <0/1>\n");
    return 0;
  }
  static constexpr char UNIT_WORD[] = "unit=";
  if (std::strncmp(argv[1], UNIT_WORD, sizeof UNIT_WORD - 1) == 0) {
    // A third word (force) is taken and changes nothing.
    const u64 unit = cli_runtime.aton(argv[1] + sizeof UNIT_WORD - 1);
    const bool on = cli_runtime.aton(argv[2]) != 0;
    if (!ris_current()) {
      UART_Print(0, "Done!\n");
      return 0;
    }
    if (unit >= RIS_UNITS) return 0;
    bool save = false;
    {
      mrv_guard lock;
      const ris_ld_view c = ris_cfg(ris_unit(ris_view_of(ris_current()), static_cast<u32>(unit)));
      if (c.p && c.get<ris_ld::volume_state>() != VOLUME_STATE_UNUSED) {
        const u8 flags = c.get<ris_ld::more_unit_flags>();
        c.set<ris_ld::more_unit_flags>(static_cast<u8>(on ? flags | MORE_UNIT_FLAG_RAID_OFFLOAD
                                                          : flags & ~MORE_UNIT_FLAG_RAID_OFFLOAD));
        save = true;
      }
    }
    if (save) save_ris();
    return 0;
  }
  if (std::strcmp(argv[1], "hba") == 0) hba_ioaccel_allowed = cli_runtime.aton(argv[2]) != 0;
  return 0;
}

}  // namespace

void accel_offload_init() {
  cli_runtime.cli_register("test", nullptr, "raid_offload", cli_test_raid_offload,
                           "Test RAID offload");
}

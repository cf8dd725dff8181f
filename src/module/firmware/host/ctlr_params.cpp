// SENSE_CTLR_PARAMS (0x64) and SET_CTLR_PARAMS (0x63).
#include "firmware/host/ctlr_params.h"

#include <array>
#include <cstring>

#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/ctrlr_mode.h"
#include "firmware/drive/diag_entry.h"
#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/health_log.h"
#include "firmware/host/bmic.h"
#include "firmware/host/host_neighbours.h"
#include "firmware/io/elevator.h"
#include "firmware/io/io_path.h"
#include "firmware/io/periodic_sampling.h"
#include "firmware/nvram/nvram.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/ris_services.h"
#include "firmware/ris/record/ris.h"
#include "firmware/ris/ris_spares.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"

using zbytes::le16;
using zbytes::le32;
using zbytes::put_le16;
using zbytes::put_le32;

u8 BurstDisable = 0;
u8 CoalesceMax = 0;
u32 CoalesceDelay = 0;

namespace {

constexpr u32 HEALTH_SETTING_CHANGED = 139;

// Logs a changed setting to the health log; answers whether it changed.
bool log_change(const char* name, u32 from, u32 to) {
  if (from == to) return false;
  diag_drive.log_rvl_event(HEALTH_SETTING_CHANGED, HEALTH_SEVERITY,
                           "%s was changed from 0x%X to 0x%X\n", name, from, to);
  return true;
}

void copy_id(u8* to, lnv_field f) { std::memcpy(to, lnv_at(f), f.size); }

}  // namespace

void build_controller_parameter_buffer(u8* b) {
  std::memset(b, 0, CTLR_PARAMS_SIZE);
  b[cpb::validate_command_lists] =
      static_cast<u8>(IoPathVars.check_host_sg.load(std::memory_order_relaxed));
  put_le16(b + cpb::max_drive_queue_depth, max_drive_queue_depth);
  put_le16(b + cpb::elevator_trend_count,
           static_cast<u16>(ElevatorVars.elevator_trend_count.load(std::memory_order_relaxed)));
  b[cpb::disable_elevator] = ElevatorVars.disable_elevator.load(std::memory_order_relaxed);
  b[cpb::host_prefetch_disable] = BurstDisable;
  b[cpb::bridge_revision] = lnv_get8(lnv::bridge_revision);
  b[cpb::nvram_flags] = lnv_nvram_flags();
  b[cpb::cache_nvram_flags] = cache_nvram_contents[cnv::cache_nvram_flags];
  b[cpb::coalesce_max] = CoalesceMax;
  put_le32(b + cpb::coalesce_delay, CoalesceDelay);
  copy_id(b + cpb::access_id, lnv::access_id);
  copy_id(b + cpb::primary_boot_unit_id, lnv::primary_boot_unit_id);
  copy_id(b + cpb::secondary_boot_unit_id, lnv::secondary_boot_unit_id);
  put_le32(b + cpb::buffer_length, CTLR_PARAMS_SIZE);
  put_le32(b + cpb::more_nvram_flags, lnv_more_nvram_flags());
  b[cpb::controller_mode] = static_cast<u8>(get_persistent_controller_mode());
  std::memcpy(b + cpb::connector_modes, lnv_at(lnv::connector_mode), cpb::CONNECTOR_MODES_LENGTH);
  const ris_rec_cview rec{ris_current() ? ris_current()->bytes : nullptr};
  if (!rec) return;
  b[cpb::ris_byte_4208] = rec.get<ris_ctlr::param_byte0>();
  b[cpb::misc_cfg_flags] = rec.get<ris_ctlr::misc_cfg_flags>();
  b[cpb::rebuild_priority] = rec.get<ris_ctlr::rebuild_priority>();
  b[cpb::expand_priority] = rec.get<ris_ctlr::expand_priority>();
  std::memcpy(b + cpb::ctlr_params, rec.at<ris_ctlr::ctlr_params>(), cpb::CTLR_PARAMS_LENGTH);
  put_le32(b + cpb::ris_u32_4232, rec.get<ris_ctlr::ctlr_param_116>());
  b[cpb::post_prompt_timeout] = rec.get<ris_ctlr::post_prompt_timeout>();
  b[cpb::auto_drive_slamming] = rec.get<ris_ctlr::auto_drive_slamming>();
  b[cpb::drive_cfg_flags] = rec.get<ris_ctlr::drive_cfg_flags>();
  put_le32(b + cpb::more_cfg_flags, rec.get<ris_ctlr::more_cfg_flags>());
  put_le16(b + cpb::elevator_latency, rec.get<ris_ctlr::elevator_latency>());
}

u32 bmic_sense_controller_parameters(logical_request* L) {
  u8 b[CTLR_PARAMS_SIZE];
  build_controller_parameter_buffer(b);
  if (diag_io.diag_data_retention_testing()) b[cpb::drive_cfg_flags] |= DCF_DATA_RETENTION;
  bmic_send_reply(L, b, CTLR_PARAMS_SIZE);
  return 1;
}

u32 bmic_set_controller_parameters(logical_request* L) {
  const bool had_ris = ris_current() != nullptr;
  if (!had_ris) L->status = BMIC_STATUS_NOTHING;
  const bool spare_activation_before =
      had_ris && (ris_current()->bytes[ris_ctlr::drive_cfg_flags::offset] & DCF_SPARE_ACTIVATION);

  u8 b[CTLR_PARAMS_SIZE];
  build_controller_parameter_buffer(b);
  (void)bmic_fetch_parse_data(L, b, CTLR_PARAMS_SIZE);

  // The I/O path's settings.
  IoPathVars.check_host_sg.store(b[cpb::validate_command_lists], std::memory_order_relaxed);
  const u16 depth = le16(b + cpb::max_drive_queue_depth);
  if (log_change("Maximum Queue Depth", max_drive_queue_depth, depth))
    max_drive_queue_depth = depth;
  const u16 trend = le16(b + cpb::elevator_trend_count);
  if (log_change("Elevator trend count", ElevatorVars.elevator_trend_count.load(), trend))
    ElevatorVars.elevator_trend_count.store(trend, std::memory_order_relaxed);
  const u8 no_elevator = b[cpb::disable_elevator];
  if (log_change("Disable Elevator", ElevatorVars.disable_elevator.load(), no_elevator))
    ElevatorVars.disable_elevator.store(no_elevator, std::memory_order_relaxed);
  if (log_change("Max Coalesce Commands", CoalesceMax, b[cpb::coalesce_max]))
    CoalesceMax = b[cpb::coalesce_max];
  const u32 delay = le32(b + cpb::coalesce_delay);
  if (log_change("Max Coalesce Delay", CoalesceDelay, delay)) CoalesceDelay = delay;
  if (b[cpb::host_prefetch_disable] != BurstDisable)
    UART_Print(0, "Host Prefetch is STILL %s (cannot be changed in this version)\n",
               BurstDisable ? "DISABLED" : "ENABLED");

  bool ris_changed = false;
  u8 dcf = 0;
  const bool ssp_before = is_ssp_initiator_mode_configured();
  {
    mrv_guard g;
    const ris_rec_view rec = ris_view_of(ris_current());
    if (rec) {
      // Every setting below lives in the controller section, so that section is what can change.
      std::array<u8, RIS_SEC_EVENT_LOG - RIS_SEC_CTLR> before;
      std::memcpy(before.data(), rec.p + RIS_SEC_CTLR, before.size());
      rec.set<ris_ctlr::param_byte0>(b[cpb::ris_byte_4208]);
      rec.set<ris_ctlr::validate_command_lists>(b[cpb::validate_command_lists]);
      rec.set<ris_ctlr::max_drive_queue_depth>(max_drive_queue_depth);
      rec.set<ris_ctlr::elevator_trend_count>(
          static_cast<u16>(ElevatorVars.elevator_trend_count.load()));
      rec.set<ris_ctlr::disable_elevator>(ElevatorVars.disable_elevator.load());
      auto set8 = [&]<class F>(const char* name, u8 v) {
        (void)log_change(name, rec.get<F>(), v);
        rec.set<F>(v);
      };
      set8.operator()<ris_ctlr::rebuild_priority>("Rebuild Priority", b[cpb::rebuild_priority]);
      set8.operator()<ris_ctlr::expand_priority>("Expand Priority", b[cpb::expand_priority]);
      dcf = b[cpb::drive_cfg_flags];
      set8.operator()<ris_ctlr::drive_cfg_flags>("Drive Configuration Flags", dcf);
      const u32 more = le32(b + cpb::more_cfg_flags);
      (void)log_change("More Config Flags", rec.get<ris_ctlr::more_cfg_flags>(), more);
      rec.set<ris_ctlr::more_cfg_flags>(more);
      IoPathVars.more_cfg_flags.store(more, std::memory_order_relaxed);
      rec.set<ris_ctlr::ctlr_param_116>(le32(b + cpb::ris_u32_4232));
      rec.set<ris_ctlr::post_prompt_timeout>(b[cpb::post_prompt_timeout]);
      rec.set<ris_ctlr::auto_drive_slamming>(b[cpb::auto_drive_slamming]);
      rec.set<ris_ctlr::device_path_selection_method>(b[cpb::device_path_selection_method]);
      rec.set<ris_ctlr::misc_cfg_flags>(b[cpb::misc_cfg_flags]);
      IoPathVars.misc_cfg_flags.store(b[cpb::misc_cfg_flags], std::memory_order_relaxed);
      const u16 latency = le16(b + cpb::elevator_latency);
      if (latency != rec.get<ris_ctlr::elevator_latency>()) {
        diag_drive.log_rvl_event(HEALTH_SETTING_CHANGED, HEALTH_SEVERITY,
                                 "Elevator Latency Setting was changed from 0x%X to 0x%X\n",
                                 rec.get<ris_ctlr::elevator_latency>(), latency);
        rec.set<ris_ctlr::elevator_latency>(latency);
        update_elevator(latency);
      }
      PALMGR.DevPathSelMethod = b[cpb::device_path_selection_method];
      if (b[cpb::force_scan_complete]) bkgnd_host.surface_force_scan_complete();
      std::memcpy(rec.at<ris_ctlr::ctlr_params>(), b + cpb::ctlr_params, cpb::CTLR_PARAMS_LENGTH);
      ris_changed = std::memcmp(before.data(), rec.p + RIS_SEC_CTLR, before.size()) != 0;
      bkgnd_host.check_rebuild_qdepth();
    }
    // The local NVRAM.
    lnv_store(lnv::access_id, 0, {b + cpb::access_id, cpb::ID_LENGTH});
    lnv_store(lnv::primary_boot_unit_id, 0, {b + cpb::primary_boot_unit_id, cpb::ID_LENGTH});
    lnv_store(lnv::secondary_boot_unit_id, 0, {b + cpb::secondary_boot_unit_id, cpb::ID_LENGTH});
    lnv_set8(lnv::bridge_revision, b[cpb::bridge_revision]);
    lnv_set_nvram_flags(b[cpb::nvram_flags]);
    const u32 more_nv = le32(b + cpb::more_nvram_flags);
    (void)log_change("More NVRAM Flags", lnv_more_nvram_flags(), more_nv);
    lnv_set_more_nvram_flags(more_nv);
    ctrlr_mode_request modes{};
    modes.controller_mode = b[cpb::controller_mode];
    std::memcpy(modes.connector_mode, b + cpb::connector_modes, cpb::CONNECTOR_MODES_LENGTH);
    ctrlr_mode_flag_update(&modes);
    ssp_initiator_update_power(ssp_before);
    (void)I2C_WriteDevice(NV_DEVICE_LOCAL_NVRAM, local_nvram_contents);
    // The cache NVRAM.
    (void)log_change("Cache NVRAM Flags", cache_nvram_contents[cnv::cache_nvram_flags],
                     b[cpb::cache_nvram_flags]);
    cache_nvram_contents[cnv::cache_nvram_flags] = b[cpb::cache_nvram_flags];
    (void)cache_nvram_write();
    configure_queue_depth_for_all_drives();
  }

  if (had_ris && (dcf & DCF_FAIL_TRIPPED))
    for (u32 d = 0; d < DRIVE_PARAMS_COUNT; ++d)
      if (drive_params[d].drive_present && diag_io.mp_get(d, MP_ITEM_FAILURE_TRIP, 0) != 0)
        fail_drive(d, nullptr, FAIL_REASON_MONITOR_TRIP);
  if (ris_changed) {
    configure_drive_cache(IC_ALL_DRIVES, nullptr);
    if (!spare_activation_before && (dcf & DCF_SPARE_ACTIVATION))
      for (u32 u = 0; u < RIS_UNITS; ++u) activate_spare_needed(u);
    save_ris();
  }
  return 1;
}

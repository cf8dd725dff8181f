// Start-up discovery and the device scan: PAL discovery, the reset phase, presence and the
// pre-spin-up probe, staggered spin-up two drives at a time, readiness polling and the
// post-spin-up probe.
#include "firmware/drive/core/discovery.h"

#include <cstring>

#include "firmware/drive/diag_drive_ops.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/drive/io_drive_ops.h"
#include "firmware/pal/bkgnd_services.h"
#include "firmware/board/board.h"
#include "firmware/drive/neighbour_flags.h"
#include "firmware/drive/core/identify.h"
#include "firmware/drive/core/internal_command.h"
#include "firmware/drive/core/xr_buffer.h"
#include "firmware/drive/device_info.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/pal/drive_params.h"
#include "firmware/drive/phy_errors.h"
#include "firmware/pal/encl_services.h"
#include "firmware/hal/hal_upcalls.h"
#include "firmware/hal/hal_reset.h"
#include "firmware/pal/host_services.h"
#include "firmware/pal/io_sense.h"
#include "firmware/nvram/local_nvram_layout.h"
#include "firmware/nvram/platform_table.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/power_hooks.h"
#include "firmware/ris/record/ris.h"
#include "firmware/drive/ris_drive_ops.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/logical_request.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/physical_request.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "firmware/runtime/run_state.h"
#include "firmware/runtime/tasks.h"
#include "hw/scsi.h"

u8 discovering_topology = 0;
u8 device_discovery_complete = 0;
u8 invalid_dual_domain_detected = 0;
u8 swapped_cables = 0;

void discovery_reset() {
  discovering_topology = 0;
  device_discovery_complete = 0;
  invalid_dual_domain_detected = 0;
  swapped_cables = 0;
}

u8 is_device_discovery_complete() { return device_discovery_complete; }
u8 invalid_dual_domain_was_detected() { return invalid_dual_domain_detected; }
u8 is_device_scan_in_progress() { return discovering_topology; }

namespace {

constexpr u32 SPIN_LIST_NONE = 32;
constexpr u32 SCAN_BUFFER_SECTORS = 8;
constexpr u8 SSU_START_IMMED = 0x03;

// The start-up record of the PAL manager, rebuilt from what start-up gave it.
pal_mgr_init_cfg startup_record() {
  return {PALMGR.PALRootCount, PALMGR.MaxDrivesOnCtlr ? PALMGR.MaxDrivesOnCtlr : PAL_MAX_DEVICES,
          PALMGR.MaxDirectAttachDevices, PALMGR.MgmtDevRatioNum, PALMGR.MgmtDevRatioDen};
}

bool reduced_event_background() {
  return lnv_expose_drives_bit() && ctrlr_is_all_hba() && current_task_id() == TASK_BKGND;
}

bool disk_type(u8 t) { return t == PAL_DEV_SATA || t == PAL_DEV_SAS; }

void clear_devices() {
  std::memset(static_cast<void*>(sas_enclosure), 0, sizeof(SAS_ENCLOSURE_DATA) * PAL_BOX_COUNT);
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) {
    drive_params[i].drive_present = 0;
    sanitize_drive_params_entry(i, 0);
    device_info_remove_sub_component_info_message(i);
  }
}

void not_present(drive_parms& d) {
  mrv_guard lock;
  d.drive_present = 0;
  set_non_disk_present(d, 0);
}

// Step 3: reset every drive that may hold a stale state from before the start.
void reset_phase() {
  UART_Print(0, "Reset individual devices...\n");
  logical_request* l = get_thread_logical();
  xr_buffer buffer;
  u8* m = buffer.take(SCAN_BUFFER_SECTORS);
  if (!l || !m) return;
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) {
    const pal_device_info* e = pal_entry(i);
    if (!e || e->DevPresStatus != 1 || e->PersistPosBusy || !disk_type(e->DeviceType)) continue;
    physical_request* p = get_physical_from_logical(l);
    u8 s = ic_wait_command(i, l, p, hw::SCSI_TEST_UNIT_READY, 0, nullptr, 0);
    u8 key = 0, asc = 0, ascq = 0;
    io_drive.get_sense_info(p, &key, &asc, &ascq, nullptr, nullptr);
    if (!ic_ok(s) && scsi_status_is_check_condition(p->iop_scsi_status) &&
        io_drive.erase_kcq_sanitize_in_progress(key, asc, ascq)) {
      continue;
    }
    p = get_physical_from_logical(l);
    u8 saved[4] = {0xFF, 0, 0, 0};
    std::memset(m, 0, 4);
    s = ic_wait_command(i, l, p, hw::SCSI_INQUIRY, 0, m, 4);
    const bool completed = ic_ok(s) || p->iop_error == IOP_ERR_DATA_SHORT;
    if (completed) std::memcpy(saved, m, 4);
    const bool reset = !completed || p->iop_error == IOP_ERR_SELECTION_TIMEOUT ||
                       p->iop_error == IOP_ERR_NOT_ANSWERING || saved[0] == 0;
    if (!reset) continue;
    if (get_connector_mode_for_device(i) != 0) {
      if (PAL_API_DeviceITNexusReset(static_cast<pal_dev_index>(i), PAL_ACTIVE_PATH) != 0) {
        UART_Print(0, "D%03u ATS_TMF failed\n", i);
      }
    } else if (PAL_API_ResetDevice(static_cast<pal_dev_index>(i), PAL_ACTIVE_PATH) != 0) {
      UART_Print(0, "D%03u reset failed\n", i);
    }
  }
  finished_with_physical(l);
}

// Step 4: presence, TEST UNIT READY, REQUEST SENSE and the pre-spin-up probe of each position.
void presence_phase() {
  logical_request* l = get_thread_logical();
  xr_buffer buffer;
  u8* m = buffer.take(SCAN_BUFFER_SECTORS);
  if (!l || !m) return;
  const bool pass_through = drive_pass_through_mode();
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) {
    const pal_device_info* e = pal_entry(i);
    drive_parms& d = drive_params[i];
    {
      mrv_guard lock;
      ++PALMGR.POSTCompletedDevIndices;
      if (!e || e->DevPresStatus != 1 || e->PersistPosBusy) continue;
      const u8 t = e->DeviceType;
      if (t == PAL_DEV_EXPANDER || t == PAL_DEV_SEP || t == PAL_DEV_SGPIO)
        set_non_disk_present(d, 1);
      else
        d.drive_present = 1;
    }
    drive_led_initialize(i);
    d.init_failure_reason = 0;
    const u8 t = e->DeviceType;
    if (t == PAL_DEV_EXPANDER || t == PAL_DEV_SGPIO) continue;
    if (pass_through && t != PAL_DEV_SEP && t != PAL_DEV_TYPE7) continue;
    if (!reduced_event_background()) {
      physical_request* p = get_physical_from_logical(l);
      u8 s = ic_wait_command(i, l, p, hw::SCSI_TEST_UNIT_READY, 0, nullptr, 0);
      if (p->iop_error == IOP_ERR_NO_PATH) {
        d.init_failure_reason = DRIVE_FAIL_NO_PATH;
        not_present(d);
        continue;
      }
      if (!ic_ok(s) &&
          (p->iop_error == IOP_ERR_SELECTION_TIMEOUT || p->iop_error == IOP_ERR_NOT_ANSWERING)) {
        if (t == PAL_DEV_SEP) host_drive._log_event(2, 9, 1, i, 0, 0, 0, 0);
        not_present(d);
        continue;
      }
      bool sensed = false;
      for (u32 attempt = 0; attempt < 2 && !sensed; ++attempt) {
        p = get_physical_from_logical(l);
        s = ic_wait_command(i, l, p, hw::SCSI_REQUEST_SENSE, 0, m, 20);
        sensed = ic_ok(s) || p->iop_error == IOP_ERR_DATA_SHORT;
        if (!sensed && (p->iop_error == IOP_ERR_SELECTION_TIMEOUT || d.init_failure_reason != 0))
          break;
      }
      if (!sensed) {
        d.init_failure_reason = DRIVE_FAIL_REQUEST_SENSE;
        not_present(d);
        continue;
      }
    }
    get_drive_params_pre_spinup(i, l, m);
  }
  finished_with_physical(l);
}

// Steps 5 to 8: start the drives that report NOT READY two at a time, wait for them, probe them.
void spin_up_phase() {
  logical_request* l = get_thread_logical();
  xr_buffer probe_buffer, smp_buffer;
  u8* m = probe_buffer.take(SCAN_BUFFER_SECTORS);
  u8* smp = smp_buffer.take(3);
  auto* list = static_cast<u32*>(__mem_alloc(MEM_POOL_SHRAM, 1, DRIVE_PARAMS_COUNT * sizeof(u32)));
  if (!l || !m || !smp || !list) {
    if (list) __mem_free(MEM_POOL_SHRAM, list);
    return;
  }
  u32 listed = 0;
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) list[i] = SPIN_LIST_NONE;
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) {
    if (!drive_params[i].drive_present) continue;
    physical_request* p = get_physical_from_logical(l);
    const u8 s = ic_wait_command(i, l, p, hw::SCSI_TEST_UNIT_READY, 0, nullptr, 0);
    u8 key = 0, asc = 0;
    io_drive.get_sense_info(p, &key, &asc, nullptr, nullptr, nullptr);
    if (!ic_ok(s) && key == hw::SK_NOT_READY && asc == hw::ASC_NOT_READY) list[listed++] = i;
  }

  u32 pacing = 2;
  for (u32 k = 0; k < listed; ++k) {
    const u32 i = list[k];
    if (!drive_params[i].drive_present) {
      list[k] = SPIN_LIST_NONE;
      continue;
    }
    if (pacing) {
      --pacing;
    } else {
      OS_sleep(SPINUP_PAIR_GAP_TICKS);
      pacing = 1;
    }
    physical_request* p = get_physical_from_logical(l);
    const u8 s = ic_wait_command(i, l, p, hw::SCSI_START_STOP_UNIT, SSU_START_IMMED, nullptr, 0);
    if (!ic_ok(s)) {
      drive_params[i].init_failure_reason = DRIVE_FAIL_SPIN_UP;
      drive_params[i].drive_present = 0;
      sob_alert("Drive D%03u failed to respond to spinup command, failing...\n", i);
      list[k] = SPIN_LIST_NONE;
    }
  }
  for (u32 k = 0; k < listed; ++k) {
    const u32 i = list[k];
    if (i == SPIN_LIST_NONE || !drive_params[i].drive_present) continue;
    const pal_device_info* e = pal_entry(i);
    const pal_dev_path_info& path = e->Path[e->ActivePath & 3];
    if (path.NumHops <= 1 || !(expander_component_flags(path.ParentDevIndex) & 0x02)) continue;
    u8 flag = 0;
    physical_request* p = get_physical_from_logical(l);
    const u8 s = ChkExpndrNotifyEnableSpinupFailure(i, p, l, smp, &flag);
    if (!ic_ok(s) || flag) {
      UART_Print(0, "Sending LINK Reset to drive that has NOTIFY ENABLE SPINUP stuck. D%03u\n", i);
      (void)SendSmpPhyControlLinkReset(i, l, smp);
    }
  }

  // Readiness: every listed drive is polled until it answers TEST UNIT READY with GOOD.
  const u32 start = OS_time_get();
  u32 elapsed = 0;
  bool remaining = true;
  for (;;) {
    remaining = false;
    for (u32 k = 0; k < listed; ++k) {
      const u32 i = list[k];
      if (i == SPIN_LIST_NONE) continue;
      if (!drive_params[i].drive_present) {
        list[k] = SPIN_LIST_NONE;
        continue;
      }
      physical_request* p = get_physical_from_logical(l);
      if (ic_wait_command(i, l, p, hw::SCSI_TEST_UNIT_READY, 0, nullptr, 0) == 0) {
        list[k] = SPIN_LIST_NONE;
        continue;
      }
      remaining = true;
    }
    elapsed = OS_time_get() - start;
    if (!remaining) break;
    OS_sleep(READY_POLL_TICKS);
    elapsed = OS_time_get() - start;
    if (elapsed > READY_WAIT_MAX_TICKS) break;
  }
  UART_Print(0, "Total TUR time taken = %ums\n", elapsed * 10);
  if (remaining) {
    for (u32 k = 0; k < listed; ++k) {
      const u32 i = list[k];
      if (i == SPIN_LIST_NONE) continue;
      drive_params[i].init_failure_reason = DRIVE_FAIL_SPIN_UP;
      drive_params[i].drive_present = 0;
      sob_alert("Drive D%03u failed to complete spinup\n", i);
    }
  }

  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) {
    if (drive_params[i].drive_present) get_drive_params_post_spinup(i, l, m);
  }
  __mem_free(MEM_POOL_SHRAM, list);
  finished_with_physical(l);
}

}  // namespace

void abort_device_discovery() {
  if (PALMGR.PALRootCount != 0) (void)PAL_API_ShutdownAdapter(0);
  disable_hot_plug_events.store(1);
  ris_uninstall();
  const pal_mgr_init_cfg cfg = startup_record();
  PAL_MGR_Init(&cfg);
  clear_devices();
  disable_all_SAS_phys();
  device_discovery_complete = 0;
  set_phy_change_status(0);
}

void check_for_disabled_discovery() {
  if (board_has_compatible_cache_module() && is_platform_image_good()) return;
  PAL_API_DisableDiscovery(0);
}

u8 scan_devices() {
  const pal_mgr_init_cfg cfg = startup_record();
  PAL_MGR_Init(&cfg);
  clear_devices();
  discovering_topology = 1;
  if (PAL_API_ScanDevices() != 0) {
    discovering_topology = 0;
    abort_device_discovery();
    return 0;
  }
  const bool pass_through = drive_pass_through_mode();
  if (((pal_mgr_flags() & MGRFLAG_ZONING) || !ctrlr_is_all_raid()) && !pass_through) reset_phase();
  presence_phase();
  if (!pass_through && !reduced_event_background()) spin_up_phase();
  encl_drive.initialize_sas_enclosures();
  discovering_topology = 0;
  check_all_phy_DWORD_errors(nullptr, nullptr);
  if (PALMGR.MgmtDevEndIndex <= PAL_MGMT_TOP_INDEX) {
    for (u32 k = PAL_MGMT_TOP_INDEX + 1; k-- > PALMGR.MgmtDevEndIndex;) {
      device_info_get_sub_component_info_message(k);
    }
  }
  return 1;
}

void do_device_discovery() {
  if (board_requires_host_to_configure_SAS_phys() && PALRoot[0].PhyEnable == 0) return;
  if (!scan_devices()) return;
  for (u32 i = 0; i < DRIVE_PARAMS_COUNT; ++i) {
    const pal_device_info* e = pal_entry(i);
    if (!drive_params[i].non_disk_device_present || !e) continue;
    if (e->DeviceType == PAL_DEV_SEP || drive_params[i].inquiry_data[0] == 0x0D) {
      PALMGR.AddnlFlags |= MGRADDNL_EXPANDER_ADDED;
      break;
    }
  }
  if ((PALMGR.AddnlFlags & MGRADDNL_EXPANDER_ADDED) &&
      !(PALMGR.AddnlFlags & MGRADDNL_SAS_TEST_DOMAIN)) {
    sob_alert("Disabled all devices because an expander was detected\n\n");
    abort_device_discovery();
    return;
  }
  if (!encl_drive.SAS_cabling_is_valid()) {
    sob_alert("Disabled all devices because SAS cabling is invalid\n\n");
    abort_device_discovery();
    swapped_cables |= 1;
    return;
  }
  UART_Print(0, "SAS cabling: OK\n");
  if (!dual_domain_supported && PAL_API_IsDualDomain()) {
    sob_alert("Disabled all devices because dual domain was detected\n\n");
    invalid_dual_domain_detected = 1;
    abort_device_discovery();
    return;
  }
  device_discovery_complete = 1;
  check_all_phy_DWORD_errors(nullptr, nullptr);
  phy_map_restore();
  ctrlr_connector_modes_check();
  host_drive.pci_bandwidth_show();
  phy_bandwidth_show();
  mem_bandwidth_show();
  const bool all_hba = ctrlr_is_all_hba();
  if (!all_hba) {
    diag_drive.read_monitor_data_for_all_drives();
    ris_drive.load_config(0);
  }
  if (!drive_pass_through_mode()) {
    drive_bandwidth_start_all();
    drive_bandwidth_wait(0, 1);
    check_all_phy_DWORD_errors(nullptr, nullptr);
  }
  device_info_init();
  if (!all_hba) {
    cache_drive.cache_init(1);
    cache_startup_hold = 0;
    io_drive.retrieve_startup_errors();
  }
}

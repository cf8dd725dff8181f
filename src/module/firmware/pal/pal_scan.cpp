// The PAL half of device discovery, and the controller's own phys: negotiated rates, the rate of
// each end device's link, and phy-setting requests handed to the physical layer.
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/io_engine.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/runtime/dumper.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

constexpr u32 MISSED_DEVICES_SETTLE_TICKS = 500;
constexpr u32 MISSED_DEVICES_WAIT_TICKS_MAX = 999;
constexpr u32 PHY_CHANGE_WAIT_TICKS_MAX = 1000;
constexpr u32 PHY_RESET_WAIT_TICKS_MAX = 300;

bool is_drive(const pal_device_info* e) {
  return pal_present(e) && (e->DeviceType == PAL_DEV_SATA || e->DeviceType == PAL_DEV_SAS);
}

bool is_end_device(const pal_device_info* e) {
  return e && (e->DeviceType == PAL_DEV_SATA || e->DeviceType == PAL_DEV_SAS ||
               e->DeviceType == PAL_DEV_SEP);
}

// Bit b of a 32-bit map, for controller phy numbers that may pass the map's width.
u32 bit_of(u32 b) { return b < 32 ? 1u << b : 0; }

u32 configure_root(u32 i, pal_root* root) {
  pal_pl_config cfg = {1, pal_ssp_initiator_hba() ? 1u : 0u};
  u32 rc = 0;
  {
    mrv_drop_scope unlocked;
    rc = root->CallIn.configure(static_cast<u8>(i), &cfg);
  }
  if (rc != 1 && rc != PAL_NOT_SUPPORTED) return 0;
  if (rc == 1) {
    sob_error("PL configuration for PAL_ROOT[%u] failed.  PAL_CONFIG:\n", i);
  } else {
    sob_error(
        "PL configuration for PAL_ROOT[%u] invalid.  Some settings may not have been applied\n", i);
  }
  dump_hex(&cfg, sizeof cfg, 0);
  UART_Print(0, "\n");
  return 1;
}

}  // namespace

u32 PAL_API_ScanDevices() {
  for (u32 i = 0; i < PALMGR.PALRootCount; ++i) {
    pal_root* root = pal_root_at(i);
    if (root && root->CallIn.configure && configure_root(i, root) != 0) return 1;
  }
  for (u32 j = 0; j < PALMGR.PALRootCount; ++j) {
    pal_root* root = pal_root_at(j);
    if (!root || (root->Flags & ROOTFLAG_DISCOVERY_DISABLED)) continue;
    if (root->AdapterState == PAL_ADAPTER_FAILED) return 1;
    if (!root->CallIn.scan_device) return 1;
    u32 rc = 0;
    {
      mrv_drop_scope unlocked;
      rc = root->CallIn.scan_device(root);
    }
    if (rc != 0) return 1;
  }

  pal_root* root0 = pal_root_at(0);
  if (pal_device_info* c = pal_entry(PAL_CTLR_INDEX); c && root0) {
    c->DeviceType = PAL_DEV_CONTROLLER;
    c->PathsPresent = 1;
    c->PathPresentMap = 1;
    c->Path[0].PALRootPtr = root0;
    c->Path[0].RootIndex = 0;
    root0->DevIndex = PAL_CTLR_INDEX;
    drive_params[PAL_CTLR_INDEX].box_index = DRIVE_BOX_NONE;
    drive_params[PAL_CTLR_INDEX].phys_bay_in_box = 0;
  }

  // The SGPIO controller always sits at its own index, so every entry is searched.
  u64 sgpio = PAL_HANDLE_NONE;
  for (u32 i = 0; i <= PAL_LAST_DEVICE_INDEX; ++i) {
    const pal_device_info* e = pal_entry(i);
    if (pal_present(e) && e->DeviceType == PAL_DEV_SGPIO) {
      sgpio = e->Path[e->ActivePath & 3].Handle;
      break;
    }
  }
  if (root0 && root0->CallIn.update_sgpio) {
    mrv_drop_scope unlocked;
    (void)root0->CallIn.update_sgpio(root0, sgpio);
  }

  auto any_missed = [] {
    for (u32 i = 0; i < PALMGR.PALRootCount; ++i) {
      if (pal_root* r = pal_root_at(i); r && (r->Flags & ROOTFLAG_MISSED_DEVICES)) return true;
    }
    return false;
  };
  auto clear_missed = [] {
    for (u32 i = 0; i < PALMGR.PALRootCount; ++i) {
      if (pal_root* r = pal_root_at(i)) r->Flags &= ~ROOTFLAG_MISSED_DEVICES;
    }
  };
  auto all_arrived = [] {
    for (u32 i = 0; i < PALMGR.PALRootCount; ++i) {
      if (pal_root* r = pal_root_at(i); r && r->DiscoveryMissedDevices != 0) return false;
    }
    return true;
  };
  if (any_missed()) {
    UART_Print(
        0, "Workaround: waiting for devices that might have been missed during discovery... \n");
    OS_sleep(MISSED_DEVICES_SETTLE_TICKS);
    clear_missed();
    for (u32 t = 0; t < MISSED_DEVICES_WAIT_TICKS_MAX && !all_arrived(); ++t) OS_sleep(1);
    clear_missed();
    for (u32 i = 0; i < PALMGR.PALRootCount; ++i) {
      pal_root* r = pal_root_at(i);
      if (r && r->DiscoveryMissedDevices != 0) {
        UART_Print(0, "Adapter %u discovery missed %u devices!\n", i, r->DiscoveryMissedDevices);
      }
    }
  }
  pal_mgr_flags_set(MGRFLAG_DISCOVERY_COMPLETE);
  return 0;
}

void PAL_API_UpdateAdapterPhyStatus(u8 root_index, const pal_phy_status* s) {
  if (!s || root_index >= PALMGR.PALRootCount || s->phy >= PAL_CTLR_PHYS) return;
  // The interrupt thread reports link changes while the event task adds and removes devices in
  // the same tables under mrv_lock.
  mrv_guard lock;
  const u32 b = s->phy + PAL_CTLR_PHYS * root_index;
  if (b < PAL_PHY_TABLE_SIZE) PALMGR.PhyNegLinkRate[b] = s->rate;
  if (s->rate < PAL_LINK_RATE_UP) {
    PALMGR.CtlrPhyActiveMap &= ~bit_of(b);
  } else {
    PALMGR.CtlrPhyActiveMap |= bit_of(b);
    if (pal_root* root = pal_root_at(root_index)) root->PhyStsChgdMap |= bit_of(b);
  }
  if (is_end_device(pal_entry(b)) && pal_present(pal_entry(b))) {
    PAL_API_UpdateEndDevLinkRate(static_cast<pal_dev_index>(b));
  }
}

void PAL_API_UpdateEndDevLinkRate(pal_dev_index index) {
  pal_device_info* e = pal_entry(index);
  if (!is_end_device(e)) return;
  for (u8 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (!pal_path_present(e, p)) continue;
    const pal_dev_path_info& path = e->Path[p];
    if (!(path.DevPhyMap[0] & 3u)) continue;
    const u32 slot = (path.DevPhyMap[0] & 1u) ? 0 : 1;
    if (path.NumHops == 1) {
      for (u32 l = 0; l < 32; ++l) {
        const u8 phys = board_logical_to_physical_phy(static_cast<u8>(l));
        if (!(path.CtlrPhyMap & bit_of(phys))) continue;
        if (phys < PAL_PHY_TABLE_SIZE) e->NegLinkRate[slot] = PALMGR.PhyNegLinkRate[phys];
        break;
      }
    } else {
      const pal_device_info* parent =
          path.ParentDevIndex <= PAL_LAST_DEVICE_INDEX ? pal_entry(path.ParentDevIndex) : nullptr;
      for (u32 k = 0; parent && k < PAL_MAX_EXP_PHYS; ++k) {
        if (!pal_map_test(path.ParentPhyMap, k)) continue;
        e->NegLinkRate[slot] = parent->NegLinkRate[k];
        break;
      }
    }
  }
}

u32 PAL_API_SetAdapterPhy(u8 r, const pal_phy_setting* q) {
  pal_root* root = pal_root_at(r);
  if (r >= PALMGR.PALRootCount || !root || !q) return PAL_NOT_SUPPORTED;
  const u32 mask = q->phy_mask;
  if (mask & root->PhySettingPendingMap) return 2;
  if ((q->control & PHYREQ_REFUSE_IF_LINKED) && (mask & PALMGR.CtlrPhyActiveMap)) {
    return PAL_NOT_SUPPORTED;
  }
  if (!root->CallIn.set_adapter_phy) return PAL_NOT_SUPPORTED;

  if (pal_mgr_flags() & MGRFLAG_DISCOVERY_COMPLETE) {
    for (u32 i = 0; i < 32; ++i) {
      const u32 index = PAL_CTLR_PHYS * r + i;
      pal_device_info* e = pal_entry(index);
      if (!(mask & (1u << i)) || !is_drive(e) || (e->DevState & DEVSTATE_FAILED)) continue;
      mrv_guard lock;
      for (u32 t = 0; t < PHY_RESET_WAIT_TICKS_MAX && (e->DevState & DEVSTATE_RESET_IN_PROGRESS);
           ++t) {
        mrv_drop_scope unlocked;
        OS_sleep(1);
      }
      e->DevState &= static_cast<u8>(
          ~(DEVSTATE_RESET_REQUESTED | DEVSTATE_TASK_SET_MGMT | DEVSTATE_ABORT_TS_OUTSTANDING));
      // The phy change counts as a reset of the drive behind it.
      e->DevState |= DEVSTATE_RESET_IN_PROGRESS;
      PALMGR.AddnlFlags |= MGRADDNL_RESET_STARTED;
      e->DevResetTime = one_sec_tick.load();
      if (index < DRIVE_PARAMS_COUNT && drive_params[index].drive_present)
        pal_drive_io[index].settings_reapply.store(1, std::memory_order_relaxed);
      std::memset(e->Path[e->ActivePath & 3].LastErrorCheckTime, 0,
                  sizeof e->Path[0].LastErrorCheckTime);
    }
  }
  for (u32 i = PAL_MGMT_TOP_INDEX; i >= PALMGR.MgmtDevEndIndex && i > 0; --i) {
    const pal_device_info* e = pal_entry(i);
    if (!pal_present(e) || e->DeviceType != PAL_DEV_EXPANDER) continue;
    const pal_dev_path_info& a = e->Path[e->ActivePath & 3];
    if (a.NumHops != 1 || !(a.ParentPhyMap[0] & mask)) continue;
    if (pal_exp_info* x = pal_exp(i)) {
      for (u32 j = 0; j < PAL_MAX_EXP_PHYS; ++j) {
        if (e->PhytoIndex[j] == PAL_PARENT_CTLR) pal_map_set(x->phy_rebaseline_map, j);
      }
    }
    break;
  }
  root->PhySettingPendingMap |= mask;
  mrv_drop_scope unlocked;
  (void)root->CallIn.set_adapter_phy(r, q);
  return 0;
}

u32 PAL_API_WaitForPhyChangesToComplete() {
  pal_root* root = pal_root_at(0);
  for (u32 t = 0; root && root->PhySettingPendingMap != 0; ++t) {
    if (t == PHY_CHANGE_WAIT_TICKS_MAX) {
      sob_error("SetAdapterPhy timed out\n");
      return 1;
    }
    OS_sleep(1);
  }
  return 0;
}

void PAL_API_SetAdapterPhyState(u8 r, u8 phy, u8 done) {
  pal_root* root = pal_root_at(r);
  if (r >= PALMGR.PALRootCount || !root || phy >= PAL_CTLR_PHYS) return;
  const u32 index = phy + PAL_CTLR_PHYS * r;
  pal_device_info* e = pal_entry(index);
  if (done == 1 && (pal_mgr_flags() & MGRFLAG_DISCOVERY_COMPLETE) && is_drive(e)) {
    PAL_API_UpdateEndDevLinkRate(static_cast<pal_dev_index>(index));
    bool restart = false;
    {
      mrv_guard lock;
      if (e->DevState & DEVSTATE_RESET_IN_PROGRESS) {
        e->DevState &= static_cast<u8>(~DEVSTATE_RESET_IN_PROGRESS);
        e->ResetRetryCnt = 0;
        restart = true;
      }
    }
    if (restart) io_pal.restart_device(index);
  }
  root->PhySettingPendingMap &= ~(1u << phy);
}

u32 PAL_API_DisableCtrlPhys(u8 r) {
  pal_root* root = pal_root_at(r);
  if (r >= PALMGR.PALRootCount || !root) return PAL_NOT_SUPPORTED;
  if (!root->CallIn.set_adapter_phy) return 0;
  pal_phy_setting q = {};
  for (u32 n = 0; n < board_get_number_of_phys() && n < 32; ++n) {
    q.phy_mask |= bit_of(board_logical_to_physical_phy(static_cast<u8>(n)));
  }
  q.control = PHYREQ_DISABLE;
  root->PhySettingPendingMap |= q.phy_mask;
  mrv_drop_scope unlocked;
  return root->CallIn.set_adapter_phy(r, &q) == 1 ? 1 : 0;
}

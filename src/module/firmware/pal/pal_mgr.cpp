// The PAL manager: the device table, admission of reported devices at their persistent
// positions, paths and the active-path choice, handle lookups, moves and persistent expander
// records.
#include <algorithm>
#include <bit>
#include <cstring>

#include "firmware/pal/bkgnd_services.h"
#include "firmware/board/board.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/drive_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/pal_io_state.h"
#include "firmware/pal/ris_services.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/mem_alloc.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"

pal_mgr PALMGR;
u8 PALReservedIntBoxIndices = 0;
u32 PALDevUpdateCntr = 0;
u8 lastUsedPath = 0;
pal_persistent_exp_info PAL_FEI[PAL_FEI_RECORDS];
u32 PAL_FEI_UpdateCntr = 0;

namespace {

pal_exp_info* exp_blocks = nullptr;  // NumExpStructs private blocks, then the shared spare
constexpr u32 PAL_SPEC_VERSION = 0x20;

[[noreturn]] void fatal_no_memory(const char* text) {
  UART_Print(0, "%s", text);
  HAL_LockUp(LU_PAL_NO_MEMORY, 0, nullptr, __func__, __FILE__, __LINE__);
  // A lockup parks this context until the module goes away; nothing of the firmware runs on.
  for (;;) OS_sleep(100);
}

bool hot_plug_suppressed() { return disable_hot_plug_events.load() != 0; }
bool discovery_complete() { return (pal_mgr_flags() & MGRFLAG_DISCOVERY_COMPLETE) != 0; }

bool wwn_equal(const u8* a, const u8* b) { return std::memcmp(a, b, 8) == 0; }
bool wwn_zero(const u8* a) {
  static const u8 zero[8] = {};
  return wwn_equal(a, zero);
}

u8 report_root_index(const pal_dev_base_info* b) {
  return b->PALRootPtr ? b->PALRootPtr->RootIndex : 0;
}

bool is_mgmt_type(u8 type) { return type == PAL_DEV_EXPANDER || type == PAL_DEV_SEP; }

// The lowest index that is free from 26 down and above MaxDriveIndex, or PAL_INVALID_INDEX.
pal_dev_index highest_free_mgmt_index() {
  if (PALMGR.MaxDriveIndex > PAL_MGMT_TOP_INDEX - 1) return PAL_INVALID_INDEX;
  for (u32 i = PAL_MGMT_TOP_INDEX; i > PALMGR.MaxDriveIndex; --i) {
    if (!pal_present(pal_entry(i))) return static_cast<pal_dev_index>(i);
  }
  return PAL_INVALID_INDEX;
}

pal_dev_index overflow(u8 type) {
  UART_Print(0, "Dev Tbl OverFlow: New Device(dev_type=0x%X) dropped!\n", type);
  ++PALMGR.NumDevDropped;
  pal_mgr_flags_set(MGRFLAG_DEVICE_DROPPED);
  return PAL_INVALID_INDEX;
}

// Limits that apply to a candidate once discovery is complete; false = overflow.
bool accept_candidate(u32 candidate) {
  if (!discovery_complete()) return true;
  if (candidate >= PALMGR.MgmtDevEndIndex) return false;
  if (candidate > PALMGR.MaxDriveIndex) {
    if (PALMGR.MaxDrivesOnCtlr == 0 || candidate > PALMGR.MaxDrivesOnCtlr - 1) return false;
    PALMGR.MaxDriveIndex = candidate;
  }
  return true;
}

// Three passes over the positions without a persistent place; the first hit wins.
pal_dev_index general_search() {
  const u32 lim = std::min<u32>(PALMGR.MgmtDevEndIndex, PALMGR.MaxDrivesOnCtlr);
  if (PALMGR.PersistentEntries >= lim) return PAL_INVALID_INDEX;
  for (int pass = 0; pass < 3; ++pass) {
    for (u32 i = PALMGR.PersistentEntries; i < lim && i < PAL_MAX_DEVICES; ++i) {
      const pal_device_info* e = pal_entry(i);
      if (pal_present(e)) continue;
      const bool no_bay = drive_params[i].phys_bay_in_box == 0;
      bool hit = false;
      if (pass == 0) {
        bool some_zero = false;
        for (const auto& p : e->Path) some_zero = some_zero || wwn_zero(p.WWN);
        hit = no_bay && some_zero;
      } else if (pass == 1) {
        hit = no_bay;
      } else {
        hit = e->UpdateCntr <= PALDevUpdateCntr;
      }
      if (hit) return static_cast<pal_dev_index>(i);
    }
  }
  return PAL_INVALID_INDEX;
}

// The parent a path names, following a parent that is itself waiting at its TempIndex.
u16 effective_parent(const pal_dev_path_info& p) {
  const pal_device_info* parent = pal_entry(p.ParentDevIndex);
  if (parent && (parent->Flags & DEVFLAG_TEMP_INDEX_WAITING)) return parent->TempIndex;
  return p.ParentDevIndex;
}

void refresh_active_path(pal_device_info* e, const pal_dev_base_info* b) {
  pal_dev_path_info& p = e->Path[e->ActivePath & 3];
  p.TargetID = b->TargetID;
  p.Bus = b->Bus;
  p.Handle = b->Handle;
}

void fill_expander(pal_dev_index index, pal_device_info* e, const pal_dev_base_info* b) {
  pal_exp_info* x = pal_exp(index);
  const u32 phys = std::min<u32>(b->NumPhys, PAL_MAX_EXP_PHYS);
  if (x) {
    std::memset(static_cast<void*>(x), 0, sizeof *x);
    std::memcpy(x->routing, b->PhyRouteAttr, sizeof x->routing);
    std::fill(std::begin(x->phy_to_index), std::end(x->phy_to_index), PAL_PHY_NONE);
  }
  std::memcpy(e->NegLinkRate, b->NegLinkRate, sizeof e->NegLinkRate);
  std::fill(std::begin(e->PhytoIndex), std::end(e->PhytoIndex), PAL_PHY_NONE);
  if (x) {
    for (u32 j = 0; j < phys; ++j) {
      if (x->routing[j] == EXP_ROUTE_DIRECT && e->NegLinkRate[j] == 1) {
        x->routing[j] = EXP_ROUTE_EXCLUDED;
      }
    }
  }
  if (PAL_API_CheckExpOnboard(b->DevPhyMap, b->NumHops) == 0) {
    e->Flags |= DEVFLAG_ONBOARD_EXP;
    PALMGR.OECfg.DevIndex = index;
    u32 running = 0;
    for (u32 c = 0; c < board_get_internal_connector_count(); ++c) {
      const u32 m = board_get_internal_connector_logical_phy_map(c);
      const board_connector* conn = board_get_connector_name(c, 0);
      if (x && conn && conn->onboard_expander_id != 0) {
        u32 n = running;
        for (u32 k = 0; k < 32 && k < PALMGR.MaxDirectAttachDevices; ++k) {
          if (!(m & (1u << k))) continue;
          x->phy_to_index[k] = static_cast<u16>(n++);
          ++x->assigned_phy_count;
        }
      }
      running += static_cast<u32>(std::popcount(m));
    }
  }
  if (x) {
    const u64 sas = pal_wwn_to_u64(b->WWN);
    x->enclosure_id =
        (b->BoxID >> 8) == (sas >> 8) ? b->BoxID : PAL_API_GenerateBoxID(b->WWN, b->NumPhys);
  }
}

pal_dev_index fill_entry(pal_dev_index index, pal_dev_base_info* b, u32 flags, u8 external,
                         pal_dev_index busy) {
  pal_device_info* e = pal_entry(index);
  std::memset(static_cast<void*>(e), 0, sizeof *e);
  e->DevPresStatus = 1;
  e->DevState = 0;
  e->Flags = flags;
  e->External = external;
  e->DeviceType = b->DeviceType;
  e->NumPhys = b->NumPhys;
  e->SATA_Signature = b->SATA_Signature;
  e->ConnElemIndex = b->ConnElemIndex;
  if (b->DeviceType == PAL_DEV_EXPANDER) fill_expander(index, e, b);
  if (busy != PAL_INVALID_INDEX) {
    if (pal_device_info* old = pal_entry(busy)) {
      e->PersistPosBusy = 1;
      e->PersistentIndex = busy;
      old->Flags |= DEVFLAG_TEMP_INDEX_WAITING;
      old->TempIndex = index;
    }
  }
  (void)PAL_MGR_AddDevicePath(index, b);
  e->Time = OS_time_get();
  ++PALDevUpdateCntr;
  e->UpdateCntr = PALDevUpdateCntr;
  ++PALMGR.DevCount;
  return index;
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------------------

pal_device_info* pal_entry(u32 index) {
  if (index >= PAL_MAX_DEVICES || !PALMGR.PALDeviceInfo) return nullptr;
  return &PALMGR.PALDeviceInfo[index];
}

pal_exp_info* pal_exp(u32 index) {
  return index < PAL_MAX_DEVICES ? PALMGR.PALExpInfo[index] : nullptr;
}

u8 pal_resolve_path(const pal_device_info* e, u8 path) {
  return path >= PAL_MAX_PATHS ? static_cast<u8>(e->ActivePath & 3) : path;
}

bool pal_map_test(const u32* map, u32 bit) {
  return bit < 128 && (map[bit / 32] & (1u << (bit % 32)));
}
void pal_map_set(u32* map, u32 bit) {
  if (bit < 128) map[bit / 32] |= 1u << (bit % 32);
}
bool pal_maps_equal(const u32* a, const u32* b) { return std::memcmp(a, b, 16) == 0; }

u64 pal_wwn_to_u64(const u8* wwn) { return zbytes::be64(wwn); }

// ---- initialisation ----------------------------------------------------------------------------

void pal_mgr_forget() { exp_blocks = nullptr; }

void PAL_MGR_Init(const pal_mgr_init_cfg* cfg) {
  PALReservedIntBoxIndices = board_get_reserved_int_box_count();
  PALMGR.MgmtDevRatioNum = cfg->MgmtDevRatioNum;
  PALMGR.MgmtDevRatioDen = cfg->MgmtDevRatioDen;
  PALMGR.MaxDrivesOnCtlr = std::min<u32>(cfg->MaxDrivesOnCtlr, PAL_MAX_DEVICES);
  PALMGR.MaxDirectAttachDevices = std::min<u32>(cfg->MaxDirectAttachDevices, PAL_MGMT_TOP_INDEX);
  PALMGR.PALRootCount = std::min<u32>(cfg->PALRootCount, PAL_MAX_ROOTS);
  PALMGR.PersistentEntries = static_cast<u16>(PALMGR.MaxDirectAttachDevices);

  if (PALMGR.MaxDirectAttachDevices == 0) {
    PALMGR.MaxDrivesOnCtlr = 0;
    PALMGR.MaxDriveIndex = 0;
  } else {
    PALMGR.MaxDriveIndex = PALMGR.MaxDirectAttachDevices - 1;
  }
  PALMGR.MgmtDevEndIndex = PAL_MGMT_TOP_INDEX;
  PALMGR.NextBoxIndex = PALReservedIntBoxIndices;
  PALMGR.IoFreezeOutstanding = 0;

  if (PALMGR.InitCount == 0) {
    PALMGR.SpecVersion = PAL_SPEC_VERSION;
    const u32 den = PALMGR.MgmtDevRatioDen ? PALMGR.MgmtDevRatioDen : 1;
    PALMGR.NumExpStructs = static_cast<u16>(std::min<u32>(
        (PAL_MAX_DEVICES - PALMGR.MaxDirectAttachDevices) * PALMGR.MgmtDevRatioNum / den + 1,
        PAL_MAX_DEVICES));
    PALMGR.ExpInfoStartIndex = PAL_MAX_DEVICES - PALMGR.NumExpStructs;
    UART_Print(0, "NumMgmtDevices=%u MgmtDeviceStartIndex=%u\n\n", PALMGR.NumExpStructs - 4u,
               PALMGR.ExpInfoStartIndex);
    exp_blocks = static_cast<pal_exp_info*>(
        __mem_alloc(MEM_POOL_LPRAM, 1, (PALMGR.NumExpStructs + 1u) * sizeof(pal_exp_info)));
    if (!exp_blocks) fatal_no_memory("Not enough LPRAM for PAL expander information\n");
    for (u32 i = 0; i < PAL_MAX_DEVICES; ++i) {
      PALMGR.PALExpInfo[i] = i >= PALMGR.ExpInfoStartIndex
                                 ? &exp_blocks[i - PALMGR.ExpInfoStartIndex]
                                 : &exp_blocks[PALMGR.NumExpStructs];
    }
    PALEvtBuff =
        static_cast<pal_evt*>(__mem_alloc(MEM_POOL_LPRAM, 0, PAL_EVT_RING_SIZE * sizeof(pal_evt)));
    if (!PALEvtBuff) fatal_no_memory(" PALEvtBuff == NULL\n");
    std::memset(static_cast<void*>(PALEvtBuff), 0, PAL_EVT_RING_SIZE * sizeof(pal_evt));
  } else {
    PALMGR.DevCount = 0;
    PALMGR.POSTCompletedDevIndices = 0;
    pal_mgr_flags_store(0);
    if (PALMGR.PALDeviceInfo) {
      std::memset(static_cast<void*>(PALMGR.PALDeviceInfo), 0,
                  (PAL_MAX_DEVICES - 1) * sizeof(pal_device_info));
    }
    std::memset(static_cast<void*>(PAL_FEI), 0, sizeof PAL_FEI);
  }
  std::memset(static_cast<void*>(exp_blocks), 0,
              (PALMGR.NumExpStructs + 1u) * sizeof(pal_exp_info));
  ++PALMGR.InitCount;
}

// ---- admission -------------------------------------------------------------------------------

pal_dev_index PAL_MGR_AddDevice(pal_dev_base_info* b) {
  if (!b || !PALMGR.PALDeviceInfo) return PAL_INVALID_INDEX;
  if (b->DeviceType == PAL_DEV_CONTROLLER) return PAL_INVALID_INDEX;
  const u8 root = report_root_index(b);

  if (b->NumHops < 2) {
    b->ParentDevIndex = PAL_PARENT_CTLR;
  } else {
    pal_dev_index parent = PAL_INVALID_INDEX;
    b->ParentPath = PAL_API_ExpHandleToPath(b->ParentHandle, root, &parent);
    b->ParentDevIndex = parent;
  }
  const u32 ctlr = PAL_API_GetDevCtlrPhyMap(b);
  const u8 external = static_cast<u8>(PAL_API_IsDeviceExternal(b));
  u32 flags = b->Flags & DEVFLAG_FROM_PL;
  pal_dev_index busy = PAL_INVALID_INDEX;

  if (b->DeviceType == PAL_DEV_SGPIO) {
    return fill_entry(PAL_SGPIO_INDEX, b, flags, external, busy);
  }

  if (is_mgmt_type(b->DeviceType)) {
    if (b->DeviceType == PAL_DEV_EXPANDER) {
      PALMGR.AddnlFlags |= MGRADDNL_EXPANDER_ADDED;
      flags |= DEVFLAG_EXPANDER;
    } else {
      flags |= DEVFLAG_END_DEVICE_OR_SEP;
    }
    pal_dev_index mi = PAL_INVALID_INDEX;
    u8 mp = PAL_ACTIVE_PATH;
    const u32 m = PAL_API_MatchDevice(b, &mi, &mp);
    pal_dev_index candidate = PAL_INVALID_INDEX;
    if (m == 2) {
      (void)PAL_MGR_AddDevicePath(mi, b);
      return mi;
    }
    if (m == 1) {
      candidate = mi;
      flags |= DEVFLAG_AT_PERSISTENT_POS;
    } else {
      if (m == 3) {
        if (hot_plug_suppressed()) {
          refresh_active_path(pal_entry(mi), b);
          return mi;
        }
        busy = mi;
      }
      candidate = highest_free_mgmt_index();
    }
    if (candidate == PAL_INVALID_INDEX || candidate <= PALMGR.MaxDriveIndex ||
        candidate < PALMGR.ExpInfoStartIndex || candidate > PAL_MGMT_TOP_INDEX) {
      return overflow(b->DeviceType);
    }
    if (candidate < PALMGR.MgmtDevEndIndex) PALMGR.MgmtDevEndIndex = candidate;
    return fill_entry(candidate, b, flags, external, busy);
  }

  // End devices.
  flags |= DEVFLAG_END_DEVICE_OR_SEP;
  if (b->NumHops == 1) flags |= DEVFLAG_DIRECT_END_DEVICE;
  pal_dev_index candidate = PAL_INVALID_INDEX;
  bool from_match_or_map = false;

  if (b->NumHops == 1) {
    for (u32 a = 0; a < PALMGR.MaxDirectAttachDevices && a < 32; ++a) {
      if (!(ctlr & (1u << a))) continue;
      if (external && (PALMGR.OE_RsvdIntIndexMap & (1u << a))) continue;
      const u8 l = board_physical_to_logical_phy(static_cast<u8>(a));
      if (l >= PAL_MAX_DEVICES) break;
      if (pal_present(pal_entry(l))) {
        busy = l;
        break;
      }
      if (b->DeviceType == PAL_DEV_SAS && (l & 1) && drive_params[l].i2c_multipath_bp) {
        return PAL_INVALID_INDEX;
      }
      candidate = l;
      flags |= DEVFLAG_AT_PERSISTENT_POS;
      break;
    }
  } else if (b->ParentDevIndex <= PAL_MGMT_TOP_INDEX) {
    const pal_device_info* parent = pal_entry(b->ParentDevIndex);
    if (parent && (parent->Flags & DEVFLAG_ONBOARD_EXP)) flags |= DEVFLAG_BEHIND_ONBOARD_EXP;
    pal_dev_index mi = PAL_INVALID_INDEX;
    u8 mp = PAL_ACTIVE_PATH;
    if (!discovery_complete()) {
      if (PAL_API_MatchDevice(b, &mi, &mp) == 2) {
        candidate = mi;
        from_match_or_map = true;
      }
    } else {
      if ((pal_mgr_flags() & MGRFLAG_ZONING) && PAL_API_MatchDevice(b, &mi, &mp) == 2) {
        candidate = mi;
        from_match_or_map = true;
      } else if (parent) {
        const pal_exp_info* x = pal_exp(b->ParentDevIndex);
        const u32 phys = std::min<u32>(parent->NumPhys, PAL_MAX_EXP_PHYS);
        for (u32 j = 0; x && j < phys; ++j) {
          if (!pal_map_test(b->ParentPhyMap, j)) continue;
          if (x->phy_to_index[j] < PALMGR.MaxDrivesOnCtlr) {
            candidate = x->phy_to_index[j];
            flags |= DEVFLAG_AT_PERSISTENT_POS;
            from_match_or_map = true;
            break;
          }
        }
      }
    }
  }

  if (from_match_or_map && candidate != PAL_INVALID_INDEX) {
    pal_device_info* c = pal_entry(candidate);
    if (pal_present(c)) {
      if (hot_plug_suppressed()) {
        refresh_active_path(c, b);
        ris_pal.update_vol_accel_io_path_handle_changed(candidate);
        return candidate;
      }
      if ((c->DevState & DEVSTATE_REMOVAL_PENDING) && (c->Flags & DEVFLAG_TEMP_INDEX_WAITING) &&
          pal_present(pal_entry(c->TempIndex))) {
        (void)PAL_MGR_AddDevicePath(c->TempIndex, b);
        return c->TempIndex;
      }
      bool stale = false;
      for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
        if (!pal_path_present(c, p)) continue;
        if (c->Path[p].CtlrPhyMap == ctlr && effective_parent(c->Path[p]) == b->ParentDevIndex) {
          stale = true;
          break;
        }
      }
      if (!stale) {
        (void)PAL_MGR_AddDevicePath(candidate, b);
        return candidate;
      }
      flags &= ~DEVFLAG_AT_PERSISTENT_POS;
      busy = candidate;
      candidate = PAL_INVALID_INDEX;
    }
  }

  if (candidate == PAL_INVALID_INDEX) candidate = general_search();
  if (candidate == PAL_INVALID_INDEX || !accept_candidate(candidate)) {
    return overflow(b->DeviceType);
  }
  return fill_entry(candidate, b, flags, external, busy);
}

u8 PAL_MGR_AddDevicePath(pal_dev_index index, pal_dev_base_info* b) {
  pal_device_info* e = pal_entry(index);
  if (!e) return PAL_ACTIVE_PATH;
  u8 p = 0;
  while (p < PAL_MAX_PATHS && (e->PathPresentMap & (1u << p))) ++p;
  if (p == PAL_MAX_PATHS) {
    pal_mgr_flags_set(MGRFLAG_FIFTH_PATH);
    return PAL_ACTIVE_PATH;
  }
  PAL_MGR_ImportDevPathInfo(index, b, p);
  e->PathPresentMap |= static_cast<u8>(1u << p);
  e->PathFailureMap &= static_cast<u8>(~(1u << p));
  ++e->PathsPresent;

  PAL_API_UpdateEndDevLinkRate(index);
  PAL_API_UpdateParentPhyToIndex(index, p);
  if (!(e->Flags & DEVFLAG_TEMP_INDEX_WAITING)) PAL_API_UpdateDevPhyToIndex(e, p);

  pal_dev_path_info& path = e->Path[p];
  path.Flags = 0;
  std::memset(path.LastErrorCheckTime, 0, sizeof path.LastErrorCheckTime);
  pal_dev_index oe = PAL_INVALID_INDEX;
  if (PAL_API_GetParentOE(index, &oe, p) != 0 && oe <= PAL_LAST_DEVICE_INDEX) {
    path.Flags |= PATHFLAG_BEHIND_ONBOARD_EXP;
  }
  path.connector_number = PAL_API_GetDeviceConnector(index, p);
  path.ConnID = drive_pal.connector_number_to_id(path.connector_number, e->External);

  if (e->DeviceType == PAL_DEV_EXPANDER && e->PathsPresent < 2 && discovery_complete()) {
    PAL_API_AssignPhyToIndex(index);
  }
  PAL_API_SetDeviceActivePath(index);
  return p;
}

void PAL_MGR_ImportDevPathInfo(pal_dev_index index, const pal_dev_base_info* b, u8 p) {
  pal_device_info* e = pal_entry(index);
  if (!e || p >= PAL_MAX_PATHS) return;
  pal_dev_path_info& path = e->Path[p];
  path.CtlrPhyMap = PAL_API_GetDevCtlrPhyMap(b);
  path.NumHops = b->NumHops;
  std::memcpy(path.WWN, b->WWN, sizeof path.WWN);
  path.PALRootPtr = b->PALRootPtr;
  path.RootIndex = report_root_index(b);
  std::memcpy(path.DevPhyMap, b->DevPhyMap, sizeof path.DevPhyMap);
  std::memcpy(path.ParentPhyMap, b->ParentPhyMap, sizeof path.ParentPhyMap);
  path.ParentHandle = b->ParentHandle;
  path.ParentDevIndex = b->ParentDevIndex;
  path.ParentPath = b->ParentPath;
  path.ParentPhyRouteAttr = b->ParentPhyRouteAttr;
  path.Handle = b->Handle;
  path.Bus = b->Bus;
  path.TargetID = b->TargetID;
  path.PortIndex = b->PortIndex;
  path.EvtPtr = nullptr;  // a new path has no add pending yet; an old mark would name a stale slot
  ris_pal.update_vol_accel_io_path_handle_changed(index);
}

// ---- removal and moves -----------------------------------------------------------------------

void PAL_MGR_RemoveDevice(pal_dev_index index, u8 path, u8 clear) {
  pal_device_info* e = pal_entry(index);
  if (!pal_present(e)) return;
  for (u8 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (path < PAL_MAX_PATHS && p != path) continue;
    if (!pal_path_present(e, p)) continue;
    e->PathPresentMap &= static_cast<u8>(~(1u << p));
    e->PathFailureMap |= static_cast<u8>(1u << p);
    if (e->PathsPresent) --e->PathsPresent;
    if (e->Flags & DEVFLAG_TEMP_INDEX_WAITING) PAL_API_UpdateParentPhyToIndex(index, p);
  }
  if (e->PathsPresent != 0) {
    PAL_API_SetDeviceActivePath(index);
  } else {
    e->DevPresStatus = 0;
    if (clear == 1) {
      e->DeviceType = PAL_DEV_CLEARED;
      for (auto& p : e->Path) std::memset(p.WWN, 0, sizeof p.WWN);
    }
    if (PALMGR.DevCount) --PALMGR.DevCount;
  }
  if (e->DevState & DEVSTATE_IO_FROZEN) {
    const pal_dev_path_info& a = e->Path[e->ActivePath & 3];
    PAL_API_DeviceForceIoUnfreeze(a.RootIndex, a.Handle);
  }
}

namespace {

// Moves a present entry and its drive record to a free position and forgets the old one.
void move_entry(pal_dev_index from, pal_dev_index to) {
  pal_device_info* src = pal_entry(from);
  pal_device_info* dst = pal_entry(to);
  ++PALMGR.DevCount;  // the removal below counts the old position out
  *dst = *src;
  PAL_API_UpdateParentPhyToIndex(to, PAL_ACTIVE_PATH);
  drive_params[to] = drive_params[from];
  sanitize_drive_params_entry(from, 1);
  PAL_MGR_RemoveDevice(from, PAL_ACTIVE_PATH, 1);
}

}  // namespace

void PAL_MGR_MoveDevice(pal_dev_index from, pal_dev_index to) {
  if (from == to || from > PAL_LAST_DEVICE_INDEX || to > PAL_LAST_DEVICE_INDEX) return;
  if (!pal_present(pal_entry(from))) return;
  move_entry(from, to);
}

pal_dev_index PAL_MGR_MoveHotAddedDevToPersistentPos(pal_dev_index index) {
  pal_device_info* e = pal_entry(index);
  if (!pal_present(e) || index >= DRIVE_PARAMS_COUNT) return index;
  if (e->Flags & DEVFLAG_AT_PERSISTENT_POS) return index;
  const drive_parms& me = drive_params[index];
  pal_dev_index target = PAL_INVALID_INDEX;
  for (u32 t = 0; t <= PAL_MGMT_TOP_INDEX && target == PAL_INVALID_INDEX; ++t) {
    if (t == index || pal_present(pal_entry(t))) continue;
    const drive_parms& d = drive_params[t];
    if (me.phys_bay_in_box != 0) {
      if (d.box_index == me.box_index && d.phys_bay_in_box == me.phys_bay_in_box) target = t;
    } else if (std::memcmp(d.serial_number, me.serial_number, DRIVE_SERIAL_LENGTH) == 0) {
      target = t;
    }
  }
  if (target == PAL_INVALID_INDEX) {
    if ((pal_mgr_flags() & MGRFLAG_ZONING) && !board_is_talvo_mezz()) {
      ++PALMGR.DevCount;
      PAL_API_UpdateParentPhyToIndex(index, PAL_ACTIVE_PATH);
    }
    return index;
  }
  move_entry(index, target);
  return target;
}

// ---- matching and lookups --------------------------------------------------------------------

u32 PAL_API_MatchDevice(const pal_dev_base_info* b, pal_dev_index* out_index, u8* out_path) {
  *out_index = PAL_INVALID_INDEX;
  *out_path = PAL_ACTIVE_PATH;
  const bool sep_behind_expander =
      b->DeviceType == PAL_DEV_SEP && b->NumHops >= 2 && b->ParentDevIndex <= PAL_LAST_DEVICE_INDEX;
  if (b->DeviceType == PAL_DEV_EXPANDER || sep_behind_expander) {
    for (u32 i = PAL_MGMT_TOP_INDEX; i >= PALMGR.MgmtDevEndIndex && i > 0; --i) {
      const pal_device_info* e = pal_entry(i);
      if (!e || !wwn_equal(e->Path[0].WWN, b->WWN)) continue;
      *out_index = static_cast<pal_dev_index>(i);
      *out_path = 0;
      if (!pal_present(e)) return 1;
      if (!(e->DevState & DEVSTATE_REMOVAL_PENDING)) return 2;
      if (e->Flags & DEVFLAG_TEMP_INDEX_WAITING) {
        if (pal_present(pal_entry(e->TempIndex))) {
          *out_index = e->TempIndex;
          return 2;
        }
        UART_Print(0, "SES/SAS expander device D%03u temp index D%03u not present\n", i,
                   e->TempIndex);
      }
      return 3;
    }
    return 0;
  }
  if (b->NumHops < 2 || b->ParentDevIndex > PAL_LAST_DEVICE_INDEX) return 0;
  const pal_device_info* report_parent = pal_entry(b->ParentDevIndex);
  const u64 sas = pal_wwn_to_u64(b->WWN);
  for (u32 i = 0; i <= PAL_LAST_DEVICE_INDEX; ++i) {
    const pal_device_info* e = pal_entry(i);
    if (!pal_present(e)) continue;
    for (u8 p = 0; p < PAL_MAX_PATHS; ++p) {
      const pal_dev_path_info& path = e->Path[p];
      if (!pal_path_present(e, p) || path.NumHops <= 1 || path.Handle == b->Handle) continue;
      if (!pal_maps_equal(path.ParentPhyMap, b->ParentPhyMap)) continue;
      const pal_device_info* parent =
          path.ParentDevIndex <= PAL_LAST_DEVICE_INDEX ? pal_entry(path.ParentDevIndex) : nullptr;
      const bool same_parent =
          parent && report_parent && wwn_equal(parent->Path[0].WWN, report_parent->Path[0].WWN);
      const bool other_port = ((pal_wwn_to_u64(path.WWN) ^ sas) & ~u64{3}) == 0 &&
                              (path.DevPhyMap[0] ^ b->DevPhyMap[0]) == 3;
      if (same_parent || other_port) {
        *out_index = static_cast<pal_dev_index>(i);
        *out_path = p;
        return 2;
      }
    }
  }
  return 0;
}

pal_dev_index PAL_API_DevHandleToIndex(u64 handle, u8 root_index) {
  pal_dev_index index = PAL_INVALID_INDEX;
  (void)PAL_API_DevHandleToPath(handle, root_index, &index);
  return index;
}

u8 PAL_API_DevHandleToPath(u64 handle, u8 root_index, pal_dev_index* out_index) {
  *out_index = PAL_INVALID_INDEX;
  if (handle == PAL_HANDLE_NONE) return PAL_ACTIVE_PATH;
  for (u32 i = 0; i <= PAL_LAST_DEVICE_INDEX; ++i) {
    const pal_device_info* e = pal_entry(i);
    if (!pal_present(e)) continue;
    for (u8 p = 0; p < PAL_MAX_PATHS; ++p) {
      // A removal's task may forget the handle meanwhile (forget_virtual_handle): one load.
      if (pal_path_present(e, p) &&
          __atomic_load_n(&e->Path[p].Handle, __ATOMIC_RELAXED) == handle &&
          e->Path[p].RootIndex == root_index) {
        *out_index = static_cast<pal_dev_index>(i);
        return p;
      }
    }
  }
  return PAL_ACTIVE_PATH;
}

u8 PAL_API_ExpHandleToPath(u64 handle, u8 root_index, pal_dev_index* out_index) {
  *out_index = PAL_INVALID_INDEX;
  if (handle == PAL_HANDLE_NONE) return PAL_ACTIVE_PATH;
  for (u32 i = PALMGR.MgmtDevEndIndex; i <= PAL_MGMT_TOP_INDEX; ++i) {
    const pal_device_info* e = pal_entry(i);
    if (!e || e->DeviceType != PAL_DEV_EXPANDER) continue;
    for (u8 p = 0; p < PAL_MAX_PATHS; ++p) {
      if (e->Path[p].Handle == handle && e->Path[p].RootIndex == root_index) {
        *out_index = static_cast<pal_dev_index>(i);
        return p;
      }
    }
  }
  return PAL_ACTIVE_PATH;
}

u8 PAL_API_GetDevicePath(pal_dev_index index) {
  const pal_device_info* e = pal_entry(index);
  return e ? e->ActivePath : PAL_ACTIVE_PATH;
}

u32 PAL_API_GetDeviceHandle(pal_dev_index index, u64* out_handle) {
  const pal_device_info* e = pal_entry(index);
  if (!pal_present(e)) {
    *out_handle = PAL_HANDLE_NONE;
    return 4;
  }
  *out_handle = e->Path[e->ActivePath & 3].Handle;
  return 0;
}

u32 PAL_API_GetDevCtlrPhyMap(const pal_dev_base_info* b) {
  if (b->NumHops == 1) {
    // The controller phy of a one-hop device is the parent phy the physical layer reports.
    const u32 shift = 24u * report_root_index(b);
    return shift < 32 ? b->ParentPhyMap[0] << shift : 0;
  }
  if (b->ParentDevIndex > PAL_LAST_DEVICE_INDEX || b->ParentPath >= PAL_MAX_PATHS) return 0;
  const pal_device_info* parent = pal_entry(b->ParentDevIndex);
  return parent ? parent->Path[b->ParentPath].CtlrPhyMap : 0;
}

// ---- active path -----------------------------------------------------------------------------

void PAL_API_SetDeviceActivePath(pal_dev_index index) {
  pal_device_info* e = pal_entry(index);
  if (!e) return;
  if (e->PathsPresent == 0) {
    e->ActivePath = 0;
    return;
  }
  if (e->PathsPresent == 1) {
    u8 p = 0;
    while (p < PAL_MAX_PATHS && !pal_path_present(e, p)) ++p;
    e->ActivePath = p < PAL_MAX_PATHS ? p : 0;
  } else {
    u8 choice = e->ActivePath;
    for (u32 k = 1; k <= PAL_MAX_PATHS; ++k) {
      const u8 p = static_cast<u8>((lastUsedPath + k) % PAL_MAX_PATHS);
      if (pal_path_present(e, p)) {
        choice = p;
        break;
      }
    }
    lastUsedPath = choice;
    if (index < DRIVE_PARAMS_COUNT && drive_params[index].accel_io_path_enabled) {
      PAL_API_SetAccelAccess(index, 1);
    }
    const u8 previous = e->ActivePath;
    if (choice != previous && e->DeviceType == PAL_DEV_SATA && discovery_complete()) {
      if (PAL_API_ResetDevice(index, previous) != 0) {
        UART_Print(0, "SATA D%03u reset failed on affiliation change, cmds=%u, locking up\n", index,
                   pal_drive_outstanding(index));
        HAL_LockUp(LU_PAL_RESET_FAILED, index, nullptr, __func__, __FILE__, __LINE__);
        return;
      }
    }
    e->ActivePath = choice;
  }
  if (index < DRIVE_PARAMS_COUNT &&
      (drive_params[index].drive_present || drive_params[index].non_disk_device_present) &&
      (ris_pal.is_device_in_io_accel_enabled_unit(index) ||
       !drive_pal.is_device_raid_mode(index))) {
    ris_pal.set_accel_host_event_notification(0x80000000);
  }
  if ((e->DevState & DEVSTATE_IO_FROZEN) &&
      !(e->DevState & (DEVSTATE_RESET_REQUESTED | DEVSTATE_RESET_IN_PROGRESS))) {
    const pal_dev_path_info& a = e->Path[e->ActivePath & 3];
    PAL_API_DeviceForceIoUnfreeze(a.RootIndex, a.Handle);
  }
}

// ---- persistent expander records -------------------------------------------------------------

pal_persistent_exp_info* pal_persistent_exp_slot() {
  for (auto& r : PAL_FEI) {
    if (!(r.valid & FEI_VALID)) return &r;
  }
  pal_persistent_exp_info* target = &PAL_FEI[0];
  for (auto& r : PAL_FEI) {
    if (r.update_counter < target->update_counter) target = &r;
  }
  return target;
}

void PAL_API_SavePersistentExpInfo(pal_dev_index index) {
  const pal_device_info* e = pal_entry(index);
  const pal_exp_info* x = pal_exp(index);
  if (!e || !x) return;
  mrv_guard lock;
  pal_persistent_exp_info* target = pal_persistent_exp_slot();
  std::memcpy(target->WWN, e->Path[0].WWN, sizeof target->WWN);
  target->box_index = x->box_index;
  std::memcpy(target->phy_to_index, x->phy_to_index, sizeof target->phy_to_index);
  target->update_counter = PAL_FEI_UpdateCntr++;
  target->valid = FEI_VALID;
}

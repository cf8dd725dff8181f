// SAS topology behind the device table: expander phy maps and persistent drive positions,
// redundant expander pairs, box numbers, board connectors of a path, external devices, attached
// handles, RF mode and expander phy changes.
#include <algorithm>
#include <bit>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"
#include "interface/byteorder.h"

namespace {

// A chain of expanders is never deeper than the table.
constexpr u32 MAX_CLIMB = PAL_LAST_DEVICE_INDEX + 1;

u32 phys_of(const pal_device_info* e) { return std::min<u32>(e->NumPhys, PAL_MAX_EXP_PHYS); }

bool is_expander_at(u32 index, u32 max_index) {
  const pal_device_info* e = pal_entry(index);
  return index <= max_index && pal_present(e) && e->DeviceType == PAL_DEV_EXPANDER;
}

bool connector_on_onboard(u32 c, u8 external) {
  const board_connector* conn = board_get_connector_name(c, external);
  return conn && conn->onboard_expander_id != 0;
}

// Box id of a persistent record, seen with the phy count of the expander that looks for it.
u64 record_box_id(const pal_persistent_exp_info& r, u32 num_phys) {
  if (r.valid & FEI_WWN_IS_ENCLOSURE) return pal_wwn_to_u64(r.WWN);
  return PAL_API_GenerateBoxID(r.WWN, num_phys);
}

// Whether a record names a position that a live device holds now.
bool record_conflicts(const pal_persistent_exp_info& r) {
  for (u16 idx : r.phy_to_index) {
    if (idx >= PALMGR.MgmtDevEndIndex) continue;
    const pal_device_info* e = pal_entry(idx);
    if (pal_present(e) && !(e->DevState & (DEVSTATE_REMOVAL_PENDING | DEVSTATE_FAILED)))
      return true;
  }
  return false;
}

pal_persistent_exp_info* find_persistent_record(const pal_device_info* xe, const pal_exp_info* xb,
                                                bool has_mirror) {
  pal_persistent_exp_info* h = nullptr;
  u32 at = 0;
  for (u32 k = 0; k < PAL_FEI_RECORDS; ++k) {
    pal_persistent_exp_info& r = PAL_FEI[k];
    if (!(r.valid & FEI_VALID)) continue;
    const bool same_wwn = std::memcmp(r.WWN, xe->Path[0].WWN, 8) == 0;
    const bool same_box =
        xb->enclosure_id != 0 && !has_mirror && record_box_id(r, xe->NumPhys) == xb->enclosure_id;
    if (same_wwn || same_box) {
      h = &r;
      at = k;
      break;
    }
  }
  if (!h) return nullptr;
  if (std::memcmp(h->WWN, xe->Path[0].WWN, 8) != 0) {
    for (u32 k = at + 1; k < PAL_FEI_RECORDS; ++k) {
      pal_persistent_exp_info& r = PAL_FEI[k];
      if ((r.valid & FEI_VALID) && std::memcmp(r.WWN, xe->Path[0].WWN, 8) == 0) {
        h = &r;
        break;
      }
    }
  }
  if (record_conflicts(*h)) {
    h->valid &= static_cast<u8>(~FEI_VALID);
    return nullptr;
  }
  return h;
}

// Walks from a path's parent up to the on-board expander; the last hop below it is returned in
// `last`. False when the chain is broken or ends elsewhere.
bool climb_to_onboard(const pal_dev_path_info& start, const pal_dev_path_info** last, u16* oe) {
  const pal_dev_path_info* cur = &start;
  u16 parent = cur->ParentDevIndex;
  for (u32 hop = 0; hop < MAX_CLIMB; ++hop) {
    if (!is_expander_at(parent, PAL_LAST_DEVICE_INDEX)) return false;
    const pal_device_info* pe = pal_entry(parent);
    if (pe->Flags & DEVFLAG_ONBOARD_EXP) {
      if (parent != PALMGR.OECfg.DevIndex) return false;
      *last = cur;
      *oe = parent;
      return true;
    }
    const u8 pp = cur->ParentPath;
    if (!pal_path_present(pe, pp) || !(pe->Path[pp].Flags & PATHFLAG_BEHIND_ONBOARD_EXP))
      return false;
    cur = &pe->Path[pp];
    parent = cur->ParentDevIndex;
  }
  return false;
}

u8 first_connector_meeting(u32 map, u8 external, bool on_onboard, bool physical) {
  const u32 count =
      external ? board_get_external_connector_count() : board_get_internal_connector_count();
  for (u32 c = 0; c < count; ++c) {
    if (connector_on_onboard(c, external) != on_onboard) continue;
    u32 m = 0;
    if (physical) {
      m = external ? board_get_external_connector_physical_phy_map(c)
                   : board_get_internal_connector_physical_phy_map(c);
    } else {
      m = external ? board_get_external_connector_logical_phy_map(c)
                   : board_get_internal_connector_logical_phy_map(c);
    }
    if (m & map) return static_cast<u8>(c);
  }
  return board_get_internal_connector_count();
}

void set_box(pal_dev_index x, u8 box) {
  if (pal_exp_info* xb = pal_exp(x)) xb->box_index = box;
}

void rf_mark(pal_device_info* e, bool set) {
  mrv_guard lock;
  if (set) {
    e->ExtdDevState |= EXTSTATE_RF_EXIT_MARK;
  } else {
    e->ExtdDevState &= ~EXTSTATE_RF_EXIT_MARK;
  }
}

}  // namespace

u64 PAL_API_GenerateBoxID(const u8* wwn, u32 n) {
  u64 mask = 0;
  if (n < 2) {
    mask = 2;
  } else if (n < 4) {
    mask = 4;
  } else if (n < 8) {
    mask = 8;
  } else if (n < 16) {
    mask = 16;
  } else if (n < 32) {
    mask = 64;
  } else if (n < 64) {
    mask = 128;
  } else if (n < 128) {
    mask = 256;
  } else {
    return 0;
  }
  return pal_wwn_to_u64(wwn) & ~(mask - 1);
}

// ---- phy maps --------------------------------------------------------------------------------

void PAL_API_AssignPhyToIndex(pal_dev_index x) {
  pal_device_info* xe = pal_entry(x);
  pal_exp_info* xb = pal_exp(x);
  if (!pal_present(xe) || !xb) return;
  const pal_dev_index m = PAL_API_GetMirrorExpIndex(x);
  const pal_exp_info* mb = m != PAL_INVALID_INDEX ? pal_exp(m) : nullptr;
  pal_persistent_exp_info* h = nullptr;
  if (pal_mgr_flags() & MGRFLAG_DISCOVERY_COMPLETE)
    h = find_persistent_record(xe, xb, mb != nullptr);
  if (h && !mb) xb->box_index = h->box_index;

  bool first = true;
  u32 packed_next = 0;
  for (u32 j = 0; j < phys_of(xe); ++j) {
    if (xb->routing[j] != EXP_ROUTE_DIRECT) continue;
    if (mb) {
      xb->phy_to_index[j] = mb->phy_to_index[j];
    } else if (h) {
      xb->phy_to_index[j] =
          (h->valid & FEI_PACKED)
              ? h->phy_to_index[std::min<u32>(packed_next++, PAL_MAX_EXP_PHYS - 1)]
              : h->phy_to_index[j];
    } else {
      if (first && (pal_mgr_flags() & MGRFLAG_DISCOVERY_COMPLETE)) {
        for (u32 i = 0; i < PALMGR.MgmtDevEndIndex && i < PAL_MAX_DEVICES; ++i) {
          if (pal_present(pal_entry(i)) && i + 1 > PALMGR.PersistentEntries) {
            PALMGR.PersistentEntries = static_cast<u16>(i + 1);
          }
        }
      }
      first = false;
      if (PALMGR.PersistentEntries >= PALMGR.MgmtDevEndIndex) {
        UART_Print(0, "Drive Indices overflow!!\n");
        continue;
      }
      xb->phy_to_index[j] = PALMGR.PersistentEntries++;
    }
    ++xb->assigned_phy_count;
  }
  if (h) h->valid &= static_cast<u8>(~FEI_VALID);
}

void PAL_API_UpdateDevPhyToIndex(pal_device_info* e, u8 path) {
  if (!e) return;
  const u32 limit = e->DeviceType == PAL_DEV_SAS ? 2 : phys_of(e);
  for (u8 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (path < PAL_MAX_PATHS && p != path) continue;
    const pal_dev_path_info& pi = e->Path[p];
    for (u32 j = 0; j < limit && j < PAL_MAX_EXP_PHYS; ++j) {
      if (!pal_map_test(pi.DevPhyMap, j)) continue;
      if (!pal_path_present(e, p)) {
        e->PhytoIndex[j] = PAL_PHY_NONE;
      } else if (pi.NumHops == 1) {
        e->PhytoIndex[j] = PAL_PARENT_CTLR;
      } else if (pi.ParentDevIndex <= PAL_LAST_DEVICE_INDEX) {
        e->PhytoIndex[j] = pi.ParentDevIndex;
      }
    }
  }
}

void PAL_API_UpdateParentPhyToIndex(pal_dev_index index, u8 path) {
  pal_device_info* e = pal_entry(index);
  if (!e) return;
  for (u8 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (path < PAL_MAX_PATHS && p != path) continue;
    const pal_dev_path_info& pi = e->Path[p];
    if (!is_expander_at(pi.ParentDevIndex, PAL_MGMT_TOP_INDEX)) return;
    pal_device_info* parent = pal_entry(pi.ParentDevIndex);
    pal_exp_info* pb = pal_exp(pi.ParentDevIndex);
    const u16 value = pal_present(e) && pal_path_present(e, p) ? index : PAL_PHY_NONE;
    for (u32 j = 0; j < PAL_MAX_EXP_PHYS; ++j) {
      if (!pal_map_test(pi.ParentPhyMap, j)) continue;
      parent->PhytoIndex[j] = value;
      if (value != PAL_PHY_NONE && pb) pb->phy_to_index[j] = value;
    }
  }
}

void PAL_API_UpdateChildPhyToIndex(pal_dev_index old_index, pal_dev_index new_index, u8 path) {
  const pal_device_info* xe = pal_entry(new_index);
  if (!xe) return;
  const u16 hops = xe->Path[pal_resolve_path(xe, path)].NumHops;
  for (u32 j = 0; j < phys_of(xe); ++j) {
    const u16 ci = xe->PhytoIndex[j];
    if (ci > PAL_LAST_DEVICE_INDEX) continue;
    pal_device_info* c = pal_entry(ci);
    if (!pal_present(c)) continue;
    for (u8 p = 0; p < PAL_MAX_PATHS; ++p) {
      if (!pal_path_present(c, p) || c->Path[p].ParentDevIndex != old_index) continue;
      if (c->Path[p].NumHops <= hops) continue;
      c->Path[p].ParentDevIndex = new_index;
      PAL_API_UpdateDevPhyToIndex(c, p);
    }
  }
}

// ---- pairs, domains, boxes -------------------------------------------------------------------

pal_dev_index PAL_API_GetMirrorExpIndex(pal_dev_index index) {
  const pal_device_info* xe = pal_entry(index);
  const pal_exp_info* xb = pal_exp(index);
  if (!xe || !xb) return PAL_INVALID_INDEX;
  for (u32 i = PALMGR.MgmtDevEndIndex; i <= PAL_MGMT_TOP_INDEX; ++i) {
    if (i == index || !is_expander_at(i, PAL_MGMT_TOP_INDEX)) continue;
    const pal_device_info* ie = pal_entry(i);
    const pal_exp_info* ib = pal_exp(i);
    if (!ib || ib == xb || ib->assigned_phy_count == 0 || ie->NumPhys != xe->NumPhys ||
        ib->enclosure_id != xb->enclosure_id) {
      continue;
    }
    if (pal_mgr_flags() & MGRFLAG_ZONING) return static_cast<pal_dev_index>(i);
    bool same = true;
    for (u32 j = 0; j < phys_of(ie) && same; ++j) {
      same = ib->routing[j] == xb->routing[j] || ib->routing[j] == EXP_ROUTE_VACANT;
    }
    if (same) return static_cast<pal_dev_index>(i);
  }
  return PAL_INVALID_INDEX;
}

u32 PAL_API_IsDualDomain() {
  for (u32 i = PALMGR.MgmtDevEndIndex; i <= PAL_MGMT_TOP_INDEX; ++i) {
    if (!is_expander_at(i, PAL_MGMT_TOP_INDEX)) continue;
    const pal_device_info* e = pal_entry(i);
    if (e->PathsPresent >= 2) return 1;
    if (e->Flags & DEVFLAG_SWITCH_EXP) continue;
    if (PAL_API_GetMirrorExpIndex(static_cast<pal_dev_index>(i)) == PAL_INVALID_INDEX) continue;
    bool in_io_module = false;
    for (u32 b = 0; b < PAL_BOX_COUNT && !in_io_module; ++b) {
      for (const auto& m : sas_enclosure[b].io_module) {
        for (u16 v : m.module_exp_dev_index) in_io_module = in_io_module || v == i;
      }
    }
    if (!in_io_module) continue;
    const pal_exp_info* xb = pal_exp(i);
    for (u32 j = 0; xb && j < phys_of(e); ++j) {
      if (xb->phy_desc[j].bay != 0 && xb->routing[j] != EXP_ROUTE_VACANT) return 1;
    }
  }
  return 0;
}

void PAL_API_AssignBoxIndex(pal_dev_index x, u8 search_all) {
  pal_device_info* xe = pal_entry(x);
  pal_exp_info* xb = pal_exp(x);
  if (!pal_present(xe) || !xb) return;
  if (xe->Flags & DEVFLAG_SWITCH_EXP) return;
  if ((xe->Flags & DEVFLAG_ONBOARD_EXP) &&
      !(board_get_onboard_expander_config(0) & ONBOARD_EXP_ENCLOSURE_MAP))
    return;

  const pal_dev_path_info& xa = xe->Path[xe->ActivePath & 3];
  const u32 low = search_all ? PALMGR.MgmtDevEndIndex : x;
  for (u32 i = PAL_MGMT_TOP_INDEX; i >= low && i > 0; --i) {
    if (i == x || !is_expander_at(i, PAL_MGMT_TOP_INDEX)) continue;
    const pal_device_info* ie = pal_entry(i);
    const pal_exp_info* ib = pal_exp(i);
    if (!ib) continue;
    if (ib->enclosure_id != 0 && ib->enclosure_id == xb->enclosure_id) {
      xb->box_index = ib->box_index;
      return;
    }
    const pal_dev_path_info& ia = ie->Path[ie->ActivePath & 3];
    const bool hops_fit = xa.NumHops == ia.NumHops || xa.NumHops == ia.NumHops + 1;
    if (xe->External == ie->External && hops_fit &&
        ((zbytes::le64(xa.WWN) - xe->NumPhys) & ~u64{0xF}) == zbytes::le64(ia.WWN) + 1) {
      xb->box_index = ib->box_index;
      return;
    }
  }

  if (!xe->External) {
    const u32 internal = board_get_internal_connector_count();
    if (!(board_get_onboard_expander_config(0) & ONBOARD_EXP_ENCLOSURE_MAP) && xa.NumHops == 1) {
      for (u32 c = 0; c < internal; ++c) {
        if (connector_on_onboard(c, 0)) continue;
        if (!(board_get_internal_connector_physical_phy_map(c) & xa.CtlrPhyMap)) continue;
        u32 box = c;
        if (board_get_internal_signal_group_count() > internal) {
          box = (xa.CtlrPhyMap & (0xFu << (8 * c))) ? 2 * c : 2 * c + 1;
        }
        set_box(x, static_cast<u8>(box));
        return;
      }
    } else if (board_get_onboard_expander_count() != 0) {
      for (u32 c = 0; c < internal; ++c) {
        const board_connector* conn = board_get_connector_name(c, 0);
        if (!conn || conn->onboard_expander_id == 0) continue;
        for (u32 k = 0; k < board_get_onboard_expander_count(); ++k) {
          // The board names no id per expander: a connector relates to every expander that has some
          // connector on it.
          const bool related = board_internal_connector_on_onboard_expander(0, k) != 0;
          if (!related ||
              !(board_get_internal_connector_physical_phy_map(c) & xa.ParentPhyMap[0])) {
            continue;
          }
          if ((board_get_onboard_expander_config(k) & 1) ||
              xa.ParentDevIndex == PALMGR.OECfg.DevIndex) {
            set_box(x, static_cast<u8>(c));
            return;
          }
        }
      }
    }
  }

  if (PALMGR.NextBoxIndex >= PAL_BOX_COUNT) {
    // Box records end at 15; a further box stays without a number.
    UART_Print(0, "Exceeded number of supported enclosures!!\n");
    xb->box_index = PAL_BOX_NONE;
  } else {
    xb->box_index = PALMGR.NextBoxIndex++;
  }
  if (xe->Flags & DEVFLAG_UPSTREAM)
    UART_Print(0, "Unsupported upstream connection on Expander D%03u\n", x);
}

// ---- on-board expanders and connectors -------------------------------------------------------

u32 PAL_API_CheckExpOnboard(const u32* phy_map, u16 hops) {
  const u32 count = board_get_onboard_expander_count();
  if (count == 0 || hops != 1) return 1;
  const u32 board_phys = board_get_number_of_phys();
  const u32 linked = static_cast<u32>(std::popcount(PALMGR.CtlrPhyActiveMap));
  if (linked != 0 && linked < board_phys) {
    UART_Print(0, "\n*** CTRLR running with degraded onboard expander link ***\n");
    UART_Print(0, "Expected controller ActivePhyMap 0x%X. Actual controller ActivePhyMap 0x%X\n",
               board_get_onboard_expander_phy_map(0), PALMGR.CtlrPhyActiveMap);
  }
  if (linked * 2 <= board_phys) return 1;
  for (u32 i = 0; i < count; ++i) {
    if (board_get_onboard_expander_phy_map(i) & phy_map[0]) return i;
  }
  return 1;
}

u32 PAL_API_GetParentOE(pal_dev_index index, pal_dev_index* out, u8 path) {
  *out = PAL_INVALID_INDEX;
  const pal_device_info* e = pal_entry(index);
  if (!e || board_get_onboard_expander_count() == 0) return 0;
  const pal_dev_path_info& p = e->Path[pal_resolve_path(e, path)];
  if (p.NumHops == 1) return 0;
  const pal_dev_path_info* last = nullptr;
  u16 oe = PAL_INVALID_INDEX;
  if (!climb_to_onboard(p, &last, &oe)) return 0;
  *out = oe;
  return last->ParentPhyMap[0];
}

u8 PAL_API_GetDeviceConnector(pal_dev_index x, u8 path) {
  const u8 internal = board_get_internal_connector_count();
  const pal_device_info* e = pal_entry(x);
  if (!e || (e->Flags & DEVFLAG_ONBOARD_EXP) || e->DeviceType == PAL_DEV_SGPIO) return internal;
  const pal_dev_path_info& p = e->Path[pal_resolve_path(e, path)];
  if (board_get_onboard_expander_count() != 0 && p.NumHops >= 2 &&
      is_expander_at(p.ParentDevIndex, PAL_LAST_DEVICE_INDEX)) {
    const pal_dev_path_info* last = nullptr;
    u16 oe = PAL_INVALID_INDEX;
    if (climb_to_onboard(p, &last, &oe)) {
      return first_connector_meeting(last->ParentPhyMap[0], e->External, true, false);
    }
  }
  return first_connector_meeting(p.CtlrPhyMap, e->External, false, true);
}

u32 PAL_API_IsDeviceExternal(const pal_dev_base_info* b) {
  if (b->DeviceType == PAL_DEV_SGPIO) return 0;
  const bool has_oe = board_get_onboard_expander_count() != 0;
  u32 ext = 0;
  for (u32 c = 0; c < board_get_external_connector_count(); ++c) {
    if (has_oe && connector_on_onboard(c, 1)) continue;
    ext |= board_get_external_connector_physical_phy_map(c);
  }
  if (b->NumHops == 1) return (ext & PAL_API_GetDevCtlrPhyMap(b)) ? 1 : 0;
  const pal_device_info* parent =
      b->ParentDevIndex <= PAL_LAST_DEVICE_INDEX ? pal_entry(b->ParentDevIndex) : nullptr;
  const u32 pc =
      parent && b->ParentPath < PAL_MAX_PATHS ? parent->Path[b->ParentPath].CtlrPhyMap : 0;
  if (b->NumHops < 2) return (ext & pc) ? 1 : 0;
  if (!has_oe || b->NumHops != 2 || (ext & pc)) return parent ? parent->External : 0;
  return (b->ParentPhyMap[0] & PALMGR.OECfg.ExtPhyMap) ? 1 : 0;
}

u64 PAL_API_GetAttachedDevHandle(u16 device, u32 phy, u8 path) {
  if (device == PAL_PARENT_CTLR) {
    if (phy > 32) return PAL_HANDLE_NONE;
    for (u32 i = 0; i <= PAL_MGMT_TOP_INDEX; ++i) {
      const pal_device_info* e = pal_entry(i);
      if (!pal_present(e)) continue;
      const pal_dev_path_info& a = e->Path[e->ActivePath & 3];
      if (a.ParentDevIndex == PAL_PARENT_CTLR && a.NumHops == 1 &&
          pal_map_test(a.ParentPhyMap, phy)) {
        return a.Handle;
      }
    }
    const pal_device_info* c = pal_entry(PAL_CTLR_INDEX);
    if (c && phy < PAL_MAX_EXP_PHYS && c->NegLinkRate[phy] > 7) return PAL_HANDLE_LINKED_UNKNOWN;
    return PAL_HANDLE_NONE;
  }
  const pal_device_info* e = pal_entry(device);
  if (!e || device > PAL_MGMT_TOP_INDEX) return PAL_HANDLE_NONE;
  if (e->DeviceType == PAL_DEV_EXPANDER) {
    if (phy > e->NumPhys || phy >= PAL_MAX_EXP_PHYS) return PAL_HANDLE_NONE;
    const u16 t = e->PhytoIndex[phy];
    if (t == PAL_PARENT_CTLR) return PAL_HANDLE_CTLR;
    if (t <= PAL_MGMT_TOP_INDEX) {
      const pal_device_info* c = pal_entry(t);
      if (c->DeviceType == PAL_DEV_EXPANDER) return c->Path[0].Handle;
      for (const auto& cp : c->Path) {
        if (cp.ParentHandle == e->Path[0].Handle) return cp.Handle;
      }
      return PAL_HANDLE_NONE;
    }
    return e->NegLinkRate[phy] > 7 ? PAL_HANDLE_LINKED_UNKNOWN : PAL_HANDLE_NONE;
  }
  if (path >= PAL_MAX_PATHS) return PAL_HANDLE_NONE;
  const pal_dev_path_info& p = e->Path[path];
  if (p.ParentDevIndex == PAL_PARENT_CTLR) return PAL_HANDLE_CTLR;
  if (p.ParentDevIndex <= PAL_MGMT_TOP_INDEX) return p.ParentHandle;
  return PAL_HANDLE_NONE;
}

// ---- RF mode and expander phy changes ---------------------------------------------------------

void PAL_API_BroadcastExpander(const pal_evt* e, pal_dev_index x) {
  pal_device_info* xe = pal_entry(x);
  if (!e || !pal_present(xe) || x > PAL_MGMT_TOP_INDEX) return;
  const bool entry = (e->EventSpecific[1] & 0x80) != 0;
  auto parent_has = [](const pal_device_info* d, u32 bit) {
    const pal_device_info* parent = pal_entry(d->Path[d->ActivePath & 3].ParentDevIndex);
    return parent && (parent->ExtdDevState & bit);
  };
  if (entry) {
    UART_Print(0, "D%03u entering RF mode - halting IO\n", x);
    PAL_API_ExpanderForceIoFreeze(e->RootIndex, e->Handle, EXTSTATE_FREEZE_NO_PATH);
    for (u32 i = PAL_MGMT_TOP_INDEX; i > PALMGR.MgmtDevEndIndex; --i) {
      pal_device_info* d = pal_entry(i);
      if (!is_expander_at(i, PAL_MGMT_TOP_INDEX) || !parent_has(d, EXTSTATE_FREEZE_NO_PATH))
        continue;
      UART_Print(0, "D%03u parent entering RF mode - halting IO\n", i);
      const pal_dev_path_info& a = d->Path[d->ActivePath & 3];
      PAL_API_ExpanderForceIoFreeze(a.RootIndex, a.Handle, EXTSTATE_FREEZE_NO_PATH);
    }
    return;
  }
  UART_Print(0, "D%03u exiting RF mode - resuming IO\n", x);
  PAL_API_ExpanderForceIoUnFreeze(e->RootIndex, e->Handle);
  rf_mark(xe, true);
  for (u32 i = PAL_MGMT_TOP_INDEX; i > PALMGR.MgmtDevEndIndex; --i) {
    pal_device_info* d = pal_entry(i);
    if (!is_expander_at(i, PAL_MGMT_TOP_INDEX) || !parent_has(d, EXTSTATE_RF_EXIT_MARK)) continue;
    UART_Print(0, "D%03u parent exiting RF mode - resuming IO\n", i);
    const pal_dev_path_info& a = d->Path[d->ActivePath & 3];
    PAL_API_ExpanderForceIoUnFreeze(a.RootIndex, a.Handle);
    rf_mark(d, true);
  }
  for (u32 i = PAL_MGMT_TOP_INDEX; i > PALMGR.MgmtDevEndIndex; --i) {
    if (pal_device_info* d = pal_entry(i)) rf_mark(d, false);
  }
}

void PAL_API_UpdateExpanderPhyStatus(u8 root_index, u64 handle, const pal_exp_phy_status* s) {
  pal_dev_index x = PAL_INVALID_INDEX;
  (void)PAL_API_DevHandleToPath(handle, root_index, &x);
  pal_device_info* xe = pal_entry(x);
  pal_exp_info* xb = pal_exp(x);
  if (!s || !xb || !is_expander_at(x, PAL_MGMT_TOP_INDEX) || s->phy >= phys_of(xe)) return;
  constexpr u8 STATUS_UPDATE = 0;
  constexpr u8 STATUS_EXCLUDED = 22;
  const u8 j = s->phy;
  if (s->status == STATUS_EXCLUDED) {
    xb->routing[j] = EXP_ROUTE_VACANT;
    xe->NegLinkRate[j] = 0;
    return;
  }
  if (s->status != STATUS_UPDATE) return;
  xb->routing[j] = s->routing;
  xb->phy_desc[j] = {s->connector_code, s->connector_index, s->bay, 0};
  const u8 old = xe->NegLinkRate[j];
  xe->NegLinkRate[j] = s->rate;
  if (old < PAL_LINK_RATE_UP && s->rate >= PAL_LINK_RATE_UP) pal_map_set(xb->phy_rebaseline_map, j);
  const u16 ci = xe->PhytoIndex[j];
  pal_device_info* c = ci <= PAL_LAST_DEVICE_INDEX ? pal_entry(ci) : nullptr;
  if (pal_present(c) && c->DeviceType != PAL_DEV_EXPANDER && c->DeviceType != PAL_DEV_SEP) {
    const pal_dev_path_info& a = c->Path[c->ActivePath & 3];
    if (old < PAL_LINK_RATE_UP && s->rate >= PAL_LINK_RATE_UP) {
      {
        mrv_guard lock;
        c->ExtdDevState &= ~EXTSTATE_FREEZE_PARENT_PATH;
      }
      PAL_API_CompleteDeviceTaskMgmt(a.RootIndex, a.Handle, 0, TM_CODE_UNFREEZE);
    } else if (old >= PAL_LINK_RATE_UP && s->rate < PAL_LINK_RATE_UP) {
      bool other_up = false;
      for (u32 k = 0; k < phys_of(xe); ++k) {
        other_up = other_up ||
                   (k != j && xe->PhytoIndex[k] == ci && xe->NegLinkRate[k] >= PAL_LINK_RATE_UP);
      }
      if (!other_up) {
        {
          mrv_guard lock;
          c->ExtdDevState |= EXTSTATE_FREEZE_PARENT_PATH;
        }
        PAL_API_CompleteDeviceTaskMgmt(a.RootIndex, a.Handle, 0, TM_CODE_FREEZE);
      }
    }
  }
  if (old >= PAL_LINK_RATE_UP && s->rate >= PAL_LINK_RATE_UP && old != s->rate) {
    UART_Print(0, "D%03u phy %02u speed shift. prev=0x%X, new=0x%X\n", x, j, old, s->rate);
  }
}

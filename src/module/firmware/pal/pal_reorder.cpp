// Re-ordering of the device table after a discovery: the management devices are grouped (an
// upstream expander followed by the upstream expanders of its enclosure), internal ones placed
// from the top of the management range before external ones, and the end devices moved to the
// persistent positions their parent phys name. Nothing in the start-up or hot-plug roads calls it.
#include <algorithm>
#include <memory>
#include <new>

#include "firmware/board/board.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/lockup.h"
#include "firmware/runtime/print.h"
#include "interface/os_services.h"

namespace {

constexpr u32 TABLE = PAL_LAST_DEVICE_INDEX + 1;  // entries 0..28
constexpr u16 UNMAPPED = 0xFFFF;

struct reorder_buffers {
  pal_device_info entries[TABLE];
  pal_exp_info blocks[TABLE];    // the management devices' blocks as they were
  pal_exp_info grouped[TABLE];   // the same, in grouped order
  drive_parms drives[TABLE];
  u16 map[TABLE];                // old index -> new index
};

[[noreturn]] void out_of_memory() {
  UART_Print(0, "Not enough LPRAM for PAL device table swapping\n");
  HAL_LockUp(LU_PAL_NO_MEMORY, 0, nullptr, __func__, __FILE__, __LINE__);
  for (;;) OS_sleep(100);
}

bool has_private_block(u32 index) {
  return index >= PALMGR.ExpInfoStartIndex && index <= PAL_MGMT_TOP_INDEX;
}

// A parent or phy index through the map; the controller and "none" marks stay.
u16 renumber(const u16* map, u16 value, u32 line) {
  if (value == PAL_PARENT_CTLR || value == PAL_PHY_NONE) return value;
  if (value > PAL_LAST_DEVICE_INDEX) {
    UART_Print(0, "DevIndex:%u is too big (see line %u).\n", value, line);
    return value;
  }
  return map[value] != UNMAPPED ? map[value] : value;
}

void renumber_parents(pal_device_info& e, const u16* map) {
  for (pal_dev_path_info& p : e.Path) p.ParentDevIndex = renumber(map, p.ParentDevIndex, __LINE__);
}

void renumber_phys(pal_device_info& e, const u16* map) {
  for (u16& v : e.PhytoIndex) v = renumber(map, v, __LINE__);
}

u32 mgmt_low() { return std::max<u32>(PALMGR.MgmtDevEndIndex, 1); }

bool is_mgmt_device(const pal_device_info& e) {
  return e.DevPresStatus == 1 &&
         (e.DeviceType == PAL_DEV_EXPANDER || e.DeviceType == PAL_DEV_SEP);
}

u64 enclosure_of(const reorder_buffers& b, u32 index) { return b.blocks[index].enclosure_id; }

// The onboard expander's phy maps: the union of the board's internal and external connector maps
// that sit on it.
void set_onboard_config(u32 index) {
  PALMGR.OECfg.DevIndex = static_cast<u16>(index);
  u32 internal = 0, external = 0;
  for (u32 c = 0; c < board_get_internal_connector_count(); ++c) {
    const board_connector* conn = board_get_connector_name(c, 0);
    if (conn && conn->onboard_expander_id != 0)
      internal |= board_get_internal_connector_logical_phy_map(c);
  }
  for (u32 c = 0; c < board_get_external_connector_count(); ++c) {
    const board_connector* conn = board_get_connector_name(c, 1);
    if (conn && conn->onboard_expander_id != 0)
      external |= board_get_external_connector_logical_phy_map(c);
  }
  PALMGR.OECfg.IntPhyMap = internal;
  PALMGR.OECfg.ExtPhyMap = external;
}

void drop_device(u8 type) {
  UART_Print(0, "Dev Tbl OverFlow: New Device(type=0x%X) dropped!\n", type);
  if (PALMGR.DevCount) --PALMGR.DevCount;
  ++PALMGR.NumDevDropped;
  PALMGR.Flags |= MGRFLAG_DEVICE_DROPPED;
}

u32 first_phy(const u32* map) {
  for (u32 j = 0; j < PAL_MAX_EXP_PHYS; ++j)
    if (pal_map_test(map, j)) return j;
  return PAL_MAX_EXP_PHYS;
}

}  // namespace

void PAL_MGR_MoveDiscoveredDevToPersistentPos() {
  std::unique_ptr<reorder_buffers> buf(new (std::nothrow) reorder_buffers);
  if (!buf) out_of_memory();
  reorder_buffers& b = *buf;
  for (u32 i = 0; i < TABLE; ++i) {
    b.entries[i] = *pal_entry(i);
    b.drives[i] = drive_params[i];
    if (has_private_block(i)) b.blocks[i] = *pal_exp(i);
    b.map[i] = UNMAPPED;
  }
  const u32 da = std::min<u32>(PALMGR.MaxDirectAttachDevices, TABLE);
  const u32 low = mgmt_low();

  // Clear the live positions above the direct-attached ones and the private blocks.
  static_assert(PAL_MGMT_TOP_INDEX + 1 < TABLE);
  for (u32 i = da; i <= PAL_MGMT_TOP_INDEX + 1; ++i) *pal_entry(i) = pal_device_info{};
  for (u32 i = 0; i < TABLE; ++i)
    if (has_private_block(i)) *pal_exp(i) = pal_exp_info{};

  // Grouping: every upstream expander is followed by the lower upstream expanders of its
  // enclosure.
  u16 order[TABLE];
  u32 count = 0;
  bool taken[TABLE] = {};
  for (u32 i = PAL_MGMT_TOP_INDEX; i >= low; --i) {
    if (taken[i] || !is_mgmt_device(b.entries[i])) continue;
    taken[i] = true;
    order[count++] = static_cast<u16>(i);
    if (!(b.entries[i].Flags & DEVFLAG_UPSTREAM)) continue;
    for (u32 k = i; k-- > low;) {
      if (taken[k] || !is_mgmt_device(b.entries[k])) continue;
      if ((b.entries[k].Flags & DEVFLAG_UPSTREAM) && enclosure_of(b, k) == enclosure_of(b, i)) {
        taken[k] = true;
        order[count++] = static_cast<u16>(k);
      }
    }
  }
  bool moved = false;
  for (u32 n = 0; n < count; ++n) {
    const u32 from = order[n];
    const u32 to = PAL_MGMT_TOP_INDEX - n;
    b.map[from] = static_cast<u16>(to);
    if (from != to) moved = true;
  }
  if (moved) {
    for (pal_device_info& e : b.entries) renumber_parents(e, b.map);
    for (u32 n = 0; n < count; ++n) renumber_phys(b.entries[order[n]], b.map);
  }
  for (u32 n = 0; n < count; ++n) b.grouped[PAL_MGMT_TOP_INDEX - n] = b.blocks[order[n]];

  // Placement: internal devices first, then external ones, each from the top down. The grouped
  // numbering is the input of this second map.
  u16 place[TABLE];
  std::fill(std::begin(place), std::end(place), UNMAPPED);
  u32 next = PAL_MGMT_TOP_INDEX;
  for (u8 external = 0; external < 2; ++external) {
    for (u32 n = 0; n < count; ++n) {
      const u32 g = PAL_MGMT_TOP_INDEX - n;
      if ((b.entries[order[n]].External != 0) != (external != 0)) continue;
      place[g] = static_cast<u16>(next--);
    }
  }
  u16 final_map[TABLE];
  std::fill(std::begin(final_map), std::end(final_map), UNMAPPED);
  for (u32 n = 0; n < count; ++n) final_map[PAL_MGMT_TOP_INDEX - n] = place[PAL_MGMT_TOP_INDEX - n];
  for (pal_device_info& e : b.entries) renumber_parents(e, final_map);
  for (u32 n = 0; n < count; ++n) renumber_phys(b.entries[order[n]], final_map);
  for (u32 n = 0; n < count; ++n) {
    const u32 from = order[n];
    const u32 to = place[PAL_MGMT_TOP_INDEX - n];
    b.map[from] = static_cast<u16>(to);
    *pal_entry(to) = b.entries[from];
    if (has_private_block(to)) *pal_exp(to) = b.grouped[PAL_MGMT_TOP_INDEX - n];
    drive_params[to] = b.drives[from];
  }
  for (u32 n = 0; n < count; ++n) {
    const u32 to = place[PAL_MGMT_TOP_INDEX - n];
    pal_device_info* e = pal_entry(to);
    if (e->Flags & DEVFLAG_ONBOARD_EXP) {
      const pal_dev_path_info& a = e->Path[e->ActivePath & 3];
      if (PAL_API_CheckExpOnboard(a.DevPhyMap, a.NumHops) == 0) {
        set_onboard_config(to);
        continue;
      }
    }
    PAL_API_AssignPhyToIndex(static_cast<pal_dev_index>(to));
  }
  for (u32 n = 0; n < count; ++n) {
    const u32 to = place[PAL_MGMT_TOP_INDEX - n];
    PAL_API_UpdateDevPhyToIndex(pal_entry(to), PAL_ACTIVE_PATH);
    PAL_API_UpdateParentPhyToIndex(static_cast<pal_dev_index>(to), PAL_ACTIVE_PATH);
  }

  // End devices.
  PALMGR.Flags |= MGRFLAG_DISCOVERY_COMPLETE;
  for (u32 i = 0; i < da; ++i) renumber_parents(*pal_entry(i), b.map);
  const u32 last_drive = PALMGR.MaxDrivesOnCtlr ? PALMGR.MaxDrivesOnCtlr - 1 : 0;
  for (u32 i = da; i < low && i < TABLE; ++i) {
    pal_device_info& e = b.entries[i];
    if (e.DevPresStatus != 1) break;
    const pal_dev_path_info& a = e.Path[e.ActivePath & 3];
    u32 target = UNMAPPED;
    u32 flags = e.Flags & ~DEVFLAG_AT_PERSISTENT_POS;
    const u16 parent = a.ParentDevIndex;
    const u32 j = first_phy(a.ParentPhyMap);
    if (parent >= PALMGR.MgmtDevEndIndex && parent <= PAL_MGMT_TOP_INDEX && j < PAL_MAX_EXP_PHYS &&
        has_private_block(parent)) {
      const pal_exp_info* x = pal_exp(parent);
      if (x->routing[j] == EXP_ROUTE_DIRECT && x->phy_to_index[j] < PALMGR.MgmtDevEndIndex &&
          !pal_present(pal_entry(x->phy_to_index[j]))) {
        target = x->phy_to_index[j];
        flags |= DEVFLAG_AT_PERSISTENT_POS;
      }
    }
    if (target == UNMAPPED) {
      for (u32 t = PALMGR.PersistentEntries; t < PALMGR.MgmtDevEndIndex && t < TABLE; ++t) {
        if (!pal_present(pal_entry(t))) {
          target = t;
          break;
        }
      }
    }
    if (target == UNMAPPED || target > last_drive || PALMGR.MaxDrivesOnCtlr == 0) {
      drop_device(e.DeviceType);
      continue;
    }
    e.Flags = flags;
    *pal_entry(target) = e;
    drive_params[target] = b.drives[i];
    PAL_API_UpdateParentPhyToIndex(static_cast<pal_dev_index>(target), PAL_ACTIVE_PATH);
    PAL_API_UpdateDevPhyToIndex(pal_entry(target), PAL_ACTIVE_PATH);
  }

  // A position left behind keeps no present drive record (as a single move leaves it).
  for (u32 i = da; i <= PAL_MGMT_TOP_INDEX; ++i)
    if (b.entries[i].DevPresStatus == 1 && !pal_present(pal_entry(i)))
      sanitize_drive_params_entry(i, 1);

  // Every expander's phy indices from its block, where the phy routes straight to a present
  // device (on the onboard expander: an internal phy that does not lead to an expander).
  for (u32 i = low; i <= PAL_MGMT_TOP_INDEX; ++i) {
    pal_device_info* e = pal_entry(i);
    if (!pal_present(e) || e->DeviceType != PAL_DEV_EXPANDER || !has_private_block(i)) continue;
    const pal_exp_info* x = pal_exp(i);
    const bool onboard = (e->Flags & DEVFLAG_ONBOARD_EXP) && PALMGR.OECfg.DevIndex == i;
    for (u32 j = 0; j < PAL_MAX_EXP_PHYS && j < e->NumPhys; ++j) {
      if (e->PhytoIndex[j] >= PAL_PARENT_CTLR) continue;
      const u16 v = x->phy_to_index[j];
      if (v > PAL_LAST_DEVICE_INDEX || !pal_present(pal_entry(v))) continue;
      bool take = x->routing[j] == EXP_ROUTE_DIRECT;
      if (onboard && j < 32 && (PALMGR.OECfg.IntPhyMap & (1u << j)))
        take = take || pal_entry(v)->DeviceType != PAL_DEV_EXPANDER;
      if (take) e->PhytoIndex[j] = v;
    }
  }
}

// The number of a device's box on its connector (box-on-port): a drive in a direct-attached cage
// takes its box's own number; behind expanders it is the count of distinct boxes from the
// device's expander up to the controller (1 for a box cabled straight to a port).
#include "firmware/encl/box_numbers.h"

#include <algorithm>
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

constexpr u32 LAST_DEVICE = 28;
constexpr u32 ACTIVE_PATH_ASKED = 3;  // a path above this asks for the active one
constexpr u32 MAX_HOPS = 20;
constexpr u32 NONE_YET = 16;

// A device the walk may stand on: in the table, an expander, not the onboard one.
bool walkable(u32 index) {
  if (index > LAST_DEVICE) return false;
  const pal_device_info* e = pal_entry(index);
  return e && e->DeviceType == PAL_DEV_EXPANDER && !(e->Flags & DEVFLAG_ONBOARD_EXP);
}

bool upstream_switch(u32 index) {
  const pal_device_info* e = pal_entry(index);
  return e && (e->Flags & DEVFLAG_SWITCH_EXP);
}

constexpr u32 LAST_PARENT = 26;  // expanders sit at 26 and below; above is the controller

// The parent of a device on its active path (PAL_PARENT_CTLR when the path is not valid).
u32 active_parent(const pal_device_info* e) {
  return e->ActivePath < PAL_MAX_PATHS ? e->Path[e->ActivePath].ParentDevIndex : PAL_PARENT_CTLR;
}

// The connector records handed out for switch connectors, one per device asked about.
board_connector switch_connectors[LAST_DEVICE + 1];

}  // namespace

bool is_switch_exp_upstream(u32 index) {
  if (index > LAST_DEVICE) {
    sob_error("%s: D%03u is invalid\n", "is_switch_exp_upstream", index);
    return false;
  }
  mrv_guard lock;
  const pal_device_info* e = pal_entry(index);
  if (!pal_present(e)) {
    sob_error("%s: D%03u is not present\n", "is_switch_exp_upstream", index);
    return false;
  }
  // Up the active paths; a chain longer than the walk's limit (a loop) ends it.
  u32 at = index;
  for (u32 hops = 0; hops <= MAX_HOPS; ++hops) {
    if (e->Flags & DEVFLAG_SWITCH_EXP) return true;
    const u32 parent = active_parent(e);
    if (parent > LAST_PARENT) return false;
    if (parent < PALMGR.MgmtDevEndIndex) {
      sob_error("%s: D%03u has invalid parent D%03u\n", "is_switch_exp_upstream", at, parent);
      return false;
    }
    e = pal_entry(parent);
    if (!pal_present(e)) {
      sob_error("%s: D%03u parent D%03u is not present\n", "is_switch_exp_upstream", at, parent);
      return false;
    }
    at = parent;
  }
  return false;
}

const board_connector* get_switch_connector_name(u32 index, u8 connector) {
  if (index > LAST_DEVICE) return nullptr;
  const pal_device_info* dev = pal_entry(index);
  if (!dev) return nullptr;
  if (!is_switch_exp_upstream(index)) return board_get_connector_name(connector, dev->External);
  mrv_guard lock;
  // The last device below the switch on the way up, and the switch.
  u32 below = index, sw = PAL_PARENT_CTLR;
  for (u32 hops = 0; hops <= MAX_HOPS && sw == PAL_PARENT_CTLR; ++hops) {
    const pal_device_info* e = pal_entry(below);
    const u32 parent = e ? active_parent(e) : PAL_PARENT_CTLR;
    if (parent > LAST_PARENT || parent == below) return nullptr;
    if (upstream_switch(parent)) {
      sw = parent;
    } else {
      below = parent;
    }
  }
  const pal_device_info* s = pal_entry(sw);
  const pal_exp_info* x = pal_exp(sw);
  const pal_device_info* b = pal_entry(below);
  if (!s || !x || !b || b->ActivePath >= PAL_MAX_PATHS) return nullptr;
  // The switch's first phy that leads to that device.
  const u32* map = b->Path[b->ActivePath].ParentPhyMap;
  const u32 phys = std::min<u32>(s->NumPhys, PAL_MAX_EXP_PHYS);
  u32 phy = 0;
  if (!(map[0] & 1u)) {
    phy = 1;
    while (phy < phys && !((map[phy / 32] >> (phy % 32)) & 1u)) ++phy;
    if (phy >= phys) return nullptr;
  }
  const char* name = x->switch_connector_name[phy];
  bool blank = true;
  for (u32 i = 0; i < sizeof x->switch_connector_name[phy]; ++i) blank = blank && name[i] == 0;
  if (blank) return board_get_connector_name(connector, dev->External);
  // Rewritten only when the name changed, so a caller still reading it sees it whole.
  board_connector& c = switch_connectors[index];
  const size_t n = std::min(sizeof c.name, sizeof x->switch_connector_name[phy]);
  if (std::memcmp(c.name, name, n) != 0) {
    c = {};
    std::memcpy(c.name, name, n);
  }
  return &c;
}

u8 get_box_number_for_device(u32 index, u8 path_asked) {
  if (index > LAST_DEVICE) return 0;
  const pal_device_info* dev = pal_entry(index);
  if (!dev) return 0;
  const u32 path = path_asked > ACTIVE_PATH_ASKED ? dev->ActivePath : path_asked;
  if (path >= PAL_MAX_PATHS) return 0;
  const u8 connector = dev->Path[path].connector_number;
  // A direct-attached cage numbers its drives itself; a drive (not an expander) of no box has
  // no number.
  if (!dev->External && index < DRIVE_PARAMS_COUNT) {
    const u8 box = drive_params[index].box_index;
    if (box < SAS_ENCLOSURE_RECORDS && sas_enclosure[box].num_expanders == 0)
      return sas_enclosure[box].box_on_port;
    if (box == DRIVE_BOX_NONE && dev->DeviceType != PAL_DEV_EXPANDER) return 0;
  }
  mrv_guard lock;
  u32 f = dev->DeviceType == PAL_DEV_EXPANDER ? index : dev->Path[path].ParentDevIndex;
  if ((dev->PathFailureMap & (1u << path)) && !pal_present(pal_entry(f))) return 0;
  if (!walkable(f)) return 0;
  // A board that names boxes by switch groups: a chain through an upstream switch answers the
  // switch's group number.
  const bool group_mode =
      board_reports_switch_group_instead_of_box_on_port() && is_switch_exp_upstream(f);
  u32 count = 0, previous = NONE_YET, hops = 0;
  for (;;) {
    if (upstream_switch(f)) {
      const pal_exp_info* s = pal_exp(f);
      return static_cast<u8>(group_mode ? (s ? s->default_bay : 0) : count);
    }
    const pal_exp_info* x = pal_exp(f);
    const u32 box = x ? x->box_index : PAL_BOX_NONE;
    if (box == PAL_BOX_NONE) return 0;
    if (box != previous) ++count;
    previous = box;
    const pal_device_info* e = pal_entry(f);
    u32 p = 0;
    while (p < PAL_MAX_PATHS &&
           (!(((e->PathPresentMap | e->PathFailureMap) >> p) & 1) ||
            e->Path[p].connector_number != connector))
      ++p;
    if (p == PAL_MAX_PATHS) break;
    const u32 m = e->Path[p].ParentDevIndex;
    if (hops > MAX_HOPS || m == f) break;
    if (!walkable(m)) return static_cast<u8>(count);
    ++hops;
    if (upstream_switch(m) && !group_mode) return static_cast<u8>(count);
    f = m;
  }
  sob_alert("%s: unable to get box for D%03u p%u (iter=%u, parent=D%03u)\n",
            "get_box_number_for_device", index, path, hops, f);
  return 0;
}

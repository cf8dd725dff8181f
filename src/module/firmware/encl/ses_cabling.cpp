// Cabling checks of the boxes behind expanders: the validity test discovery runs (wide ports that
// span several controller phy groups, and connectors of the wrong kind towards the drives or the
// controller), and the warnings for cabling that works but is not recommended (boxes with one and
// with two I/O modules mixed, both I/O modules of a box on one connector, a switch cabled back to
// the controller twice), each logged again only after it cleared and stayed clear a while.
#include <cstring>

#include "firmware/board/board.h"
#include "firmware/board/board_config.h"
#include "firmware/drive/host_drive_ops.h"
#include "firmware/encl/box_numbers.h"
#include "firmware/encl/ses_boxes.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"
#include "firmware/runtime/rtos.h"

namespace {

// The box argument of a cabling warning that is about no single box.
constexpr u32 NO_BOX = 255;
// The value of a cabling warning: what was found.
constexpr u32 CABLING_BOX_MIX = 1, CABLING_PORT_LOOP = 2, CABLING_CONTROLLER_LOOP = 4;
constexpr u16 CABLING_EVENT_CLASS = 2, CABLING_EVENT_CODE = 7;
// A cleared warning is raised again only when it is found this long after the clear.
constexpr u32 CABLING_WARNING_QUIET_TICKS = 60000;
// Controller phys come in groups of eight; a wide port may use one group only.
constexpr u32 CTLR_PHY_GROUPS = 3;

struct warning_pacing {
  u32 last_clear = 0;
  bool cleared = false;  // last_clear holds a clear (a clear may fall on tick 0)
};

warning_pacing box_mix_pacing, controller_loop_pacing, port_loop_pacing;
u8 last_rcc_mp_to_ctlr_status;  // 1 while the controller-loop warning is active

// Decides whether a warning is logged on this evaluation and keeps its active mark and clear time.
bool warning_due(bool found, bool* active, warning_pacing* p, u32 now) {
  if (!found) {
    if (*active) {
      *active = false;
      p->last_clear = now;
      p->cleared = true;
    }
    return false;
  }
  const bool due =
      !p->cleared || (!*active && now - p->last_clear > CABLING_WARNING_QUIET_TICKS);
  *active = true;
  return due;
}

void log_cabling_warning(u32 box, const char* connector_name, u32 value) {
  char qx[2] = {};
  board_connector_name_to_qx_format(qx, connector_name);
  const u64 name = static_cast<u64>(static_cast<u8>(qx[0])) << 8 | static_cast<u8>(qx[1]);
  host_drive._log_event(CABLING_EVENT_CLASS, CABLING_EVENT_CODE, 0, box, name, value, 0, 0);
}

bool expander_present(u32 i) {
  const pal_device_info* e = pal_entry(i);
  return i <= PAL_MGMT_TOP_INDEX && pal_present(e) && e->DeviceType == PAL_DEV_EXPANDER;
}

u32 phys_of(const pal_device_info* e) {
  return e->NumPhys < PAL_MAX_EXP_PHYS ? e->NumPhys : PAL_MAX_EXP_PHYS;
}

// The drive behind phy `j` of expander `x`, or PAL_PHY_NONE when the phy leads to no drive
// index the controller serves.
u32 drive_on_phy(u32 x, const pal_device_info* e, u32 j) {
  const u32 limit = PALMGR.MaxDrivesOnCtlr < DRIVE_PARAMS_COUNT ? PALMGR.MaxDrivesOnCtlr
                                                                  : DRIVE_PARAMS_COUNT;
  if (e->PhytoIndex[j] < limit) return e->PhytoIndex[j];
  const pal_exp_info* xb = pal_exp(x);
  if (xb && xb->routing[j] == EXP_ROUTE_DIRECT && xb->phy_to_index[j] < limit)
    return xb->phy_to_index[j];
  return PAL_PHY_NONE;
}

// Wide ports: the direct paths of one expander must use a single group of controller phys.
bool wide_ports_are_valid() {
  bool valid = true;
  for (u32 x = PAL_MGMT_TOP_INDEX + 1; x-- > PALMGR.MgmtDevEndIndex;) {
    mrv_guard lock;
    if (!expander_present(x)) continue;
    const pal_device_info* e = pal_entry(x);
    u32 groups = 0, map = 0;
    for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
      if (!pal_path_present(e, p) || e->Path[p].NumHops > 1) continue;
      map |= e->Path[p].CtlrPhyMap;
      for (u32 g = 0; g < CTLR_PHY_GROUPS; ++g)
        if ((e->Path[p].CtlrPhyMap >> (8 * g)) & 0xFFu) ++groups;
    }
    if (groups < 2) continue;
    if (valid)
      sob_error(
          "invalid cabling configuration - unsupported wide port comprised of multiple OSSP HW "
          "blocks\n");
    sob_error("   D%03u wide port connection is not valid (map=0x%08X)\n", x, map);
    valid = false;
  }
  return valid;
}

}  // namespace

bool cable_connections_are_valid() {
  bool valid = true;
  for (u32 x = PAL_MGMT_TOP_INDEX + 1; x-- > PALMGR.MgmtDevEndIndex;) {
    {
      mrv_guard lock;
      if (!expander_present(x)) continue;
    }
    if (is_switch_exp_upstream(x)) continue;
    mrv_guard lock;
    const pal_device_info* e = pal_entry(x);
    const pal_exp_info* xb = pal_exp(x);
    if (!expander_present(x) || !xb) continue;
    for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
      if (!pal_path_present(e, p) || e->Path[p].NumHops > 1) continue;
      for (u32 j = 0; j < phys_of(e); ++j) {
        const u8 type = xb->phy_desc[j].connector_code;
        if (e->PhytoIndex[j] == PAL_PARENT_CTLR) {
          if (type == 0) {
            sob_warning(
                "Expander D%03u failed to specify connector type for controller-attached PHY\n", x);
          } else if (is_SES_end_device_connector(type)) {
            sob_error("controller attached to wrong connector on D%03u (connType=0x%02X)\n", x,
                      type);
            valid = false;
          }
          continue;
        }
        const u32 d = drive_on_phy(x, e, j);
        if (d == PAL_PHY_NONE || drive_params[d].non_disk_device_present) continue;
        if (type == 0) {
          sob_warning("Expander D%03u failed to specify connector type for D%03u\n", x, d);
        } else if (!is_SES_end_device_connector(type)) {
          sob_error("D%03u not cabled correctly to D%03u (connType 0x%02X)\n", d, x, type);
          valid = false;
        }
      }
    }
  }
  return valid;
}

bool SAS_cabling_is_valid() {
  const bool wide = wide_ports_are_valid();
  const bool connectors = cable_connections_are_valid();
  return wide && connectors;
}

namespace {

// Boxes with two I/O modules beside boxes with one (not dual capable), among the external or
// among the internal boxes; the connector name of such a two-module box, or null.
const char* mixed_box_connector() {
  const char* two[2] = {};
  bool one[2] = {};
  for (u32 box = 0; box < SES_BOXES; ++box) {
    const SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
    if (!b.present) continue;
    const u32 side = b.external ? 1 : 0;
    if (b.num_io_module == 2 && !two[side]) two[side] = b.connector_name;
    if (b.num_io_module == 1 && !(b.flags & BOX_SES_DUAL_CAPABLE)) one[side] = true;
  }
  for (u32 side = 0; side < 2; ++side)
    if (two[side] && one[side]) return two[side];
  return nullptr;
}

bool share_a_connector(const pal_device_info* a, const pal_device_info* b) {
  for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
    if (!pal_path_present(a, p)) continue;
    for (u32 q = 0; q < PAL_MAX_PATHS; ++q)
      if (pal_path_present(b, q) && a->Path[p].connector_number == b->Path[q].connector_number)
        return true;
  }
  return false;
}

// Both I/O modules of a box reach the controller through one connector: the first such box is
// marked and returned, SES_BOXES when none.
u32 mark_controller_loop() {
  for (u32 box = 0; box < SES_BOXES; ++box)
    if (sas_enclosure[box].present) sas_enclosure[box].flags &= ~BOX_SES_CONTROLLER_LOOP;
  for (u32 box = 0; box < SES_BOXES; ++box) {
    SAS_ENCLOSURE_DATA& b = sas_enclosure[box];
    if (!b.present || b.num_io_module != 2) continue;
    const u32 m0 = b.io_module[0].parent_dev_index, m1 = b.io_module[1].parent_dev_index;
    if (m0 > PAL_LAST_DEVICE_INDEX || m1 > PAL_LAST_DEVICE_INDEX) continue;
    const pal_device_info* a = pal_entry(m0);
    const pal_device_info* c = pal_entry(m1);
    if (!pal_present(a) || !pal_present(c) || !share_a_connector(a, c)) continue;
    b.flags |= BOX_SES_CONTROLLER_LOOP;
    return box;
  }
  return SES_BOXES;
}

// An upstream switch expander reached from the controller over two or more direct paths.
bool port_loop_found() {
  for (u32 x = PALMGR.MgmtDevEndIndex; x <= PAL_MGMT_TOP_INDEX; ++x) {
    if (!expander_present(x)) continue;
    const pal_device_info* e = pal_entry(x);
    if (!(e->Flags & DEVFLAG_SWITCH_EXP)) continue;
    u32 paths = 0, direct = 0;
    for (u32 p = 0; p < PAL_MAX_PATHS; ++p) {
      if (!pal_path_present(e, p)) continue;
      ++paths;
      if (e->Path[p].NumHops == 1) ++direct;
    }
    if (paths > 1 && direct >= 2) return true;
  }
  return false;
}

}  // namespace

void ses_cabling_reset() {
  box_mix_pacing = controller_loop_pacing = port_loop_pacing = warning_pacing{};
  last_rcc_mp_to_ctlr_status = 0;
}

void update_box_cabling_status() {
  update_box_on_port();
  const u32 now = OS_time_get();

  bool mix = false;
  char mix_name[sizeof sas_enclosure[0].connector_name] = {};
  char loop_name[sizeof mix_name] = {};
  u32 loop_box = SES_BOXES;
  bool port_loop = false;
  {
    mrv_guard lock;
    if (const char* name = mixed_box_connector()) {
      mix = true;
      std::memcpy(mix_name, name, sizeof mix_name);
    }
    loop_box = mark_controller_loop();
    if (loop_box < SES_BOXES)
      std::memcpy(loop_name, sas_enclosure[loop_box].connector_name, sizeof loop_name);
    port_loop = port_loop_found();
  }

  bool active = (pal_mgr_flags() & MGRFLAG_CABLING_A) != 0;
  if (warning_due(mix, &active, &box_mix_pacing, now))
    log_cabling_warning(NO_BOX, mix_name, CABLING_BOX_MIX);
  if (active)
    pal_mgr_flags_set(MGRFLAG_CABLING_A);
  else
    pal_mgr_flags_clear(MGRFLAG_CABLING_A);

  active = last_rcc_mp_to_ctlr_status == 1;
  if (warning_due(loop_box < SES_BOXES, &active, &controller_loop_pacing, now))
    log_cabling_warning(loop_box, loop_name, CABLING_CONTROLLER_LOOP);
  last_rcc_mp_to_ctlr_status = active ? 1 : 0;

  active = (pal_mgr_flags() & MGRFLAG_CABLING_B) != 0;
  if (warning_due(port_loop, &active, &port_loop_pacing, now)) {
    const board_connector* c = board_get_connector_name(0, 1);
    log_cabling_warning(NO_BOX, c ? c->name : nullptr, CABLING_PORT_LOOP);
  }
  if (active)
    pal_mgr_flags_set(MGRFLAG_CABLING_B);
  else
    pal_mgr_flags_clear(MGRFLAG_CABLING_B);
}

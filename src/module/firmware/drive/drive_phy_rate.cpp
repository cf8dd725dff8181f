// The link rates of a drive: its own phy, the slowest link above it, and whether it is limited.
#include "firmware/board/board.h"
#include "firmware/drive/drive_neighbours.h"
#include "firmware/drive/encl_bay_services.h"
#include "firmware/pal/drive_params.h"
#include "firmware/pal/encl_services.h"
#include "firmware/pal/pal.h"
#include "firmware/pal/power_hooks.h"
#include "firmware/runtime/print.h"

// Determines the link rate at the drive's own phy and the slowest link on the way up, and decides
// from the two whether the drive is held back. drive_is_rate_limited calls both queries, which
// report failure as 0; it treats 0 to 7 as no usable rate. The upward walk follows each device's
// active path through the PAL entries until it leaves the device range or meets a device that ends
// the chain.
void drive_removal_update_bandwidth(u32) {}

namespace {

constexpr u32 EXPANDER_LEVELS_MAX = 5;
constexpr u8 RATE_1_5G = 8;
constexpr u8 RATE_6G = 10;

bool present(const pal_device_info* e) { return e && e->DevPresStatus == 1; }

}  // namespace

u8 drive_get_phy_rate(u32 index) {
  const pal_device_info* e = pal_entry(index);
  if (!drive_index_valid(index) || !drive_params[index].drive_present || !e) {
    sob_error("%s: D%03u is not present.\n", __func__, index);
    return 0;
  }
  if (drive_direct_attached(index)) {
    const u8 phy = board_logical_to_physical_phy(static_cast<u8>(index));
    return phy < PAL_PHY_TABLE_SIZE ? PALMGR.PhyNegLinkRate[phy] : 0;
  }
  const u16 parent = e->Path[e->ActivePath & 3].ParentDevIndex;
  const pal_device_info* x = pal_entry(parent);
  if (x) {
    // The rate is kept on the expander's side, so the parent's phys are searched for the one that
    // leads to this drive.
    for (u32 phy = 0; phy < x->NumPhys && phy < PAL_MAX_EXP_PHYS; ++phy) {
      if (x->PhytoIndex[phy] == index) return x->NegLinkRate[phy];
    }
  }
  sob_error("%s could not find the phy rate for D%03u\n", __func__, index);
  return 0;
}

u8 drive_get_intermediate_phy_rate(u32 index) {
  const pal_device_info* e = pal_entry(index);
  if (index >= PALMGR.MaxDrivesOnCtlr || !e || e->ActivePath > 3) {
    sob_error("%s: invalid input - D%03u, ActivePath:%u\n", __func__, index, e ? e->ActivePath : 0);
    return 0;
  }
  const drive_parms& d = drive_params[index];
  if (!d.drive_present) {
    sob_error("%s: D%03u is not present.\n", __func__, index);
    return 0;
  }
  if (drive_direct_attached(index)) {
    if (d.box_index == DRIVE_BOX_NONE) return board_get_max_sas_link_rate();
    if (d.box_index < PAL_BOX_COUNT && sas_enclosure[d.box_index].present)
      return encl_drive.box_link_rate(d.box_index);
    sob_error("%s: D%03u's enclosure (%u) is not present.\n", __func__, index, d.box_index);
    return 0;
  }
  u8 rate = board_get_max_sas_link_rate();
  u32 x = e->Path[e->ActivePath].ParentDevIndex;
  const u8 onboard = board_get_onboard_expander_count();
  // Up to five expanders contribute a rate; the sixth pass can only find the end of the chain,
  // otherwise the walk gives up with 0. This also stops a loop in the parent links.
  for (u32 level = 0; level <= EXPANDER_LEVELS_MAX; ++level) {
    // A parent index beyond the device range means that no expander is left above.
    if (x > PAL_LAST_DEVICE_INDEX) return rate;
    const pal_device_info* xe = pal_entry(x);
    const bool is_onboard = onboard && x == PALMGR.OECfg.DevIndex;
    // A present onboard expander or type 7 device ends the walk successfully without contributing
    // a rate.
    if (!present(xe) || xe->DeviceType == PAL_DEV_TYPE7 || is_onboard) {
      if (present(xe)) return rate;
      sob_error("%s: D%03u, expander_idx:%u, DevPresStatus:%u\n", __func__, index, x,
                xe ? xe->DevPresStatus : 0);
      return 0;
    }
    if (level == EXPANDER_LEVELS_MAX) break;  // a sixth level of expanders
    const u8 m = phy_rate_get_max_upstream_for_expander(x);
    if (m < RATE_1_5G) return 0;
    if (m < rate) rate = m;
    x = xe->Path[xe->ActivePath & 3].ParentDevIndex;
  }
  return 0;
}

bool drive_is_rate_limited(u32 index, u8* out_rate) {
  u8 dummy = 0;
  // Lets the code below store a rate without testing for a null `out_rate` each time.
  u8& out = out_rate ? *out_rate : dummy;
  if (!drive_index_valid(index) || !drive_params[index].drive_present ||
      power_setting_throttling_drives()) {
    out = 0;
    return true;
  }
  const u8 n = drive_get_phy_rate(index);
  if (n <= 7) {
    UART_Print(0, "D%03u's phy rate is %s\n", index, phy_rate_ascii(n));
    out = 0;
    return true;
  }
  const u8 i = drive_get_intermediate_phy_rate(index);
  if (i <= 7) {
    UART_Print(0, "D%03u's intermediate phy rate is %s\n", index, phy_rate_ascii(i));
    out = 0;
    return true;
  }
  out = n < i ? n : i;
  // A drive slower than the path above it is its own bottleneck, so it is not limited; a slower
  // path limits it.
  if (n < i) return false;
  if (i < n) return true;
  // Equal rates are ambiguous. At the board's maximum nothing faster is possible; below it, a SATA
  // drive at code 10 (6G) passes while a SAS drive at the same code counts as limited.
  if (n == board_get_max_sas_link_rate()) return false;
  const pal_device_info* e = pal_entry(index);
  if (e && e->DeviceType == PAL_DEV_SATA) return n != RATE_6G;
  return true;
}

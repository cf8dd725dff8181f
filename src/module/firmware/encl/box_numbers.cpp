// The number of a device's box on its connector (box-on-port): a drive in a direct-attached cage
// takes its box's own number; behind expanders it is the count of distinct boxes from the
// device's expander up to the controller (1 for a box cabled straight to a port).
#include "firmware/encl/box_numbers.h"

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

}  // namespace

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
  u32 count = 0, previous = NONE_YET, hops = 0;
  for (;;) {
    if (upstream_switch(f)) return static_cast<u8>(count);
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
    if (upstream_switch(m)) return static_cast<u8>(count);
    f = m;
  }
  sob_alert("%s: unable to get box for D%03u p%u (iter=%u, parent=D%03u)\n",
            "get_box_number_for_device", index, path, hops, f);
  return 0;
}

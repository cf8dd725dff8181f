// DISCOVER data of the expanders for the enclosure code.
#include "firmware/encl/ses_discover.h"

#include <algorithm>

#include "firmware/board/board_config.h"
#include "firmware/drive/core/identify.h"
#include "firmware/drive/expander_smp.h"
#include "firmware/pal/pal.h"
#include "firmware/runtime/logical_pool.h"
#include "firmware/runtime/xrram.h"

namespace {

// Asks expanders over SMP what sits behind each phy and stores the answers in their expander
// records, where ses_zoned_bays finds the bay numbers. GetExpanderDiscoverParams chooses the
// devices and supplies one request and buffer for the whole run; discover_expander sends a REPORT
// GENERAL and then one DISCOVER per phy. A phy that gives no usable answer keeps its earlier data.
constexpr u32 PAL_EVENT_TASK = 0;
constexpr u8 RG_ALLOCATED = 17;
constexpr u8 DSC_ALLOCATED = 28;
constexpr u32 RG_REPLY = 72;
constexpr u32 DSC_REPLY = 116;
constexpr u8 NO_SWITCH_GROUP = 0xFF;

void discover_expander(u32 i, logical_request* l, u8* buf) {
  pal_device_info* e = pal_entry(i);
  pal_exp_info* x = pal_exp(i);
  if (!e || !x) return;
  u8 f[SMP_FRAME_MAX] = {SMP_REQUEST_FRAME, SMP_REPORT_GENERAL, RG_ALLOCATED};
  u8 result = 0;
  const u8* r = smp_send(i, l, buf, f, 4, RG_REPLY, &result);
  // The long DISCOVER format is used only if the expander announced it in an accepted reply; a
  // failed REPORT GENERAL falls back to the short one.
  const bool long_response = r && result == SMP_RESULT_ACCEPTED && (r[RG_LONG_RESPONSE] & 0x80);
  // Reset so that the first accepted phy sets it; later phys find it taken.
  x->default_bay = NO_SWITCH_GROUP;
  const bool upstream_switch = (e->Flags & DEVFLAG_SWITCH_EXP) != 0;
  const u32 phys = std::min<u32>(e->NumPhys, PAL_MAX_EXP_PHYS);
  for (u32 p = 0; p < phys; ++p) {
    smp_phy_frame(f, SMP_DISCOVER, long_response, DSC_ALLOCATED, p);
    r = smp_send(i, l, buf, f, 12, DSC_REPLY, &result);
    if (!r) continue;
    if (result == SMP_RESULT_PHY_VACANT) {
      x->routing[p] = EXP_ROUTE_VACANT;  // its connector data stay as they were
      continue;
    }
    if (result != SMP_RESULT_ACCEPTED) continue;
    if (upstream_switch) {
      // The name is two characters without a terminator in the reply, so one is added for the
      // conversion.
      const char two[3] = {static_cast<char>(r[DSC_CONNECTOR_NAME]),
                           static_cast<char>(r[DSC_CONNECTOR_NAME + 1]), 0};
      board_convert_qx_connector_format(x->switch_connector_name[p], two);
      if (x->default_bay == NO_SWITCH_GROUP) x->default_bay = r[DSC_DEFAULT_BAY];
    }
    pal_exp_phy_desc& d = x->phy_desc[p];
    d.connector_code = r[DSC_CONNECTOR_TYPE];
    d.connector_index = r[DSC_CONNECTOR_INDEX];
    d.bay = r[DSC_BAY];
  }
}

}  // namespace

void GetExpanderDiscoverParams(u32 index) {
  u32 first = index, last = index;
  // An index past the last device asks for the whole management range instead of one device.
  if (index > PAL_LAST_DEVICE_INDEX) {
    first = PALMGR.MgmtDevEndIndex;
    last = PAL_MGMT_TOP_INDEX;
  }
  // The PAL event task has its own request and buffer; another task takes a pool request and a
  // one-sector buffer for the run.
  const bool hot = PAL_CO_GetCurrentTaskId() == PAL_EVENT_TASK && hot_logical && hot_plug_buffer;
  logical_request* l = hot ? hot_logical : alloc_logical_request();
  mem_block_desc* desc = nullptr;
  u8* buf = hot ? hot_plug_buffer : static_cast<u8*>(XRRAM_Alloc(1, &desc, 1));
  // If either allocation failed nothing is queried, and the part that was obtained is still given
  // back below.
  if (l && buf) {
    for (u32 i = first; i <= last; ++i) {
      const pal_device_info* e = pal_entry(i);
      if (pal_present(e) && e->DeviceType == PAL_DEV_EXPANDER) discover_expander(i, l, buf);
    }
  }
  // The event task's request and buffer are kept for its next use, so they must not reach the pool
  // frees.
  if (hot) {
    finished_with_physical(l);
    return;
  }
  if (desc) XRRAM_Free(desc);
  if (l) free_logical_request(l);
}

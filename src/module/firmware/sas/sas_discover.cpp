// Discovery of the SAS domain through SMP (REPORT GENERAL, DISCOVER on every phy of every
// expander), the devices' reports to the PAL manager with their paths and phy maps, and the
// hot-plug events of what a later walk no longer or newly finds.
#include <cstring>
#include <memory>
#include <new>

#include "firmware/pal/pal.h"
#include "firmware/runtime/print.h"
#include "firmware/sas/sas_layer.h"
#include "hw/sas_ctl.h"
#include "hw/scsi.h"
#include "hw/smp.h"
#include "interface/byteorder.h"

namespace {

using namespace hw;

// The answer bytes the layer needs: REPORT GENERAL up to the enclosure id, DISCOVER up to the
// connector index.
constexpr u32 REPORT_GENERAL_MIN = 20, DISCOVER_MIN = 48;
constexpr u32 SMP_ANSWER_CAP = 128;
constexpr u32 INQUIRY_BYTES = 36;
constexpr u8 PHY_STATUS_UPDATE = 0, PHY_STATUS_EXCLUDED = 22;

struct phy_answer {
  u8 result = 0;
  u8 device_type = 0;
  u8 rate = 0;
  u8 target = 0;
  u64 attached = 0;
  u8 routing = 0;
  u8 connector = 0, connector_index = 0;
  u8 bay = 0;
};

// One SMP function; false when the frame did not come back as an accepted answer of it.
bool smp(sas_layer* L, u64 address, const u8* request, u32 length, u8 function, u8* answer,
         u32* answered) {
  sas_lock(L);
  const sas_frame_result r = sas_smp(L, address, request, length, SMP_ANSWER_CAP);
  const u32 n = std::min(r.transferred, SMP_ANSWER_CAP);
  std::memcpy(answer, L->buffer, n);
  sas_unlock(L);
  *answered = n;
  return r.result == hw::SASC_RESULT_DONE && n >= 4 && answer[0] == SMP_RESPONSE_FRAME &&
         answer[1] == function;
}

bool report_general(sas_layer* L, sas_device& x) {
  const u8 request[8] = {SMP_REQUEST_FRAME, SMP_REPORT_GENERAL, 0, 0};
  u8 a[SMP_ANSWER_CAP] = {};
  u32 n = 0;
  if (!smp(L, x.address, request, sizeof request, SMP_REPORT_GENERAL, a, &n) ||
      a[2] != SMP_RESULT_ACCEPTED || n < REPORT_GENERAL_MIN)
    return false;
  x.change_count = zbytes::be16(a + SMP_RG_CHANGE_COUNT);
  x.num_phys = static_cast<u8>(std::min<u32>(a[SMP_RG_NUM_PHYS], PAL_MAX_EXP_PHYS));
  x.enclosure_id = zbytes::be64(a + SMP_RG_ENCLOSURE_ID);
  return x.num_phys != 0;
}

phy_answer discover(sas_layer* L, u64 expander, u8 phy) {
  u8 request[16] = {SMP_REQUEST_FRAME, SMP_DISCOVER, 0, 0};
  request[SMP_PHY_IDENTIFIER] = phy;
  u8 a[SMP_ANSWER_CAP] = {};
  u32 n = 0;
  phy_answer v;
  if (!smp(L, expander, request, sizeof request, SMP_DISCOVER, a, &n)) {
    v.result = 0xFF;
    return v;
  }
  v.result = a[2];
  if (v.result != SMP_RESULT_ACCEPTED) return v;
  if (n < DISCOVER_MIN) {
    v.result = 0xFF;
    return v;
  }
  v.device_type = static_cast<u8>((a[SMP_DSC_DEVICE_TYPE] >> 4) & 7);
  v.rate = static_cast<u8>(a[SMP_DSC_LINK_RATE] & 0x0F);
  v.target = a[SMP_DSC_TARGET_PROTOCOLS];
  v.attached = zbytes::be64(a + SMP_DSC_ATTACHED_ADDRESS);
  v.routing = static_cast<u8>(a[SMP_DSC_ROUTING] & 0x0F);
  v.connector = static_cast<u8>(a[SMP_DSC_CONNECTOR_TYPE] & 0x7F);
  v.connector_index = a[SMP_DSC_CONNECTOR_INDEX];
  v.bay = n > SMP_DSC_BAY ? a[SMP_DSC_BAY] : 0;
  return v;
}

// The peripheral device type of an end device, or 0xFF when it did not answer INQUIRY.
u8 peripheral_type(sas_layer* L, u64 address) {
  const u8 cdb[6] = {SCSI_INQUIRY, 0, 0, 0, INQUIRY_BYTES, 0};
  sas_lock(L);
  const sas_frame_result r = sas_scsi_in(L, address, cdb, sizeof cdb, INQUIRY_BYTES);
  const u8 type = L->buffer[0] & 0x1F;
  sas_unlock(L);
  return r.result == hw::SASC_RESULT_DONE && r.scsi_status == 0 && r.transferred >= 1 ? type
                                                                                        : 0xFF;
}

sas_device* find(sas_device* list, u32 n, u64 address) {
  for (u32 i = 0; i < n; ++i)
    if (list[i].address == address) return &list[i];
  return nullptr;
}

struct pending {
  u64 address, parent;
  u8 parent_phy, width, hops;
};

void walk_expander(sas_layer* L, sas_device& x, sas_device* out, u32* n, u32 cap, pending* queue,
                   u32* tail) {
  for (u32 phy = 0; phy < x.num_phys; ++phy) {
    const phy_answer v = discover(L, x.address, static_cast<u8>(phy));
    if (v.result == SMP_RESULT_PHY_DOES_NOT_EXIST) {
      x.num_phys = static_cast<u8>(phy);
      break;
    }
    if (v.result != SMP_RESULT_ACCEPTED) {
      x.routing[phy] = EXP_ROUTE_VACANT;
      continue;
    }
    x.routing[phy] = v.routing;
    x.phy_rate[phy] = v.rate;
    x.phy_connector[phy] = v.connector;
    x.phy_connector_index[phy] = v.connector_index;
    x.phy_bay[phy] = v.bay;
    if (!v.attached || v.routing == EXP_ROUTE_SUBTRACTIVE || v.attached == x.parent) continue;
    if (v.device_type == SMP_DEVICE_EXPANDER) {
      // A wide port shows the same neighbour on consecutive phys.
      bool known = false;
      for (u32 q = 0; q < *tail; ++q)
        if (queue[q].address == v.attached) {
          if (queue[q].parent == x.address) ++queue[q].width;
          known = true;
        }
      if (!known && *tail < SAS_MAX_DEVICES && x.hops < SAS_MAX_HOPS)
        queue[(*tail)++] = {v.attached, x.address, static_cast<u8>(phy), 1,
                            static_cast<u8>(x.hops + 1)};
      continue;
    }
    if (v.device_type != SMP_DEVICE_END || !(v.target & SMP_TARGET_SSP)) continue;
    if (sas_device* e = find(out, *n, v.attached)) {
      if (e->parent == x.address) ++e->port_width;
      continue;
    }
    if (*n >= cap) continue;
    sas_device& e = out[(*n)++];
    e = sas_device{};
    e.address = v.attached;
    e.parent = x.address;
    e.parent_phy = static_cast<u8>(phy);
    e.hops = static_cast<u8>(x.hops + 1);
    e.bay = v.bay;
    e.connector_type = v.connector;
    e.connector_index = v.connector_index;
    e.rate = v.rate;
  }
}

void fill_base(sas_layer* L, const sas_device& d, pal_dev_base_info& b) {
  b = pal_dev_base_info{};
  b.DeviceType = d.kind;
  b.NumHops = d.hops;
  b.NumPhys = d.kind == PAL_DEV_EXPANDER ? d.num_phys : 1;
  zbytes::put_be64(b.WWN, d.address);
  b.PALRootPtr = L->root;
  if (d.kind == PAL_DEV_EXPANDER) {
    bool any = false;
    for (u32 j = 0; j < d.num_phys; ++j) {
      b.PhyRouteAttr[j] = d.routing[j];
      b.NegLinkRate[j] = d.phy_rate[j];
      if (d.routing[j] == EXP_ROUTE_SUBTRACTIVE) {
        pal_map_set(b.DevPhyMap, j);
        any = true;
      }
    }
    if (!any) pal_map_set(b.DevPhyMap, 0);
  } else {
    b.DevPhyMap[0] = 1;
    b.NegLinkRate[0] = d.rate;
  }
  for (u32 k = 0; k < d.port_width; ++k) pal_map_set(b.ParentPhyMap, d.parent_phy + k);
  if (const sas_device* p = d.parent ? find(L->devices, L->count, d.parent) : nullptr) {
    b.ParentHandle = p->upper;
    b.ParentPhyRouteAttr = p->routing[d.parent_phy];
  }
  b.Handle = d.local;
}

// The expander's phy records (connector, index, bay, routing) into the manager's block.
void report_phys(sas_layer* L, const sas_device& x) {
  const u8 root_index = L->root->pParentRoot ? L->root->pParentRoot->RootIndex : L->root->RootIndex;
  for (u32 j = 0; j < x.num_phys; ++j) {
    pal_exp_phy_status s{};
    s.phy = static_cast<u8>(j);
    s.rate = x.phy_rate[j];
    s.status = x.routing[j] == EXP_ROUTE_VACANT ? PHY_STATUS_EXCLUDED : PHY_STATUS_UPDATE;
    s.routing = x.routing[j];
    s.connector_code = x.phy_connector[j];
    s.connector_index = x.phy_connector_index[j];
    s.bay = x.phy_bay[j];
    PAL_API_UpdateExpanderPhyStatus(root_index, x.upper, &s);
  }
}

// Lists the device and reports it: at the scan straight to the manager, later as a hot-plug event.
void report(sas_layer* L, const sas_device& found, bool hot) {
  sas_lock(L);
  if (L->count >= SAS_MAX_DEVICES) {
    sas_unlock(L);
    UART_Print(0, "SAS: no room for device %016llx\n",
               static_cast<unsigned long long>(found.address));
    return;
  }
  sas_device& d = L->devices[L->count++];
  d = found;
  const u64 local = L->next_handle++;
  d.local = local;
  pal_dev_base_info b;
  fill_base(L, d, b);
  sas_unlock(L);
  pal_root* root = L->root;
  if (!hot) {
    if (root->vcallout.add_device) (void)root->vcallout.add_device(&b);
  } else {
    pal_evt e{};
    e.Type = PAL_EVT_DEVICE_ADDED;
    e.RootIndex = root->RootIndex;
    e.Handle = b.Handle;
    e.DevBaseInfo = &b;
    if (root->vcallout.set_event) root->vcallout.set_event(&e);
    e.DevBaseInfo = nullptr;
  }
  // The report gave the device the handle the manager knows it by.
  sas_lock(L);
  sas_device* kept = sas_find_local(L, local);
  if (kept) kept->upper = b.Handle;
  const sas_device copy = kept ? *kept : found;
  sas_unlock(L);
  if (!kept) return;
  UART_Print(0, "SAS: %s%s %016llx, %u hops, bay %u\n", hot ? "Hot-added " : "",
             copy.kind == PAL_DEV_EXPANDER ? "expander" : copy.kind == PAL_DEV_SEP ? "SEP" : "disk",
             static_cast<unsigned long long>(copy.address), copy.hops, copy.bay);
  if (copy.kind == PAL_DEV_EXPANDER) report_phys(L, copy);
}

void report_removed(sas_layer* L, u64 address) {
  sas_lock(L);
  sas_device* d = find(L->devices, L->count, address);
  if (!d) {
    sas_unlock(L);
    return;
  }
  const u64 upper = d->upper;
  const u8 kind = d->kind;
  *d = L->devices[--L->count];
  sas_unlock(L);
  UART_Print(0, "SAS: %s %016llx removed\n", kind == PAL_DEV_EXPANDER ? "expander" : "device",
             static_cast<unsigned long long>(address));
  pal_root* root = L->root;
  pal_evt e{};
  e.Type = PAL_EVT_DEVICE_REMOVED;
  e.RootIndex = root->RootIndex;
  e.Handle = upper;
  PAL_API_SetDeviceState(root->pParentRoot ? root->pParentRoot->RootIndex : root->RootIndex, upper,
                         0xFFFF, 8);
  if (root->vcallout.set_event) root->vcallout.set_event(&e);
}

std::unique_ptr<sas_device[]> device_list() {
  return std::unique_ptr<sas_device[]>(new (std::nothrow) sas_device[SAS_MAX_DEVICES]);
}

// Reports what `found` holds and the layer's list lacks: expanders first, parents before their
// children (the walk's order), then the end devices.
void report_new(sas_layer* L, const sas_device* found, u32 n, bool hot) {
  for (u32 pass = 0; pass < 2; ++pass)
    for (u32 i = 0; i < n; ++i) {
      if ((found[i].kind == PAL_DEV_EXPANDER) != (pass == 0)) continue;
      sas_lock(L);
      const bool known = find(L->devices, L->count, found[i].address) != nullptr;
      sas_unlock(L);
      if (!known) report(L, found[i], hot);
    }
}

}  // namespace

sas_device* sas_find_local(sas_layer* L, u64 handle) {
  for (u32 i = 0; i < L->count; ++i)
    if (L->devices[i].local == handle) return &L->devices[i];
  return nullptr;
}

u32 sas_walk_domain(sas_layer* L, sas_device* out, u32 cap) {
  sas_lock(L);
  const u64 attached = sas_read_reg(L, hw::SASC_REG_ATTACHED_LO) |
                       static_cast<u64>(sas_read_reg(L, hw::SASC_REG_ATTACHED_HI)) << 32;
  const u32 width = std::min<u32>(sas_read_reg(L, hw::SASC_REG_PHYS), 32);
  sas_unlock(L);
  if (!attached || cap == 0) return 0;
  pending queue[SAS_MAX_DEVICES];
  u32 head = 0, tail = 0;
  queue[tail++] = {attached, 0, 0, static_cast<u8>(width ? width : 1), 1};
  u32 n = 0;
  while (head < tail && n < cap) {
    const pending p = queue[head++];
    if (find(out, n, p.address)) continue;
    sas_device& x = out[n];
    x = sas_device{};
    x.address = p.address;
    x.parent = p.parent;
    x.parent_phy = p.parent_phy;
    x.port_width = p.width;
    x.hops = p.hops;
    x.kind = PAL_DEV_EXPANDER;
    if (!report_general(L, x)) continue;
    ++n;
    walk_expander(L, x, out, &n, cap, queue, &tail);
  }
  // Wide ports counted on the queue reach the expanders' records.
  for (u32 q = 0; q < tail; ++q)
    if (sas_device* x = find(out, n, queue[q].address)) x->port_width = queue[q].width;
  // End devices: a SEP or a disk by what INQUIRY says; others are not the layer's.
  u32 kept = 0;
  for (u32 i = 0; i < n; ++i) {
    if (out[i].kind != PAL_DEV_EXPANDER) {
      const u8 type = peripheral_type(L, out[i].address);
      if (type == SCSI_PERIPHERAL_ENCLOSURE)
        out[i].kind = PAL_DEV_SEP;
      else if (type == SCSI_PERIPHERAL_DISK)
        out[i].kind = PAL_DEV_SAS;
      else
        continue;
    }
    if (kept != i) out[kept] = out[i];
    ++kept;
  }
  return kept;
}

u32 sas_scan(sas_layer* L) {
  std::unique_ptr<sas_device[]> found = device_list();
  if (!found) return 1;
  sas_lock(L);
  L->generation = sas_read_reg(L, hw::SASC_REG_GENERATION);
  sas_unlock(L);
  const u32 n = sas_walk_domain(L, found.get(), SAS_MAX_DEVICES);
  UART_Print(0, "SAS: discovery found %u devices\n", n);
  if (n) PALMGR.AddnlFlags |= MGRADDNL_SAS_TEST_DOMAIN;
  report_new(L, found.get(), n, false);
  PAL_MGR_MoveDiscoveredDevToPersistentPos();
  sas_lock(L);
  L->scan_done = true;
  sas_unlock(L);
  return 0;
}

void sas_poll_broadcast(sas_layer* L) {
  sas_lock(L);
  const bool ready = L->scan_done;
  const u32 generation = sas_read_reg(L, hw::SASC_REG_GENERATION);
  const bool moved = generation != L->generation;
  sas_unlock(L);
  if (!ready || !moved || L->stopping.load() || L->discovering.exchange(true)) return;
  std::unique_ptr<sas_device[]> found = device_list();
  if (found) {
    sas_lock(L);
    L->generation = generation;
    sas_unlock(L);
    const u32 n = sas_walk_domain(L, found.get(), SAS_MAX_DEVICES);
    // What left: end devices before the expanders they hung on.
    for (u32 pass = 0; pass < 2; ++pass) {
      for (;;) {
        u64 gone = 0;
        sas_lock(L);
        for (u32 i = 0; i < L->count && !gone; ++i) {
          const sas_device& d = L->devices[i];
          if ((d.kind == PAL_DEV_EXPANDER) != (pass == 1)) continue;
          if (!find(found.get(), n, d.address)) gone = d.address;
        }
        sas_unlock(L);
        if (!gone) break;
        report_removed(L, gone);
      }
    }
    report_new(L, found.get(), n, true);
  }
  L->discovering.store(false);
}

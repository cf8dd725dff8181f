/*
 * Stands in for a physical layer by keeping one script and one record of calls for each root.
 * init() puts the functions here into the root's CallIn table, and from then on calls from the
 * firmware land in that root's layer, which notes them and returns the scripted result. A request
 * to a device with a scripted answer is completed inside send_request; others stay in the layer's
 * sent list until the test calls complete(). Events and completions travel the other way through
 * vcallout, so init() has to run before them. Switches in the layer are read only by init(), so
 * they must be set earlier.
 */
#include "scripted_pl.h"

#include <algorithm>
#include <cstring>

namespace scripted {

namespace {

// of() and pl() reduce the root index modulo PAL_MAX_ROOTS, but the report functions and record
// builders index PALRoot directly and need an index in range.
layer layers[PAL_MAX_ROOTS];

// A null root selects layer 0.
layer& of(pal_root* root) { return layers[root ? root->RootIndex % PAL_MAX_ROOTS : 0]; }

// Writes the low n bytes of v, most significant first: v = 0x0102 with n = 2 gives 01 02. Higher
// bytes of v are dropped.
void put_be(u8* p, u64 v, u32 n) {
  for (u32 i = 0; i < n; ++i) p[i] = static_cast<u8>(v >> (8 * (n - 1 - i)));
}

// The element's address field is used as a plain pointer in this process. An element past sg_count
// gives null, which callers test before copying.
u8* sg_buffer(physical_request* r, u32 element) {
  if (element >= r->physical_transfer.sg_count) return nullptr;
  return reinterpret_cast<u8*>(
      static_cast<uintptr_t>(r->physical_transfer.sg_array[element].address));
}

u32 sg_length(physical_request* r, u32 element) {
  return element < r->physical_transfer.sg_count ? r->physical_transfer.sg_array[element].length
                                                 : 0;
}

// Copies the smaller of reply and buffer, so a 128-byte SMP answer into a 64-byte element is cut
// to 64 bytes. With no such element the reply is dropped, yet the request still completes with
// status 0.
void copy_reply(physical_request* r, u32 element, const std::vector<u8>& reply) {
  u8* out = sg_buffer(r, element);
  if (out) std::memcpy(out, reply.data(), std::min<size_t>(reply.size(), sg_length(r, element)));
}

// The SMP answer of an expander to one request frame.
std::vector<u8> smp_answer(smp_expander& x, const u8* f) {
  // Recorded before the function is looked at, so refused requests are kept too. The frame must
  // hold at least 12 bytes.
  x.requests.emplace_back(f, f + 12);
  std::vector<u8> a(128, 0);
  a[0] = 0x41;
  a[1] = f[1];
  const u8 phy = f[9];
  switch (f[1]) {
    case 0x00:  // REPORT GENERAL
      a[3] = x.long_response ? 0x11 : 0;
      a[8] = x.long_response ? 0x80 : 0;
      a[9] = x.num_phys;
      a[10] = x.table_to_table ? 0x80 : 0;
      put_be(&a[12], x.enclosure_id, 8);
      a[36] = x.zoning ? 1 : 0;
      break;
    case 0x01:  // REPORT MANUFACTURER INFORMATION
      a[8] = x.sas11_format ? 1 : 0;
      std::memcpy(&a[12], x.vendor.data(), std::min<size_t>(8, x.vendor.size()));
      // The product field is filled with spaces first: "EXP-36" takes bytes 20 to 25 and bytes 26
      // to 35 stay blank.
      std::memset(&a[20], ' ', 16);
      std::memcpy(&a[20], x.product.data(), std::min<size_t>(16, x.product.size()));
      std::memcpy(&a[36], x.revision.data(), std::min<size_t>(4, x.revision.size()));
      a[50] = x.component_revision;
      break;
    case 0x10:  // DISCOVER
      // A phy beyond the phys vector answers like a vacant one. num_phys is reported separately,
      // so num_phys = 36 with the default 12 entries makes phys 12 to 35 vacant.
      if (phy >= x.phys.size() || x.phys[phy].vacant ||
          (x.phys[phy].vacant_unless_zone_ignored && !(f[8] & 1))) {
        a[2] = 0x16;
        break;
      }
      a[9] = phy;
      a[45] = x.phys[phy].connector_type;
      a[46] = x.phys[phy].connector_index;
      a[108] = x.phys[phy].bay;
      break;
    case 0x11:  // REPORT PHY ERROR LOG
      // Vacancy is not checked here: a vacant phy still returns its counters, and only one beyond
      // the vector is refused.
      if (phy >= x.phys.size()) {
        a[2] = 0x10;
        break;
      }
      a[9] = phy;
      put_be(&a[12], x.phys[phy].invalid_dword, 4);
      put_be(&a[16], x.phys[phy].disparity, 4);
      break;
    default:
      a[2] = 0x01;  // unknown function
      break;
  }
  return a;
}

// Answers a request to a device that answers by itself; false when the test answers.
bool answer(layer& l, physical_request* r) {
  const u64 h = r->PALPhyReq.Handle;
  const u8 op = r->cdb[0];
  // The maps are probed with count() first, because operator[] would create an entry for an
  // unknown handle and make it a device that answers.
  if (op == 0x40 && l.expanders.count(h)) {
    // With two elements, the first carries the request frame and the second takes the reply.
    // Otherwise the frame is rebuilt from the 16 CDB bytes, the rest zero, and the reply goes to
    // element 0.
    const bool frame_in_buffer = r->physical_transfer.sg_count == 2;
    u8 frame[40] = {};
    if (frame_in_buffer) {
      const u8* in = sg_buffer(r, 0);
      if (in) std::memcpy(frame, in, std::min<u32>(sizeof frame, sg_length(r, 0)));
    } else {
      frame[0] = 0x40;
      std::memcpy(frame + 1, r->cdb + 1, 15);
    }
    copy_reply(r, frame_in_buffer ? 1 : 0, smp_answer(l.expanders[h], frame));
    return true;
  }
  // The mask removes the page control bits, so 0x58 matches page 0x18 just as 0x18 does.
  if (op == 0x4D && (r->cdb[2] & 0x3F) == 0x18 && l.log_page_18.count(h)) {
    copy_reply(r, 0, l.log_page_18[h]);
    return true;
  }
  // A page that is not scripted for this handle falls through, and the request waits for the test.
  if (op == 0x1C && l.ses_pages.count(h) && l.ses_pages[h].count(r->cdb[2])) {
    copy_reply(r, 0, l.ses_pages[h][r->cdb[2]]);
    return true;
  }
  return false;
}

// Without counters for the phy it returns 1 and leaves the buffer untouched. The counters are
// stored low byte first, unlike the SMP and log page fields.
u32 csmi_get_link_errors(u8 root_index, u32 phy, void* buffer) {
  layer& l = pl(root_index);
  if (!l.ctlr_phy_errors.count(phy)) return 1;
  auto* b = static_cast<u8*>(buffer);
  const auto [invalid, disparity] = l.ctlr_phy_errors[phy];
  for (u32 i = 0; i < 4; ++i) {
    b[32 + i] = static_cast<u8>(invalid >> (8 * i));
    b[36 + i] = static_cast<u8>(disparity >> (8 * i));
  }
  return 0;
}

u32 send_request(pal_root* root, pal_phy_request* pr) {
  auto* r = static_cast<physical_request*>(pr->UserCmdPtr);
  layer& l = of(root);
  // Recorded before answering, because complete() calls back into the firmware before this
  // function returns. A self-answered request therefore stays in sent although it is finished, and
  // the test must not complete it again.
  l.sent.push_back(r);
  if (answer(l, r)) complete(r, 0);
  return 0;
}

u32 scan_device(pal_root* root) {
  layer& l = of(root);
  ++l.scan_calls;
  // Each event is delivered inside this loop, so nothing it triggers may call on_scan for this
  // root: growing scan_list would invalidate the iteration. The missed-device count is written
  // after the events.
  for (pal_dev_base_info* b : l.scan_list) report_added(root->RootIndex, b);
  root->DiscoveryMissedDevices = l.missed_after_scan;
  if (l.missed_after_scan) root->Flags |= ROOTFLAG_MISSED_DEVICES;
  return l.scan_result;
}

// Only records the call and returns the scripted result; the completion is a separate step, made
// with task_mgmt_done().
u32 reset_target(u8 root_index, u64 handle) {
  pl(root_index).tm_calls.push_back({7, handle});
  return pl(root_index).reset_target_result;
}

u32 abort_task(u8 root_index, u64 handle, u16, pal_phy_request*) {
  pl(root_index).tm_calls.push_back({4, handle});
  return pl(root_index).abort_task_result;
}

u32 abort_task_set(u8 root_index, u64 handle, u16) {
  pl(root_index).tm_calls.push_back({5, handle});
  return pl(root_index).abort_task_result;
}

// The bus reset is asked of root 0's layer (the PAL walks only adapter 0).
u32 reset_all_ports(u32 bus) {
  pl(0).tm_calls.push_back({9, bus});
  return pl(0).reset_all_ports_result;
}

u32 dump_adapter_info(u8 root_index) {
  ++pl(root_index).adapter_info_dumps;
  return 0;
}

u32 it_nexus_reset(u8 root_index, u64 handle) {
  pl(root_index).tm_calls.push_back({26, handle});
  return 0;
}

u32 remove_dev_handle(pal_root* root, u64 handle) {
  of(root).removed_handles.push_back(handle);
  return 0;
}

u32 update_sgpio(pal_root* root, u64 handle) {
  of(root).sgpio_updates.push_back(handle);
  return 0;
}

u32 scan_port(pal_root*) { return 0; }

// Stores a copy of the setting, so the record outlives the caller's structure.
u32 set_adapter_phy(u8 root_index, const pal_phy_setting* q) {
  pl(root_index).phy_requests.push_back(*q);
  return 1;
}

u32 configure(u8 root_index, const pal_pl_config*) { return pl(root_index).configure_result; }

// Logs are kept by root 0's layer, as the readers ask root 0.
u32 get_log(u32 log, void** out_buffer, u32* out_length) {
  // The returned pointer refers to the layer's own bytes and holds until that log is changed or
  // reset() runs.
  layer& l = pl(0);
  if (log >= l.logs.size()) {
    *out_buffer = nullptr;
    *out_length = 0;
    return 1;
  }
  *out_buffer = l.logs[log].data();
  *out_length = static_cast<u32>(l.logs[log].size());
  return 0;
}

u32 list_logs(pal_log_entry* entries, u32 max, u32* out_count) {
  layer& l = pl(0);
  u32 n = 0;
  // Stops at the shorter of the name list and max: three names with max = 2 give two entries. Byte
  // 0 is the index to pass to get_log, followed by up to 16 bytes of name.
  for (; n < l.log_names.size() && n < max; ++n) {
    entries[n] = {};
    entries[n].bytes[0] = static_cast<u8>(n);
    std::memcpy(entries[n].bytes + 1, l.log_names[n].data(),
                std::min<size_t>(16, l.log_names[n].size()));
  }
  *out_count = n;
  return 0;
}

}  // namespace

layer& pl(u8 root_index) { return layers[root_index % PAL_MAX_ROOTS]; }

// Also clears the fill switches and frees the kept device records, so pointers from keep() and
// on_scan() are dead afterwards. The tables in the roots are not touched.
void reset() {
  for (auto& l : layers) l = layer{};
}

u32 init(pal_root* root, u32) {
  layer& l = of(root);
  l.root = root;
  root->Protocol = 2;
  root->CallIn.send_request = send_request;
  root->CallIn.scan_device = scan_device;
  root->CallIn.reset_target = reset_target;
  root->CallIn.remove_dev_handle = remove_dev_handle;
  root->CallIn.update_sgpio = update_sgpio;
  root->CallIn.scan_port = scan_port;
  root->CallIn.set_adapter_phy = set_adapter_phy;
  // A slot whose switch is off is left as it was, not cleared.
  if (l.fill_configure) root->CallIn.configure = configure;
  if (l.fill_it_nexus) root->CallIn.it_nexus_reset = it_nexus_reset;
  if (l.fill_abort_task) {
    root->CallIn.abort_task = abort_task;
    root->CallIn.abort_task_set = abort_task_set;
  }
  if (l.fill_reset_all_ports) root->CallIn.reset_all_ports = reset_all_ports;
  if (l.fill_dump_adapter_info) root->CallIn.dump_adapter_info = dump_adapter_info;
  if (l.fill_csmi) root->CallIn.csmi_get_link_errors = csmi_get_link_errors;
  if (l.fill_logs) {
    root->CallIn.get_log = get_log;
    root->CallIn.list_logs = list_logs;
  }
  root->vcallout.add_device = PAL_MGR_AddDevice;
  root->vcallout.pal_hisr = PAL_HISR;
  root->vcallout.set_event = PAL_MGR_SetEvent;
  root->vcallout.complete_device_task_mgmt = PAL_API_CompleteDeviceTaskMgmt;
  root->vcallout.set_device_state = PAL_API_SetDeviceState;
  return 0;
}

// Sizes for the one descriptor: 52 + 4 * 12 = 100 bytes, so its length byte is 96. The parameter
// length is 8 + 100 - 4 = 104, and the page is 112 bytes with a page length of 108.
std::vector<u8> protocol_log_page(u64 sas, u32 invalid, u32 disparity, u32 lods, u32 prp) {
  // One port parameter with one phy descriptor carrying four phy event descriptors.
  std::vector<u8> desc(52 + 4 * 12, 0);
  desc[3] = static_cast<u8>(desc.size() - 4);
  put_be(&desc[8], sas, 8);
  desc[50] = 12;
  desc[51] = 4;
  const u32 values[4] = {invalid, disparity, lods, prp};
  for (u32 q = 0; q < 4; ++q) {
    // Event sources 1 to 4 follow the order of the values array, so reordering it would relabel
    // the counters.
    desc[52 + 12 * q + 3] = static_cast<u8>(q + 1);
    put_be(&desc[52 + 12 * q + 4], values[q], 4);
  }
  // Page header (4 bytes), parameter header (8 bytes), then the descriptor.
  std::vector<u8> page(4 + 8 + desc.size(), 0);
  page[0] = 0x18;
  put_be(&page[2], page.size() - 4, 2);
  u8* param = &page[4];
  param[3] = static_cast<u8>(8 + desc.size() - 4);
  param[7] = 1;
  std::copy(desc.begin(), desc.end(), param + 8);
  return page;
}

void set_wwn(u8* wwn, u64 sas) {
  for (int i = 0; i < 8; ++i) wwn[i] = static_cast<u8>(sas >> (56 - 8 * i));
}

// Describes a drive attached straight to the controller: logical_phy 3 gives parent map 0x8. The
// shift needs logical_phy below 32.
pal_dev_base_info sata_drive(u8 root_index, u8 logical_phy, u64 handle) {
  pal_dev_base_info b{};
  b.DeviceType = PAL_DEV_SATA;
  b.NumHops = 1;
  b.NumPhys = 1;
  b.PALRootPtr = &PALRoot[root_index];
  b.DevPhyMap[0] = 1;
  b.ParentPhyMap[0] = 1u << logical_phy;
  b.Handle = handle;
  b.ParentDevIndex = PAL_PARENT_CTLR;
  return b;
}

pal_dev_base_info sas_drive(u8 root_index, u64 sas, u64 parent_handle, u32 parent_phy, u64 handle,
                            u32 dev_phy_map) {
  pal_dev_base_info b{};
  b.DeviceType = PAL_DEV_SAS;
  b.NumHops = 2;
  b.NumPhys = 2;
  b.PALRootPtr = &PALRoot[root_index];
  set_wwn(b.WWN, sas);
  b.DevPhyMap[0] = dev_phy_map;
  pal_map_set(b.ParentPhyMap, parent_phy);
  b.ParentHandle = parent_handle;
  b.Handle = handle;
  return b;
}

// With hops == 1 the parent is the controller and parent_handle and parent_phy are ignored; with
// any other value ctlr_phy_map is ignored instead.
pal_dev_base_info expander(u8 root_index, u64 sas, u16 num_phys, u64 handle, u32 ctlr_phy_map,
                           u16 hops, u64 parent_handle, u32 parent_phy) {
  pal_dev_base_info b{};
  b.DeviceType = PAL_DEV_EXPANDER;
  b.NumHops = hops;
  b.NumPhys = num_phys;
  b.PALRootPtr = &PALRoot[root_index];
  set_wwn(b.WWN, sas);
  b.DevPhyMap[0] = 0xF;
  if (hops == 1) {
    b.ParentPhyMap[0] = ctlr_phy_map;
  } else {
    pal_map_set(b.ParentPhyMap, parent_phy);
    b.ParentHandle = parent_handle;
  }
  std::memset(b.NegLinkRate, 9, sizeof b.NegLinkRate);
  b.Handle = handle;
  return b;
}

pal_dev_base_info sep(u8 root_index, u64 sas, u64 parent_handle, u32 parent_phy, u64 handle) {
  pal_dev_base_info b = sas_drive(root_index, sas, parent_handle, parent_phy, handle);
  b.DeviceType = PAL_DEV_SEP;
  b.NumPhys = 1;
  return b;
}

// Appending to a deque does not move its elements, so earlier returned pointers stay valid as more
// records are kept.
pal_dev_base_info* keep(u8 root_index, const pal_dev_base_info& b) {
  pl(root_index).devices.push_back(b);
  return &pl(root_index).devices.back();
}

// Reports nothing by itself. The record stays on the list, so each later scan reports it again
// until reset().
pal_dev_base_info* on_scan(u8 root_index, const pal_dev_base_info& b) {
  pal_dev_base_info* kept = keep(root_index, b);
  pl(root_index).scan_list.push_back(kept);
  return kept;
}

// The event carries the pointer b itself, so b should come from keep() or on_scan() rather than be
// a local of the test.
void report_added(u8 root_index, pal_dev_base_info* b) {
  pal_evt e{};
  e.Type = PAL_EVT_DEVICE_ADDED;
  e.RootIndex = root_index;
  e.Handle = b->Handle;
  e.DevBaseInfo = b;
  PALRoot[root_index].vcallout.set_event(&e);
}

void report_removed(u8 root_index, u64 handle) {
  report_event(root_index, PAL_EVT_DEVICE_REMOVED, handle);
}

void report_event(u8 root_index, u8 type, u64 handle) {
  pal_evt e{};
  e.Type = type;
  e.RootIndex = root_index;
  e.Handle = handle;
  PALRoot[root_index].vcallout.set_event(&e);
}

// The statuses are set before pal_hisr is called, since the firmware handles the completion within
// that call. The root is taken from the request, so its PALRootPtr must be set.
void complete(physical_request* r, u8 driver_status, u8 scsi_status) {
  r->driver_status = driver_status;
  r->iop_scsi_status = scsi_status;
  pal_root* root = r->PALPhyReq.PALRootPtr;
  root->vcallout.pal_hisr(root, &r->PALPhyReq);
}

void task_mgmt_done(u8 root_index, u64 handle, u32 code) {
  PALRoot[root_index].vcallout.complete_device_task_mgmt(root_index, handle, 0, code);
}

}  // namespace scripted

// The device table: rebuilt from the firmware on every scan (REPORT LOGICAL and PHYSICAL LUNS,
// INQUIRY per address), reconciled with the previous table, and told to the mid-layer.
#include "glue/devtable.h"

#include <algorithm>
#include <cstring>

#include "glue/internal.h"
#include "interface/byteorder.h"
#include "glue/midlayer.h"
#include "kernel/log.h"
#include "kernel/mem.h"

zorva_scsi_t zorva_scsi[ZORVA_MAX_TABLES];

namespace {

using zbytes::be32;

constexpr const char* kTableNames[] = {"zorva0", "zorva1", "zorva2", "zorva3", "zorva4", "zorva5"};
constexpr u32 INQUIRY_LEN = 120;
constexpr u32 VPD_83_LEN = 64;
constexpr u32 VPD_C1_LEN = 120;
constexpr u8 VPD_DEVICE_ID = 0x83;
constexpr u8 VPD_RAID_LEVEL = 0xC1;
constexpr u8 INQUIRY_FILL = 0xBB;
constexpr u8 kControllerLun[8] = {};

constexpr const char* kRaidLabels[] = {"0", "4", "1(1+0)", "5", "5+1", "QVK", "UNKNOWN"};

bool zero_addr(const u8* a) { return std::memcmp(a, kControllerLun, 8) == 0; }

zorva_scsi_t& table(zorva_ctlr_info* h) { return zorva_scsi[h->ctlr % ZORVA_MAX_TABLES]; }

void delete_entry(zorva_scsi_t& t, int i) {
  for (int j = i; j < t.ndevices - 1; ++j) t.dev[j] = t.dev[j + 1];
  --t.ndevices;
}

int find_addr(const zorva_scsi_dev_t* list, int n, const u8* addr) {
  for (int i = 0; i < n; ++i)
    if (std::memcmp(list[i].scsi3addr, addr, 8) == 0) return i;
  return -1;
}

int list_count(const u8* reply) {
  // A reply's length can say anything: the list is what fits in its 4,096-byte buffer.
  return static_cast<int>(std::min<u32>(be32(reply) / 8, ZORVA_LUN_LIST_MAX));
}

// One REPORT LUNS command, waiting without a time limit (the wait ends on removal).
bool report_luns(zorva_ctlr_info* h, u8 opcode, u8* out, bool via_access) {
  ciss_command_list* c = zorva_internal_alloc(h, true);
  if (!c) {
    printk(via_access ? "%s: Could not get command\n" : "%s: Could not allocate a command\n",
           __func__);
    return false;
  }
  populate_cmd(c, opcode, h, out, ZORVA_LUN_LIST_BYTES, 0, kControllerLun, TYPE_CMD);
  zorva_internal_wait* w = zorva_internal_wait_of(c);
  if (w->nbuf == 0) {
    zorva_internal_release(h, c);
    return false;
  }
  if (via_access)
    h->access.submit_command(h, c);
  else
    zorva_hand_to_firmware(h, c);
  if (!zorva_internal_wait_for(h, c, 0)) return false;
  const auto* ei = static_cast<const ciss_error_info*>(c->err_info);
  const bool ok =
      ei->command_status == CISS_CMD_SUCCESS || ei->command_status == CISS_CMD_DATA_UNDERRUN;
  if (ok) std::memcpy(out, w->bufs[0].buf, ZORVA_LUN_LIST_BYTES);
  zorva_internal_release(h, c);
  return ok;
}

void tell_midlayer(zorva_ctlr_info* h, Scsi_Host* sh, const zorva_btl* removed, int nremoved,
                   const zorva_btl* added, int nadded) {
  for (int i = 0; i < nremoved; ++i) {
    const zorva_btl& r = removed[i];
    scsi_device* sdev = sh ? scsi_device_lookup(sh, r.bus, r.target, r.lun) : nullptr;
    if (sdev) {
      scsi_remove_device(sdev);
      scsi_device_put(sdev);
    } else {
      printk("zorva%d did not find device b%dt%dl%d for removal.\n", h->ctlr, r.bus, r.target,
             r.lun);
    }
  }
  for (int i = 0; i < nadded; ++i) {
    const zorva_btl& a = added[i];
    if (!sh) {
      printk("zorva:Adding drive with no scsi host!\n");
      continue;
    }
    if (scsi_add_device(sh, a.bus, a.target, a.lun) == 0) {
      scsi_device* sdev = scsi_device_lookup(sh, a.bus, a.target, a.lun);
      if (sdev) {
        if (sdev->type == TYPE_ROM) scsi_adjust_queue_depth(sdev, 0, 1);
        scsi_device_put(sdev);
      }
      printk("zorva%d: shost[%p] added b%dt%dl%d\n", h->ctlr, static_cast<void*>(sh), a.bus,
             a.target, a.lun);
    } else {
      printk("zorva%d: scsi_add_device of b%dt%dl%d failed.\n", h->ctlr, a.bus, a.target, a.lun);
      os_services.OS_AcquireSpinLock(&h->lock);
      zorva_scsi_t& t = table(h);
      for (int j = 0; j < t.ndevices; ++j) {
        if (t.dev[j].bus == a.bus && t.dev[j].target == a.target && t.dev[j].lun == a.lun) {
          delete_entry(t, j);
          break;
        }
      }
      os_services.OS_ReleaseSpinLock(&h->lock);
    }
  }
}

struct rescan_scratch {
  u8* inq;
  u8* physical;
  u8* logical;
  u8 (*merged)[8];
  u8* vpd;
  zorva_scsi_dev_t* list;
  bool ok() const { return inq && physical && logical && merged && vpd && list; }
  ~rescan_scratch() {
    kfree(inq);
    kfree(physical);
    kfree(logical);
    kfree(merged);
    kfree(vpd);
    kfree(list);
  }
};

}  // namespace

void zorva_devtable_clear(u32 ctlr) {
  zorva_scsi_t& t = zorva_scsi[ctlr % ZORVA_MAX_TABLES];
  t = {};
  t.name = ctlr < std::size(kTableNames) ? kTableNames[ctlr] : "zorva";
}

const char* raid_label(u8 code) { return kRaidLabels[std::min<u8>(code, RAID_LEVEL_UNKNOWN)]; }

const char* scsi_device_type(int type) {
  if (type == 30) return "Well-known LUN   ";
  if (type == 31) return "No Device        ";
  if (type < 0 || type > 14) return "Unknown          ";
  return scsi_device_types[type];
}

const char* zorva_type_name(int type) {
  return (type < 0 || type > 14) ? "Unknown" : scsi_device_types[type];
}

const zorva_scsi_dev_t* zorva_lookup_key(zorva_ctlr_info* h, int key) {
  zorva_scsi_t& t = table(h);
  int n = __atomic_load_n(&t.ndevices, __ATOMIC_ACQUIRE);
  if (n > static_cast<int>(ZORVA_MAX_LUN)) {
    printk("<4>zorva:lookup_scsi3addr: too many luns %d\n", n);
    n = ZORVA_MAX_LUN;
  }
  for (int i = 0; i < n; ++i)
    if (t.dev[i].key == key) return &t.dev[i];
  return nullptr;
}

bool zorva_entry_of(zorva_ctlr_info* h, const scsi_device* sdev, zorva_scsi_dev_t* out) {
  if (!h || !sdev) return false;
  os_services.OS_AcquireSpinLock(&h->lock);
  zorva_scsi_t& t = table(h);
  bool found = false;
  for (int i = 0; i < t.ndevices && !found; ++i) {
    const zorva_scsi_dev_t& e = t.dev[i];
    if (e.bus == static_cast<int>(sdev->channel) && e.target == static_cast<int>(sdev->id) &&
        e.lun == static_cast<int>(sdev->lun)) {
      *out = e;
      found = true;
    }
  }
  os_services.OS_ReleaseSpinLock(&h->lock);
  return found;
}

int zorva_merge_lun_lists(const u8* logical, const u8* physical, u8 (*out)[8], int out_cap,
                          int ctlr_no) {
  const int nlog = list_count(logical);
  const int nphys = list_count(physical);
  int dvds = 0;
  for (int i = 0; i < nphys; ++i)
    if (physical[8 + i * 8 + 3] == 0) ++dvds;
  printk("zorva%d: Found %d scsi device(s)\n", ctlr_no, nlog);
  int total = nlog + 1;
  if (total > static_cast<int>(ZORVA_MAX_LUN)) {
    printk("<4>zorva: too many luns %d\n", total);
    total = ZORVA_MAX_LUN;
  }
  printk("zorva: Number of DVDs found %d\n", dvds);
  int n = 0;
  for (int i = 0; i < nlog && n < total - 1 && n < out_cap; ++i)
    std::memcpy(out[n++], logical + 8 + i * 8, 8);
  total += dvds;
  for (int i = 0; i < nphys && n < total - 1 && n < out_cap; ++i)
    if (physical[8 + i * 8 + 3] == 0) std::memcpy(out[n++], physical + 8 + i * 8, 8);
  if (n < out_cap) std::memset(out[n++], 0, 8);
  return n;
}

void zorva_scan_start(Scsi_Host* sh) {
  zorva_ctlr_info* h = ml_host_ctlr(sh);
  if (!h) return;
  for (;;) {
    os_services.OS_AcquireSpinLock(&h->scan_lock);
    if (h->scan_finished) {
      __atomic_store_n(&h->scan_finished, 0u, __ATOMIC_SEQ_CST);
      os_services.OS_ReleaseSpinLock(&h->scan_lock);
      break;
    }
    os_services.OS_ReleaseSpinLock(&h->scan_lock);
    wait_event(h->scan_waitq,
               [h] { return __atomic_load_n(&h->scan_finished, __ATOMIC_SEQ_CST) != 0; });
  }
  zorva_update_disk_devices(h, static_cast<int>(sh->host_no));
  os_services.OS_AcquireSpinLock(&h->scan_lock);
  __atomic_store_n(&h->scan_finished, 1u, __ATOMIC_SEQ_CST);
  os_services.OS_ReleaseSpinLock(&h->scan_lock);
  wake_up_all(&h->scan_waitq);
}

int zorva_scan_finished(Scsi_Host* sh, unsigned long) {
  zorva_ctlr_info* h = ml_host_ctlr(sh);
  if (!h) return 1;
  os_services.OS_AcquireSpinLock(&h->scan_lock);
  const int f = static_cast<int>(h->scan_finished);
  os_services.OS_ReleaseSpinLock(&h->scan_lock);
  return f;
}

int zorva_update_disk_devices(zorva_ctlr_info* h, int hostno) {
  os_services.OS_AcquireSpinLock(&h->lock);
  if (h->configuring) {
    os_services.OS_ReleaseSpinLock(&h->lock);
    printk("zorva%d: already configuring devices.\n", h->ctlr);
    return -1;
  }
  h->configuring = 1;
  os_services.OS_ReleaseSpinLock(&h->lock);
  auto finish = [h](int rc) {
    os_services.OS_AcquireSpinLock(&h->lock);
    h->configuring = 0;
    os_services.OS_ReleaseSpinLock(&h->lock);
    return rc;
  };
  rescan_scratch sc{
      static_cast<u8*>(kzalloc(INQUIRY_LEN, GFP_KERNEL)),
      static_cast<u8*>(kzalloc(ZORVA_LUN_LIST_BYTES, GFP_KERNEL)),
      static_cast<u8*>(kzalloc(ZORVA_LUN_LIST_BYTES, GFP_KERNEL)),
      static_cast<u8(*)[8]>(kzalloc(ZORVA_LUN_LIST_BYTES, GFP_KERNEL)),
      static_cast<u8*>(kzalloc(VPD_C1_LEN, GFP_KERNEL)),
      static_cast<zorva_scsi_dev_t*>(kcalloc(ZORVA_MAX_LUN, sizeof(zorva_scsi_dev_t), GFP_KERNEL))};
  if (!sc.ok()) return finish(0);
  if (!report_luns(h, CISS_OP_REPORT_PHYS_LUNS, sc.physical, false)) {
    printk("zorva%d: report physical failed\n", h->ctlr);
    return finish(0);
  }
  if (!report_luns(h, CISS_OP_REPORT_LOG_LUNS, sc.logical, true)) {
    printk("zorva%d: report logical failed\n", h->ctlr);
    return finish(0);
  }
  const int naddr = zorva_merge_lun_lists(sc.logical, sc.physical, sc.merged,
                                          ZORVA_LUN_LIST_BYTES / 8, static_cast<int>(h->ctlr));
  int accepted = 0;
  for (int j = 0; j < naddr && accepted < static_cast<int>(ZORVA_MAX_LUN); ++j) {
    const u8* addr = sc.merged[j];
    std::memset(sc.inq, INQUIRY_FILL, INQUIRY_LEN);
    if (linux_zorva_scsi_do_inquiry_one(h, hw::SCSI_INQUIRY, addr, sc.inq, INQUIRY_LEN, 0, TYPE_CMD,
                                        true) != 0) {
      printk("zorva: inquiry failed\n");
      continue;
    }
    zorva_scsi_dev_t& e = sc.list[accepted];
    e = {};
    e.devtype = sc.inq[0] & 0x1F;
    std::memset(e.device_id, ' ', sizeof e.device_id);
    e.raid_level = RAID_LEVEL_UNKNOWN;
    if (e.devtype == TYPE_ROM) {
      std::memcpy(e.vendor, sc.inq + 8, 8);
      std::memcpy(e.model, sc.inq + 16, 16);
      printk("zorva%d: Optical device found[type=%d]\n", h->ctlr, e.devtype);
    } else {
      if (linux_zorva_scsi_do_inquiry_one(h, hw::SCSI_INQUIRY, addr, sc.vpd, VPD_83_LEN,
                                          VPD_DEVICE_ID, TYPE_CMD, true) == 0)
        std::memcpy(e.device_id, sc.vpd + 8, 16);
      std::memcpy(e.vendor, sc.inq + 8, 8);
      std::memcpy(e.model, sc.inq + 16, 16);
      if (e.devtype == ZORVA_TYPE_PROCESSOR) {
        printk("zorva%d: Processor found[type=%d]\n", h->ctlr, e.devtype);
        printk("zorva%d: Unsupported device type[%d]\n", h->ctlr, e.devtype);
        continue;
      }
      if (e.devtype == TYPE_RAID) {
        printk("zorva%d: Controller found[type=%d]\n", h->ctlr, e.devtype);
        continue;
      }
      if (e.devtype != TYPE_DISK) {
        printk("zorva%d: bad device found[type=%d]\n", h->ctlr, e.devtype);
        continue;
      }
      printk("zorva%d: Disk found[type=%d]\n", h->ctlr, e.devtype);
      if (scsi3addr_is_volume(addr)) {
        if (linux_zorva_scsi_do_inquiry_one(h, hw::SCSI_INQUIRY, addr, sc.vpd, VPD_C1_LEN,
                                            VPD_RAID_LEVEL, TYPE_CMD, true) != 0) {
          printk("zorva: inquiry failed\n");
          return finish(0);
        }
        e.raid_level = sc.vpd[8];
      }
    }
    std::memcpy(e.scsi3addr, addr, 8);
    e.bus = e.target = e.lun = e.key = -1;
    ++accepted;
  }
  adjust_zorva_scsi_table(h, hostno, sc.list, accepted);
  return finish(0);
}

int adjust_zorva_scsi_table(zorva_ctlr_info* h, int hostno, zorva_scsi_dev_t* list, int m) {
  auto* added = static_cast<zorva_btl*>(kcalloc(ZORVA_MAX_LUN, sizeof(zorva_btl), GFP_KERNEL));
  auto* removed = static_cast<zorva_btl*>(kcalloc(ZORVA_MAX_LUN, sizeof(zorva_btl), GFP_KERNEL));
  if (!added || !removed) {
    printk("zorva%d: Out of memory in adjust_zorva_scsi_table.\n", h->ctlr);
    kfree(added);
    kfree(removed);
    return 0;
  }
  int nadded = 0, nremoved = 0, changes = 0;
  os_services.OS_AcquireSpinLock(&h->lock);
  Scsi_Host* sh = hostno == -1 ? nullptr : h->scsi_host;
  zorva_scsi_t& t = table(h);
  for (int i = 0; i < t.ndevices;) {
    zorva_scsi_dev_t& old = t.dev[i];
    const int j = find_addr(list, m, old.scsi3addr);
    if (j >= 0 && list[j].devtype == old.devtype) {
      ++i;
      continue;
    }
    ++changes;
    if (j >= 0) {
      printk("zorva%d: %s device changed.\n", h->ctlr, zorva_type_name(old.devtype));
    } else {
      const u8* a = old.scsi3addr;
      printk("zorva%d  %s device removed [%02x%02x%02x%02x%02x%02x%02x%02x]\n", h->ctlr,
             zorva_type_name(old.devtype), a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    }
    if (nremoved < static_cast<int>(ZORVA_MAX_LUN))
      removed[nremoved++] = {old.bus, old.target, old.lun};
    const zorva_btl gone{old.bus, old.target, old.lun};
    const int old_type = old.devtype;
    delete_entry(t, i);
    printk("zorva%d %s setting device b%dt%dl%d for removal.\n", h->ctlr, zorva_type_name(old_type),
           gone.bus, gone.target, gone.lun);
    if (j >= 0)
      zorva_scsi_add_entry(h, hostno, list[j].scsi3addr, list[j].device_id, list[j].devtype, added,
                           &nadded, list[j].raid_level);
  }
  for (int j = 0; j < m; ++j) {
    const int i = find_addr(t.dev, t.ndevices, list[j].scsi3addr);
    if (i >= 0) {
      if (t.dev[i].devtype != list[j].devtype) {
        printk("zorva%d: unexpected device type change.\n", h->ctlr);
        ++changes;
      }
      continue;
    }
    ++changes;
    if (zorva_scsi_add_entry(h, hostno, list[j].scsi3addr, list[j].device_id, list[j].devtype,
                             added, &nadded, list[j].raid_level) != 0) {
      printk("zorva: Error adding scsi entry\n");
      break;
    }
    std::memcpy(t.dev[t.ndevices - 1].vendor, list[j].vendor, 8);
    std::memcpy(t.dev[t.ndevices - 1].model, list[j].model, 16);
  }
  os_services.OS_ReleaseSpinLock(&h->lock);
  if (hostno == -1 || changes == 0) {
    printk("zorva%d:%sdevice changes detected.\n", h->ctlr, changes ? " " : " No ");
  } else {
    tell_midlayer(h, sh, removed, nremoved, added, nadded);
  }
  kfree(added);
  kfree(removed);
  return 0;
}

int zorva_scsi_add_entry(zorva_ctlr_info* h, int hostno, const u8* scsi3addr, const u8* device_id,
                         int devtype, zorva_btl* added, int* nadded, u8 raid_level) {
  zorva_scsi_t& t = table(h);
  if (t.ndevices > static_cast<int>(ZORVA_MAX_LUN) - 1) {
    printk("zorva%d: Too many devices, some will be inaccessible. (%d)\n", h->ctlr, t.ndevices);
    return -1;
  }
  bool used[ZORVA_MAX_LUN] = {};
  used[ZORVA_ALWAYS_USED_TARGET] = true;
  for (int i = 0; i < t.ndevices; ++i)
    if (t.dev[i].bus == 0 && t.dev[i].target >= 0 &&
        t.dev[i].target < static_cast<int>(ZORVA_MAX_LUN))
      used[t.dev[i].target] = true;
  int free_target = -1;
  for (int i = 0; i < static_cast<int>(ZORVA_MAX_LUN) && free_target < 0; ++i)
    if (!used[i]) free_target = i;
  if (free_target < 0) {
    printk("zorva%d: find_bus_target_lun failed\n", h->ctlr);
    return -1;
  }
  zorva_scsi_dev_t& e = t.dev[t.ndevices];
  e = {};
  e.bus = 0;
  if (zero_addr(scsi3addr)) {
    e.target = 0;
    e.lun = 0;
  } else {
    e.lun = scsi3addr[0];
    e.target = zbytes::le16(scsi3addr + 2) & 0x3FFF;
    if (scsi3addr_is_direct(scsi3addr)) {
      ++e.target;
      // A passed-through drive whose target would equal a present device's takes the first free
      // target, so that every device keeps its own address.
      for (int i = 0; i < t.ndevices; ++i) {
        if (t.dev[i].bus == 0 && t.dev[i].target == e.target && t.dev[i].lun == e.lun) {
          e.target = free_target;
          break;
        }
      }
    }
  }
  std::memcpy(e.scsi3addr, scsi3addr, 8);
  std::memcpy(e.device_id, device_id, 16);
  e.devtype = devtype;
  e.raid_level = raid_level;
  e.key = zorva_key(e.bus, e.target, e.lun);
  ++t.ndevices;
  if (*nadded < static_cast<int>(ZORVA_MAX_LUN)) added[(*nadded)++] = {e.bus, e.target, e.lun};
  if (hostno != -1)
    printk("zorva%d: %s device added (b%dt%dl%d).\n", h->ctlr, zorva_type_name(devtype), e.bus,
           e.target, e.lun);
  return 0;
}

int zorva_slave_alloc(scsi_device* sdev) {
  zorva_ctlr_info* h = ml_host_ctlr(sdev->host);
  if (!h) return 0;
  os_services.OS_AcquireSpinLock(&h->lock);
  zorva_scsi_t& t = table(h);
  zorva_scsi_dev_t* found = nullptr;
  for (int i = 0; i < t.ndevices && !found; ++i)
    if (t.dev[i].bus == static_cast<int>(sdev->channel) &&
        t.dev[i].target == static_cast<int>(sdev->id) &&
        t.dev[i].lun == static_cast<int>(sdev->lun))
      found = &t.dev[i];
  sdev->hostdata = found;
  const bool rom = found && found->devtype == TYPE_ROM;
  os_services.OS_ReleaseSpinLock(&h->lock);
  if (rom) {
    printk("zorva: Setting ODD queue depth to 1\n");
    scsi_adjust_queue_depth(sdev, 0, 1);
  }
  return 0;
}

void zorva_slave_destroy(scsi_device*) {}

scsi_device* zorva_find_scsi_device(zorva_ctlr_info* h) {
  os_services.OS_AcquireSpinLock(&h->lock);
  zorva_scsi_t& t = table(h);
  int target = -1, lun = -1;
  for (int i = 0; i < t.ndevices; ++i)
    if (zero_addr(t.dev[i].scsi3addr)) {
      target = t.dev[i].target;
      lun = t.dev[i].lun;
      break;
    }
  os_services.OS_ReleaseSpinLock(&h->lock);
  if (target < 0) {
    printk("<7>%s: could not find controller\n", h->devname);
    return nullptr;
  }
  return h->scsi_host ? scsi_device_lookup(h->scsi_host, 1, target, lun) : nullptr;
}
